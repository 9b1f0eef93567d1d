// How long write's quantising of a 4000 x 4000 photo takes, next to the module's encode of the
// bitmap it gives: the medians of alternating runs, and their ratio. Then the quantising of an
// 800 x 600 and the 4000 x 4000 photo on 1 to all processors' OpenMP threads, in wall and
// processor time: libimagequant's threads spin while they wait, which the second shows.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libimagequant.h>

#include "giffilter/exports.h"
#include "giffilter/status.h"
#include "tools/image_files.h"
#include "tools/quantise.h"

namespace {

// Builds a synthetic photo in memory and measures Quantise on it in two stages, both driven by
// main. The first stage also encodes each dithered result with WRITEBITMAP to a GIF in the chosen
// directory; the second sweeps thread counts through LimitQuantiseThreads and reads a wall and a
// processor clock around each call. Samples collect in vectors that Median reduces once the runs
// are over. The first stage runs before this program has set any thread limit.
constexpr int SIZE = 4000;

// Gradients through every hue at different speeds, plus noise, as the tool's tests use.
void FillPhoto(RgbaImage *image) {
    // A fixed seed, carried on across channels and pixels, makes every fill of a given size
    // identical, so results from separate runs compare.
    uint32_t seed = 12345;
    for (int32_t y = 0; y < image->Height(); ++y) {
        uint8_t *p = image->Row(y);
        for (int32_t x = 0; x < image->Width(); ++x, p += 4) {
            const double base[3] = {128 + 100 * std::sin(x / 230.0) * std::cos(y / 310.0),
                                    128 + 90 * std::sin((x + 2 * y) / 410.0),
                                    128 + 110 * std::cos((x - y) / 370.0) * std::sin(y / 190.0)};
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1664525u + 1013904223u;
                // The seed's top byte, 0 to 255, becomes noise from -8 to +8. At the first pixel
                // it is 5, which gives about -7.7, so a base of 128 is stored as 120.
                const double level = base[c] + static_cast<double>(seed >> 24) / 255.0 * 16 - 8;
                p[c] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, level))));
            }
            p[3] = 255;
        }
    }
}

// Counts from the steady clock's own epoch, so only the difference of two readings means anything;
// changes to the system time do not disturb it.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The processor time of the whole process, every thread's.
double ProcessSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Sorts its own copy and takes the upper middle: index 1 of 3 samples, index 2 of 4. It needs at
// least one sample.
double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

int32_t GIFFILTER_CALL NoProgress(int32_t, int32_t) { return 0; }

}  // namespace

int main(int argc, char **argv) {
    int runs = 3;
    std::string dir = ".";
    // Options come in pairs, so a last option without a value is ignored, as are unknown pairs. A
    // --runs value below 1 or not a number becomes 1, which keeps the medians from being empty.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    RgbaImage photo;
    std::string error;
    if (!photo.Allocate(SIZE, SIZE, &error)) {
        std::fprintf(stderr, "quantise_bench: %s\n", error.c_str());
        return 1;
    }
    FillPhoto(&photo);
    const std::string gif = dir + "/quantise-bench.gif";
    std::vector<double> dithered, nearest, encode;
    long gifBytes = 0;
    int colours = 0;
    for (int run = 0; run < runs; ++run) {
        for (const bool dither : {true, false}) {
            QuantiseSettings settings;
            settings.dither = dither;
            Bitmap bitmap;
            QuantiseOutcome outcome;
            const double start = Now();
            if (!Quantise(photo, settings, &bitmap, &outcome, &error)) {
                std::fprintf(stderr, "quantise_bench: %s\n", error.c_str());
                return 1;
            }
            (dither ? dithered : nearest).push_back(Now() - start);
            // Only the dithered bitmap is encoded, so each run adds one sample to each of the
            // three vectors.
            if (!dither) continue;
            colours = bitmap.paletteCount;
            // The corners are inclusive, so 0 to 3999 covers all 4000 columns and rows.
            BitmapRequest request = bitmap.Request(0, 0, SIZE - 1, SIZE - 1);
            ProgressHook hook = {NoProgress, 0};
            BlockHandle channel = FileChannelNew(gif.c_str());
            // The clock starts after the channel is made and stops before it is freed, so only the
            // export's own work is timed.
            const double written = Now();
            const int16_t status = WRITEBITMAP(&request, channel, &hook);
            encode.push_back(Now() - written);
            std::free(channel);
            if (status != ERR_NONE) {
                std::fprintf(stderr, "quantise_bench: WRITEBITMAP answered %d\n", status);
                return 1;
            }
            FILE *file = std::fopen(gif.c_str(), "rb");
            // The offset at the end of the file is its size in bytes.
            if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0) gifBytes = std::ftell(file);
            if (file != nullptr) std::fclose(file);
        }
    }
    std::remove(gif.c_str());
    const double megapixels = static_cast<double>(SIZE) * SIZE / 1e6;
    const double encodeMedian = Median(encode);
    std::printf("%d x %d photo, %d runs, medians (libimagequant %s):\n", SIZE, SIZE, runs, LIQ_VERSION_STRING);
    const struct {
        const char *what;
        double seconds;
    } rows[] = {{"quantise, dithered", Median(dithered)},
                {"quantise, not dithered", Median(nearest)},
                {"module encode (WRITEBITMAP)", encodeMedian}};
    for (const auto &row : rows) {
        std::printf("  %-28s %8.3f s %8.1f MP/s %6.2fx the encode\n", row.what, row.seconds, megapixels / row.seconds,
                    row.seconds / encodeMedian);
    }
    std::printf("  %d colours, GIF of %ld bytes\n", colours, gifBytes);

    // The thread counts, alternating within each run so that the machine's load falls on all.
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> counts = {1, 2, 4, 8};
    // Counts at or above the processor count go, then that count is appended: 6 processors give 1,
    // 2, 4, 6, and 8 give 1, 2, 4, 8 without a duplicate. The first entry is 1 even on a single
    // processor.
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n >= processors; }), counts.end());
    counts.push_back(static_cast<int>(processors));
    std::printf(
        "quantise, dithered, by OpenMP threads (%ld processors; a one-file write takes %d), medians of %d "
        "runs:\n",
        processors, QuantiseThreadsForOneFile(static_cast<int>(processors)), runs);
    // Side 0 stands for the 800 x 600 image; the other pass reuses the large photo and leaves
    // small unallocated.
    for (const int side : {0, SIZE}) {
        RgbaImage small;
        if (side == 0 && (!small.Allocate(800, 600, &error))) {
            std::fprintf(stderr, "quantise_bench: %s\n", error.c_str());
            return 1;
        }
        if (side == 0) FillPhoto(&small);
        const RgbaImage &image = side == 0 ? small : photo;
        std::vector<std::vector<double>> wall(counts.size()), processor(counts.size());
        for (int run = 0; run < runs; ++run) {
            for (size_t i = 0; i < counts.size(); ++i) {
                // Set again before every sample, because the inner loop changes the count each
                // time, and ahead of both clocks so that it is not measured.
                LimitQuantiseThreads(counts[i]);
                Bitmap bitmap;
                QuantiseOutcome outcome;
                const double start = Now();
                const double startProcessor = ProcessSeconds();
                if (!Quantise(image, QuantiseSettings{}, &bitmap, &outcome, &error)) {
                    std::fprintf(stderr, "quantise_bench: %s\n", error.c_str());
                    return 1;
                }
                wall[i].push_back(Now() - start);
                processor[i].push_back(ProcessSeconds() - startProcessor);
            }
        }
        // Relies on the first count being 1. A ratio below 1 in the last column means a gain: 0.25
        // is four times as fast as one thread.
        const double alone = Median(wall[0]);
        for (size_t i = 0; i < counts.size(); ++i) {
            const double seconds = Median(wall[i]);
            std::printf("  %4d x %-4d %3d threads %8.3f s wall %8.3f s processor %6.2fx one thread's wall\n",
                        image.Width(), image.Height(), counts[i], seconds, Median(processor[i]), seconds / alone);
        }
    }
    return 0;
}
