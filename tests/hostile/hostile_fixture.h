// A real share tree full of traps, a shares file, a task store with other
// users' tasks in it, and webapi-host runs against them as "nobody", on the
// command line or as a CGI program.
#pragma once

#include "answer.h"
#include "share_tree.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hostile {

using testkit::Answer;

// How a request must end.
struct Expect {
    enum Kind { Code, Line, Digest, ErrorItem, RunsUntilStopped };
    Kind kind;
    int code = 0;      // Code: the error code
    std::string text;  // Line: the whole output line; Digest, ErrorItem: the file below the share
};
Expect Code(int code);
Expect Line(const std::string& line);
// A task that finishes with the digest of the file, or with one error item for it.
Expect DigestOf(const std::string& relative);
Expect ErrorItemFor(const std::string& relative);
// A task that stays unfinished until "stop" ends its worker's whole group.
Expect RunsUntilStopped();

class HostileRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // One request on the command line; the task root defaults to the suite's.
    static Answer Command(const std::string& user, int version, const std::string& method,
                          const std::vector<std::string>& params,
                          const std::string& taskRoot = std::string());
    // One request as a web server would start the host: no arguments, a CGI environment.
    static Answer Cgi(const std::string& remoteUser, const std::string& query,
                      const std::string& body = std::string(),
                      const std::string& taskRoot = std::string());

    // The last status answer of nobody's task: finished, or still running after a minute.
    static Answer PollToEnd(const std::string& taskId, const std::string& taskRoot = std::string());
    // Checks an answer and, for a started task, follows it to its end with status and stop.
    static void Check(const Answer& answer, const Expect& expect,
                      const std::string& taskRoot = std::string());

    // Every record file of every user below the task root, with its bytes.
    static std::map<std::string, std::string> StoreFiles(
        const std::string& taskRoot = std::string());
    // Fails for each file of `before` that is gone or changed.
    static void ExpectKept(const std::map<std::string, std::string>& before,
                           const std::string& taskRoot = std::string());

    // A task of the user that has finished with the digest of a.txt; its id.
    static std::string FinishedTask(const std::string& user, const std::string& taskRoot);
    // The worker's pid as the record of nobody's task holds it; -1 when it holds none.
    static int WorkerOf(const std::string& taskRoot, const std::string& taskId);

    // The share "files" of nobody and daemon, beside the share "private".
    static const testkit::ShareTree& Tree();
    static std::string ShareDir();
    static std::string TaskRoot();
    static std::string SharesFile();
    // The file of the share "private", which only root may list and everyone may read.
    static std::string SecretFile();
    // A file below the share, readable by everyone; folders on the way are made.
    static std::string MakeFile(const std::string& relative, const std::string& content);
    // A file whose real path has exactly that length, in folders made for it; its relative path.
    static std::string MakeDeepFile(char folderLetter, std::size_t realPathLength);

    // A finished task of "daemon" and one of "nobody", made before any row runs.
    static std::string theirTaskId_;
    static std::string ownTaskId_;
    // Whether a character device could be made in the share, and whether it opens there.
    static bool deviceMade_;
    static bool devicesOpen_;

private:
    // Fails the test when the run did not end well with an envelope or gave the secret away.
    static Answer Checked(Answer answer);

    static std::unique_ptr<testkit::ShareTree> tree_;
    static std::string secretDigest_;
};

}  // namespace hostile
