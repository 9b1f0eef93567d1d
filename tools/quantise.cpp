// Quantising with libimagequant: a palette chosen for the image, and its pixels mapped to it.
#include "tools/quantise.h"

#include <dlfcn.h>
#include <libimagequant.h>

#include <cstdlib>

#include "tools/progress.h"

namespace {

// The share of the quantising that choosing the palette takes; mapping the pixels takes the rest.
constexpr int CHOOSING_SHARE = 60;

// Where libimagequant's reports of one step go: the step's percent becomes from to to of the
// whole quantising.
struct QuantiseStep {
    const StageProgress *progress;
    int from;
    int to;
};

// libimagequant asks on its way whether to go on: Ctrl-C stops it as it stops the module.
int KeepGoing(float percent, void *context) {
    if (Interrupted()) return 0;
    const auto *step = static_cast<const QuantiseStep *>(context);
    if (step->progress == nullptr) return 1;
    const int done = step->from + static_cast<int>(percent) * (step->to - step->from) / 100;
    return step->progress->Report(done) ? 1 : 0;
}

// Frees whatever was made on every path out of Quantise.
struct Quantiser {
    liq_attr *attributes = nullptr;
    liq_image *input = nullptr;
    liq_result *result = nullptr;
    void **rows = nullptr;
    unsigned char **targets = nullptr;

    ~Quantiser() {
        if (result != nullptr) liq_result_destroy(result);
        if (input != nullptr) liq_image_destroy(input);
        if (attributes != nullptr) liq_attr_destroy(attributes);
        std::free(rows);
        std::free(targets);
    }
};

std::string LiqError(liq_error status) {
    switch (status) {
    case LIQ_OUT_OF_MEMORY: return "out of memory";
    case LIQ_VALUE_OUT_OF_RANGE: return "a value out of range";
    default: return "error " + std::to_string(static_cast<int>(status));
    }
}

// Open addressing over twice the most colours a palette holds, so a probe ends soon.
constexpr uint32_t EXACT_SLOTS = 512;

// The image's own colours, alpha included, when it has at most `colours`, in the order they first
// appear; false as soon as one more turns up. Writes the indices as it goes.
bool MapExactly(const RgbaImage &image, int colours, Bitmap *bitmap) {
    uint32_t keys[EXACT_SLOTS];
    bool used[EXACT_SLOTS] = {};
    uint8_t indices[EXACT_SLOTS];
    int count = 0;
    for (int32_t r = 0; r < image.Height(); ++r) {
        const uint8_t *p = image.Row(r);
        uint8_t *target = bitmap->Row(r);
        for (int32_t x = 0; x < image.Width(); ++x, p += 4) {
            const uint32_t key = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                 (static_cast<uint32_t>(p[2]) << 8) | p[3];
            uint32_t slot = (key * 2654435761u) >> 23;  // the top 9 bits of a multiplicative hash
            while (used[slot] && keys[slot] != key) slot = (slot + 1) % EXACT_SLOTS;
            if (!used[slot]) {
                if (count == colours) return false;
                used[slot] = true;
                keys[slot] = key;
                indices[slot] = static_cast<uint8_t>(count);
                bitmap->palette[count] = RGBQUAD{p[2], p[1], p[0], 0};
                bitmap->alpha[count] = p[3];
                ++count;
            }
            target[x] = indices[slot];
        }
    }
    bitmap->paletteCount = count;
    bitmap->header.biClrUsed = static_cast<uint32_t>(count);
    return true;
}

}  // namespace

void CompositePaletteOnto(Bitmap *bitmap, const uint8_t background[3]) {
    for (int i = 0; i < 256; ++i) {
        const unsigned alpha = bitmap->alpha[i];
        RGBQUAD &entry = bitmap->palette[i];
        entry.rgbRed = static_cast<uint8_t>((entry.rgbRed * alpha + background[0] * (255 - alpha) + 127) / 255);
        entry.rgbGreen = static_cast<uint8_t>((entry.rgbGreen * alpha + background[1] * (255 - alpha) + 127) / 255);
        entry.rgbBlue = static_cast<uint8_t>((entry.rgbBlue * alpha + background[2] * (255 - alpha) + 127) / 255);
        bitmap->alpha[i] = 255;
    }
}

void CompositeOnto(RgbaImage *image, const uint8_t background[3]) {
    for (int32_t r = 0; r < image->Height(); ++r) {
        uint8_t *p = image->Row(r);
        for (int32_t x = 0; x < image->Width(); ++x, p += 4) {
            const unsigned alpha = p[3];
            if (alpha == 255) continue;
            // Over the gamma-encoded values, as browsers and image editors composite.
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<uint8_t>((p[c] * alpha + background[c] * (255 - alpha) + 127) / 255);
            p[3] = 255;
        }
    }
}

bool Quantise(const RgbaImage &image, const QuantiseSettings &settings, Bitmap *bitmap, QuantiseOutcome *outcome,
              std::string *error, const StageProgress *progress) {
    *outcome = QuantiseOutcome{};
    const int32_t width = image.Width();
    const int32_t height = image.Height();
    if (!bitmap->Allocate(width, height, 8, error)) return false;
    // A drawing of a few flat colours would lose some to a quantiser that merges near ones.
    if (MapExactly(image, settings.colours, bitmap)) {
        outcome->exact = true;
        return true;
    }
    Quantiser q;
    q.rows = static_cast<void **>(std::malloc(sizeof(void *) * static_cast<size_t>(height)));
    q.targets = static_cast<unsigned char **>(std::malloc(sizeof(unsigned char *) * static_cast<size_t>(height)));
    q.attributes = liq_attr_create();
    if (q.rows == nullptr || q.targets == nullptr || q.attributes == nullptr) {
        *error = "out of memory";
        return false;
    }
    for (int32_t r = 0; r < height; ++r) {
        q.rows[r] = image.Row(r);
        q.targets[r] = bitmap->Row(r);
    }
    liq_error status = liq_set_max_colors(q.attributes, settings.colours);
    if (status != LIQ_OK) {
        *error = "libimagequant refuses " + std::to_string(settings.colours) + " colours: " + LiqError(status);
        return false;
    }
    QuantiseStep choosing = {progress, 0, CHOOSING_SHARE};
    QuantiseStep mapping = {progress, CHOOSING_SHARE, 100};
    liq_attr_set_progress_callback(q.attributes, KeepGoing, &choosing);
    // Gamma 0: the pixels are sRGB.
    q.input = liq_image_create_rgba_rows(q.attributes, q.rows, width, height, 0);
    if (q.input == nullptr) {
        *error = "libimagequant cannot take an image of " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels";
        return false;
    }
    status = liq_image_quantize(q.input, q.attributes, &q.result);
    if (status == LIQ_OK) {
        liq_result_set_progress_callback(q.result, KeepGoing, &mapping);
        status = liq_set_dithering_level(q.result, settings.dither ? 1.0f : 0.0f);
    }
    if (status == LIQ_OK) status = liq_write_remapped_image_rows(q.result, q.input, q.targets);
    if (status == LIQ_ABORTED || Interrupted()) {
        outcome->cancelled = true;
        return false;
    }
    if (status != LIQ_OK) {
        *error = "libimagequant cannot quantise the image: " + LiqError(status);
        return false;
    }
    // Read after the remapping, which may refine the palette.
    const liq_palette *palette = liq_get_palette(q.result);
    for (unsigned i = 0; i < palette->count && i < 256; ++i) {
        const liq_color &c = palette->entries[i];
        bitmap->palette[i] = RGBQUAD{c.b, c.g, c.r, 0};
        bitmap->alpha[i] = c.a;
    }
    bitmap->paletteCount = static_cast<int>(palette->count);
    bitmap->header.biClrUsed = palette->count;
    return true;
}

void LimitQuantiseThreads(int threads) {
    // Looked up rather than linked: the tool has no OpenMP of its own, and libimagequant brings
    // the runtime in when it uses one. The setting belongs to the calling thread.
    using SetThreads = void (*)(int);
    const auto setThreads = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (setThreads != nullptr) setThreads(threads);
}

int QuantiseThreadsForOneFile(int processors) {
    // Measured with bench/quantise_bench: beyond a few threads a photo quantises little faster,
    // while the spinning of the others grows with their number.
    constexpr int FEW = 4;
    return processors < FEW ? (processors > 0 ? processors : 1) : FEW;
}
