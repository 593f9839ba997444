// The comparisons of the benchmark, one function each; every one adds its
// table and its targets to the report.
#pragma once

#include "kit_names.h"
#include "report.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Requests switch to this user, whom the share is served to.
constexpr const char* kUser = "nobody";
// The logins that the share is listed for, kUser first: the rows of several users take them.
inline const std::vector<std::string> kBenchUsers = {kUser, "daemon", "bin", "sys"};

struct SizedFile {
    std::string name;
    std::uint64_t bytes;
    std::string label;
};

struct BenchContext {
    const ShareTree& work;
    Report& report;
    bool quick;
    std::string outDir;
    std::string repoDir;
    std::vector<SizedFile> throughputFiles;  // smallest first; the first is 1 byte
    std::vector<std::string> concurrentFiles;
    std::string fifo;

    // Requests against a task-store root of their own, with further settings added.
    Md5Api ApiFor(const std::string& taskRoot,
                  const std::map<std::string, std::string>& settings = {}) const;
    int Rounds(int full, int quickRounds) const { return quick ? quickRounds : full; }
};

// The digest in openssl's "MD5(...)= HEX" or md5sum's "HEX  NAME" output; empty when none.
std::string DigestOfOpenssl(const std::string& output);
std::string DigestOfMd5sum(const std::string& output);
ProcessRun RunOpensslMd5(const std::string& realPath);
// The answer's seconds; throws with what answered when it did not succeed.
double Succeeded(const Answer& answer, const char* what);
// Polls "status" back to back until the task has finished; its data then.
Json::Value StatusUntilFinished(const Md5Api& api, const std::string& taskId);
// Writes a file of the share and reads it once, so that it sits in the page cache.
void MakeCachedFile(const ShareTree& work, const std::string& name, std::uint64_t bytes,
                    std::uint64_t seed);

// The digests of context.concurrentFiles, in their order.
std::vector<std::string> ReferenceDigests(const BenchContext& context);
// The CPU time of every child this process has reaped so far (and of theirs).
double ChildrenCpuSeconds();
struct ToolsRound {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    int right = 0;
};
// One `openssl md5 FILE` for each of context.concurrentFiles, all spawned at once, until the
// last exits.
ToolsRound RunToolsAtOnce(const BenchContext& context, const std::vector<std::string>& expected);

void RunThroughputRow(const BenchContext& context);
void RunLatencyRow(const BenchContext& context);
void RunReactionRow(const BenchContext& context);
void RunStoreScaleRow(const BenchContext& context);
void RunConcurrencyRow(const BenchContext& context);
void RunHttpRow(const BenchContext& context);
void RunMemoryRow(const BenchContext& context);
void RunProcessCostRow(const BenchContext& context);
void RunStoreAgeRow(const BenchContext& context);
void RunStoreResultsRow(const BenchContext& context);
void RunHttpEndToEndRow(const BenchContext& context);
void RunHttpConcurrencyRow(const BenchContext& context);
void RunBrowseRow(const BenchContext& context);

}  // namespace bench
