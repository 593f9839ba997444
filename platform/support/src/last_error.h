// Records the code that VlbLibGetErr reports.
#pragma once

namespace vlb {

// Sets the last error and returns it, so failure paths can `return` in one step.
int SetLastError(int code);

}  // namespace vlb
