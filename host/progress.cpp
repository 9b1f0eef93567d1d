// The progress relay between the pipelines and the host's progress function.
#include "host/host.h"
#include "storage/storage.h"

// Set by RegisterProgress; read by ProgressRelay. Zero at load; keeps its values between calls.
thread_local ProgressState progressState;
// Set to ProgressRelay by RegisterProgress; called by the reader's row loop and the encoder.
thread_local PipelineProgressFunction PipelineProgress;

void RegisterProgress(const ProgressHook *hook) {
    progressState.savedProgress = hook != nullptr ? hook->function : nullptr;
    progressState.savedUserValue = hook != nullptr ? hook->userValue : 0;
    PipelineProgress = ProgressRelay;
}

int32_t ProgressRelay(int32_t, int16_t percent) {
    if (progressState.savedProgress == nullptr) return 0;
    return progressState.savedProgress(progressState.savedUserValue, percent);
}

bool IsChannelOpen(BlockHandle channel) {
    return (static_cast<uint32_t>(ChannelHandle(channel)) & 0xFFFF) != 0xFFFF;
}
