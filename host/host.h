// What the host layer offers the reader and writer: progress reports, request validation and the
// channel-state test.
#pragma once

#include <cstdint>

#include "host/exports.h"

// The progress function the pipelines call as PipelineProgress(0, percent); null until a read or
// write has registered its hook.
using PipelineProgressFunction = int32_t (*)(int32_t ignored, int16_t percent);

// Set by RegisterProgress at the start of every READBITMAP and WRITEBITMAP; read by ProgressRelay.
// The only state that outlives a call.
struct ProgressState {
    ProgressFunction savedProgress;
    int32_t savedUserValue;
};
extern thread_local ProgressState progressState;
extern thread_local PipelineProgressFunction PipelineProgress;

constexpr uint16_t CANCEL_ANSWER = 0xFF80;  // low 16 bits of a progress answer that stops the work

// Records the hook's function and user value; a null hook counts as one without a function.
void RegisterProgress(const ProgressHook *hook);
[[nodiscard]] int32_t ProgressRelay(int32_t ignored, int16_t percent);

// True when a progress answer asks the pipeline to stop.
inline bool IsCancelAnswer(int32_t answer) { return static_cast<uint16_t>(answer) == CANCEL_ANSWER; }

// True unless the low 16 bits of the channel's handle field are all ones.
[[nodiscard]] bool IsChannelOpen(BlockHandle channel);

constexpr uint16_t WIDTH_LIMIT = 4048;
constexpr uint16_t WIDTH_LIMIT_1BIT = 32384;
constexpr uint32_t ROW_LIMIT = 32768;

// Puts reversed corners in order (kept even when a later check fails) and checks the rectangle
// and stride against the header. A null pixels pointer passes unexamined; callers refuse it.
[[nodiscard]] int16_t ValidateRequest(BitmapRequest *request);
// As ValidateRequest, with 1 bit per pixel also supported.
[[nodiscard]] int16_t ValidateFillRequest(BitmapRequest *request);
// True when every byte of the rectangle's rows lies within stride bytes of its row's start; the
// stride check of validation works on 16 bits and does not ensure it for very wide rows.
[[nodiscard]] bool RectangleFitsStride(const BitmapRequest *request);

// The masked copy of a run of n bits (n >= 1) to the row byte dst, starting at bit start % 8.
void CopyBits(uint8_t *dst, const uint8_t *src, uint16_t start, int16_t n);
