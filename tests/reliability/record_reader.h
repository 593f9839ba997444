// A separate process that parses every record file of the folders, over and
// over, until stopped: any read that is not a whole record is a torn one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace reliability {

struct ReadCounts {
    long rounds = 0;
    long reads = 0;
    long torn = 0;
    std::vector<std::string> tornPaths;  // the first few
};

class RecordReader {
public:
    // Forks the reader; call while this process has a single thread.
    explicit RecordReader(const std::vector<std::string>& folders);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Ends the reader and returns its counts; the caller still collects its pid.
    ReadCounts Stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    int results_ = -1;
};

}  // namespace reliability
