/*
 * Stands in for the platform's process, turn-taking and tool calls, giving results a test
 * configures in CoreFake. Most calls first pass ThrowIfNamed, which can throw in their place, and
 * then record an event, so an injected throw leaves no event of the call itself. No process is
 * forked and no tool is started: the tool's output is a temporary file filled beforehand. The
 * opened file's descriptor comes from the support fake and is used up by CORXPopenWithInput.
 */
#include "corx_core.h"
#include "fake_helpers.h"
#include "platform_fakes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

namespace {

fakes::CoreFake& Core() { return fakes::Platform().core; }

// A real, seekable stream that yields exactly the configured bytes.
FILE* StreamOf(const std::string& bytes) {
    FILE* stream = std::tmpfile();
    if (stream == nullptr) {
        return nullptr;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
        std::fclose(stream);
        return nullptr;
    }
    // Writing leaves the position at the end. The rewind flushes the bytes and lets the caller
    // read from the first one.
    std::rewind(stream);
    return stream;
}

// The list must end with a null pointer, which stops the loop. Each argument gets a blank in
// front, so "md5", "-r" gives " md5 -r", ready to follow the mode.
std::string ArgumentsText(va_list args) {
    std::string text;
    for (const char* arg = va_arg(args, const char*); arg != nullptr;
         arg = va_arg(args, const char*)) {
        text += " ";
        text += arg;
    }
    return text;
}

// Names the file from VlbLibOpenPathInfoFile by its role, so expected events don't depend on which
// descriptor number it got.
std::string InputName(int fd) {
    return fd >= 0 && fd == fakes::Platform().support.openedFile ? "opened-file"
                                                                 : "fd " + std::to_string(fd);
}

}  // namespace

int CORXProcFork() {
    fakes::ThrowIfNamed(Core().throwOn, "fork");
    fakes::Record("fork");
    // A negative result also sets errno, as a failed fork does; zero or a positive value lets a
    // test follow the child's or the parent's path within one process.
    if (Core().forkResult < 0) {
        errno = EAGAIN;
    }
    return Core().forkResult;
}

int CORXTakeTurn() {
    fakes::ThrowIfNamed(Core().throwOn, "takeTurn");
    fakes::Record("turn.take");
    if (Core().takeTurnResult < 0) {
        errno = EACCES;
    }
    return Core().takeTurnResult;
}

int CORXWaitTurn() {
    fakes::ThrowIfNamed(Core().throwOn, "waitTurn");
    fakes::Record("turn.wait");
    if (fakes::RaiseSigTermIfNamed(fakes::Platform().sigTermDuring, "waitTurn")) {
        return 0;
    }
    if (fakes::RaiseSigTermIfNamed(fakes::Platform().sigTermDuring, "waitTurnEntry")) {
        constexpr int kTurnComesAfterMs = 3000;
        // raise returns after the handler has run, or with the signal still held back, so that
        // SIGTERM does not itself interrupt this poll. EINTR needs a further signal to be handled
        // within the 3000 ms; otherwise the turn comes and the result is 1.
        const bool interrupted = poll(nullptr, 0, kTurnComesAfterMs) < 0 && errno == EINTR;
        fakes::Record(interrupted ? "turn.wait interrupted" : "turn.wait turn came");
        return interrupted ? 0 : 1;
    }
    if (Core().waitTurnResults.empty()) {
        return 1;
    }
    // Configured results are used up one per call; once the queue is empty, each wait gets its
    // turn.
    const int result = Core().waitTurnResults.front();
    Core().waitTurnResults.pop_front();
    if (result < 0) {
        errno = EACCES;
    }
    return result;
}

int CORXFileExist(const char* path) {
    fakes::ThrowIfNamed(Core().throwOn, "exists");
    fakes::Record("exists " + fakes::TextOrNull(path));
    return Core().fileExists;
}

FILE* CORXPopenWithInput(int inputFd, const char* path, const char* mode, ...) {
    fakes::ThrowIfNamed(Core().throwOn, "popen");
    va_list args;
    va_start(args, mode);
    const std::string arguments = ArgumentsText(args);
    va_end(args);
    int& opened = fakes::Platform().support.openedFile;
    const std::string input = InputName(inputFd);
    if (inputFd >= 0) {
        // The descriptor is the tool's now, as the real call has it.
        close(inputFd);
    }
    // Forgotten once closed, because the system may give the same number to another descriptor,
    // which would then be taken for the opened file. The name for the event had to be worked out
    // before this.
    opened = -1;
    fakes::Record("popen <" + input + " " + fakes::TextOrNull(path) + " " +
                  fakes::TextOrNull(mode) + arguments);
    // Raised after the event is recorded and before the result is chosen, so the signal can also
    // be combined with a failing popen.
    fakes::RaiseSigTermIfNamed(fakes::Platform().sigTermDuring, "popen");
    if (Core().popenFails) {
        errno = ENOENT;
        return nullptr;
    }
    return StreamOf(Core().toolOutput);
}

int CORXPclose(FILE* stream) {
    fakes::ThrowIfNamed(Core().throwOn, "pclose");
    fakes::Record("pclose");
    if (stream != nullptr) {
        std::fclose(stream);
    }
    // The configured status is returned whatever fclose gave, so a test can pair good output with
    // a failed tool.
    return Core().pcloseResult;
}

pid_t CORXToolPid(FILE* stream) {
    fakes::ThrowIfNamed(Core().throwOn, "toolPid");
    fakes::Record(std::string("toolpid ") + (stream == nullptr ? "null" : "stream"));
    return Core().toolPid;
}
