#include "front_binding.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace {

const char* const kBindNow = "LD_BIND_NOW";

}  // namespace

void BindFrontNow(char* argv[]) {
    // By its own path, not /proc/self/exe, whose name the process would take.
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (std::getenv(kBindNow) == nullptr && length > 0 && setenv(kBindNow, "1", 1) == 0) {
        self[length] = '\0';
        execv(self, argv);
    }
    unsetenv(kBindNow);
}
