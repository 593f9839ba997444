// SIGTERM held back while a step of the MD5 worker must not be cut short.
#pragma once

#include <signal.h>

namespace Tarnel {

sigset_t SigTermSet();

// Keeps SIGTERM pending for its scope; restores the mask after.
class SigTermBlock {
public:
    SigTermBlock();
    ~SigTermBlock();
    SigTermBlock(const SigTermBlock&) = delete;
    SigTermBlock& operator=(const SigTermBlock&) = delete;

    // The mask from before the block: for a wait that SIGTERM must still interrupt.
    const sigset_t* Previous() const { return &previous_; }

private:
    sigset_t previous_;
};

}  // namespace Tarnel
