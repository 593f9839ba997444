// Reads and writes that a signal handler does not cut short.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zuvo::posix {

// Up to end of file; false with errno on a read error. Not for a forked child.
bool ReadAll(int fd, std::string& text);

// The bytes read, fewer only at end of file; -1 with errno. Async-signal-safe.
ssize_t ReadFull(int fd, void* into, std::size_t size);

// Every byte or false with errno. Async-signal-safe.
bool WriteAll(int fd, const void* data, std::size_t size);

// WriteAll for a socket whose reader may be gone: EPIPE, never SIGPIPE. Async-signal-safe.
bool SendAll(int fd, const void* data, std::size_t size);

}  // namespace zuvo::posix
