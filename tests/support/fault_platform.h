// A fault-injecting platform for test and fuzz builds: the link puts it in front of the real
// platform calls (--wrap, see tests/CMakeLists.txt), where it counts them, makes the k-th one fail,
// and records how far each open's reads reached. The shipped library has none of it.
#pragma once

#include <cstdint>

// Allocations through the platform: blocks (counted by their body, without the 4-byte length
// prefix) and scratch buffers. failAt 0 changes nothing; failAt k makes the k-th allocation after
// the last reset fail as if the platform were out of memory.
struct AllocationProbe {
    uint32_t failAt;   // 1-based index of the allocation that fails; 0 for none
    uint32_t count;    // allocations asked for since the last reset, failed ones included
    int32_t live;      // blocks and scratch buffers allocated and not yet freed
    uint32_t largest;  // the largest size asked for, in bytes (a block's body, a scratch buffer)
};
extern thread_local AllocationProbe allocationProbe;
// Zeroes the counts and sets failAt.
void ResetAllocationProbe(uint32_t failAt = 0);

// While enabled, every channel open granted starts a record of how far into the file its reads reached,
// so that a test can tell which bytes a step read.
constexpr uint32_t CHANNEL_PROBE_OPENS = 8;
struct ChannelProbe {
    bool enabled;
    uint32_t opens;                         // granted opens since the last reset
    int64_t position;                       // of the latest open; -1 after a seek not from the start
    int64_t furthest[CHANNEL_PROBE_OPENS];  // per open: the offset just past the furthest byte read
};
extern thread_local ChannelProbe channelProbe;
void ResetChannelProbe(bool enabled);

// File calls that fail: the k-th open (a write's new file counts as one), read or seek since the
// reset fails as the platform reports a
// failure (-1), and the k-th write stores only half its bytes (none of one byte), as a full medium
// does. 0 for none. The counts are of every call made, failed ones included.
struct FileFaults {
    uint32_t failOpenAt, failReadAt, failSeekAt, shortWriteAt;
    uint32_t opens, reads, seeks, writes;
};
extern thread_local FileFaults fileFaults;
void ResetFileFaults(const FileFaults &faults = {});
