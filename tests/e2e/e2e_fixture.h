// A real share tree, shares file and task store for requests that
// webapi-host serves as "nobody".
#pragma once

#include "host_process.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {

// A host run with its one line of output parsed; null when it is not JSON.
struct HostResult : HostRun {
    Json::Value envelope;
};

class Md5EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    static void TearDownTestSuite();

    // Serves one request of the MD5 API as "nobody".
    static HostResult Request(const std::string& method, const std::vector<std::string>& params,
                              int version = 2);
    // Starts a calculation and polls "status" until it has finished.
    static Json::Value StartAndWait(const std::string& filePathParam, int version = 2);

    // Creates a file (and its folders) below the share, readable by everyone.
    static std::string MakeFile(const std::string& relative, const std::string& content);
    static std::string ShareDir();
    static std::string ReferenceMd5(const std::string& realPath);
    // The worker's pid as the task's record holds it; -1 when it holds none.
    static int WorkerOf(const std::string& taskId);

private:
    static std::string work_;
};

// The pid of a running "openssl md5" whose standard input is that file; -1 if none.
int FindToolReading(const std::string& path);
// The process group of a process; -1 if it is gone.
int ProcessGroupOf(int pid);

}  // namespace e2e
