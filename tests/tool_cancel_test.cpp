// Stopping a long read or write: a progress answer of -128, and a real Ctrl-C (SIGINT), while the
// module works or while the tool writes its PNG or BMP. Either way the tool says "cancelled",
// exits 1, and leaves a file already at the output's name exactly as it was, with no temporary
// file beside it.
#include <signal.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "giffilter/status.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

// Large enough that the module works for a good part of a second after its first reports.
constexpr int WIDTH = 4000;
constexpr int HEIGHT = 6000;

class ToolCancel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        TestImage image;
        image.width = WIDTH;
        image.height = HEIGHT;
        image.rows.resize(static_cast<size_t>(WIDTH) * HEIGHT);
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                image.rows[static_cast<size_t>(y) * WIDTH + x] = static_cast<uint8_t>(x / 3 + y / 5 + ((x * y) >> 9));
            }
        }
        for (int i = 0; i < 256; ++i)
            image.palette.push_back(Rgb{static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i)});
        WriteFileBytes(dir->File("big.bmp"), BmpBytes(image));
        made = PeerEncode(dir->File("big.gif"), WIDTH, HEIGHT, image.rows, image.palette);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(made) << "giflib could not write the large GIF file"; }

    // Each operation with an answer of -128 in the module's part of the bar and one in the
    // tool's own: for read the module's decode takes the bar's first 20% before a PNG, 70% before
    // a BMP, and the tool writes the file; write of an 8-bit BMP reads it in the first third, and
    // the module encodes in the rest.
    struct Operation {
        const char *name;
        const char *command;
        const char *in;
        const char *out;
        const char *moduleStop;
        const char *toolStop;
        const char *toolShown;  // a percent the bar shows while the tool writes for long enough
    };
    static constexpr Operation OPERATIONS[] = {
        {"read to PNG", "read", "big.gif", "out.png", "10", "60", " 50%"},
        {"read to BMP", "read", "big.gif", "out.bmp", "10", "90", nullptr},
        {"write", "write", "big.bmp", "out.gif", "50", "10", nullptr},
    };

    // The output holds what it held before, and the folder has no file more than before.
    static void ExpectOutputAsItWas(const Operation &operation) {
        EXPECT_EQ(OLD, ReadFileBytes(dir->File(operation.out)));
        EXPECT_EQ((std::vector<std::string>{"big.bmp", "big.gif", operation.out}), DirectoryEntries(dir->Path()));
        std::remove(dir->File(operation.out).c_str());
    }

    static const std::vector<uint8_t> OLD;
    static TempDir *dir;
    static bool made;
};

constexpr ToolCancel::Operation ToolCancel::OPERATIONS[];
const std::vector<uint8_t> ToolCancel::OLD = {'o', 'l', 'd'};
TempDir *ToolCancel::dir = nullptr;
bool ToolCancel::made = false;

}  // namespace

TEST_F(ToolCancel, AProgressAnswerOfMinus128StopsTheWorkAndKeepsTheOutput) {
    for (const Operation &operation : OPERATIONS) {
        for (const char *stop : {operation.moduleStop, operation.toolStop}) {
            SCOPED_TRACE(std::string(operation.name) + " at " + stop + "%");
            WriteFileBytes(dir->File(operation.out), OLD);
            const ToolResult result =
                RunTool({operation.command, dir->File(operation.in), dir->File(operation.out), "--cancel-at", stop});
            EXPECT_EQ(1, result.exitCode);
            // The module says it stopped; the tool's own writing stops without it.
            const std::string expected = dir->File(operation.in) + ": cancelled" +
                                         (stop == operation.moduleStop ? " " + StatusTag(ERR_CANCELLED) : "") + "\n";
            EXPECT_EQ("giffilter: " + expected, result.err);
            EXPECT_EQ("", result.out);
            ExpectOutputAsItWas(operation);
        }
    }
}

TEST_F(ToolCancel, CtrlCDuringALongOperationKeepsTheOutput) {
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to watch the progress bar on";
    for (const Operation &operation : OPERATIONS) {
        // On a terminal the bar shows how far the work has come: interrupt once the module
        // reports 1%, and once the tool's own writing of a PNG is under way.
        for (const char *shown : {"  1%", operation.toolShown}) {
            if (shown == nullptr) continue;
            SCOPED_TRACE(std::string(operation.name) + " at" + shown);
            WriteFileBytes(dir->File(operation.out), OLD);
            ToolProcess process({operation.command, dir->File(operation.in), dir->File(operation.out)},
                                RunOptions{true, "", ""});
            ASSERT_TRUE(process.Started());
            ASSERT_TRUE(process.WaitForStderr(shown, 120));
            process.Signal(SIGINT);
            const ToolResult result = process.Wait();
            // As a shell reports a program Ctrl-C ended, though the tool ended itself.
            EXPECT_EQ(130, result.exitCode) << result.err;
            EXPECT_EQ(0, result.signal);
            EXPECT_NE(std::string::npos, result.err.find(dir->File(operation.in) + ": cancelled")) << result.err;
            EXPECT_EQ(std::string::npos, result.err.find("100%")) << "the work was done before the interrupt";
            ExpectOutputAsItWas(operation);
        }
    }
}
