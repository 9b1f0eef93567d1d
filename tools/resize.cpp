// Scaling with stb_image_resize: a separable filter in two passes, so a phone photo takes a
// fraction of a second, and no coordinate limit below the images' own.
#include "tools/resize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace {

// About 5% of the bar a strip. stb makes each strip exactly as the whole image would have it.
constexpr int STRIPS = 20;

bool ParseSide(const std::string &text, int *side) {
    if (text.empty() || text.size() > 5) return false;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *side = static_cast<int>(value);
    return true;
}

int Scaled(int side, double factor) {
    const long value = std::lround(side * factor);
    return value < 1 ? 1 : static_cast<int>(value);
}

}  // namespace

bool ParseResize(const std::string &text, ResizeSpec *spec) {
    ResizeSpec parsed;
    parsed.given = true;
    if (!text.empty() && text.back() == '%') {
        const std::string number = text.substr(0, text.size() - 1);
        if (number.empty() || number.size() > 8 || number.find_first_not_of("0123456789.") != std::string::npos ||
            number.find('.') != number.rfind('.') || number[0] == '.') {
            return false;
        }
        parsed.percent = std::strtod(number.c_str(), nullptr);
        if (!(parsed.percent > 0 && parsed.percent <= 100)) return false;
        *spec = parsed;
        return true;
    }
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) {
        if (!ParseSide(text, &parsed.width)) return false;
    } else {
        const std::string width = text.substr(0, x);
        const std::string height = text.substr(x + 1);
        if (width.empty() && height.empty()) return false;
        if (!width.empty() && !ParseSide(width, &parsed.width)) return false;
        if (!height.empty() && !ParseSide(height, &parsed.height)) return false;
    }
    *spec = parsed;
    return true;
}

std::string ResizeText(const ResizeSpec &spec) {
    if (spec.percent > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%g%%", spec.percent);
        return text;
    }
    return (spec.width > 0 ? std::to_string(spec.width) : "") + "x" +
           (spec.height > 0 ? std::to_string(spec.height) : "");
}

void FitSize(const ResizeSpec &spec, int width, int height, int *fitWidth, int *fitHeight) {
    *fitWidth = width;
    *fitHeight = height;
    double factor = 1;
    if (spec.percent > 0) {
        factor = spec.percent / 100;
    } else {
        if (spec.width > 0) factor = std::min(factor, static_cast<double>(spec.width) / width);
        if (spec.height > 0) factor = std::min(factor, static_cast<double>(spec.height) / height);
    }
    if (factor >= 1) return;
    *fitWidth = Scaled(width, factor);
    *fitHeight = Scaled(height, factor);
    // Rounding the other side up never takes it past the box: a side the box bounds is at most its
    // limit times the factor's own side, which rounds to the limit.
    if (spec.width > 0 && *fitWidth > spec.width) *fitWidth = spec.width;
    if (spec.height > 0 && *fitHeight > spec.height) *fitHeight = spec.height;
}

bool ResizeRgba(const RgbaImage &in, int width, int height, RgbaImage *out, const StageProgress &progress,
                std::string *error) {
    if (!out->Allocate(width, height, error)) return false;
    const float xScale = static_cast<float>(width) / static_cast<float>(in.Width());
    const float yScale = static_cast<float>(height) / static_cast<float>(in.Height());
    const int strip = (height + STRIPS - 1) / STRIPS;
    for (int top = 0; top < height; top += strip) {
        const int rows = std::min(strip, height - top);
        // The strip is an image of its own, its rows shifted by top output rows.
        const int done =
            stbir_resize_subpixel(in.Row(0), in.Width(), in.Height(), in.Width() * 4, out->Row(top), width, rows,
                                  width * 4, STBIR_TYPE_UINT8, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr,
                                  xScale, yScale, 0.0f, static_cast<float>(top));
        if (done == 0) {
            *error = "out of memory while resizing";
            return false;
        }
        if (!progress.Report((top + rows) * 100 / height)) return false;
    }
    return true;
}
