// The shipped library called from many threads at once, as multi-threaded hosts call it: every
// export on files and bitmaps of each thread's own, every result compared with a one-thread run.
#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <dirent.h>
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

// Writers' pictures: each its own pattern, all of one size and palette.
HostBitmap WriterPicture(unsigned writer) {
    HostBitmap bitmap(96, 64);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 96; ++x)
            bitmap.At(x, y) = static_cast<uint8_t>((x * (writer + 3) + y * 11 + writer * 50) & 0xFF);
    return bitmap;
}

}  // namespace

TEST(Concurrency, WritesToOnePathLeaveOneWholeFileAndReadersSeeOnlyWholeFiles) {
    // Each write goes to a new file of its own and replaces the target whole, so writers of one
    // path never refuse each other and the file there is always one writer's whole file. A read
    // and a write of one file at the same moment are refused to whichever comes second, as an
    // exclusive open is; a read that is granted decodes an image one writer wrote, never a part.
    const Module &module = Exports();
    ASSERT_NE(nullptr, module.write);
    TempDir dir;
    constexpr unsigned WRITERS = 6;
    constexpr int ROUNDS = 15;
    std::vector<HostBitmap> pictures;
    std::vector<std::vector<uint8_t>> files;   // each picture's file, written alone
    std::vector<std::vector<uint8_t>> images;  // and its pixels, top row first
    for (unsigned w = 0; w < WRITERS; ++w) {
        pictures.push_back(WriterPicture(w));
        const std::string alone = dir.File("alone.gif");
        Channel channel(alone);
        BitmapRequest request = pictures.back().Whole();
        ASSERT_EQ(ERR_NONE, module.write(&request, channel.Handle(), nullptr));
        files.push_back(ReadFileBytes(alone));
        images.push_back(pictures.back().TopDownIndices());
        ASSERT_EQ(0, std::remove(alone.c_str()));
    }
    const std::string target = dir.File("shared.gif");
    WriteFileBytes(target, files[0]);

    std::atomic<int> failedWrites{0};
    std::atomic<int> refusedWrites{0};
    std::atomic<int> badReads{0};
    std::atomic<int> refusedReads{0};
    std::atomic<int> reads{0};
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing.load()) {
            HostBitmap back(96, 64);
            BitmapRequest request = back.Whole();
            Channel channel(target);
            const int16_t status = module.read(channel.Handle(), &request, nullptr);
            const std::vector<uint8_t> got = back.TopDownIndices();
            ++reads;
            if (status == ERR_OPEN_SOURCE) {
                ++refusedReads;
            } else if (status != ERR_NONE || std::find(images.begin(), images.end(), got) == images.end()) {
                ++badReads;
            }
        }
    });
    std::vector<std::thread> writers;
    for (unsigned w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            // A write refused while the reader holds the file is tried again, as a host would, once
            // the reader may have let go; how often that happens depends on the machine's speed.
            for (int round = 0; round < ROUNDS; ++round) {
                int16_t status = ERR_OPEN_TARGET;
                for (int attempt = 0; attempt < 10000 && status == ERR_OPEN_TARGET; ++attempt) {
                    Channel channel(target);
                    BitmapRequest request = pictures[w].Whole();
                    status = module.write(&request, channel.Handle(), nullptr);
                    if (status == ERR_OPEN_TARGET) {
                        ++refusedWrites;
                        std::this_thread::yield();
                    }
                }
                if (status != ERR_NONE) ++failedWrites;
            }
        });
    }
    for (std::thread &t : writers) t.join();
    writing = false;
    reader.join();
    std::printf("%d reads (%d refused) during %u writes (%d refused attempts)\n", reads.load(), refusedReads.load(),
                WRITERS * ROUNDS, refusedWrites.load());
    EXPECT_EQ(0, failedWrites.load());
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(0, badReads.load()) << "of " << reads.load() << " reads";
    // With every writer done, nothing holds the file: a read is granted and sees one whole image.
    HostBitmap last(96, 64);
    BitmapRequest lastRequest = last.Whole();
    Channel lastChannel(target);
    EXPECT_EQ(ERR_NONE, module.read(lastChannel.Handle(), &lastRequest, nullptr));
    EXPECT_NE(images.end(), std::find(images.begin(), images.end(), last.TopDownIndices()));
    EXPECT_NE(files.end(), std::find(files.begin(), files.end(), ReadFileBytes(target)));
    EXPECT_EQ(std::vector<std::string>{"shared.gif"}, DirectoryEntries(dir.Path())) << "nothing beside the target";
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

}  // namespace

TEST(Concurrency, AFileOneCallHoldsIsRefusedToAnother) {
    const Module &module = Exports();
    ASSERT_NE(nullptr, module.write);
    TempDir dir;
    const std::string target = dir.File("held.gif");
    HostBitmap first = WriterPicture(0);
    HostBitmap second = WriterPicture(1);
    auto write = [&](HostBitmap &picture, ProgressHook *hook) {
        Channel channel(target);
        BitmapRequest request = picture.Whole();
        return module.write(&request, channel.Handle(), hook);
    };
    ASSERT_EQ(ERR_NONE, write(first, nullptr));
    const std::vector<uint8_t> firstFile = ReadFileBytes(target);
    ProgressHook hold = {HoldAtFirstReport, 0};

    // A read in progress: a write of its file is refused as a create would be, and leaves the file.
    holding = false;
    released = false;
    int16_t readStatus = -1;
    HostBitmap back(96, 64);
    std::thread reader([&] {
        Channel channel(target);
        BitmapRequest request = back.Whole();
        readStatus = module.read(channel.Handle(), &request, &hold);
    });
    while (!holding.load()) std::this_thread::yield();
    EXPECT_EQ(ERR_OPEN_TARGET, write(second, nullptr));
    EXPECT_EQ(firstFile, ReadFileBytes(target));
    {
        Channel channel(target);
        EXPECT_EQ(ERR_OPEN_SOURCE, module.valid(channel.Handle()));
    }
    released = true;
    reader.join();
    EXPECT_EQ(ERR_NONE, readStatus);
    EXPECT_EQ(first.TopDownIndices(), back.TopDownIndices());

    // A write in progress: its target is refused to readers until the new file has taken its place.
    holding = false;
    released = false;
    int16_t writeStatus = -1;
    std::thread writer([&] { writeStatus = write(second, &hold); });
    while (!holding.load()) std::this_thread::yield();
    {
        Channel channel(target);
        HostBitmap other(96, 64);
        BitmapRequest request = other.Whole();
        EXPECT_EQ(ERR_OPEN_SOURCE, module.read(channel.Handle(), &request, nullptr));
        BitmapSize size{};
        EXPECT_EQ(ERR_OPEN_SOURCE, module.info(channel.Handle(), &size));
    }
    EXPECT_EQ(firstFile, ReadFileBytes(target));
    released = true;
    writer.join();
    EXPECT_EQ(ERR_NONE, writeStatus);
    Channel channel(target);
    HostBitmap after(96, 64);
    BitmapRequest request = after.Whole();
    EXPECT_EQ(ERR_NONE, module.read(channel.Handle(), &request, nullptr));
    EXPECT_EQ(second.TopDownIndices(), after.TopDownIndices());
}
