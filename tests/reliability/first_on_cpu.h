// While it lives, the calling thread runs real-time on the one CPU it is on,
// and what it starts meanwhile shares that CPU with normal priority: the moment
// the thread wakes, it runs before them, whatever the machine's load.
#pragma once

#include <sched.h>

namespace reliability {

class FirstOnCpu {
public:
    FirstOnCpu();
    ~FirstOnCpu();
    FirstOnCpu(const FirstOnCpu&) = delete;
    FirstOnCpu& operator=(const FirstOnCpu&) = delete;

    // False where real-time scheduling is not permitted; then only the CPU is shared.
    bool realtime() const { return realtime_; }

private:
    cpu_set_t previous_;
    bool pinned_ = false;
    bool realtime_ = false;
};

}  // namespace reliability
