#include "last_error.h"

#include "vlb_support.h"

namespace {

// Per thread, so a caller always reads the code of its own last failure.
thread_local int lastError = VLB_ERR_NONE;

}  // namespace

namespace vlb {

int SetLastError(int code) {
    lastError = code;
    return code;
}

}  // namespace vlb

int VlbLibGetErr() { return lastError; }
