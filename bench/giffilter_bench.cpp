// Speed, system calls and heap peak of READBITMAP and WRITEBITMAP against peers in the same run:
// giflib both ways, wuffs for decode and cgif for encode when the build has them. The images are
// generated here, deterministically; giflib writes the decode inputs once, the diagrams and
// sketches with colour tables of 4, 8 and 16 entries (minimum code sizes 2 to 4). Timed runs
// alternate the sides and report medians; each side's system calls are counted in a child that
// runs one operation under strace, between two marker calls. A replacement table then times WRITEBITMAP
// over an existing file against the floor of the same bytes written, flushed and renamed over
// it. A throughput run last decodes and encodes a fixed set of files on 1, 2, 4, ... threads.
// Any side whose pixels come out wrong fails the run.
//
//   giffilter_bench [--dir DIR] [--runs N] [--only NAME] [--pin CORE] [--max-threads N]
//                   [--no-replace] [--throughput-only | --no-throughput]
//
// --pin CORE runs the tables and the replacement on that core alone; the throughput run is not
// pinned.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/bench_common.h"
#include "bench/replace_floor.h"

// ---------------------------------------------------------------------------------------------
// Heap accounting: the executable's malloc family interposes for every library it loads, the
// peers and the module included, and forwards to the C library's allocator. It counts only while
// HeapPeakOf runs, on the one thread there is then; the throughput threads pay one relaxed load.

extern "C" {
// These are glibc's own entry points behind the standard names. The replacements below must call
// them, since calling malloc from inside malloc would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
// Atomic because the throughput threads read the flag in each allocation. The two counters beside
// it can stay plain integers: they are touched when the flag is set, and HeapPeakOf sets it while
// a single thread runs.
std::atomic<bool> heapCounting{false};
int64_t heapLive = 0;
int64_t heapPeak = 0;
// Counts the usable size of the block, which can exceed the size asked for. HeapRemove measures
// with the same function, so a block allocated and freed while counting is on cancels out exactly.
inline void HeapAdd(void *p) {
    if (p == nullptr || !heapCounting.load(std::memory_order_relaxed)) return;
    heapLive += static_cast<int64_t>(malloc_usable_size(p));
    if (heapLive > heapPeak) heapPeak = heapLive;
}
// Must be called while p is still allocated, because malloc_usable_size inspects a live block. A
// block allocated before counting began and freed during it takes heapLive below its starting
// level, possibly below zero; the peak is unaffected, as it starts at 0 and only rises.
inline void HeapRemove(void *p) {
    if (p != nullptr && heapCounting.load(std::memory_order_relaxed)) {
        heapLive -= static_cast<int64_t>(malloc_usable_size(p));
    }
}
}  // namespace

extern "C" {
void *malloc(size_t size) noexcept {
    void *p = __libc_malloc(size);
    HeapAdd(p);
    return p;
}
void *calloc(size_t count, size_t size) noexcept {
    void *p = __libc_calloc(count, size);
    HeapAdd(p);
    return p;
}
void *realloc(void *old, size_t size) noexcept {
    // The old block leaves the count before the call, because afterwards it may no longer exist
    // and its size could not be read.
    HeapRemove(old);
    void *p = __libc_realloc(old, size);
    // Three outcomes are told apart. A non-null result is the new block and is counted. A null
    // result for a non-zero size is a failure that leaves the old block allocated, so that one is
    // counted again. A null result for size 0 means the old block was freed, so nothing is added.
    HeapAdd(p != nullptr ? p : (size == 0 ? nullptr : old));
    return p;
}
void free(void *p) noexcept {
    HeapRemove(p);
    __libc_free(p);
}
}

namespace {

using namespace bench;

// ---------------------------------------------------------------------------------------------
// Images.

// The images whose names contain only (all of them when it is empty).
std::vector<Image> ImageSet(const std::string &only) {
    std::vector<Image> set;
    auto add = [&](const char *name, int w, int h, void (*fill)(Image &), bool interlaced, bool encode,
                   int colours = 256) {
        if (std::string(name).find(only) == std::string::npos) return;
        set.push_back(MakeImage(name, w, h, fill, interlaced, encode, colours));
    };
    add("photo-4000x4000", 4000, 4000, FillPhoto, false, true);
    add("flat-4000x4000", 4000, 4000, FillFlat, false, true);
    add("photo-4000x4000-interlaced", 4000, 4000, FillPhoto, true, false);
    add("photo-640x480", 640, 480, FillPhoto, false, true);
    add("icon-32x32", 32, 32, FillIcon, false, true);
    // Drawings stored with small code sizes, decoded only: the module writes code size 8 alone.
    add("drawing-4000x4000-cs2", 4000, 4000, FillDrawing, false, false, 4);
    add("drawing-4000x4000-cs3", 4000, 4000, FillDrawing, false, false, 8);
    add("drawing-4000x4000-cs4", 4000, 4000, FillDrawing, false, false, 16);
    add("sketch-4000x4000-cs2", 4000, 4000, FillSketch, false, false, 4);
    add("sketch-4000x4000-cs3", 4000, 4000, FillSketch, false, false, 8);
    add("sketch-4000x4000-cs4", 4000, 4000, FillSketch, false, false, 16);
    return set;
}

// The replacement table's images: written by the module to about 2 KB and about 2 MB.
std::vector<Image> ReplaceSet(const std::string &only) {
    std::vector<Image> set;
    for (const auto &[name, side] : {std::pair<const char *, int>{"photo-40x40", 40}, {"photo-1600x1600", 1600}}) {
        if (std::string(name).find(only) != std::string::npos) {
            set.push_back(MakeImage(name, side, side, FillPhoto, false, true));
        }
    }
    return set;
}

// The throughput run's fixed set, whatever --only says: the tables' images but the drawings,
// then small and medium ones as thumbnailers and upload services see them. Every one is also encoded.
std::vector<Image> ThroughputSet() {
    std::vector<Image> set;
    for (Image &image : ImageSet("")) {
        if (image.colours < 256) continue;
        image.encode = true;
        set.push_back(std::move(image));
    }
    set.push_back(MakeImage("icon-16x16", 16, 16, FillIcon, false, true));
    set.push_back(MakeImage("icon-48x48", 48, 48, FillIcon, false, true));
    set.push_back(MakeImage("photo-64x64", 64, 64, FillPhoto, false, true));
    set.push_back(MakeImage("flat-100x100", 100, 100, FillFlat, false, true));
    set.push_back(MakeImage("photo-128x128", 128, 128, FillPhoto, false, true));
    set.push_back(MakeImage("photo-160x120-interlaced", 160, 120, FillPhoto, true, true));
    set.push_back(MakeImage("flat-200x150", 200, 150, FillFlat, false, true));
    set.push_back(MakeImage("photo-320x240", 320, 240, FillPhoto, false, true));
    set.push_back(MakeImage("flat-400x300", 400, 300, FillFlat, false, true));
    set.push_back(MakeImage("photo-800x600", 800, 600, FillPhoto, false, true));
    set.push_back(MakeImage("flat-1024x768", 1024, 768, FillFlat, false, true));
    set.push_back(MakeImage("photo-1024x768-interlaced", 1024, 768, FillPhoto, true, true));
    set.push_back(MakeImage("photo-1280x720", 1280, 720, FillPhoto, false, true));
    return set;
}

// ---------------------------------------------------------------------------------------------
// Measurement.

// Heap bytes allocated beyond the level at the start, at their peak during one operation.
int64_t HeapPeakOf(const std::function<int()> &work) {
    // The counters are reset before the flag goes up, and no other thread may be allocating
    // meanwhile, since they are not atomic. RunTable calls this after the timed samples, so the
    // accounting does not slow those down.
    heapLive = 0;
    heapPeak = 0;
    heapCounting.store(true, std::memory_order_relaxed);
    work();
    heapCounting.store(false, std::memory_order_relaxed);
    return heapPeak;
}

// System calls made by one operation: a child runs it under strace between the two markers.
struct CallCounts {
    // Stays false when strace cannot run, the child fails or the markers do not show up in the
    // log; CallsText then prints n/a. The total is the sum of the six groups after it.
    bool ok = false;
    int total = 0, reads = 0, writes = 0, seeks = 0, opens = 0, closes = 0, other = 0;
};

CallCounts CountCalls(const std::vector<std::string> &arguments, const std::string &dir) {
    CallCounts counts;
    std::vector<std::string> argv = {SelfPath(), "--one"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto stretches = TraceMarked(argv, dir);
    if (stretches.size() != 1) return counts;
    counts.ok = true;
    for (const std::string &line : stretches[0]) {
        const std::string name = CallName(line);
        ++counts.total;
        if (name == "read" || name == "pread64" || name == "readv")
            ++counts.reads;
        else if (name == "write" || name == "pwrite64" || name == "writev")
            ++counts.writes;
        else if (name == "lseek")
            ++counts.seeks;
        else if (name == "openat" || name == "open")
            ++counts.opens;
        else if (name == "close")
            ++counts.closes;
        else
            ++counts.other;
    }
    return counts;
}

// Two reads, one write, one seek, one open, one close and three others print as "9 (r2 w1 s1 o1 c1
// +3)".
std::string CallsText(const CallCounts &c) {
    if (!c.ok) return "n/a";
    char text[128];
    std::snprintf(text, sizeof text, "%d (r%d w%d s%d o%d c%d +%d)", c.total, c.reads, c.writes, c.seeks, c.opens,
                  c.closes, c.other);
    return text;
}

// Exact match, unlike the substring filter of ImageSet. The pointer refers to an element of set
// and becomes invalid when that vector is changed or destroyed.
const Image *FindImage(const std::vector<Image> &set, const std::string &name) {
    for (const Image &image : set) {
        if (image.name == name) return &image;
    }
    return nullptr;
}

// The floor's temporary name beside its target.
std::string FloorTemporary(const std::string &target) { return target + ".floor.tmp"; }

// The child's side of CountCalls: one operation between the markers.
int RunOne(const std::string &operation, const std::string &name, const std::string &path) {
    std::vector<Image> set = ImageSet(name);
    for (Image &image : ReplaceSet(name)) set.push_back(std::move(image));
    const Image *image = FindImage(set, name);
    if (image == nullptr) return 2;
    HostBitmap bitmap(*image);
    bitmap.Load(*image);
#if GIFFILTER_BENCH_WUFFS
    WuffsBuffer wuffs(image->width, image->height);
#endif
    std::vector<uint8_t> bytes;
    if (operation.rfind("replace-floor", 0) == 0 && !ReadFileBytes(path, bytes)) return 2;
    int status = -1;
    MarkStart();
    if (operation == "decode-ours")
        status = OursDecode(path, bitmap);
    else if (operation == "decode-giflib")
        status = GiflibDecode(path, nullptr);
    else if (operation == "encode-ours")
        status = OursEncodeNew(bitmap, path);
    else if (operation == "replace-ours")
        status = OursEncode(bitmap, path);
    else if (operation == "encode-giflib")
        status = GiflibEncode(*image, path, false);
    else if (operation == "replace-floor" || operation == "replace-floor-noflush")
        status = FloorReplace(path.c_str(), FloorTemporary(path).c_str(), bytes.data(), bytes.size(),
                              operation == "replace-floor");
#if GIFFILTER_BENCH_WUFFS
    else if (operation == "decode-wuffs")
        status = wuffs.Decode(path);
#endif
#if GIFFILTER_BENCH_CGIF
    else if (operation == "encode-cgif")
        status = CgifEncode(*image, path);
#endif
    MarkEnd();
    std::printf("%d\n", status);
    return 0;
}

// One side of a table: its name, one timed operation, the --one operation strace counts, the
// status of its first run and whether its result was right.
struct Side {
    // Also part of a file name: for encodes, RunTable and main both build base + "." + name +
    // ".gif". The path inside work must follow the same pattern, or sizes and pixel checks would
    // refer to another file.
    std::string name;
    std::function<int()> work;
    std::string callsOperation;
    // The caller fills in status and correct from a first run before RunTable is called. A
    // non-zero status keeps the side out of the timing.
    int status = 0;
    bool correct = true;
};

// The module/peer time ratios of one table, collected for the summary.
struct RatioLine {
    std::string image, operation, peer;
    double ratio;
};

// Measures and prints the sides; the first is the module, whose time the others are compared with.
void RunTable(const char *operation, const Image &image, std::vector<Side> &sides, const std::string &path,
              const std::string &dir, int runs, std::vector<RatioLine> &ratios) {
    std::vector<std::function<int()>> timed;
    std::vector<size_t> index(sides.size(), SIZE_MAX);
    for (size_t i = 0; i < sides.size(); ++i) {
        if (sides[i].status != 0) continue;
        index[i] = timed.size();
        timed.push_back(sides[i].work);
    }
    std::vector<Samples> samples;
    Alternate(timed, runs, 25.0, samples);
    const double oursMedian = index[0] != SIZE_MAX ? samples[index[0]].Median() : 0;
    std::printf(
        " %-7s             median    [ spread          ]     speed  ours/it %10s  calls                            "
        "heap\n",
        operation, std::strcmp(operation, "decode") == 0 ? "input" : "output");
    const double megapixels = static_cast<double>(image.width) * image.height / 1e6;
    for (size_t i = 0; i < sides.size(); ++i) {
        const Side &side = sides[i];
        if (side.status != 0) {
            std::printf("  %-7s failed with status %d\n", side.name.c_str(), side.status);
            continue;
        }
        const Samples &s = samples[index[i]];
        char ratio[32] = "1";
        if (i > 0 && oursMedian > 0) {
            std::snprintf(ratio, sizeof ratio, "%.2f", oursMedian / s.Median());
            ratios.push_back({image.name, operation, side.name, oursMedian / s.Median()});
        } else if (i > 0) {
            std::snprintf(ratio, sizeof ratio, "-");
        }
        // Each side's own output (encode) or the common input (decode), measured after its run.
        const std::string file = std::strcmp(operation, "decode") == 0 ? path : path + "." + side.name + ".gif";
        const CallCounts calls = CountCalls({side.callsOperation, image.name, file}, dir);
        const int64_t heap = HeapPeakOf(side.work);
        std::printf("  %-7s %9.3f ms [%8.3f..%8.3f] %8.1f MP/s %7s %10" PRId64 "  %-30s %7.1f KiB\n", side.name.c_str(),
                    s.Median(), s.Min(), s.Max(), megapixels / (s.Median() / 1000.0), ratio, FileBytes(file),
                    CallsText(calls).c_str(), static_cast<double>(heap) / 1024.0);
    }
    for (const Side &side : sides) {
        if (side.status == 0 && !side.correct) std::printf("  %s: PIXELS DIFFER\n", side.name.c_str());
    }
}

// WRITEBITMAP over an existing file against the floor of any replacement that keeps the old file
// whole until the new one is: the module's own bytes written to a new file beside the target,
// flushed to the disk, closed and renamed over it. Shown too: the floor without the flush, as what
// the system calls alone cost, and the module's write to a new path, as what its encode costs.
// Every target exists before every run.
bool RunReplace(const Image &image, const std::string &dir, int runs, std::vector<RatioLine> &ratios) {
    const std::string base = dir + "/" + image.name + ".replace";
    const std::string oursPath = base + ".ours.gif";
    const std::string floorPath = base + ".floor.gif";
    const std::string barePath = base + ".noflush.gif";
    const std::string newPath = base + ".new.gif";
    HostBitmap bitmap(image);
    bitmap.Load(image);
    std::vector<uint8_t> bytes;
    if (OursEncode(bitmap, oursPath) != 0 || !ReadFileBytes(oursPath, bytes) ||
        FloorReplace(floorPath.c_str(), FloorTemporary(floorPath).c_str(), bytes.data(), bytes.size(), 1) != 0 ||
        FloorReplace(barePath.c_str(), FloorTemporary(barePath).c_str(), bytes.data(), bytes.size(), 0) != 0) {
        std::printf("%s: the replacement targets could not be written\n", image.name.c_str());
        return false;
    }
    std::printf("%s replaced  (%d x %d, %zu bytes)\n", image.name.c_str(), image.width, image.height, bytes.size());
    struct ReplaceSide {
        const char *name;
        std::string path, operation;
        std::function<int()> work;
    };
    const std::vector<ReplaceSide> sides = {
        {"ours", oursPath, "replace-ours", [&] { return OursEncode(bitmap, oursPath); }},
        {"ours-new", newPath, "encode-ours", [&] { return OursEncodeNew(bitmap, newPath); }},
        {"floor", floorPath, "replace-floor",
         [&] {
             return FloorReplace(floorPath.c_str(), FloorTemporary(floorPath).c_str(), bytes.data(), bytes.size(), 1);
         }},
        {"no-flush", barePath, "replace-floor-noflush",
         [&] {
             return FloorReplace(barePath.c_str(), FloorTemporary(barePath).c_str(), bytes.data(), bytes.size(), 0);
         }},
    };
    std::vector<std::function<int()>> timed;
    for (const ReplaceSide &side : sides) timed.push_back(side.work);
    std::vector<Samples> samples;
    // Short samples: a flush costs milliseconds, and every side repeats as often as the fastest needs.
    Alternate(timed, runs, 5.0, samples);
    std::printf(" replace             median    [ spread          ]  ours/it     output  calls\n");
    const double ours = samples[0].Median();
    for (size_t i = 0; i < sides.size(); ++i) {
        const Samples &s = samples[i];
        char ratio[32] = "1";
        if (i > 0) {
            std::snprintf(ratio, sizeof ratio, "%.2f", ours / s.Median());
            ratios.push_back({image.name, "replace", sides[i].name, ours / s.Median()});
        }
        const CallCounts calls = CountCalls({sides[i].operation, image.name, sides[i].path}, dir);
        std::printf("  %-8s %8.3f ms [%8.3f..%8.3f] %8s %10" PRId64 "  %s\n", sides[i].name, s.Median(), s.Min(),
                    s.Max(), ratio, FileBytes(sides[i].path), CallsText(calls).c_str());
    }
    std::printf(
        "  ours-new: WRITEBITMAP to a path deleted first (the encode tables' case); floor: the same bytes to a\n"
        "  new file, fdatasync, close, rename over the target; no-flush: the floor without fdatasync\n");
    const bool right = GiflibReadsBack(oursPath, image) && GiflibReadsBack(floorPath, image);
    if (!right) std::printf("  a replaced file does not hold the image\n");
    for (const std::string &path : {oursPath, newPath, floorPath, barePath}) ::unlink(path.c_str());
    return right;
}

// ---------------------------------------------------------------------------------------------
// Throughput: every thread has its own copy of each input, its own bitmaps and its own outputs.

struct Lane {
    std::string dir;
    // Parallel to the image set: bitmaps[i] belongs to set[i], and the operations rely on that
    // index.
    std::vector<HostBitmap> bitmaps;
    std::string Input(const Image &image) const { return dir + "/" + image.name + ".gif"; }
    std::string Output(const Image &image, const char *side) const {
        return dir + "/" + image.name + "." + side + ".gif";
    }
};

// Runs work(lane) on threads threads at once; the wall time from the release of the ready threads
// to the end of the last, in ms. ok is false when any lane's work failed.
double RunThreads(int threads, const std::function<bool(int)> &work, bool &ok) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Each thread writes its own element of end and laneOk, and the main thread reads them after
    // the joins, so no lock is needed. laneOk holds char because vector<bool> packs several
    // elements into one byte, and concurrent writes to neighbours would then race.
    std::vector<double> end(static_cast<size_t>(threads), 0);
    std::vector<char> laneOk(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        // k is captured by value, as the loop goes on changing it while threads start. Everything
        // else is captured by reference and outlives the threads, which are joined before this
        // function returns.
        pool.emplace_back([&, k] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            laneOk[static_cast<size_t>(k)] = work(k) ? 1 : 0;
            end[static_cast<size_t>(k)] = NowMs();
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    // Read after all threads have reported ready, which leaves thread creation out of the time,
    // and before the release, so that no work can begin ahead of the clock.
    const double start = NowMs();
    go.store(true, std::memory_order_release);
    for (std::thread &t : pool) t.join();
    ok = std::all_of(laneOk.begin(), laneOk.end(), [](char c) { return c != 0; });
    // The slowest thread decides the time. Each one records its own end, so the cost of joining is
    // left out. Needs at least one thread, or there would be no maximum to take.
    return *std::max_element(end.begin(), end.end()) - start;
}

// Powers of two, then the maximum itself if it is not one of them: 6 gives 1, 2, 4, 6 and 8 gives
// 1, 2, 4, 8. RunThroughput depends on both ends, taking the first entry as the one-thread
// baseline and the last as the run that uses every lane. The argument must be at least 1.
std::vector<int> ThreadCounts(int most) {
    std::vector<int> counts;
    for (int n = 1; n <= most; n *= 2) counts.push_back(n);
    if (counts.back() != most) counts.push_back(most);
    return counts;
}

// The throughput run; false when any operation failed or gave a wrong result.
bool RunThroughput(const std::string &dir, int maxThreads) {
    const std::vector<Image> set = ThroughputSet();
    const std::vector<int> counts = ThreadCounts(maxThreads);
    const int files = static_cast<int>(set.size());
    double megapixels = 0;
    for (const Image &image : set) megapixels += static_cast<double>(image.width) * image.height / 1e6;
    std::printf(
        "throughput: %d files (%.1f MP) a pass, each thread its own files, channels and bitmaps; "
        "threads %d..%d\n",
        files, megapixels, counts.front(), counts.back());

    std::vector<Lane> lanes(static_cast<size_t>(maxThreads));
    for (int k = 0; k < maxThreads; ++k) {
        Lane &lane = lanes[static_cast<size_t>(k)];
        lane.dir = dir + "/lane" + std::to_string(k);
        if (::mkdir(lane.dir.c_str(), 0700) != 0) {
            std::printf("throughput: cannot make %s\n", lane.dir.c_str());
            return false;
        }
        for (const Image &image : set) {
            if (GiflibEncode(image, lane.Input(image), image.interlaced) != 0) {
                std::printf("throughput: giflib could not write %s\n", image.name.c_str());
                return false;
            }
            lane.bitmaps.emplace_back(image);
            lane.bitmaps.back().Load(image);
        }
    }

    // An operation on file i of lane k; 0 on success.
    using Operation = std::function<int(Lane &, size_t)>;
    struct Kind {
        const char *operation;
        const char *side;
        Operation run;
    };
    const std::vector<Kind> kinds = {
        {"decode", "ours", [&](Lane &lane, size_t i) { return OursDecode(lane.Input(set[i]), lane.bitmaps[i]); }},
        {"decode", "giflib", [&](Lane &lane, size_t i) { return GiflibDecode(lane.Input(set[i]), nullptr); }},
        {"encode", "ours",
         [&](Lane &lane, size_t i) { return OursEncodeNew(lane.bitmaps[i], lane.Output(set[i], "ours")); }},
        {"encode", "giflib",
         [&](Lane &lane, size_t i) { return GiflibEncode(set[i], lane.Output(set[i], "giflib"), false); }},
    };

    bool allOk = true;
    constexpr int REPEATS = 3;
    constexpr double PASS_MS = 400;  // each thread's work per measurement, at one thread's speed
    for (size_t first = 0; first < kinds.size(); first += 2) {
        // The module and giflib on the same files, alternated at every thread count.
        const Kind *pair[2] = {&kinds[first], &kinds[first + 1]};
        int passes[2];
        for (int s = 0; s < 2; ++s) {
            const double start = NowMs();
            for (size_t i = 0; i < set.size(); ++i) pair[s]->run(lanes[0], i);
            passes[s] = std::max(1, static_cast<int>(std::lround(PASS_MS / std::max(1.0, NowMs() - start))));
        }
        // rate[s][c]: files per second of each repeat.
        std::vector<std::vector<std::vector<double>>> rate(2, std::vector<std::vector<double>>(counts.size()));
        for (int repeat = 0; repeat < REPEATS; ++repeat) {
            for (size_t c = 0; c < counts.size(); ++c) {
                for (int turn = 0; turn < 2; ++turn) {
                    const int s = (turn + repeat) % 2;
                    const int threads = counts[c];
                    bool ok = false;
                    const double ms = RunThreads(
                        threads,
                        [&](int k) {
                            Lane &lane = lanes[static_cast<size_t>(k)];
                            // Threads start at different files, so that the large ones do not all run at once.
                            const size_t offset = static_cast<size_t>(k) * set.size() / static_cast<size_t>(threads);
                            for (int pass = 0; pass < passes[s]; ++pass) {
                                for (size_t i = 0; i < set.size(); ++i) {
                                    if (pair[s]->run(lane, (i + offset) % set.size()) != 0) return false;
                                }
                            }
                            return true;
                        },
                        ok);
                    if (!ok) {
                        std::printf("  %s %s on %d threads: an operation failed\n", pair[s]->operation, pair[s]->side,
                                    threads);
                        allOk = false;
                    }
                    rate[static_cast<size_t>(s)][c].push_back(1000.0 * threads * passes[s] * files / ms);
                }
            }
        }
        // Every lane's last results, checked on as many threads: decoded bitmaps, written files.
        bool right = false;
        RunThreads(
            maxThreads,
            [&](int k) {
                Lane &lane = lanes[static_cast<size_t>(k)];
                for (size_t i = 0; i < set.size(); ++i) {
                    const bool same = std::strcmp(pair[0]->operation, "decode") == 0
                                          ? lane.bitmaps[i].Matches(set[i].pixels)
                                          : GiflibReadsBack(lane.Output(set[i], "ours"), set[i]);
                    if (!same) return false;
                }
                return true;
            },
            right);
        if (!right) {
            std::printf("  %s ours: a thread's result differs from the image\n", pair[0]->operation);
            allOk = false;
        }

        std::printf(" %s (medians of %d; target: N threads at least 0.75 x N x one thread, for N up to 8)\n",
                    pair[0]->operation, REPEATS);
        std::printf(
            "  threads    ours files/s   x 1-thread  /(0.75 N)         giflib files/s   x 1-thread  /(0.75 N)\n");
        for (size_t c = 0; c < counts.size(); ++c) {
            const int n = counts[c];
            std::printf("  %7d", n);
            for (int s = 0; s < 2; ++s) {
                const double one = MedianOf(rate[static_cast<size_t>(s)][0]);
                const double now = MedianOf(rate[static_cast<size_t>(s)][c]);
                const double target = now / (0.75 * n * one);
                const char *verdict = "";
                if (s == 0 && n > 1 && n <= 8) verdict = target >= 1.0 ? " met" : " MISSED";
                std::printf("    %12.1f  %10.2f  %9.2f%-7s", now, now / one, target, verdict);
            }
            std::printf("\n");
        }
    }

    for (Lane &lane : lanes) {
        for (const Image &image : set) {
            ::unlink(lane.Input(image).c_str());
            ::unlink(lane.Output(image, "ours").c_str());
            ::unlink(lane.Output(image, "giflib").c_str());
        }
        ::rmdir(lane.dir.c_str());
    }
    return allOk;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--one") == 0) return RunOne(argv[2], argv[3], argv[4]);

    std::string dir;
    int runs = 9;
    std::string only;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    int maxThreads = static_cast<int>(std::max(1L, cores));
    bool tables = true;
    bool throughput = true;
    bool replace = true;
    int pin = -1;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--throughput-only") == 0)
            tables = false;
        else if (std::strcmp(argv[i], "--no-throughput") == 0)
            throughput = false;
        else if (std::strcmp(argv[i], "--no-replace") == 0)
            replace = false;
        else if (std::strcmp(argv[i], "--pin") == 0 && hasValue)
            pin = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--dir") == 0 && hasValue)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && hasValue)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && hasValue)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--max-threads") == 0 && hasValue)
            maxThreads = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: giffilter_bench [--dir DIR] [--runs N] [--only NAME] [--pin CORE] [--max-threads N] "
                         "[--no-replace] [--throughput-only | --no-throughput]\n");
            return 2;
        }
    }
    const bool ownDir = dir.empty();
    if (ownDir) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : P_tmpdir) + "/giffilter-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        dir = pattern;
    }
    std::string peers = "giflib";
#if GIFFILTER_BENCH_WUFFS
    peers += ", wuffs (decode)";
#endif
#if GIFFILTER_BENCH_CGIF
    peers += ", cgif (encode)";
#endif
    std::printf("giffilter benchmark against %s: medians of %d alternating runs [min..max], ms per file\n",
                peers.c_str(), runs);
    std::printf("ours/it: the module's median time / that side's; below 1 the module is faster\n");
    std::printf("cores online: %ld; files in %s\n", cores, dir.c_str());
    if (pin >= 0) {
        const bool pinned = PinToCore(pin);
        std::printf("tables and replacement on core %d%s; the throughput run on every core\n", pin,
                    pinned ? "" : " (REFUSED: not pinned)");
    }
    std::printf("calls: system calls of one operation (r reads, w writes, s seeks, o opens, c closes, + other)\n");
    std::printf("heap: peak heap bytes one operation allocates beyond the caller's bitmap\n");
    std::printf(
        "encode: every side deletes its file of the previous run and writes a new one; replace: timed apart\n\n");

    bool failed = false;
    std::vector<RatioLine> ratios;
    const std::vector<Image> set = tables ? ImageSet(only) : std::vector<Image>{};
    for (const Image &image : set) {
        const std::string input = dir + "/" + image.name + ".gif";
        if (GiflibEncode(image, input, image.interlaced) != 0) {
            std::printf("%s: giflib could not write the input\n", image.name.c_str());
            failed = true;
            continue;
        }
        const int64_t inputBytes = FileBytes(input);
        char table[64] = "";
        if (image.colours < 256) {
            int codeSize = 2;
            while ((1 << codeSize) < image.colours) ++codeSize;
            std::snprintf(table, sizeof table, ", %d colours, minimum code size %d", image.colours, codeSize);
        }
        std::printf("%s  (%d x %d, %" PRId64 " bytes, %.2f bytes per pixel%s%s)\n", image.name.c_str(), image.width,
                    image.height, inputBytes,
                    static_cast<double>(inputBytes) / (static_cast<double>(image.width) * image.height),
                    image.interlaced ? ", interlaced" : "", table);

        // Decode: the module against the generated image, the peers against giflib's raster.
        {
            HostBitmap bitmap(image);
            std::vector<uint8_t> reference;
            std::vector<Side> sides;
            sides.push_back({"ours", [&] { return OursDecode(input, bitmap); }, "decode-ours"});
            sides.push_back({"giflib", [&] { return GiflibDecode(input, nullptr); }, "decode-giflib"});
            sides[0].status = OursDecode(input, bitmap);
            sides[0].correct = bitmap.Matches(image.pixels);
            sides[1].status = GiflibDecode(input, &reference);
            sides[1].correct = reference == image.pixels;
#if GIFFILTER_BENCH_WUFFS
            WuffsBuffer wuffs(image.width, image.height);
            sides.push_back({"wuffs", [&] { return wuffs.Decode(input); }, "decode-wuffs"});
            sides.back().status = wuffs.Decode(input);
            sides.back().correct = wuffs.Holds(reference, 0, 0, image.width, image.height) &&
                                   wuffs.Holds(image.pixels, 0, 0, image.width, image.height);
#endif
            RunTable("decode", image, sides, input, dir, runs, ratios);
            for (const Side &side : sides) failed = failed || side.status != 0 || !side.correct;
        }

        // Encode: every side's file read back by giflib.
        if (image.encode) {
            HostBitmap bitmap(image);
            bitmap.Load(image);
            const std::string base = dir + "/" + image.name;
            std::vector<Side> sides;
            sides.push_back({"ours", [&] { return OursEncodeNew(bitmap, base + ".ours.gif"); }, "encode-ours"});
            sides.push_back(
                {"giflib", [&] { return GiflibEncode(image, base + ".giflib.gif", false); }, "encode-giflib"});
#if GIFFILTER_BENCH_CGIF
            sides.push_back({"cgif", [&] { return CgifEncode(image, base + ".cgif.gif"); }, "encode-cgif"});
#endif
            for (Side &side : sides) {
                side.status = side.work();
                side.correct = GiflibReadsBack(base + "." + side.name + ".gif", image);
            }
            RunTable("encode", image, sides, base, dir, runs, ratios);
            for (const Side &side : sides) {
                failed = failed || side.status != 0 || !side.correct;
                ::unlink((base + "." + side.name + ".gif").c_str());
            }
        }
        std::printf("\n");
        ::unlink(input.c_str());
    }
    if (tables && replace) {
        for (const Image &image : ReplaceSet(only)) {
            if (!RunReplace(image, dir, runs, ratios)) failed = true;
            std::printf("\n");
        }
    }
    if (!ratios.empty()) {
        std::printf("summary: module time / peer time (medians)\n");
        for (const RatioLine &line : ratios) {
            std::printf("  %-28s %s ours/%-7s %.2f\n", line.image.c_str(), line.operation.c_str(), line.peer.c_str(),
                        line.ratio);
        }
        std::printf("\n");
    }
    RestoreAffinity();
    if (throughput && !RunThroughput(dir, maxThreads)) failed = true;
    if (ownDir) ::rmdir(dir.c_str());
    if (failed) std::printf("FAILED: a side's status or pixels were wrong (see above)\n");
    return failed ? 1 : 0;
}
