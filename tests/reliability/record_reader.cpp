/*
 * Forks a child that parses the records of the given folders round after round, with two pipes as
 * its links to the parent. The parent ends it by closing the control pipe; the child then writes
 * its counts as text into the results pipe and exits. Stop reads that text to end of file and
 * rebuilds the counts, and the destructor calls Stop if nobody has yet.
 */
#include "record_reader.h"

#include "store_scan.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace reliability {

namespace {

constexpr std::size_t kTornSamples = 5;

// Nothing is written to this pipe: poll returns above zero through POLLHUP, which it reports
// without being asked.
bool StopAsked(int control) {
    pollfd entry{control, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

[[noreturn]] void ReadUntilStopped(const std::vector<std::string>& folders, int control,
                                   int results) {
    ReadCounts counts;
    while (!StopAsked(control)) {
        for (const std::string& folder : folders) {
            for (const std::string& id : ListTaskFolder(folder).recordIds) {
                const std::string path = folder + "/" + id + ".json";
                const RecordState state = ReadRecordFile(path);
                // A record removed between the listing and the read is Absent and counts as no
                // read.
                counts.reads += state == RecordState::Absent ? 0 : 1;
                if (state == RecordState::Torn) {
                    ++counts.torn;
                    if (counts.tornPaths.size() < kTornSamples) {
                        counts.tornPaths.push_back(path);
                    }
                }
            }
        }
        ++counts.rounds;
    }
    std::ostringstream report;
    report << counts.rounds << " " << counts.reads << " " << counts.torn << "\n";
    for (const std::string& path : counts.tornPaths) {
        report << path << "\n";
    }
    const std::string text = report.str();
    ssize_t ignored = write(results, text.data(), text.size());
    (void)ignored;
    // Skips the exit handlers and buffered output copied from the parent.
    _exit(0);
}

}  // namespace

RecordReader::RecordReader(const std::vector<std::string>& folders) {
    int control[2];
    int results[2];
    // Without close-on-exec, a program launched later could hold the control pipe open and delay
    // the hangup.
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // While the child kept its own write end, the hangup would never come.
        close(control[1]);
        close(results[0]);
        ReadUntilStopped(folders, control[0], results[1]);
    }
    close(control[0]);
    // Otherwise the read loop in Stop would never see end of file.
    close(results[1]);
    control_ = control[1];
    results_ = results[0];
}

RecordReader::~RecordReader() {
    if (control_ >= 0) {
        Stop();
    }
}

ReadCounts RecordReader::Stop() {
    close(control_);
    control_ = -1;
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(results_, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(results_);
    results_ = -1;
    ReadCounts counts;
    std::istringstream in(text);
    in >> counts.rounds >> counts.reads >> counts.torn;
    std::string path;
    while (in >> path) {
        counts.tornPaths.push_back(path);
    }
    return counts;
}

}  // namespace reliability
