// A real share tree, shares file and task store for requests that
// webapi-host serves as "nobody".
#pragma once

#include "answer.h"
#include "share_tree.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace e2e {

using testkit::Answer;

class Md5EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    static void TearDownTestSuite();

    // Serves one request of the MD5 API as "nobody".
    static Answer Request(const std::string& method, const std::vector<std::string>& params,
                          int version = 2);
    // Starts a calculation and polls "status" until it has finished; the last envelope.
    static Json::Value StartAndWait(const std::string& filePathParam, int version = 2);
    // Polls "status" of a started task until it has finished; the last envelope.
    static Json::Value WaitForResult(const std::string& taskId, int version = 2);

    // The share "files" of nobody, beside a share "private" that only root may list.
    static const testkit::ShareTree& Tree();
    // The worker's pid as the task's record holds it; -1 when it holds none.
    static int WorkerOf(const std::string& taskId);

private:
    static std::unique_ptr<testkit::ShareTree> tree_;
};

// The pid of a running "openssl md5" whose standard input is that file; -1 if none.
int FindToolReading(const std::string& path);
// The process group of a process; -1 if it is gone.
int ProcessGroupOf(int pid);

}  // namespace e2e
