// Real files: READBITMAP and WRITEBITMAP of every GIF under the folders given, against giflib
// both ways, wuffs for decode and cgif for encode, on one core when asked. Each file's sides are
// timed in alternation and their medians kept; the tables give per-file ratios (median, p10, p90,
// the worst files) and totals by the file's size class, and every index that differs from
// giflib's. Then the system calls: every measured file's decode counted under strace, and in full
// a read of a very small file and of one of about 2 KB and a write of a 32 x 32 icon to a new path.
//
//   giffilter_real_bench [--dir DIR] [--runs N] [--sample-ms MS] [--pin CORE] [--worst N]
//                        [--only TEXT] [--no-calls] [--per-file PATH] FOLDER...
//
// --per-file PATH writes every file's medians and the module's system call counts there.
//
// A decode is the first image: READBITMAP into a bitmap of GETBITMAPINFO's size (found before the
// timing, as a host finds it), giflib's low-level calls up to that image's last row, wuffs's read
// of the whole file and its first frame. An encode writes that image with its colour table padded
// to 256 entries, as the module writes every 8-bit bitmap, to a path each side deletes first.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/bench_common.h"

namespace {

using namespace bench;

// A first image larger than this is left out: its bitmaps alone would fill the memory of a run.
constexpr int64_t MAX_PIXELS = 64 * 1024 * 1024;
// The module writes images up to this wide and high (its writer's limits).
constexpr int MAX_WRITE_WIDTH = 4048;
// Both limits are inclusive: an image 4048 wide passes, one 4049 wide does not. Files beyond them
// are never encoded in the timing pass and are reported as too large, apart from the encode
// failures.
constexpr int MAX_WRITE_HEIGHT = 32768;

bool Writable(int width, int height) { return width <= MAX_WRITE_WIDTH && height <= MAX_WRITE_HEIGHT; }

// Indexed by SizeClass, so the order and number of names must follow its return values and
// CLASSES.
const char *const CLASS_NAMES[] = {"under 4 KB", "4-100 KB", "over 100 KB"};
constexpr int CLASSES = 3;

// 4095 bytes gives class 0, 4096 gives 1, 102400 still gives 1 and 102401 gives 2. The value
// CLASSES itself is never returned: the tables use it as the slot for all files together.
int SizeClass(int64_t bytes) { return bytes < 4 * 1024 ? 0 : bytes <= 100 * 1024 ? 1 : 2; }

// ---------------------------------------------------------------------------------------------
// The file set.

struct RealFile {
    // The path is what the sides open; the label is only for printed lines and the per-file table.
    std::string path, label;
    // The size of the content as read in main. It picks the size class and is half of the
    // duplicate key.
    int64_t bytes = 0;
    int width = 0, height = 0;  // giflib's first image
    // Size of wuffs's whole canvas, which can be larger than the first image. Probe sets it only
    // when wuffs is built and accepts the file; otherwise both stay 0.
    int canvasWidth = 0, canvasHeight = 0;
    // Each side's first status (0 when it read or wrote the file), whether its indices match
    // giflib's, and its median ms.
    int decodeStatus[3] = {-1, -1, -1};  // ours, giflib, wuffs
    // Slot 1 is true as soon as giflib reads the file, since giflib is the reference the other two
    // are held against.
    bool decodeMatches[3] = {false, false, false};
    // Why a side does not match, as printed text. With status 0 it names a wrong size or wrong
    // indices; in slot 0 with a nonzero status it can only be the stride that no request can give.
    std::string mismatch[3];
    // Meaningful only when decodeTimed is set. The slot of a peer that is not built stays 0, so it
    // must not be used as a divisor.
    double decodeMs[3] = {0, 0, 0};
    bool decodeTimed = false;
    // Slot 2 stays -1 when cgif is not built, and all three stay -1 for images larger than the
    // module writes.
    int encodeStatus[3] = {-1, -1, -1};  // ours, giflib, cgif
    // True when the side returned 0 and giflib read the same picture back from its output. All
    // built sides need it before any encode is timed.
    bool encodeRight[3] = {false, false, false};
    double encodeMs[3] = {0, 0, 0};
    bool encodeTimed = false;
    // From the strace pass over the measured files: each decode side's calls and reads, each
    // encode side's calls and writes; -1 where not counted.
    int decodeCalls[3] = {-1, -1, -1}, decodeReads[3] = {-1, -1, -1};
    // Only filled for files whose decode was timed, and only when the system call pass runs and
    // that side's trace succeeds.
    int encodeCalls[3] = {-1, -1, -1}, encodeWrites[3] = {-1, -1, -1};
};

// Used together with the file's length as the identity of its content. Main compares no bytes
// beyond that, so the length has to stay part of the key.
uint64_t Fnv1a(const std::vector<uint8_t> &bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (const uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

bool EndsWithGif(const std::string &name) {
    // Without this check the unsigned subtraction below would wrap for short names and substr
    // would throw. A file named just ".gif" passes.
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (char &c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".gif";
}

// Every regular file named *.gif under folder (links not followed: packages link duplicates).
void Collect(const std::string &folder, std::vector<std::string> &paths) {
    DIR *dir = ::opendir(folder.c_str());
    // A folder that cannot be opened adds nothing and is not reported; the walk goes on with its
    // siblings.
    if (dir == nullptr) return;
    // Names are gathered first so that the directory is closed before the recursion below. However
    // deep the tree, only one directory handle is open at a time.
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // readdir gives no particular order. Sorting makes runs repeatable, including which of several
    // identical files is kept and which file Nearest picks on a tie.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = folder + "/" + name;
        struct stat info;
        // lstat reports a link as a link, so it is neither a folder nor a regular file below and
        // is skipped. That also keeps a link to a parent folder from making the recursion endless.
        // An entry that vanished since it was listed is passed over.
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode))
            Collect(path, paths);
        else if (S_ISREG(info.st_mode) && EndsWithGif(name))
            paths.push_back(path);
    }
}

// A short name for the tables: the first folder under the root (the package) and the file's last
// two path parts.
std::string LabelOf(const std::string &root, const std::string &path) {
    // Needs root without a trailing slash and path built by Collect as root, a slash and the rest;
    // main strips the slashes before it calls either.
    std::string relative = path.substr(root.size() + 1);
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = relative.find('/', start);
        // The last part has no slash after it, so it takes the rest of the string. There is always
        // at least one part, the file name.
        parts.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // For a root with no slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole root
    // is the name.
    std::string rootName = root.substr(root.find_last_of('/') + 1);
    if (parts.size() < 3) return rootName + ":" + relative;
    // "pkg/a/b/c.gif" becomes "pkg:.../b/c.gif" and "pkg/b/c.gif" becomes "pkg:b/c.gif". A shorter
    // "pkg/c.gif" under root "icons" took the return above and became "icons:pkg/c.gif".
    return parts[0] + ":" + (parts.size() > 3 ? ".../" : "") + parts[parts.size() - 2] + "/" + parts.back();
}

// ---------------------------------------------------------------------------------------------
// Each file's probe and timing.

// The first statuses and index checks of every side; false when giflib cannot read the file, which
// leaves it out of everything.
bool Probe(RealFile &file, FirstImage &reference) {
    // Giflib goes first because its image is the reference for both comparisons below and later
    // the source picture of the encode. Its size, not the module's, is the one kept in the file's
    // record.
    file.decodeStatus[1] = GiflibReadFirst(file.path, reference, MAX_PIXELS);
    if (file.decodeStatus[1] != 0) return false;
    file.decodeMatches[1] = true;
    file.width = reference.width;
    file.height = reference.height;

    int w = 0, h = 0;
    // The module is asked for the size first, and the bitmap is then made to that answer, not to
    // giflib's size. A wrong size therefore shows up as a mismatch and does not bend the request.
    file.decodeStatus[0] = OursInfo(file.path, w, h);
    // Rows are rounded up to a multiple of 4 bytes at one byte per pixel. Width 65532 gives a
    // stride of 65532 and passes; width 65533 gives 65536, which does not fit 16 bits.
    if (file.decodeStatus[0] == 0 && (w + 3) / 4 * 4 > UINT16_MAX) {
        // The request's stride is 16 bits: no host can ask for these rows.
        file.decodeStatus[0] = -1;
        file.mismatch[0] = "its rows need a stride over 65535, which no request can give";
    } else if (file.decodeStatus[0] == 0 && static_cast<int64_t>(w) * h > 0 &&
               static_cast<int64_t>(w) * h <= MAX_PIXELS) {
        // The area was computed in 64 bits above, since two 16-bit sizes multiplied can overflow
        // an int. It is also known to be above zero and within MAX_PIXELS here.
        HostBitmap bitmap(w, h);
        // Replaces the status of the size query, so from here on status 0 means the pixels were
        // decoded too.
        file.decodeStatus[0] = OursDecode(file.path, bitmap);
        if (file.decodeStatus[0] == 0) {
            // The size is compared before the pixels, as a comparison of indices only makes sense
            // between images of equal size. Either mismatch leaves the status at 0: the file is
            // still timed, then listed as a mismatch, and makes main return 1.
            if (w != reference.width || h != reference.height) {
                file.mismatch[0] = "size " + std::to_string(w) + "x" + std::to_string(h);
            } else if (!bitmap.Matches(reference.pixels)) {
                file.mismatch[0] = "indices";
            } else {
                file.decodeMatches[0] = true;
            }
        }
    } else if (file.decodeStatus[0] == 0) {
        // The size query succeeded but the area is zero or over MAX_PIXELS. The -1 marks the file
        // as not read, so that it is not timed.
        file.decodeStatus[0] = -1;
    }
#if GIFFILTER_BENCH_WUFFS
    uint32_t cw = 0, ch = 0, frame[4] = {0, 0, 0, 0};
    file.decodeStatus[2] = WuffsProbe(file.path.c_str(), &cw, &ch, frame);
    // The canvas is checked by itself, because a small first image can sit on a canvas far over
    // the limit.
    if (file.decodeStatus[2] == 0 && static_cast<int64_t>(cw) * ch <= MAX_PIXELS) {
        file.canvasWidth = static_cast<int>(cw);
        file.canvasHeight = static_cast<int>(ch);
        WuffsBuffer wuffs(file.canvasWidth, file.canvasHeight);
        file.decodeStatus[2] = wuffs.Decode(file.path);
        if (file.decodeStatus[2] == 0) {
            // The frame is held as left, top, right, bottom. For {10, 5, 42, 37} the size is 32 x
            // 32, and the comparison below looks for giflib's pixels at offset 10, 5 of wuffs's
            // canvas.
            const int fw = static_cast<int>(frame[2] - frame[0]), fh = static_cast<int>(frame[3] - frame[1]);
            if (fw != reference.width || fh != reference.height) {
                file.mismatch[2] = "frame " + std::to_string(fw) + "x" + std::to_string(fh);
            } else if (!wuffs.Holds(reference.pixels, static_cast<int>(frame[0]), static_cast<int>(frame[1]), fw, fh)) {
                file.mismatch[2] = "indices";
            } else {
                file.decodeMatches[2] = true;
            }
        }
    } else if (file.decodeStatus[2] == 0) {
        file.decodeStatus[2] = -1;
    }
#endif
    return true;
}

// Puts giflib's image into the form that the encoders and HostBitmap take, so that every side
// encodes the same pixels and palette.
Picture PictureOf(const FirstImage &image) {
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.pixels = image.pixels;
    picture.palette = image.palette;
    return picture;
}

// Times the file only if every built side read it in Probe. A ratio with one side failing early
// would compare different work. On return without timing decodeTimed stays false, and that keeps
// the file out of the tables and the system call pass.
void TimeDecode(RealFile &file, int runs, double sampleMs) {
    // The macro is used in plain expressions as well as in #if, so it must be defined as a number
    // even when wuffs is absent: 0, not undefined.
    const bool wuffsBuilt = GIFFILTER_BENCH_WUFFS != 0;
    if (file.decodeStatus[0] != 0 || file.decodeStatus[1] != 0 || (wuffsBuilt && file.decodeStatus[2] != 0)) return;
    // The bitmap, the scratch image and wuffs's buffer are made once, outside the lambdas, so
    // their construction is not part of any side's time.
    HostBitmap bitmap(file.width, file.height);
    FirstImage scratch;
    // The order ours, giflib, third peer is the index used in all the three-element arrays of
    // RealFile. The results are copied over by position, so a side added elsewhere in the list
    // would land in the wrong column.
    std::vector<std::function<int()>> sides = {[&] { return OursDecode(file.path, bitmap); },
                                               [&] { return GiflibReadFirst(file.path, scratch); }};
#if GIFFILTER_BENCH_WUFFS
    WuffsBuffer wuffs(file.canvasWidth, file.canvasHeight);
    sides.push_back([&] { return wuffs.Decode(file.path); });
#endif
    std::vector<Samples> samples;
    Alternate(sides, runs, sampleMs, samples);
    for (size_t i = 0; i < samples.size(); ++i) file.decodeMs[i] = samples[i].Median();
    file.decodeTimed = true;
}

// Encodes giflib's first image by every side, checks each output once, and times the sides only if
// all outputs are right. It does not depend on TimeDecode: a file the module cannot read is still
// encoded.
void TimeEncode(RealFile &file, const FirstImage &reference, const std::string &dir, int runs, double sampleMs) {
    if (!Writable(file.width, file.height)) return;
    const Picture picture = PictureOf(reference);
    HostBitmap bitmap(picture);
    bitmap.Load(picture);
    // One path per side, so that no side overwrites or reuses another's output, and each can be
    // read back on its own.
    const std::string out[3] = {dir + "/encode.ours.gif", dir + "/encode.giflib.gif", dir + "/encode.cgif.gif"};
    std::vector<std::function<int()>> sides = {[&] { return OursEncodeNew(bitmap, out[0]); },
                                               [&] { return GiflibEncode(picture, out[1], false); }};
#if GIFFILTER_BENCH_CGIF
    sides.push_back([&] { return CgifEncode(picture, out[2]); });
#endif
    bool all = true;
    // One untimed call per side before the measurement. The loop does not stop at the first
    // failure, so that main can print the status of every side for a file that was left out.
    for (size_t i = 0; i < sides.size(); ++i) {
        file.encodeStatus[i] = sides[i]();
        // The read back happens only after status 0; otherwise a missing or partial file would be
        // opened for nothing.
        file.encodeRight[i] = file.encodeStatus[i] == 0 && GiflibReadsBack(out[i], picture);
        all = all && file.encodeRight[i];
    }
    if (all) {
        std::vector<Samples> samples;
        Alternate(sides, runs, sampleMs, samples);
        for (size_t i = 0; i < samples.size(); ++i) file.encodeMs[i] = samples[i].Median();
        file.encodeTimed = true;
    }
    // Removed whether or not the timing ran, because a temporary work folder can only be deleted
    // when it is empty. For a side that is not built, unlink just fails on the missing path.
    for (const std::string &path : out) ::unlink(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// The tables.

struct Ratio {
    // The pointer goes into the files vector of main, which must not grow or be reordered while a
    // table is being made.
    double value;
    const RealFile *file;
};

// One peer's comparison: the module's time over the peer's, per class and for all files.
void PrintComparison(const char *operation, const char *peer, const std::vector<RealFile> &files, bool decode,
                     int peerIndex, int worst) {
    // One more slot than there are classes: the last one, at index CLASSES, collects every timed
    // file.
    std::vector<std::vector<Ratio>> byClass(CLASSES + 1);
    double ours[CLASSES + 1] = {}, theirs[CLASSES + 1] = {};
    for (const RealFile &file : files) {
        const bool timed = decode ? file.decodeTimed : file.encodeTimed;
        if (!timed) continue;
        const double *ms = decode ? file.decodeMs : file.encodeMs;
        const int c = SizeClass(file.bytes);
        // Each file is entered twice, in its own class and under all files.
        for (const int k : {c, CLASSES}) {
            // A peer that is not built has 0 ms here, so callers must leave out its table, as main
            // does with the build macros.
            byClass[static_cast<size_t>(k)].push_back({ms[0] / ms[peerIndex], &file});
            ours[k] += ms[0];
            theirs[k] += ms[peerIndex];
        }
    }
    std::printf(" %s, ours/%s  (per file: median, p10, p90, worst of the module's time over %s's)\n", operation, peer,
                peer);
    std::printf("  class          files   ours ms total  %6s ms total  total ratio   median     p10     p90   worst\n",
                peer);
    for (int k = 0; k <= CLASSES; ++k) {
        const auto &ratios = byClass[static_cast<size_t>(k)];
        const char *name = k < CLASSES ? CLASS_NAMES[k] : "all";
        if (ratios.empty()) {
            std::printf("  %-12s %7d\n", name, 0);
            continue;
        }
        std::vector<double> values;
        for (const Ratio &r : ratios) values.push_back(r.value);
        // The total ratio and the per-file figures answer different questions. For files of 1 ms
        // against 2 ms and 30 ms against 10 ms the ratios are 0.5 and 3, while the total is 31 /
        // 12 = 2.58: the slow file dominates the total but counts once in the median.
        std::printf("  %-12s %7zu %15.3f %16.3f %12.2f %8.2f %7.2f %7.2f %7.2f\n", name, ratios.size(), ours[k],
                    theirs[k], ours[k] / theirs[k], MedianOf(values), QuantileOf(values, 0.1), QuantileOf(values, 0.9),
                    *std::max_element(values.begin(), values.end()));
    }
    // Sorted as a copy with the largest ratio first, so the worst files of all classes come out
    // together. The loop below also stops at the number of files when fewer than worst were timed.
    std::vector<Ratio> all = byClass[CLASSES];
    std::sort(all.begin(), all.end(), [](const Ratio &a, const Ratio &b) { return a.value > b.value; });
    for (int i = 0; i < worst && i < static_cast<int>(all.size()); ++i) {
        const RealFile &f = *all[static_cast<size_t>(i)].file;
        const double *ms = decode ? f.decodeMs : f.encodeMs;
        std::printf("   worst %5.2f  %8.4f ms / %8.4f ms  %7" PRId64 " B %5dx%-5d %s\n",
                    all[static_cast<size_t>(i)].value, ms[0], ms[peerIndex], f.bytes, f.width, f.height,
                    f.label.c_str());
    }
}

// A target from the issue of these figures, met or missed, printed beside the measurement.
void PrintTarget(const char *what, double value, double most) {
    std::printf("  %-58s %6.2f  (at most %.2f) %s\n", what, value, most, value <= most ? "met" : "MISSED");
}

// The per-file median of ours/peer in a class (or all, class CLASSES), its p90, and the total ratio.
struct ClassFigures {
    double median = 0, p90 = 0, total = 0;
};

// Applies the same filter and the same ratios as PrintComparison, and the two must stay alike for
// the summary to agree with the tables. A class with no timed file gives three zeros and so avoids
// dividing by a zero total.
ClassFigures FiguresOf(const std::vector<RealFile> &files, bool decode, int peerIndex, int sizeClass) {
    std::vector<double> values;
    double ours = 0, theirs = 0;
    for (const RealFile &file : files) {
        if (!(decode ? file.decodeTimed : file.encodeTimed)) continue;
        if (sizeClass < CLASSES && SizeClass(file.bytes) != sizeClass) continue;
        const double *ms = decode ? file.decodeMs : file.encodeMs;
        values.push_back(ms[0] / ms[peerIndex]);
        ours += ms[0];
        theirs += ms[peerIndex];
    }
    ClassFigures figures;
    if (values.empty()) return figures;
    figures.median = MedianOf(values);
    figures.p90 = QuantileOf(values, 0.9);
    figures.total = ours / theirs;
    return figures;
}

// ---------------------------------------------------------------------------------------------
// System calls.

// The child's side: each listed file's operation between the markers. A list line is the path,
// the first image's width and height and wuffs's canvas width and height, tab-separated.
int RunTraceList(const std::string &listPath, const std::string &operation, const std::string &out) {
    FILE *list = std::fopen(listPath.c_str(), "r");
    if (list == nullptr) return 2;
    char line[8192];
    while (std::fgets(line, sizeof line, list) != nullptr) {
        char *fields[5] = {};
        char *cursor = line;
        // Cuts the line in place: each separator becomes a terminator and the next field starts
        // after it. The fifth field ends at the newline, so a complete line fills all five, and a
        // short one leaves fields[4] null and is skipped below.
        for (char *&field : fields) {
            field = cursor;
            cursor = std::strpbrk(cursor, "\t\n");
            if (cursor != nullptr) *cursor++ = '\0';
            if (cursor == nullptr) break;
        }
        if (fields[4] == nullptr) continue;
        const std::string path = fields[0];
        const int w = std::atoi(fields[1]), h = std::atoi(fields[2]);
        // All preparation, such as buffers, the source image of an encode and the removal of the
        // old output, is done before MarkStart. Moved past it, those calls would be counted as the
        // operation's own.
        HostBitmap bitmap(w, h);
        FirstImage first;
        Picture picture;
        // rfind with start 0 can only match at the beginning, so this tests for the prefix
        // "encode". Decode operations need no source picture.
        if (operation.rfind("encode", 0) == 0) {
            if (GiflibReadFirst(path, first) != 0) return 3;
            picture = PictureOf(first);
            bitmap.Load(picture);
            ::unlink(out.c_str());
        }
#if GIFFILTER_BENCH_WUFFS
        WuffsBuffer wuffs(std::atoi(fields[3]), std::atoi(fields[4]));
#endif
        // Nothing but the chosen operation may stand between the two markers. Statuses are ignored
        // here, and an unknown operation would leave an empty stretch.
        MarkStart();
        if (operation == "decode-ours")
            OursDecode(path, bitmap);
        else if (operation == "decode-giflib")
            GiflibReadFirst(path, first);
        else if (operation == "encode-ours")
            OursEncode(bitmap, out);
        else if (operation == "encode-giflib")
            GiflibEncode(picture, out, false);
#if GIFFILTER_BENCH_WUFFS
        else if (operation == "decode-wuffs")
            wuffs.Decode(path);
#endif
#if GIFFILTER_BENCH_CGIF
        else if (operation == "encode-cgif")
            CgifEncode(picture, out);
#endif
        MarkEnd();
    }
    std::fclose(list);
    ::unlink(out.c_str());
    return 0;
}

// The icon of the generated tables, written to a new path by one side between the markers.
int RunTraceIcon(const std::string &operation, const std::string &out) {
    const Image icon = MakeImage("icon-32x32", 32, 32, FillIcon, false, true);
    HostBitmap bitmap(icon);
    bitmap.Load(icon);
    ::unlink(out.c_str());
    MarkStart();
    if (operation == "encode-ours")
        OursEncode(bitmap, out);
    else if (operation == "encode-giflib")
        GiflibEncode(icon, out, false);
#if GIFFILTER_BENCH_CGIF
    else if (operation == "encode-cgif")
        CgifEncode(icon, out);
#endif
    MarkEnd();
    ::unlink(out.c_str());
    return 0;
}

// The field order is what RunTraceList reads back by position. The canvas sizes are 0 when wuffs
// is not built, and they are not used then.
std::string ListLine(const RealFile &f) {
    return f.path + "\t" + std::to_string(f.width) + "\t" + std::to_string(f.height) + "\t" +
           std::to_string(f.canvasWidth) + "\t" + std::to_string(f.canvasHeight) + "\n";
}

bool WriteList(const std::string &path, const std::vector<const RealFile *> &files) {
    FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    for (const RealFile *f : files) std::fputs(ListLine(*f).c_str(), out);
    // Output is buffered, so a full disk may only show when the file is closed; the result of
    // fclose is therefore the one that counts.
    return std::fclose(out) == 0;
}

// Only these call names count as transfers. A file read through a memory mapping would add to a
// side's total calls but not to its reads.
bool IsRead(const std::string &name) { return name == "read" || name == "pread64" || name == "readv"; }
bool IsWrite(const std::string &name) { return name == "write" || name == "pwrite64" || name == "writev"; }

// Each side's calls over every measured file: their mean, and the reads (or writes) a file needs.
void PrintCallsOverSet(const std::vector<RealFile *> &files, const std::string &dir) {
    const std::string list = dir + "/trace.list";
    if (!WriteList(list, std::vector<const RealFile *>(files.begin(), files.end()))) return;
    std::printf(" every measured file once, each side in a child under strace -f (%zu files)\n", files.size());
    std::printf("  operation      calls mean   reads/writes: mean  median  p90  max   files with 11 or more\n");
    std::vector<std::string> operations = {"decode-ours", "decode-giflib"};
    if (GIFFILTER_BENCH_WUFFS) operations.push_back("decode-wuffs");
    operations.push_back("encode-ours");
    operations.push_back("encode-giflib");
    if (GIFFILTER_BENCH_CGIF) operations.push_back("encode-cgif");
    for (const std::string &operation : operations) {
        // Starts this program again in its hidden list mode. Main recognises the mode by the exact
        // argument count, so the four arguments after the program path must stay four.
        const auto stretches = TraceMarked({SelfPath(), "--trace-list", list, operation, dir + "/trace-out.gif"}, dir);
        // Stretches are matched to files by position alone. With one missing, every later count
        // would go to the wrong file, so the whole side is dropped instead.
        if (stretches.size() != files.size()) {
            std::printf("  %-14s n/a (the traced child failed)\n", operation.c_str());
            continue;
        }
        const bool encode = operation.rfind("encode", 0) == 0;
        std::vector<double> totals, transfers;
        int many = 0;
        // The same slots as in RealFile: 0 ours, 1 giflib, and 2 for the third peer, which is
        // wuffs for a decode and cgif for an encode.
        const int side = operation.find("ours") != std::string::npos     ? 0
                         : operation.find("giflib") != std::string::npos ? 1
                                                                         : 2;
        for (size_t f = 0; f < stretches.size(); ++f) {
            const auto &calls = stretches[f];
            int n = 0;
            for (const std::string &line : calls) {
                const std::string name = CallName(line);
                // An encode counts its writes only and a decode its reads only; the rest appears
                // just in the total number of calls.
                if (encode ? IsWrite(name) : IsRead(name)) ++n;
            }
            (encode ? files[f]->encodeCalls : files[f]->decodeCalls)[side] = static_cast<int>(calls.size());
            (encode ? files[f]->encodeWrites : files[f]->decodeReads)[side] = n;
            totals.push_back(static_cast<double>(calls.size()));
            transfers.push_back(n);
            if (n >= 11) ++many;
        }
        double totalMean = 0, transferMean = 0;
        for (size_t i = 0; i < totals.size(); ++i) {
            totalMean += totals[i];
            transferMean += transfers[i];
        }
        totalMean /= static_cast<double>(totals.size());
        transferMean /= static_cast<double>(totals.size());
        std::printf("  %-14s %10.2f   %-7s %10.2f %7.0f %4.0f %4.0f   %d\n", operation.c_str(), totalMean,
                    encode ? "writes" : "reads", transferMean, MedianOf(transfers), QuantileOf(transfers, 0.9),
                    *std::max_element(transfers.begin(), transfers.end()), many);
    }
    ::unlink(list.c_str());
}

// A log line with the file's path and the work folder named, not spelled out.
std::string Shortened(std::string line, const std::string &path, const std::string &dir) {
    // The file's path is replaced before the folder. If the file lies inside the work folder,
    // doing the folder first would change the path and it would no longer be found.
    for (const auto &[from, to] : {std::pair<const std::string &, const char *>{path, "FILE"}, {dir, "DIR"}}) {
        // The test for empty is needed because find matches an empty string at position 0 every
        // time, so the loop would never end. PrintCallsOfIconWrite does pass an empty path.
        for (size_t at; !from.empty() && (at = line.find(from)) != std::string::npos;)
            line.replace(at, from.size(), to);
    }
    return line;
}

// One file's decode by every side: the calls by name, and the module's in full.
void PrintCallsOfOne(const char *what, const RealFile &file, const std::string &dir) {
    const std::string list = dir + "/trace.list";
    // A list of a single file, so exactly one stretch is expected back from each side.
    if (!WriteList(list, {&file})) return;
    std::printf(" %s: %s (%" PRId64 " bytes, %dx%d)\n", what, file.label.c_str(), file.bytes, file.width, file.height);
    std::vector<std::string> operations = {"decode-ours", "decode-giflib"};
    if (GIFFILTER_BENCH_WUFFS) operations.push_back("decode-wuffs");
    for (const std::string &operation : operations) {
        const auto stretches = TraceMarked({SelfPath(), "--trace-list", list, operation, dir + "/trace-out.gif"}, dir);
        if (stretches.size() != 1) {
            std::printf("  %-14s n/a\n", operation.c_str());
            continue;
        }
        std::printf("  %-14s %s\n", operation.c_str(), CallsByName(stretches[0]).c_str());
        if (operation == "decode-ours") {
            for (const std::string &line : stretches[0]) {
                std::printf("      %s\n", Shortened(line, file.path, dir).c_str());
            }
        }
    }
    ::unlink(list.c_str());
}

void PrintCallsOfIconWrite(const std::string &dir) {
    std::printf(" write: WRITEBITMAP of the generated 32x32 icon to a new path (no file there)\n");
    std::vector<std::string> operations = {"encode-ours", "encode-giflib"};
    if (GIFFILTER_BENCH_CGIF) operations.push_back("encode-cgif");
    for (const std::string &operation : operations) {
        // Takes three arguments after the program path, one fewer than the list mode; main checks
        // for exactly that number.
        const auto stretches = TraceMarked({SelfPath(), "--trace-icon", operation, dir + "/trace-icon.gif"}, dir);
        if (stretches.size() != 1) {
            std::printf("  %-14s n/a\n", operation.c_str());
            continue;
        }
        std::printf("  %-14s %s\n", operation.c_str(), CallsByName(stretches[0]).c_str());
        if (operation == "encode-ours") {
            for (const std::string &line : stretches[0]) std::printf("      %s\n", Shortened(line, "", dir).c_str());
        }
    }
}

// The measured file whose size is nearest bytes (the first such in path order).
const RealFile *Nearest(const std::vector<RealFile> &files, int64_t bytes) {
    const RealFile *best = nullptr;
    for (const RealFile &f : files) {
        // Only files that every built side decoded qualify, so the traced comparison has a valid
        // operation for each of them. With none, the result is null, which the caller has to test.
        if (!f.decodeTimed) continue;
        // The strict comparison keeps the earlier file on a tie: for a target of 2048, a file of
        // 2040 bytes seen first wins over a later one of 2056.
        if (best == nullptr || std::llabs(f.bytes - bytes) < std::llabs(best->bytes - bytes)) best = &f;
    }
    return best;
}

// Every file's figures, a line each, tab-separated with a header line, for study elsewhere.
bool WritePerFile(const std::string &path, const std::vector<RealFile> &files) {
    FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    std::fprintf(out,
                 "file\tbytes\twidth\theight\tdecode_ours_ms\tdecode_giflib_ms\tdecode_wuffs_ms\tencode_ours_ms\t"
                 "encode_giflib_ms\tencode_cgif_ms\tdecode_ours_calls\tdecode_ours_reads\tencode_ours_calls\t"
                 "encode_ours_writes\n");
    for (const RealFile &f : files) {
        // Files giflib cannot read have no size or times and get no line, so the table can hold
        // fewer lines than there are distinct files.
        if (f.decodeStatus[1] != 0) continue;
        std::fprintf(out, "%s\t%" PRId64 "\t%d\t%d", f.label.c_str(), f.bytes, f.width, f.height);
        // -1 marks a file that was not timed. In a timed file the column of a peer that is not
        // built shows 0 instead.
        for (int i = 0; i < 3; ++i) std::fprintf(out, "\t%.6f", f.decodeTimed ? f.decodeMs[i] : -1.0);
        for (int i = 0; i < 3; ++i) std::fprintf(out, "\t%.6f", f.encodeTimed ? f.encodeMs[i] : -1.0);
        std::fprintf(out, "\t%d\t%d\t%d\t%d\n", f.decodeCalls[0], f.decodeReads[0], f.encodeCalls[0],
                     f.encodeWrites[0]);
    }
    return std::fclose(out) == 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: giffilter_real_bench [--dir DIR] [--runs N] [--sample-ms MS] [--pin CORE] [--worst N] "
                 "[--only TEXT] [--no-calls] [--per-file PATH] FOLDER...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // The child modes are checked before the normal options, which would refuse them. They return
    // at once, so a traced child does no collecting or timing of its own.
    if (argc == 5 && std::strcmp(argv[1], "--trace-list") == 0) return RunTraceList(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--trace-icon") == 0) return RunTraceIcon(argv[2], argv[3]);

    std::string dir, only, perFile;
    int runs = 5, pin = -1, worst = 5;
    double sampleMs = 2;
    bool calls = true;
    std::vector<std::string> roots;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last matches none of its branches, falls to the
        // test for a leading dash and prints the usage. For the same reason a folder whose name
        // starts with a dash is not accepted.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--dir") == 0 && hasValue)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && hasValue)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--sample-ms") == 0 && hasValue)
            sampleMs = std::max(0.01, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--pin") == 0 && hasValue)
            pin = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--worst") == 0 && hasValue)
            worst = std::max(0, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && hasValue)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--no-calls") == 0)
            calls = false;
        else if (std::strcmp(argv[i], "--per-file") == 0 && hasValue)
            perFile = argv[++i];
        else if (argv[i][0] == '-')
            return Usage();
        else
            roots.push_back(argv[i]);
    }
    if (roots.empty()) return Usage();
    const bool ownDir = dir.empty();
    if (ownDir) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : P_tmpdir) + "/giffilter-real-XXXXXX";
        // mkdtemp replaces the X characters in the string itself, so after the call pattern holds
        // the real folder name.
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        dir = pattern;
    }

    // Every file once, by content: packages ship the same icon under many names.
    std::vector<RealFile> files;
    size_t found = 0, duplicates = 0;
    {
        // Shared by all the roots, so a file repeated under a second folder is dropped as well.
        // The path met first stays as the representative.
        std::vector<std::pair<uint64_t, int64_t>> seen;
        for (std::string root : roots) {
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            std::vector<std::string> paths;
            Collect(root, paths);
            for (const std::string &path : paths) {
                if (!only.empty() && path.find(only) == std::string::npos) continue;
                // Counted before the file is read. One that cannot be read is neither a copy nor
                // distinct, so the three printed numbers need not add up.
                ++found;
                std::vector<uint8_t> bytes;
                if (!ReadFileBytes(path, bytes)) continue;
                const std::pair<uint64_t, int64_t> key{Fnv1a(bytes), static_cast<int64_t>(bytes.size())};
                if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
                    ++duplicates;
                    continue;
                }
                seen.push_back(key);
                RealFile file;
                file.path = path;
                file.label = LabelOf(root, path);
                file.bytes = key.second;
                files.push_back(file);
            }
        }
    }

    std::printf("giffilter real-file benchmark: READBITMAP and WRITEBITMAP against giflib%s%s\n",
                GIFFILTER_BENCH_WUFFS ? ", wuffs (decode)" : "", GIFFILTER_BENCH_CGIF ? ", cgif (encode)" : "");
    std::printf("%zu GIF files found, %zu of them copies of another by content, %zu distinct\n", found, duplicates,
                files.size());
    // The pinning itself happens in the arguments of this printf. It has to stay ahead of the
    // timing loop, and removing the line would remove the pinning too.
    if (pin >= 0) std::printf("pinned to core %d%s\n", pin, PinToCore(pin) ? "" : " (REFUSED: not pinned)");
    std::printf(
        "each file: every side's median of %d alternating runs, a run repeating the operation for about %.1f ms\n",
        runs, sampleMs);
    std::printf(
        "ratio: the module's time / the peer's; below 1 the module is faster. Size class by the file's size\n\n");

    // The elapsed time covers Probe and the checks of the encoders' output as well as the timed
    // runs.
    const double start = NowMs();
    for (RealFile &file : files) {
        // Declared inside the loop so that only one file's reference image is held at a time.
        // TimeEncode needs it after Probe has filled it.
        FirstImage reference;
        if (!Probe(file, reference)) continue;
        TimeDecode(file, runs, sampleMs);
        TimeEncode(file, reference, dir, runs, sampleMs);
    }
    const double elapsed = NowMs() - start;

    // What was measured and what was left out.
    int giflibRefused = 0, oursRefused = 0, wuffsRefused = 0, decoded = 0, encoded = 0, encodeFailed = 0, tooLarge = 0;
    // Together encoded, tooLarge and encodeFailed account for each file giflib reads exactly once,
    // as a file over the writer's limits is never timed.
    int perClass[CLASSES] = {};
    std::vector<const RealFile *> oursOnlyRefused;
    std::vector<RealFile *> measured;
    for (RealFile &f : files) {
        if (f.decodeStatus[1] != 0) {
            ++giflibRefused;
            continue;
        }
        if (f.decodeStatus[0] != 0) {
            ++oursRefused;
            oursOnlyRefused.push_back(&f);
        }
        if (GIFFILTER_BENCH_WUFFS && f.decodeStatus[2] != 0) ++wuffsRefused;
        if (f.decodeTimed) {
            ++decoded;
            ++perClass[SizeClass(f.bytes)];
            measured.push_back(&f);
        }
        if (f.encodeTimed) ++encoded;
        if (!Writable(f.width, f.height)) ++tooLarge;
        if (!f.encodeTimed && Writable(f.width, f.height)) ++encodeFailed;
    }
    std::printf("left out: %d files giflib cannot read (or over %" PRId64
                " pixels); of the rest, %d the module does not read, %d wuffs refuses\n",
                giflibRefused, MAX_PIXELS, oursRefused, wuffsRefused);
    for (const RealFile *f : oursOnlyRefused) {
        // With a nonzero status this text is only ever set by the stride check in Probe, so it
        // separates files the module was not asked for from those it refused.
        if (!f->mismatch[0].empty()) {
            std::printf("  not asked of the module, %s: %s (%" PRId64 " B, %dx%d)\n", f->mismatch[0].c_str(),
                        f->label.c_str(), f->bytes, f->width, f->height);
        } else {
            std::printf("  the module answers %d, giflib reads it: %s (%" PRId64 " B, %dx%d)\n", f->decodeStatus[0],
                        f->label.c_str(), f->bytes, f->width, f->height);
        }
    }
    for (const RealFile &f : files) {
        if (GIFFILTER_BENCH_WUFFS && f.decodeStatus[1] == 0 && f.decodeStatus[2] != 0) {
            std::printf("  wuffs answers %d, giflib reads it: %s (%" PRId64 " B, %dx%d)\n", f.decodeStatus[2],
                        f.label.c_str(), f.bytes, f.width, f.height);
        }
    }
    std::printf("decode measured on %d files: %d under 4 KB, %d 4-100 KB, %d over 100 KB\n", decoded, perClass[0],
                perClass[1], perClass[2]);
    std::printf(
        "encode measured on %d files (%d larger than the module writes, %d where a side failed or wrote "
        "other pixels)\n",
        encoded, tooLarge, encodeFailed);
    for (const RealFile &f : files) {
        if (f.decodeStatus[1] != 0 || !Writable(f.width, f.height) || f.encodeTimed) continue;
        std::printf("  encode statuses ours %d giflib %d cgif %d, read back %d%d%d: %s\n", f.encodeStatus[0],
                    f.encodeStatus[1], f.encodeStatus[2], f.encodeRight[0], f.encodeRight[1], f.encodeRight[2],
                    f.label.c_str());
    }
    int oursMismatches = 0, wuffsMismatches = 0;
    for (const RealFile &f : files) {
        if (f.decodeStatus[1] != 0) continue;
        if (f.decodeStatus[0] == 0 && !f.decodeMatches[0]) ++oursMismatches;
        // When wuffs is not built its status stays -1, so this count remains 0.
        if (f.decodeStatus[2] == 0 && !f.decodeMatches[2]) ++wuffsMismatches;
    }
    std::printf("index mismatches against giflib's first image: the module %d files, wuffs %d files\n", oursMismatches,
                wuffsMismatches);
    for (const RealFile &f : files) {
        if (f.decodeStatus[1] != 0) continue;
        if (f.decodeStatus[0] == 0 && !f.decodeMatches[0]) {
            std::printf("  MISMATCH ours (%s): %s (%dx%d)\n", f.mismatch[0].c_str(), f.label.c_str(), f.width,
                        f.height);
        }
        if (f.decodeStatus[2] == 0 && !f.decodeMatches[2]) {
            std::printf("  mismatch wuffs (%s): %s (%dx%d)\n", f.mismatch[2].c_str(), f.label.c_str(), f.width,
                        f.height);
        }
    }
    std::printf("timing took %.1f s\n\n", elapsed / 1000);

    std::printf(
        "decode: READBITMAP; giflib: its low-level calls to the first image's last row; wuffs: the whole file "
        "read, first frame\n");
    PrintComparison("decode", "giflib", files, true, 1, worst);
    // The build macros guard every table of a third peer, since its times would all be 0 and the
    // ratios would divide by them.
    if (GIFFILTER_BENCH_WUFFS) PrintComparison("decode", "wuffs", files, true, 2, worst);
    std::printf("\nencode: the first image with its table padded to 256 entries, to a path each side deletes first\n");
    PrintComparison("encode", "giflib", files, false, 1, worst);
    if (GIFFILTER_BENCH_CGIF) PrintComparison("encode", "cgif", files, false, 2, worst);

    std::printf("\nsummary: per-file median [p90] and total of the module's time over each peer's\n");
    std::printf("  class           decode/giflib         decode/wuffs          encode/giflib         encode/cgif\n");
    for (int k = 0; k <= CLASSES; ++k) {
        std::printf("  %-12s", k < CLASSES ? CLASS_NAMES[k] : "all");
        // Peer 2 means wuffs in a decode column and cgif in an encode column. A column whose peer
        // is not built is filled with zeros, which keeps the table's layout the same in every
        // build.
        for (const auto &[decode, peer] : {std::pair<bool, int>{true, 1}, {true, 2}, {false, 1}, {false, 2}}) {
            const bool built = peer == 1 || (decode ? GIFFILTER_BENCH_WUFFS : GIFFILTER_BENCH_CGIF);
            const ClassFigures f = built ? FiguresOf(files, decode, peer, k) : ClassFigures{};
            std::printf("   %5.2f [%5.2f] %5.2f", f.median, f.p90, f.total);
        }
        std::printf("\n");
    }
    std::printf("\ntargets on these files\n");
    if (GIFFILTER_BENCH_WUFFS) {
        PrintTarget("decode under 4 KB, per-file median, ours/wuffs", FiguresOf(files, true, 2, 0).median, 1.1);
        PrintTarget("decode under 4 KB, per-file p90, ours/wuffs", FiguresOf(files, true, 2, 0).p90, 1.5);
        PrintTarget("decode of all files, total, ours/wuffs", FiguresOf(files, true, 2, CLASSES).total, 0.9);
    }
    PrintTarget("encode under 4 KB, per-file median, ours/giflib", FiguresOf(files, false, 1, 0).median, 1.0);
    if (GIFFILTER_BENCH_CGIF) {
        PrintTarget("encode under 4 KB, per-file median, ours/cgif", FiguresOf(files, false, 2, 0).median, 1.1);
        PrintTarget("encode of all files, total, ours/cgif", FiguresOf(files, false, 2, CLASSES).total, 0.85);
    }

    if (calls) {
        std::printf("\nsystem calls (strace -f; a child per side, each operation between two marker calls)\n");
        PrintCallsOverSet(measured, dir);
        // Either call can come back null when nothing was timed, and both can name the same file
        // when the set is small.
        if (const RealFile *tiny = Nearest(files, 116)) PrintCallsOfOne("small read", *tiny, dir);
        if (const RealFile *small = Nearest(files, 2048)) PrintCallsOfOne("small read", *small, dir);
        PrintCallsOfIconWrite(dir);
    }
    // Must follow the system call pass, whose counts it prints; with --no-calls those columns hold
    // -1. A failure to write is reported but does not change the exit code.
    if (!perFile.empty() && !WritePerFile(perFile, files)) std::printf("cannot write %s\n", perFile.c_str());
    // rmdir only removes an empty folder, which is why the steps above delete their own outputs. A
    // folder given with --dir is left in place.
    if (ownDir) ::rmdir(dir.c_str());
    // Only index mismatches of the module make the run fail. Refused files, wuffs mismatches and
    // missed targets are printed but still give 0.
    return oursMismatches == 0 ? 0 : 1;
}
