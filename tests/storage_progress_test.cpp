// The progress relay between the pipelines and the host's progress function.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/progress.h"

namespace {

// Checks that ProgressRelay passes each percent to the registered host function and hands back its
// answer, that a hook without a function yields 0, and that IsCancelAnswer judges an answer by its
// low sixteen bits. HostProgress plays the host: it logs its arguments in calls and returns
// whatever answer holds. Both are globals, so the fixture's SetUp resets them before each of its
// tests. The registered hook is not reset there, so a test must register its own before it relays.
struct Call {
    int32_t userValue;
    int32_t percent;
};
std::vector<Call> calls;
int32_t answer;

int32_t GIFFILTER_CALL HostProgress(int32_t userValue, int32_t percent) {
    calls.push_back({userValue, percent});
    return answer;
}

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        answer = 0;
    }
};

}  // namespace

TEST_F(ProgressTest, RelayCallsTheHostWithItsUserValueAndReturnsTheAnswerWhole) {
    const ProgressHook hook = {HostProgress, 7};
    RegisterProgress(&hook);
    // The upper half is not zero, so an answer cut to 16 bits would come back as 0x5678 and fail.
    answer = 0x12345678;
    EXPECT_EQ(0x12345678, ProgressRelay(50));
    // The percent is widened with its sign.
    answer = -128;
    EXPECT_EQ(-128, ProgressRelay(-1));
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(7, calls[0].userValue);
    EXPECT_EQ(50, calls[0].percent);
    EXPECT_EQ(7, calls[1].userValue);
    EXPECT_EQ(-1, calls[1].percent);
}

TEST_F(ProgressTest, HookWithoutFunctionSilencesReports) {
    const ProgressHook first = {HostProgress, 1};
    const ProgressHook none = {nullptr, 9};
    for (const ProgressHook *hook : {&none, static_cast<const ProgressHook *>(nullptr)}) {
        SCOPED_TRACE(hook == nullptr ? "null hook" : "null function");
        // A working hook goes in first, so the silence below must come from the second
        // registration replacing it.
        RegisterProgress(&first);
        RegisterProgress(hook);
        EXPECT_EQ(0, ProgressRelay(100));
        EXPECT_TRUE(calls.empty());
    }
}

TEST_F(ProgressTest, RegisteringTwiceLeavesTheHostsRecordAlone) {
    ProgressHook hook = {HostProgress, 3};
    RegisterProgress(&hook);
    RegisterProgress(&hook);
    EXPECT_EQ(&HostProgress, hook.function);
    EXPECT_EQ(3, hook.userValue);
    EXPECT_EQ(0, ProgressRelay(10));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(3, calls[0].userValue);
    // The last registration holds until the next.
    hook.userValue = 4;
    EXPECT_EQ(0, ProgressRelay(20));
    EXPECT_EQ(3, calls[1].userValue);
}

TEST(Progress, OnlyTheLowSixteenBitsOfAnAnswerCancel) {
    // -128 ends in 0xFF80, so 0xFF80 and 0x7FFFFF80 cancel too although they are positive; 128 is
    // 0x0080 and does not.
    const struct {
        int32_t answer;
        bool cancels;
    } cases[] = {{-128, true}, {0xFF80, true}, {0x7FFFFF80, true}, {0, false}, {128, false}, {-127, false}, {1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(c.cancels, IsCancelAnswer(c.answer));
    }
}
