// The progress relay: the host's progress function, registered by a read or a write, called by the
// reader's row loop and the encoder after each row.
#pragma once

#include <cstdint>

#include "giffilter/exports.h"

// Set by RegisterProgress at the start of every READBITMAP and WRITEBITMAP; read by ProgressRelay.
// Each thread's own; the only state that outlives a call.
struct ProgressState {
    ProgressFunction savedProgress;
    int32_t savedUserValue;
};
extern thread_local ProgressState progressState;

constexpr uint16_t CANCEL_ANSWER = 0xFF80;  // low 16 bits of a progress answer that stops the work

// Records the hook's function and user value; a null hook counts as one without a function.
void RegisterProgress(const ProgressHook *hook);

// The host's answer to a report of percent, or 0 when it registered no function.
[[nodiscard]] int32_t ProgressRelay(int16_t percent);

// True when a progress answer asks the pipeline to stop.
inline bool IsCancelAnswer(int32_t answer) { return static_cast<uint16_t>(answer) == CANCEL_ANSWER; }
