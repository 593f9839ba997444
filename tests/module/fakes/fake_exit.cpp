// Replaces the C library's _exit in the test executable, so that a SIGTERM can reach a
// worker at its very end, after every check it makes; otherwise it is the library's.
#include "platform_fakes.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <string>

extern "C" void _exit(int status) {
    if (fakes::Platform().sigTermDuring == "exit") {
        std::raise(SIGTERM);
        sigset_t pending;
        sigpending(&pending);
        fakes::Record(
            "exit " + std::to_string(status) +
            (sigismember(&pending, SIGTERM) == 1 ? ", SIGTERM held" : ", SIGTERM handled"));
    }
    using Exit = void (*)(int);
    const auto libraryExit = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "_exit"));
    libraryExit(status);
    __builtin_unreachable();
}
