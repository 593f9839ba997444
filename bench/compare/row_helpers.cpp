/*
 * Pieces that the benchmark's rows share: they bind an API to a task root, run openssl and cut
 * digests out of its output, turn a failed answer into an exception, and read the CPU time of
 * children.
 */
#include "rows.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace bench {

Md5Api BenchContext::ApiFor(const std::string& taskRoot,
                            const std::map<std::string, std::string>& settings) const {
    return Md5Api(kUser, Environment(work.Settings(taskRoot)).With(settings), "bench");
}

std::string DigestOfOpenssl(const std::string& output) {
    // Searched from the end, since a path printed before the digest may hold "= " itself: "MD5(a=
    // b)= 0cc1..." still yields the digest.
    const std::size_t at = output.rfind("= ");
    return at == std::string::npos ? "" : output.substr(at + 2, 32);
}

std::string DigestOfMd5sum(const std::string& output) { return output.substr(0, 32); }

ProcessRun RunOpensslMd5(const std::string& realPath) {
    return Run({"/usr/bin/openssl", "md5", realPath});
}

double Succeeded(const Answer& answer, const char* what) {
    if (!answer.success()) {
        throw std::runtime_error(std::string(what) + " answered " + answer.run.out);
    }
    return answer.run.seconds;
}

Json::Value StatusUntilFinished(const Md5Api& api, const std::string& taskId) {
    return api.WaitFinished(taskId, std::chrono::minutes(10), std::chrono::milliseconds(0));
}

double ChildrenCpuSeconds() {
    rusage usage{};
    // Counts only children that have ended and been waited for, so callers reap first and compare
    // two readings.
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void MakeCachedFile(const ShareTree& work, const std::string& name, std::uint64_t bytes,
                    std::uint64_t seed) {
    const std::string path = work.MakeRandomFile(name, bytes, seed);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<char> buffer(1 << 20);
    // The data is thrown away: reading to the end leaves the file in the page cache.
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
}

}  // namespace bench
