/*
 * Pins the calling thread to its current CPU, then asks for real-time scheduling. Each flag
 * records whether its step took effect, and the destructor reads them to go back to normal
 * scheduling first and then to the saved CPU set.
 */
#include "first_on_cpu.h"

namespace reliability {

FirstOnCpu::FirstOnCpu() {
    CPU_ZERO(&previous_);
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof previous_, &previous_) != 0) {
        // Both flags are still false here, so the destructor changes nothing.
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    sched_param param{};
    param.sched_priority = 1;
    // Children start with normal priority, but inherit the one CPU.
    realtime_ = pinned_ && sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

FirstOnCpu::~FirstOnCpu() {
    if (realtime_) {
        sched_param param{};
        sched_setscheduler(0, SCHED_OTHER, &param);
    }
    if (pinned_) {
        sched_setaffinity(0, sizeof previous_, &previous_);
    }
}

}  // namespace reliability
