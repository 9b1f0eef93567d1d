// The shipped library called from many threads at once, as multi-threaded hosts call it: every
// export on files and bitmaps of each thread's own, every result compared with a one-thread run.
#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"

namespace {

// The exports, found by name in the library a host loads.
struct Module {
    decltype(&LibMain) libMain;
    decltype(&GETBITMAPVALID) valid;
    decltype(&GETBITMAPINFO) info;
    decltype(&READBITMAP) read;
    decltype(&GETWRITERCAPABILITY) capability;
    decltype(&WRITEBITMAP) write;
    decltype(&zeroimage) fill;
};

const Module &Exports() {
    static const Module module = [] {
        void *library = dlopen(GIFFILTER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << dlerror();
            return Module{};
        }
        auto find = [&](const char *name) { return dlsym(library, name); };
        Module m;
        m.libMain = reinterpret_cast<decltype(m.libMain)>(find("LibMain"));
        m.valid = reinterpret_cast<decltype(m.valid)>(find("GETBITMAPVALID"));
        m.info = reinterpret_cast<decltype(m.info)>(find("GETBITMAPINFO"));
        m.read = reinterpret_cast<decltype(m.read)>(find("READBITMAP"));
        m.capability = reinterpret_cast<decltype(m.capability)>(find("GETWRITERCAPABILITY"));
        m.write = reinterpret_cast<decltype(m.write)>(find("WRITEBITMAP"));
        m.fill = reinterpret_cast<decltype(m.fill)>(find("zeroimage"));
        return m;
    }();
    return module;
}

// What one operation gave: its statuses, the bytes it wrote and the reports it made, as text
// and bytes in one string, so that a difference anywhere shows as a difference.
using Outcome = std::string;

void Append(Outcome &out, const char *label, long value) {
    out += std::string(label) + "=" + std::to_string(value) + ";";
}
void AppendBytes(Outcome &out, const void *bytes, size_t count) {
    out.append(static_cast<const char *>(bytes), count);
    out += ';';
}

// Progress reports of one thread, and the percent at which it answers -128 (none: -1).
struct Reports {
    std::vector<int32_t> percents;
    int32_t cancelAt = -1;
};
// The user value is 32 bits: it names the thread's slot here rather than carrying a pointer.
std::array<Reports, 64> reportSlots;

int32_t GIFFILTER_CALL Record(int32_t userValue, int32_t percent) {
    Reports &reports = reportSlots.at(static_cast<size_t>(userValue));
    reports.percents.push_back(percent);
    return percent == reports.cancelAt ? -128 : 0;
}

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;  // empty with missing set: no file at all
    bool missing = false;
};

// Noise over gradients: long and short strings, every code width, table restarts.
std::vector<uint8_t> Picture(int width, int height, int colours, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int smooth = (x / 7 + y / 5) % colours;
            indices[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(random() % 4 == 0 ? random() % colours : smooth);
        }
    }
    return indices;
}

std::vector<std::array<uint8_t, 3>> Palette(int colours) {
    std::vector<std::array<uint8_t, 3>> palette(colours);
    for (int i = 0; i < colours; ++i)
        palette[i] = {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)};
    return palette;
}

// The files every thread reads, each in a copy of its own: exclusive opens would refuse two
// threads the same file at the same moment.
std::vector<Input> MakeInputs(const TempDir &dir) {
    std::vector<Input> inputs;
    auto peer = [&](const char *name, int width, int height, int colours, PeerEncodeOptions options) {
        const std::string path = dir.File(name);
        if (!PeerEncode(path, width, height, Picture(width, height, colours, width * 31u + height), Palette(colours),
                        options)) {
            ADD_FAILURE() << "giflib refused " << name;
        }
        inputs.push_back({name, ReadFileBytes(path)});
    };
    PeerEncodeOptions plain;
    PeerEncodeOptions interlaced;
    interlaced.interlaced = true;
    PeerEncodeOptions local;
    local.localTable = true;
    local.comment = "made for the threads";
    peer("large.gif", 1500, 1100, 256, plain);
    peer("interlaced.gif", 640, 480, 64, interlaced);
    peer("local.gif", 301, 203, 16, local);
    peer("icon.gif", 32, 32, 4, plain);
    // Ways to fail: data cut short, a broken header, a file that is not a GIF, no file at all.
    const std::vector<uint8_t> large = inputs.front().bytes;
    inputs.push_back({"cut.gif", Prefix(large, large.size() * 45 / 100)});
    inputs.push_back({"cut-descriptor.gif", Prefix(MinimalGif(), ImageDescriptorOffset(MinimalGif()) + 4)});
    inputs.push_back({"text.gif", std::vector<uint8_t>(400, 'x')});
    inputs.push_back({"absent.gif", {}, true});

    const std::string corpus = std::string(GIFFILTER_CORPUS_DIR) + "/gifs";
    if (DIR *folder = opendir(corpus.c_str())) {
        std::vector<std::string> names;
        while (const dirent *entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".gif") == 0) names.push_back(name);
        }
        closedir(folder);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) inputs.push_back({"corpus-" + name, ReadFileBytes(corpus + "/" + name)});
    } else {
        std::printf("the shared corpus is not beside the project (%s): generated images only\n", corpus.c_str());
    }
    return inputs;
}

// Everything one thread does in a round, each operation's outcome in order. dir is the thread's
// own folder; slot its progress record.
class Work {
public:
    Work(const std::vector<Input> &inputs, std::string dir, size_t slot)
        : inputs_(inputs), dir_(std::move(dir)), slot_(slot) {
        for (const Input &input : inputs_) {
            if (!input.missing) WriteFileBytes(Path(input.name), input.bytes);
        }
    }

    // The operations, in an order that the seed shuffles; results are keyed by operation, so that
    // each is compared with the same operation of the one-thread run.
    std::vector<Outcome> Run(uint32_t seed) {
        std::vector<std::function<Outcome()>> steps;
        for (const Input &input : inputs_) {
            steps.push_back([this, &input] { return ReadAll(input.name, -1); });
            steps.push_back([this, &input] { return ReadCorner(input.name); });
        }
        steps.push_back([this] { return ReadAll("large.gif", 40); });
        steps.push_back([this] { return ReadAll("interlaced.gif", 0); });
        for (int kind = 0; kind < 4; ++kind) steps.push_back([this, kind] { return Write(kind); });
        for (uint16_t bits : {1, 8, 24}) steps.push_back([this, bits] { return Fill(bits); });
        steps.push_back([] {
            Outcome out;
            Append(out, "main", Exports().libMain(3));
            Append(out, "capability", Exports().capability(2, 0));
            return out;
        });

        std::vector<size_t> order(steps.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        std::vector<Outcome> outcomes(steps.size());
        for (size_t i : order) outcomes[i] = steps[i]();
        return outcomes;
    }

private:
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    Outcome ReadAll(const std::string &name, int32_t cancelAt) {
        Outcome out;
        Channel channel(Path(name));
        Append(out, "valid", Exports().valid(channel.Handle()));
        BitmapSize size{};
        Append(out, "info", Exports().info(channel.Handle(), &size));
        Append(out, "size", size.width * 100000L + size.height);
        const int width = std::clamp<int>(size.width, 1, 2000);
        const int height = std::clamp<int>(size.height, 1, 1200);
        HostBitmap bitmap(width, height);
        BitmapRequest request = bitmap.Whole();
        Read(out, channel, request, cancelAt);
        AppendBytes(out, bitmap.PixelBytesWithGuards().data(), bitmap.PixelBytesWithGuards().size());
        const std::vector<RGBQUAD> palette = bitmap.Palette();
        AppendBytes(out, palette.data(), palette.size() * sizeof(RGBQUAD));
        Append(out, "guards", bitmap.GuardsIntact());
        Append(out, "handle", channel.FileHandle());
        return out;
    }

    // A rectangle off the top left, reversed corners included, in a bitmap larger than the image.
    Outcome ReadCorner(const std::string &name) {
        Outcome out;
        Channel channel(Path(name));
        HostBitmap bitmap(70, 50, 8, 0, 16);
        bitmap.header.biClrUsed = 16;  // the palette's room: 16 entries
        BitmapRequest request = bitmap.Request(60, 41, 3, 2);
        Read(out, channel, request, -1);
        Append(out, "corners", request.left * 1000000L + request.top * 10000L + request.right * 100L + request.bottom);
        AppendBytes(out, bitmap.PixelBytesWithGuards().data(), bitmap.PixelBytesWithGuards().size());
        return out;
    }

    void Read(Outcome &out, Channel &channel, BitmapRequest &request, int32_t cancelAt) {
        Reports &reports = reportSlots[slot_];
        reports = Reports{};
        reports.cancelAt = cancelAt;
        ProgressHook hook = {Record, static_cast<int32_t>(slot_)};
        Append(out, "read", Exports().read(channel.Handle(), &request, &hook));
        Append(out, "count", request.paletteCount);
        Append(out, "flags", request.flags);
        AppendBytes(out, reports.percents.data(), reports.percents.size() * sizeof(int32_t));
    }

    // Written whole, cancelled half-way, a wide part of a bitmap, and one that validation refuses.
    Outcome Write(int kind) {
        Outcome out;
        const int width = kind == 2 ? 4100 : 700;
        const int height = kind == 2 ? 30 : 500;
        HostBitmap bitmap(width, height, 8, 0, 256);
        const std::vector<uint8_t> indices = Picture(width, height, 256, 7u + kind);
        for (int y = 0; y < height; ++y) std::memcpy(bitmap.Row(y), &indices[static_cast<size_t>(y) * width], width);
        for (int i = 0; i < 256; ++i)
            bitmap.PaletteData()[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i ^ 0x55), 7, 0};
        BitmapRequest request = kind == 2 ? bitmap.Request(20, 1, 4067, 28) : bitmap.Whole();
        if (kind == 3) request.stride = 3;
        Reports &reports = reportSlots[slot_];
        reports = Reports{};
        reports.cancelAt = kind == 1 ? 50 : -1;
        ProgressHook hook = {Record, static_cast<int32_t>(slot_)};
        const std::string path = Path("written.gif");
        Channel channel(path);
        Append(out, "write", Exports().write(&request, channel.Handle(), &hook));
        Append(out, "handle", channel.FileHandle());
        AppendBytes(out, reports.percents.data(), reports.percents.size() * sizeof(int32_t));
        Append(out, "exists", FileExists(path));
        const std::vector<uint8_t> file = ReadFileBytes(path);
        AppendBytes(out, file.data(), file.size());
        std::remove(path.c_str());
        return out;
    }

    Outcome Fill(uint16_t bits) {
        Outcome out;
        HostBitmap bitmap(45, 19, bits);
        BitmapRequest request = bitmap.Request(37, 2, 3, 17);
        Append(out, "fill", Exports().fill(bits == 1 ? 1 : 0x5A, &request));
        AppendBytes(out, bitmap.PixelBytesWithGuards().data(), bitmap.PixelBytesWithGuards().size());
        return out;
    }

    const std::vector<Input> &inputs_;
    std::string dir_;
    size_t slot_;
};

unsigned ThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 8u, 16u);
}

}  // namespace

TEST(Concurrency, EveryExportOnManyThreadsGivesTheOneThreadResults) {
    ASSERT_NE(nullptr, Exports().read);
    TempDir dir;
    const std::vector<Input> inputs = MakeInputs(dir);
    // The one-thread run, on a thread of its own as every later one.
    std::vector<Outcome> expected;
    std::thread([&] {
        const std::string own = dir.File("reference");
        ASSERT_EQ(0, ::mkdir(own.c_str(), 0700));
        expected = Work(inputs, own, 0).Run(0);
    }).join();
    ASSERT_FALSE(expected.empty());

    const unsigned threads = ThreadCount();
    constexpr int ROUNDS = 3;
    std::atomic<int> differences{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    std::vector<std::string> firstDifference(threads);
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const std::string own = dir.File("thread-" + std::to_string(t));
            if (::mkdir(own.c_str(), 0700) != 0) {
                ++differences;
                return;
            }
            Work work(inputs, own, 1 + t);
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < ROUNDS; ++round) {
                const std::vector<Outcome> got = work.Run(t * 7919u + round + 1);
                for (size_t i = 0; i < got.size(); ++i) {
                    if (got[i] == expected[i]) continue;
                    if (differences++ == 0 || firstDifference[t].empty()) {
                        firstDifference[t] = "operation " + std::to_string(i) + " of round " + std::to_string(round);
                    }
                }
            }
        });
    }
    go = true;
    for (std::thread &thread : pool) thread.join();
    for (unsigned t = 0; t < threads; ++t) {
        EXPECT_TRUE(firstDifference[t].empty()) << "thread " << t << ": " << firstDifference[t];
    }
    EXPECT_EQ(0, differences.load()) << "of " << threads << " threads x " << ROUNDS << " rounds";
}

TEST(Concurrency, ThreadsThatComeAndGoLeaveNothingBehind) {
    ASSERT_NE(nullptr, Exports().read);
    TempDir dir;
    const std::string gif = dir.File("small.gif");
    ASSERT_TRUE(PeerEncode(gif, 40, 30, Picture(40, 30, 16, 5), Palette(16)));
    const std::vector<uint8_t> source = ReadFileBytes(gif);

    // One read and one write on a thread that then ends; each thread's files are its own.
    auto oneThread = [&](unsigned n) {
        std::thread([&, n] {
            const std::string in = dir.File("in-" + std::to_string(n % 8) + ".gif");
            const std::string out = dir.File("out-" + std::to_string(n % 8) + ".gif");
            Channel input(in);
            HostBitmap bitmap(40, 30);
            BitmapRequest request = bitmap.Whole();
            EXPECT_EQ(ERR_NONE, Exports().read(input.Handle(), &request, nullptr));
            Channel output(out);
            EXPECT_EQ(ERR_NONE, Exports().write(&request, output.Handle(), nullptr));
        }).join();
    };
    for (unsigned n = 0; n < 8; ++n) WriteFileBytes(dir.File("in-" + std::to_string(n) + ".gif"), source);
    // Warm-up threads settle the allocator's and the loader's own per-thread caches.
    for (unsigned n = 0; n < 50; ++n) oneThread(n);
    // Blocks the allocator maps on their own (each thread's records take more than its threshold)
    // are counted apart from the heap's: both are memory in use.
    auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const size_t before = inUse();
    constexpr unsigned THREADS = 1000;
    for (unsigned n = 0; n < THREADS; ++n) oneThread(n);
    const size_t after = inUse();
    // Each thread's records take about 200 KiB; kept after its end, 1000 threads would hold about
    // 200 MB. Under the sanitizers mallinfo knows nothing of their allocator, and their leak
    // checker judges instead.
    if (before != 0) {
        EXPECT_LT(after, before + (4u << 20)) << "heap in use grew from " << before << " to " << after << " bytes";
    }
    EXPECT_EQ(ReadFileBytes(dir.File("out-0.gif")), ReadFileBytes(dir.File("out-7.gif")));
}

namespace {

// Writers' pictures: each its own pattern and its own colours, all of one size.
HostBitmap WriterPicture(unsigned writer) {
    HostBitmap bitmap(96, 64);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 96; ++x)
            bitmap.At(x, y) = static_cast<uint8_t>((x * (writer + 3) + y * 11 + writer * 50) & 0xFF);
    RGBQUAD *palette = bitmap.PaletteData();
    for (unsigned i = 0; i < 256; ++i) {
        palette[i] =
            RGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(writer * 40 + 1), static_cast<uint8_t>(255 - i), 0};
    }
    return bitmap;
}

// A request that writes the picture with its 256 colours.
BitmapRequest WithColours(HostBitmap &picture) {
    BitmapRequest request = picture.Whole();
    request.paletteCount = 256;
    return request;
}

// A read's pixels and colours, to be found among the writers' whole files.
struct Seen {
    std::vector<uint8_t> indices;
    std::vector<RGBQUAD> palette;
    bool operator==(const Seen &other) const {
        return indices == other.indices &&
               std::equal(palette.begin(), palette.end(), other.palette.begin(), other.palette.end(),
                          [](const RGBQUAD &a, const RGBQUAD &b) { return std::memcmp(&a, &b, sizeof a) == 0; });
    }
};

Seen ReadSeen(const Module &module, const std::string &path, ProgressHook *hook, int16_t *status) {
    HostBitmap back(96, 64);
    BitmapRequest request = back.Whole();
    Channel channel(path);
    *status = module.read(channel.Handle(), &request, hook);
    return {back.TopDownIndices(), back.Palette()};
}

Seen WrittenSeen(const HostBitmap &picture) {
    std::vector<RGBQUAD> palette = picture.Palette();
    for (RGBQUAD &entry : palette) entry.rgbReserved = 0;
    return {picture.TopDownIndices(), palette};
}

// A folder inside dir whose path is past 1024 bytes.
std::string DeepFolder(const TempDir &dir) {
    std::string deep = dir.Path();
    while (deep.size() < 1100) {
        deep += "/" + std::string(200, 'd');
        if (::mkdir(deep.c_str(), 0700) != 0) ADD_FAILURE() << "mkdir " << deep;
    }
    return deep;
}

}  // namespace

TEST(Concurrency, WritesToOnePathLeaveOneWholeFileAndReadersSeeOnlyWholeFiles) {
    // Each write goes to a new file of its own and replaces the target whole, so writers of one
    // path never refuse each other and the file there is always one writer's whole file. Reads are
    // never refused either: each decodes the pixels and the colours of one writer's whole file,
    // whatever the length of the path, while others replace it under the read.
    const Module &module = Exports();
    ASSERT_NE(nullptr, module.write);
    TempDir dir;
    constexpr unsigned WRITERS = 6;
    constexpr int ROUNDS = 15;
    std::vector<HostBitmap> pictures;
    std::vector<std::vector<uint8_t>> files;  // each picture's file, written alone
    std::vector<Seen> whole;                  // and what a read of it gives
    for (unsigned w = 0; w < WRITERS; ++w) {
        pictures.push_back(WriterPicture(w));
        const std::string alone = dir.File("alone.gif");
        Channel channel(alone);
        BitmapRequest request = WithColours(pictures.back());
        ASSERT_EQ(ERR_NONE, module.write(&request, channel.Handle(), nullptr));
        files.push_back(ReadFileBytes(alone));
        whole.push_back(WrittenSeen(pictures.back()));
        ASSERT_EQ(0, std::remove(alone.c_str()));
    }
    const std::string deep = DeepFolder(dir);
    for (const std::string &target : {dir.File("shared.gif"), deep + "/shared.gif"}) {
        SCOPED_TRACE(target.size());
        WriteFileBytes(target, files[0]);
        std::atomic<int> failedWrites{0};
        std::atomic<int> badReads{0};
        std::atomic<int> reads{0};
        std::atomic<bool> writing{true};
        std::vector<std::thread> readers;
        for (int r = 0; r < 2; ++r) {
            readers.emplace_back([&] {
                while (writing.load()) {
                    int16_t status = ERR_NONE;
                    const Seen got = ReadSeen(module, target, nullptr, &status);
                    ++reads;
                    if (status != ERR_NONE || std::find(whole.begin(), whole.end(), got) == whole.end()) ++badReads;
                }
            });
        }
        std::vector<std::thread> writers;
        for (unsigned w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&, w] {
                for (int round = 0; round < ROUNDS; ++round) {
                    Channel channel(target);
                    BitmapRequest request = WithColours(pictures[w]);
                    if (module.write(&request, channel.Handle(), nullptr) != ERR_NONE) ++failedWrites;
                }
            });
        }
        for (std::thread &t : writers) t.join();
        writing = false;
        for (std::thread &t : readers) t.join();
        std::printf("path of %zu bytes: %d reads during %u writes\n", target.size(), reads.load(), WRITERS * ROUNDS);
        EXPECT_EQ(0, failedWrites.load());
        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(0, badReads.load()) << "of " << reads.load() << " reads";
        int16_t status = ERR_NONE;
        EXPECT_NE(whole.end(), std::find(whole.begin(), whole.end(), ReadSeen(module, target, nullptr, &status)));
        EXPECT_EQ(ERR_NONE, status);
        EXPECT_NE(files.end(), std::find(files.begin(), files.end(), ReadFileBytes(target)));
        const std::string folder = target.substr(0, target.rfind('/'));
        std::vector<std::string> entries = DirectoryEntries(folder);
        entries.erase(std::remove(entries.begin(), entries.end(), std::string(200, 'd')), entries.end());
        EXPECT_EQ(std::vector<std::string>{"shared.gif"}, entries) << "nothing beside the target";
    }
}

namespace {

// A progress function that holds the running call at its first report until the test lets it go.
std::atomic<bool> holding{false};
std::atomic<bool> released{false};
int32_t GIFFILTER_CALL HoldAtFirstReport(int32_t, int32_t) {
    if (!holding.exchange(true)) {
        while (!released.load()) std::this_thread::yield();
    }
    return 0;
}

// A child process that runs work when the parent says so and answers 0 when it went as expected.
// It is forked before the test starts threads of its own, so that it holds no thread's memory.
class Child {
public:
    template <typename Work>
    explicit Child(Work work) {
        if (::pipe(go_) != 0 || ::pipe(answer_) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            char byte;
            if (::read(go_[0], &byte, 1) != 1) ::_exit(3);
            const char result = static_cast<char>(work());
            ::_exit(::write(answer_[1], &result, 1) == 1 ? 0 : 4);
        }
    }
    ~Child() {
        for (int fd : {go_[0], go_[1], answer_[0], answer_[1]}) ::close(fd);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // The child's answer, or -1 when it gave none.
    int Run() {
        char answer = -1;
        if (pid_ <= 0 || ::write(go_[1], "g", 1) != 1 || ::read(answer_[0], &answer, 1) != 1) return -1;
        return answer;
    }

private:
    int go_[2] = {-1, -1};
    int answer_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace

TEST(Concurrency, ReadersShareAFileAndAWriteReplacesItUnderThemWithNoOneBlocked) {
    const Module &module = Exports();
    ASSERT_NE(nullptr, module.write);
    TempDir dir;
    const std::string target = dir.File("shared.gif");
    HostBitmap first = WriterPicture(0);
    HostBitmap second = WriterPicture(1);
    auto write = [&](HostBitmap &picture, ProgressHook *hook) {
        Channel channel(target);
        BitmapRequest request = WithColours(picture);
        return module.write(&request, channel.Handle(), hook);
    };
    ASSERT_EQ(ERR_NONE, write(first, nullptr));
    ProgressHook hold = {HoldAtFirstReport, 0};
    int16_t status = ERR_NONE;
    Child otherProcess([&] {
        int16_t childStatus = ERR_NONE;
        return ReadSeen(module, target, nullptr, &childStatus) == WrittenSeen(first) && childStatus == ERR_NONE ? 0 : 1;
    });

    // A read in progress: other reads, in this process and another, get the same file; a write
    // replaces it meanwhile; the held read still ends with the first file's pixels and colours.
    holding = false;
    released = false;
    int16_t heldStatus = -1;
    Seen held;
    std::thread reader([&] { held = ReadSeen(module, target, &hold, &heldStatus); });
    while (!holding.load()) std::this_thread::yield();
    EXPECT_TRUE(ReadSeen(module, target, nullptr, &status) == WrittenSeen(first));
    EXPECT_EQ(ERR_NONE, status);
    EXPECT_EQ(0, otherProcess.Run()) << "a read in another process";
    {
        Channel channel(target);
        EXPECT_EQ(ERR_NONE, module.valid(channel.Handle()));
    }
    EXPECT_EQ(ERR_NONE, write(second, nullptr));
    released = true;
    reader.join();
    EXPECT_EQ(ERR_NONE, heldStatus);
    EXPECT_TRUE(held == WrittenSeen(first));
    EXPECT_TRUE(ReadSeen(module, target, nullptr, &status) == WrittenSeen(second));

    // A write in progress: readers read the old file until the new one has taken its place.
    holding = false;
    released = false;
    int16_t writeStatus = -1;
    std::thread writer([&] { writeStatus = write(first, &hold); });
    while (!holding.load()) std::this_thread::yield();
    EXPECT_TRUE(ReadSeen(module, target, nullptr, &status) == WrittenSeen(second));
    EXPECT_EQ(ERR_NONE, status);
    BitmapSize size{};
    Channel infoChannel(target);
    EXPECT_EQ(ERR_NONE, module.info(infoChannel.Handle(), &size));
    released = true;
    writer.join();
    EXPECT_EQ(ERR_NONE, writeStatus);
    EXPECT_TRUE(ReadSeen(module, target, nullptr, &status) == WrittenSeen(first));
    EXPECT_EQ(std::vector<std::string>{"shared.gif"}, DirectoryEntries(dir.Path()));
}

TEST(Concurrency, ALockAnotherProcessHoldsStopsNeitherReadsNorWrites) {
    const Module &module = Exports();
    ASSERT_NE(nullptr, module.write);
    TempDir dir;
    const std::string target = dir.File("locked.gif");
    HostBitmap first = WriterPicture(2);
    HostBitmap second = WriterPicture(3);
    {
        Channel channel(target);
        BitmapRequest request = WithColours(first);
        ASSERT_EQ(ERR_NONE, module.write(&request, channel.Handle(), nullptr));
    }
    for (const char *kind : {"flock", "fcntl"}) {
        SCOPED_TRACE(kind);
        // The child locks the file exclusively and holds the lock until the parent is done.
        int toChild[2];
        int toParent[2];
        ASSERT_EQ(0, ::pipe(toChild));
        ASSERT_EQ(0, ::pipe(toParent));
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(target.c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const bool locked = fd >= 0 && (std::strcmp(kind, "flock") == 0 ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                                                                            : ::fcntl(fd, F_SETLK, &lock) == 0);
            const char answer = locked ? 'L' : 'F';
            if (::write(toParent[1], &answer, 1) != 1) ::_exit(2);
            char done;
            if (::read(toChild[0], &done, 1) != 1) ::_exit(3);
            ::_exit(0);
        }
        char answer = 0;
        ASSERT_EQ(1, ::read(toParent[0], &answer, 1));
        ASSERT_EQ('L', answer);
        int16_t status = ERR_NONE;
        EXPECT_TRUE(ReadSeen(module, target, nullptr, &status) == WrittenSeen(first));
        EXPECT_EQ(ERR_NONE, status);
        {
            Channel channel(target);
            BitmapRequest request = WithColours(second);
            EXPECT_EQ(ERR_NONE, module.write(&request, channel.Handle(), nullptr));
        }
        EXPECT_TRUE(ReadSeen(module, target, nullptr, &status) == WrittenSeen(second));
        std::swap(first, second);
        ASSERT_EQ(1, ::write(toChild[1], "x", 1));
        int wstatus = 0;
        ::waitpid(child, &wstatus, 0);
        for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
    }
}
