/*
 * Runs each browse request in a child process and brings the answer back as a Reply. The share
 * tree is built once for the suite; Request gives its settings to the child as environment
 * variables, finds the method in the exported table and calls its entry function. The child prints
 * code and data as one JSON text, which the parent parses. A child that fails leaves the Reply's
 * code at -1 and its failure text filled.
 */
#include "browse_harness.h"

#include "answer.h"
#include "child_runner.h"
#include "zuvo_webapi.h"

#include <unistd.h>

#include <json/writer.h>

#include <cstdlib>

extern "C" ZUVO::APIMethodRow* GetAPITable();

namespace browse_test {

std::unique_ptr<testkit::ShareTree> BrowseTest::tree_;

void BrowseTest::SetUpTestSuite() {
    // Without root no tree is built; SetUp then skips each test, so no test body reaches the null
    // tree_.
    if (geteuid() != 0) {
        return;
    }
    tree_ = std::make_unique<testkit::ShareTree>(std::vector<std::string>{"nobody"});
    tree_->AddShare("private", {"root"});
    tree_->AddShare("zeta", {"nobody"});
    tree_->AddShare("Alpha", {"*"});
}

void BrowseTest::TearDownTestSuite() { tree_.reset(); }

void BrowseTest::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: every request switches to the user nobody";
    }
}

Reply BrowseTest::Request(const std::string& user, const std::string& method,
                          const Json::Value& params,
                          const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> settings = tree_->Settings();
    // The caller's values come last and so win over the tree's settings of the same name.
    for (const auto& [name, value] : env) {
        settings[name] = value;
    }
    const testkit::ChildResult result = testkit::RunInChild([&](std::string& output) {
        for (const auto& [name, value] : settings) {
            // The environment is changed in the child only, so a setting of one request does not
            // reach the next.
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        const ZUVO::APIMethodRow* row = GetAPITable();
        // Only the method's name is compared, so the first row that has it serves the request. An
        // unknown method stops at the closing all-zero row, whose null entry is caught below.
        while (row->method != nullptr && method != row->method) {
            ++row;
        }
        if (row->entry == nullptr) {
            output = "no row for " + method;
            return 1;
        }
        ZUVO::APIRequest request(row->api, row->version, method, user, "", params);
        ZUVO::APIResponse response;
        row->entry(&request, &response);
        if (!response.IsAnswered()) {
            output = "no answer";
            return 1;
        }
        Json::Value answer(Json::objectValue);
        answer["code"] = response.GetCode();
        answer["data"] = response.GetData();
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        output = Json::writeString(compact, answer);
        return 0;
    });
    Reply reply;
    const Json::Value answer = testkit::ParseEnvelope(result.output);
    if (result.exitCode != 0 || !answer.isObject()) {
        reply.failure = "exit " + std::to_string(result.exitCode) + ", signal " +
                        std::to_string(result.signal) + ": " + result.output;
        return reply;
    }
    reply.code = answer["code"].asInt();
    reply.data = answer["data"];
    return reply;
}

Reply BrowseTest::Folder(const std::string& path, const std::string& user) {
    Json::Value params(Json::objectValue);
    params["path"] = path;
    return Request(user, "folder", params);
}

}  // namespace browse_test
