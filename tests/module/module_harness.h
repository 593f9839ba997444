// Drives the module through its exported method table against the fakes.
#pragma once

#include "child_runner.h"
#include "platform_fakes.h"
#include "zuvo_webapi.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harness {

struct Answer {
    bool answered = false;
    int code = 0;
    Json::Value data;
};

// What the response holds; an answered one is also recorded as the event
// "response CODE DATA", after the events of the request.
Answer AnswerOf(const ZUVO::APIResponse& response);

// Serves one request through the first row of the module's method table.
Answer Call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue),
            int version = 1);

// The exit code of a child whose request returned instead of ending the process.
constexpr int kCallReturned = 77;

// Serves one request in a forked child that leads its own process group (the worker ends
// its process and signals its group) and returns how the child ended.
testkit::ChildResult CallInChild(const std::string& method, const Json::Value& params,
                                 int version = 1);

// The module's log lines as "FILE MESSAGE", the line number checked and dropped.
std::vector<std::string> LogLines();

Json::Value Params(const std::string& name, const std::string& value);

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { fakes::ResetPlatformFakes(); }
    fakes::PlatformFakes& platform() { return fakes::Platform(); }
};

}  // namespace harness
