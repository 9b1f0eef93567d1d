// The DLL called from several CreateThread threads at once, each on files and bitmaps of its own:
// every status and result byte equal to a one-thread run, and threads that come and go leave the
// process's memory as it was.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "giffilter/exports.h"
#include "tests/windows/check.h"

namespace {

Module module;

std::string corpusDir;
std::string workDir;

// Progress reports, one record per thread; the 32-bit user value names the record.
struct Reports {
    std::vector<int32_t> percents;
    int32_t cancelAt = -1;
};
Reports reportSlots[64];

int32_t GIFFILTER_CALL Record(int32_t userValue, int32_t percent) {
    Reports &reports = reportSlots[userValue];
    reports.percents.push_back(percent);
    return percent == reports.cancelAt ? -128 : 0;
}

void Append(std::string &out, long long value) { out += std::to_string(value) + ";"; }
void AppendBytes(std::string &out, const void *bytes, size_t count) {
    out.append(static_cast<const char *>(bytes), count);
    out += ';';
}

// A picture with long and short strings, as a host would draw it.
void Draw(Bitmap &bitmap, uint32_t seed) {
    uint32_t random = seed;
    for (int32_t y = 0; y < bitmap.header.biHeight; ++y) {
        for (int32_t x = 0; x < bitmap.header.biWidth; ++x) {
            random = random * 1103515245u + 12345u;
            const uint8_t smooth = static_cast<uint8_t>(x / 5 + y / 3);
            bitmap.pixels[static_cast<size_t>(y) * bitmap.stride + x] =
                (random >> 28) == 0 ? static_cast<uint8_t>(random >> 16) : smooth;
        }
    }
    for (int i = 0; i < 256; ++i)
        bitmap.palette[i] = RGBQUAD{static_cast<uint8_t>(i), 7, static_cast<uint8_t>(255 - i), 0};
}

// The corpus files every run reads, each in copies of its own; absent.gif is not in the corpus.
const char *const CORPUS_FILES[] = {"static_nontransparent.gif", "animated_loop_interlaced.gif",
                                    "animated_transparent_loop_frames_out_of_bounds.gif", "absent.gif"};

// Made on the main thread before any thread starts: copies of one source made at the same moment
// by several threads may be refused to some of them, which is no concern of the module's.
void CopyCorpus(const std::string &prefix) {
    for (const char *name : CORPUS_FILES) {
        const std::string from = corpusDir + "\\gifs\\" + name;
        if (FileExists(from)) CopyFileA(from.c_str(), (prefix + name).c_str(), FALSE);
    }
}

// What one thread does: writes its pictures (whole, cancelled, refused), reads them back and the
// corpus files (whole and cancelled), fills; every outcome in order. Its files' names begin with
// prefix.
std::vector<std::string> Run(const std::string &prefix, int slot) {
    std::vector<std::string> outcomes;
    Reports &reports = reportSlots[slot];
    ProgressHook hook = {Record, slot};
    std::vector<std::string> gifs;
    const struct {
        int width, height, cancelAt, stride;
    } writes[] = {{640, 480, -1, 0}, {300, 200, 50, 0}, {4048, 9, -1, 0}, {50, 50, -1, 3}};
    for (size_t i = 0; i < sizeof writes / sizeof writes[0]; ++i) {
        std::string out;
        Bitmap bitmap(writes[i].width, writes[i].height);
        Draw(bitmap, 17u * static_cast<uint32_t>(i) + 1);
        BitmapRequest request = bitmap.Whole();
        request.paletteCount = 256;
        if (writes[i].stride != 0) request.stride = static_cast<uint16_t>(writes[i].stride);
        reports = Reports{};
        reports.cancelAt = writes[i].cancelAt;
        const std::string path = prefix + "written-" + std::to_string(i) + ".gif";
        Channel channel(path);
        Append(out, module.write(&request, channel.Handle(), &hook));
        AppendBytes(out, reports.percents.data(), reports.percents.size() * sizeof(int32_t));
        const std::vector<unsigned char> file = ReadFileBytes(path);
        AppendBytes(out, file.data(), file.size());
        outcomes.push_back(out);
        gifs.push_back(path);
    }
    for (const char *name : CORPUS_FILES) gifs.push_back(prefix + name);
    for (const std::string &gif : gifs) {
        for (const int32_t cancelAt : {-1, 30}) {
            std::string out;
            Channel channel(gif);
            Append(out, module.valid(channel.Handle()));
            BitmapSize size{};
            Append(out, module.info(channel.Handle(), &size));
            Bitmap bitmap(size.width == 0 ? 1 : size.width, size.height == 0 ? 1 : size.height);
            BitmapRequest request = bitmap.Whole();
            reports = Reports{};
            reports.cancelAt = cancelAt;
            Append(out, module.read(channel.Handle(), &request, &hook));
            Append(out, request.paletteCount);
            AppendBytes(out, bitmap.pixels.data(), bitmap.pixels.size());
            AppendBytes(out, bitmap.palette.data(), bitmap.palette.size() * sizeof(RGBQUAD));
            AppendBytes(out, reports.percents.data(), reports.percents.size() * sizeof(int32_t));
            outcomes.push_back(out);
        }
    }
    Bitmap canvas(33, 21);
    BitmapRequest request = canvas.Whole();
    request.left = 30;
    request.right = 2;  // reversed corners, put in order by the fill
    std::string out;
    Append(out, module.fill(0x5A, &request));
    AppendBytes(out, canvas.pixels.data(), canvas.pixels.size());
    outcomes.push_back(out);
    return outcomes;
}

struct ThreadJob {
    int slot;
    std::string prefix;
    std::vector<std::string> outcomes[2];  // two rounds
};

DWORD WINAPI ThreadMain(LPVOID argument) {
    ThreadJob &job = *static_cast<ThreadJob *>(argument);
    for (auto &round : job.outcomes) round = Run(job.prefix, job.slot);
    return 0;
}

void ManyThreadsGiveTheOneThreadResults() {
    CopyCorpus(workDir + "\\reference-");
    const std::vector<std::string> expected = Run(workDir + "\\reference-", 0);
    REQUIRE(!expected.empty());

    constexpr int THREADS = 8;
    ThreadJob jobs[THREADS];
    HANDLE threads[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        jobs[t].slot = 1 + t;
        jobs[t].prefix = workDir + "\\thread-" + std::to_string(t) + "-";
        CopyCorpus(jobs[t].prefix);
        threads[t] = CreateThread(nullptr, 0, ThreadMain, &jobs[t], 0, nullptr);
        REQUIRE(threads[t] != nullptr);
    }
    CHECK_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(THREADS, threads, TRUE, 600000));
    for (int t = 0; t < THREADS; ++t) {
        CloseHandle(threads[t]);
        for (const auto &round : jobs[t].outcomes) {
            CHECK_EQ(expected.size(), round.size());
            for (size_t i = 0; i < round.size() && i < expected.size(); ++i) {
                if (round[i] != expected[i])
                    CheckFailed(__FILE__, __LINE__, "thread " + std::to_string(t) + ", operation " + std::to_string(i));
            }
        }
    }
}

// One picture as READBITMAP gives it: status, pixels and palette.
std::string ReadOutcome(const std::string &path, int32_t width, int32_t height) {
    std::string out;
    Bitmap bitmap(width, height, 0);
    BitmapRequest request = bitmap.Whole();
    Channel channel(path);
    Append(out, module.read(channel.Handle(), &request, nullptr));
    AppendBytes(out, bitmap.pixels.data(), bitmap.pixels.size());
    AppendBytes(out, bitmap.palette.data(), bitmap.palette.size() * sizeof(RGBQUAD));
    return out;
}

struct SharedPath {
    std::string path;
    std::string pictures[2];  // the read outcomes of the two pictures written there
    Bitmap *bitmaps[2];
    volatile LONG writing;  // writer threads still running
    LONG refusedReads;
    LONG mixedReads;
    LONG reads;
    LONG failedWrites;
};

constexpr int32_t SHARED_WIDTH = 200;
constexpr int32_t SHARED_HEIGHT = 150;

DWORD WINAPI SharedReader(LPVOID argument) {
    SharedPath &shared = *static_cast<SharedPath *>(argument);
    do {
        const std::string outcome = ReadOutcome(shared.path, SHARED_WIDTH, SHARED_HEIGHT);
        InterlockedIncrement(&shared.reads);
        if (outcome.rfind(std::to_string(ERR_OPEN_SOURCE) + ";", 0) == 0) {
            InterlockedIncrement(&shared.refusedReads);
        } else if (outcome != shared.pictures[0] && outcome != shared.pictures[1]) {
            InterlockedIncrement(&shared.mixedReads);
        }
    } while (shared.writing > 0);
    return 0;
}

DWORD WINAPI SharedWriter(LPVOID argument) {
    SharedPath &shared = *static_cast<SharedPath *>(argument);
    for (int n = 0; n < 20; ++n) {
        BitmapRequest request = shared.bitmaps[n % 2]->Whole();
        request.paletteCount = 256;
        Channel channel(shared.path);
        if (module.write(&request, channel.Handle(), nullptr) != ERR_NONE) InterlockedIncrement(&shared.failedWrites);
    }
    InterlockedDecrement(&shared.writing);
    return 0;
}

// Readers and writers of one path at once: no read ever mixes the two pictures or gives anything
// but one of them whole, every read of a file no one replaces succeeds, and the path ends with one
// picture whole and nothing beside it. While ReplaceFileA moves the old file away and the new one
// in, the path has no file for a moment: a read that opens then answers ERR_OPEN_SOURCE, and a
// write that meets another's may fail, leaving the other's file; both are counted, not refused.
void ReadersAndWritersOfOnePath() {
    TempDir dir;
    Bitmap bitmaps[2] = {Bitmap(SHARED_WIDTH, SHARED_HEIGHT), Bitmap(SHARED_WIDTH, SHARED_HEIGHT)};
    Draw(bitmaps[0], 5);
    Draw(bitmaps[1], 6);
    for (int i = 0; i < 256; ++i) bitmaps[1].palette[i] = RGBQUAD{7, static_cast<uint8_t>(i), 9, 0};
    SharedPath shared{dir.File("shared.gif"), {}, {&bitmaps[0], &bitmaps[1]}, 0, 0, 0, 0, 0};
    for (int k = 1; k >= 0; --k) {
        BitmapRequest request = bitmaps[k].Whole();
        request.paletteCount = 256;
        Channel channel(shared.path);
        REQUIRE(module.write(&request, channel.Handle(), nullptr) == ERR_NONE);
        shared.pictures[k] = ReadOutcome(shared.path, SHARED_WIDTH, SHARED_HEIGHT);
        REQUIRE(shared.pictures[k].rfind("0;", 0) == 0);
    }
    REQUIRE(shared.pictures[0] != shared.pictures[1]);

    // Readers alone: all succeed, each with the one picture there.
    constexpr int READERS = 6;
    HANDLE threads[READERS + 2];
    for (int t = 0; t < READERS; ++t) threads[t] = CreateThread(nullptr, 0, SharedReader, &shared, 0, nullptr);
    CHECK_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(READERS, threads, TRUE, 600000));
    for (int t = 0; t < READERS; ++t) CloseHandle(threads[t]);
    CHECK_EQ(READERS, shared.reads);
    CHECK_EQ(0, shared.refusedReads + shared.mixedReads);

    shared.reads = 0;
    shared.writing = 2;
    for (int t = 0; t < READERS; ++t) threads[t] = CreateThread(nullptr, 0, SharedReader, &shared, 0, nullptr);
    threads[READERS] = CreateThread(nullptr, 0, SharedWriter, &shared, 0, nullptr);
    threads[READERS + 1] = CreateThread(nullptr, 0, SharedWriter, &shared, 0, nullptr);
    for (const HANDLE thread : threads) REQUIRE(thread != nullptr);
    CHECK_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(READERS + 2, threads, TRUE, 600000));
    for (const HANDLE thread : threads) CloseHandle(thread);
    std::printf(
        "readers and writers of one path: %ld reads, %ld refused while a replacement moved files, "
        "%ld of 40 writes failed\n",
        shared.reads, shared.refusedReads, shared.failedWrites);
    CHECK_EQ(0, shared.mixedReads);
    CHECK(shared.failedWrites < 40);
    const std::string last = ReadOutcome(shared.path, SHARED_WIDTH, SHARED_HEIGHT);
    CHECK(last == shared.pictures[0] || last == shared.pictures[1]);
    // Wine's ReplaceFileA moves the old file aside onto an empty file that GetTempFileNameA makes
    // ("rfXXXX.tmp"), and leaves that file behind when the move fails: Wine's own, counted apart.
    std::vector<std::string> left;
    int wines = 0;
    for (const std::string &name : DirectoryEntries(dir.Path())) {
        const bool wine = name.size() > 6 && name.rfind("rf", 0) == 0 &&
                          name.compare(name.size() - 4, 4, ".tmp") == 0 &&
                          name.find_first_not_of("0123456789abcdefABCDEF", 2) == name.size() - 4;
        if (wine) {
            ++wines;
        } else {
            left.push_back(name);
        }
    }
    std::printf("ReplaceFileA's own files left: %d\n", wines);
    CHECK(left == std::vector<std::string>{"shared.gif"});
}

// One read and one write on a thread that then ends.
DWORD WINAPI ShortLivedThread(LPVOID argument) {
    const std::string &gif = *static_cast<const std::string *>(argument);
    Bitmap bitmap(40, 30);
    BitmapRequest request = bitmap.Whole();
    {
        Channel input(gif);
        if (module.read(input.Handle(), &request, nullptr) != ERR_NONE) return 1;
    }
    Channel output(gif + ".out");
    return module.write(&request, output.Handle(), nullptr) == ERR_NONE ? 0 : 2;
}

// The process's committed private memory, summed over its address space as the system maps it.
SIZE_T PrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char *at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char *>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    }
    return total;
}

void ThreadsThatComeAndGoLeaveNothingBehind() {
    std::string gif = workDir + "\\small.gif";
    {
        Bitmap bitmap(40, 30);
        Draw(bitmap, 3);
        BitmapRequest request = bitmap.Whole();
        request.paletteCount = 256;
        Channel channel(gif);
        REQUIRE(module.write(&request, channel.Handle(), nullptr) == ERR_NONE);
    }
    auto oneThread = [&] {
        const HANDLE thread = CreateThread(nullptr, 0, ShortLivedThread, &gif, 0, nullptr);
        if (thread == nullptr) return false;
        WaitForSingleObject(thread, INFINITE);
        DWORD code = 3;
        GetExitCodeThread(thread, &code);
        CloseHandle(thread);
        return code == 0;
    };
    for (int n = 0; n < 50; ++n) REQUIRE(oneThread());
    const SIZE_T before = PrivateBytes();
    REQUIRE(before != 0);
    int failed = 0;
    for (int n = 0; n < 1000; ++n) failed += oneThread() ? 0 : 1;
    const SIZE_T after = PrivateBytes();
    CHECK_EQ(0, failed);
    // Each thread's records take about 200 KiB: kept after the thread ends, 1000 of them would
    // hold about 200 MB.
    if (after > before + (16u << 20)) {
        CheckFailed(__FILE__, __LINE__,
                    "private bytes grew from " + std::to_string(before) + " to " + std::to_string(after));
    }
}

}  // namespace

int main() {
    const HMODULE library = LoadLibraryA("giffilter.dll");
    if (library == nullptr) {
        std::printf("giffilter.dll does not load\n");
        return 1;
    }
    module.library = library;
    FindExports(module);
    corpusDir = GIFFILTER_CORPUS_DIR;
    for (char &c : corpusDir) c = c == '/' ? '\\' : c;
    if (!FileExists(corpusDir + "\\gifs\\static_nontransparent.gif"))
        std::printf("the shared corpus is not beside the project: generated images only\n");
    TempDir dir;
    workDir = dir.File("");
    workDir.pop_back();
    RunTest("ManyThreadsGiveTheOneThreadResults", ManyThreadsGiveTheOneThreadResults);
    RunTest("ReadersAndWritersOfOnePath", ReadersAndWritersOfOnePath);
    RunTest("ThreadsThatComeAndGoLeaveNothingBehind", ThreadsThatComeAndGoLeaveNothingBehind);
    return ReportChecks();
}
