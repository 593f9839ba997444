/*
 * Serves requests to the module in the test's own process or in a forked child, and turns what
 * comes back into values a test can compare. Call builds the request as user alice, runs the entry
 * function and passes the response to AnswerOf, which also logs an answer after the request's
 * other events. LogLines reads the recorded syslog events back, checking their form on the way.
 */
#include "module_harness.h"

#include <unistd.h>

#include <cctype>

extern "C" ZUVO::APIMethodRow* GetAPITable();

namespace harness {

Answer AnswerOf(const ZUVO::APIResponse& response) {
    if (response.IsAnswered()) {
        fakes::Record("response " + std::to_string(response.GetCode()) + " " +
                      fakes::CompactJson(response.GetData()));
    }
    return Answer{response.IsAnswered(), response.GetCode(), response.GetData()};
}

Answer Call(const std::string& method, const Json::Value& params, int version) {
    ZUVO::APIRequest request("ZUVO.Tarnel.MD5", version, method, "alice", "session-1", params);
    ZUVO::APIResponse response;
    try {
        // The first row serves for whatever method and version are asked, because the rows share
        // one entry that picks the method from the request.
        GetAPITable()[0].entry(&request, &response);
    } catch (...) {
        // An answer given before the exception still counts as sent.
        AnswerOf(response);
        throw;
    }
    return AnswerOf(response);
}

testkit::ChildResult CallInChild(const std::string& method, const Json::Value& params,
                                 int version) {
    return testkit::RunInChild([&](std::string&) {
        setpgid(0, 0);
        Call(method, params, version);
        return kCallReturned;
    });
}

// An event "syslog 3 a.cpp:42 open failed" becomes "a.cpp open failed", so expectations survive
// when code moves to another line.
std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    const std::string prefix = "syslog 3 ";
    for (const std::string& event : fakes::EventsWithPrefix("syslog ")) {
        EXPECT_EQ(event.compare(0, prefix.size(), prefix), 0) << "not LOG_ERR: " << event;
        const std::string line = event.substr(prefix.size());
        const std::size_t colon = line.find(':');
        const std::size_t blank = line.find(' ', colon);
        // With no colon, the search for the blank starts at npos and finds nothing either. Such a
        // line fails the test and is left out of the result.
        if (colon == std::string::npos || blank == std::string::npos) {
            ADD_FAILURE() << "no FILE:LINE prefix: " << event;
            continue;
        }
        const std::string number = line.substr(colon + 1, blank - colon - 1);
        EXPECT_FALSE(number.empty()) << event;
        for (const char c : number) {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << event;
        }
        lines.push_back(line.substr(0, colon) + " " + line.substr(blank + 1));
    }
    return lines;
}

Json::Value Params(const std::string& name, const std::string& value) {
    Json::Value params(Json::objectValue);
    params[name] = value;
    return params;
}

}  // namespace harness
