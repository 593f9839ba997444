// Replaces the C library's syslog in the test executable; <syslog.h> is left
// out because under _FORTIFY_SOURCE it defines syslog inline.
#include "platform_fakes.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

void RecordSyslog(int priority, const char* format, va_list args) {
    const int savedErrno = errno;
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string message;
    if (length > 0) {
        message.resize(static_cast<std::size_t>(length));
        // %m reads errno, so it must still be the caller's.
        errno = savedErrno;
        std::vsnprintf(message.data(), message.size() + 1, format, args);
    }
    fakes::Record("syslog " + std::to_string(priority) + " " + message);
    errno = savedErrno;
}

}  // namespace

extern "C" void vsyslog(int priority, const char* format, va_list args) {
    RecordSyslog(priority, format, args);
}

extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    RecordSyslog(priority, format, args);
    va_end(args);
}

// The names glibc gives the checked syslog calls, which _FORTIFY_SOURCE builds call.
extern "C" void __vsyslog_chk(  // NOLINT(bugprone-reserved-identifier)
    int priority, int, const char* format, va_list args) {
    RecordSyslog(priority, format, args);
}

extern "C" void __syslog_chk(  // NOLINT(bugprone-reserved-identifier)
    int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    RecordSyslog(priority, format, args);
    va_end(args);
}
