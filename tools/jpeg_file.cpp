// JPEG files for write, decoded by libjpeg into truecolour pixels.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "tools/image_files.h"

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return: it longjmps back
// into the function that set the jump. The functions between hold no object with a destructor.
struct JpegErrors {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    char warning[JMSG_LENGTH_MAX];  // the first warning
    bool cutShort;                  // the data ended before the image did
    const StageProgress *progress;
    jpeg_progress_mgr monitor;
    bool stopped;   // progress asked to stop
    bool tooLarge;  // more pixels than the readers take
    JDIMENSION width, height;
};

void JpegFail(j_common_ptr decoder) {
    auto *errors = reinterpret_cast<JpegErrors *>(decoder->err);
    (*decoder->err->format_message)(decoder, errors->message);
    std::longjmp(errors->jump, 1);
}

// Level -1 is a warning about the data; higher levels are trace messages.
void JpegMessage(j_common_ptr decoder, int level) {
    if (level >= 0) return;
    auto *errors = reinterpret_cast<JpegErrors *>(decoder->err);
    if (decoder->err->msg_code == JWRN_JPEG_EOF) errors->cutShort = true;
    if (errors->warning[0] == '\0') (*decoder->err->format_message)(decoder, errors->warning);
}

// libjpeg's passes over the data, reported as one run from 0 to 100; a stop leaves as an error does.
void JpegProgress(j_common_ptr decoder) {
    auto *errors = reinterpret_cast<JpegErrors *>(decoder->err);
    const jpeg_progress_mgr *p = decoder->progress;
    if (p->pass_limit <= 0 || p->total_passes <= 0) return;
    const double done = (p->completed_passes + static_cast<double>(p->pass_counter) / p->pass_limit) / p->total_passes;
    if (!errors->progress->Report(static_cast<int>(done * 100))) {
        errors->stopped = true;
        std::longjmp(errors->jump, 1);
    }
}

// CMYK as Adobe's programs write it holds inverted inks, 255 for none, and libjpeg passes that on
// as it is: red is then C * K / 255. A file without Adobe's marker holds plain inks.
void CmykToRgba(const uint8_t *cmyk, int32_t width, bool inverted, uint8_t *rgba) {
    for (int32_t x = 0; x < width; ++x, cmyk += 4, rgba += 4) {
        const int k = inverted ? cmyk[3] : 255 - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const int v = inverted ? cmyk[c] : 255 - cmyk[c];
            rgba[c] = static_cast<uint8_t>((v * k + 127) / 255);
        }
        rgba[3] = 255;
    }
}

// Three bytes a pixel, spread to four in place from the row's end backwards.
void RgbToRgba(uint8_t *row, int32_t width) {
    for (int32_t x = width - 1; x >= 0; --x) {
        row[4 * x + 3] = 255;
        row[4 * x + 2] = row[3 * x + 2];
        row[4 * x + 1] = row[3 * x + 1];
        row[4 * x] = row[3 * x];
    }
}

// 0, or 1 with the reason in errors->message (or in reason, for a refusal of the tool's own).
int DecodeJpeg(jpeg_decompress_struct *decoder, JpegErrors *errors, FILE *file, RgbaImage *colour, std::string *reason,
               uint8_t **cmykRow) {
    if (setjmp(errors->jump)) return 1;
    jpeg_create_decompress(decoder);
    // Set after the create, which clears every field but the error manager.
    decoder->progress = &errors->monitor;
    jpeg_stdio_src(decoder, file);
    jpeg_read_header(decoder, TRUE);
    if (!WithinPixelLimit(decoder->image_width, decoder->image_height)) {
        errors->tooLarge = true;
        errors->width = decoder->image_width;
        errors->height = decoder->image_height;
        return 1;
    }
    const bool cmyk = decoder->jpeg_color_space == JCS_CMYK || decoder->jpeg_color_space == JCS_YCCK;
    decoder->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(decoder);
    const auto width = static_cast<int32_t>(decoder->output_width);
    const auto height = static_cast<int32_t>(decoder->output_height);
    if (!colour->Allocate(width, height, reason)) {
        std::snprintf(errors->message, sizeof errors->message, "%s", reason->c_str());
        return 1;
    }
    if (cmyk) {
        *cmykRow = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(width) * 4));
        if (*cmykRow == nullptr) {
            std::snprintf(errors->message, sizeof errors->message, "out of memory");
            return 1;
        }
    }
    while (decoder->output_scanline < decoder->output_height) {
        const auto r = static_cast<int32_t>(decoder->output_scanline);
        JSAMPROW row = cmyk ? *cmykRow : colour->Row(r);
        jpeg_read_scanlines(decoder, &row, 1);
        if (cmyk) {
            CmykToRgba(*cmykRow, width, decoder->saw_Adobe_marker != 0, colour->Row(r));
        } else {
            RgbToRgba(colour->Row(r), width);
        }
    }
    jpeg_finish_decompress(decoder);
    return 0;
}

}  // namespace

bool ReadJpegFile(const std::string &path, RgbaImage *colour, std::string *note, std::string *error,
                  const StageProgress &progress) {
    if (!CheckInputFile(path, error)) return false;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    jpeg_decompress_struct decoder;
    std::memset(&decoder, 0, sizeof decoder);
    JpegErrors errors;
    std::memset(&errors, 0, sizeof errors);
    decoder.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegFail;
    errors.manager.emit_message = JpegMessage;
    errors.progress = &progress;
    errors.monitor.progress_monitor = JpegProgress;
    std::string reason;
    uint8_t *cmykRow = nullptr;
    const bool decoded = DecodeJpeg(&decoder, &errors, file, colour, &reason, &cmykRow) == 0;
    jpeg_destroy_decompress(&decoder);
    std::free(cmykRow);
    std::fclose(file);
    if (!decoded) {
        if (errors.stopped) {
            *error = "stopped";
        } else if (errors.tooLarge) {
            *error = PixelLimitProblem(errors.width, errors.height);
        } else {
            *error = reason.empty() ? std::string("libjpeg refuses the file: ") + errors.message : reason;
        }
        return false;
    }
    // libjpeg fills a cut image out with grey and goes on; a picture with a grey band is not the file's.
    if (errors.cutShort) {
        *error = "the JPEG data end before the image does";
        return false;
    }
    if (errors.warning[0] != '\0') *note = std::string("note: libjpeg warns: ") + errors.warning;
    return true;
}
