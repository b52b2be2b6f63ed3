#pragma once

// A hook that test builds place at the start of every detection job, before the job touches its frame:
// a test can hold a chosen frame there and so choose the order in which frames complete. Builds without
// VMK_DETECTION_JOB_HOOK have neither the hook nor its call.

#ifdef VMK_DETECTION_JOB_HOOK

#include <cstdint>

namespace detection_job_hook {

// Called on the detection thread with the job's frame number, its worker index and the argument given
// with the function.
using hook_t = void (*)(std::int32_t frame_number, int worker_index, void* argument);

// Installs the hook (null removes it). Set it while no detector runs jobs.
void set(hook_t hook, void* argument);
void call(std::int32_t frame_number, int worker_index);

} // namespace detection_job_hook

#endif
