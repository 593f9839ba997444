/*
 * Blocks SIGTERM on construction and puts the saved mask back on destruction, so nested blocks
 * unwind in order.
 */
#include "sigterm_block.h"

namespace Tarnel {

sigset_t SigTermSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

SigTermBlock::SigTermBlock() {
    const sigset_t term = SigTermSet();
    sigprocmask(SIG_BLOCK, &term, &previous_);
}

SigTermBlock::~SigTermBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace Tarnel
