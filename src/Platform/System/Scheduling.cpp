#include "Platform/System/Scheduling.h"

#include <linux/sched/types.h>
#include <sys/syscall.h>
#include <unistd.h>

// A shorter time slice means an earlier deadline. This one is just long enough for looking up one process.
void PreferPromptWakeUps() {
    constexpr __u64 kSliceNanoseconds = 500'000;
    sched_attr attributes{};
    if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0) {
        attributes.sched_runtime = kSliceNanoseconds;
        syscall(SYS_sched_setattr, 0, &attributes, 0);
    }
}
