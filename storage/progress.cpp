// The progress relay between the pipelines and the host's progress function.
#include "storage/progress.h"

// Set by RegisterProgress; read by ProgressRelay. Zero at load; keeps its values between the
// thread's calls.
thread_local ProgressState progressState;

void RegisterProgress(const ProgressHook *hook) {
    progressState.savedProgress = hook != nullptr ? hook->function : nullptr;
    progressState.savedUserValue = hook != nullptr ? hook->userValue : 0;
}

int32_t ProgressRelay(int16_t percent) {
    const ProgressState &state = progressState;
    if (state.savedProgress == nullptr) return 0;
    return state.savedProgress(state.savedUserValue, percent);
}
