// The CGI host takes the request's headers out of its environment by overwriting their bytes, so
// that neither it nor anything it starts shows a credential in /proc/PID/environ.
#include "request_header_erasure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(RequestHeaderErasure, RemovesEveryHeaderAndOverwritesItsBytes) {
    // Laid out as exec leaves an environment: the strings one after another in one block.
    const std::vector<std::string> given = {"GATEWAY_INTERFACE=CGI/1.1",
                                            "HTTP_AUTHORIZATION=Basic bm9ib2R5OnM=",
                                            "REMOTE_USER=nobody",
                                            "HTTP_COOKIE=_sid=s1d",
                                            "HTTP_X_API_KEY=k3y",
                                            "ZUVO_TASK_ROOT=/srv/tasks",
                                            "HTTP_PROXY_AUTHORIZATION=Basic cHJveHk="};
    std::string block;
    for (const std::string& entry : given) {
        block += entry + '\0';
    }
    std::vector<char*> environment;
    for (std::size_t at = 0; at < block.size(); at += std::string(block.data() + at).size() + 1) {
        environment.push_back(block.data() + at);
    }
    environment.push_back(nullptr);

    EraseRequestHeaders(environment.data());

    std::vector<std::string> left;
    for (char** entry = environment.data(); *entry != nullptr; ++entry) {
        left.emplace_back(*entry);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"GATEWAY_INTERFACE=CGI/1.1", "REMOTE_USER=nobody",
                                              "ZUVO_TASK_ROOT=/srv/tasks"}));
    for (const char* gone : {"HTTP_", "bm9ib2R5OnM", "s1d", "k3y", "cHJveHk"}) {
        EXPECT_EQ(block.find(gone), std::string::npos) << gone;
    }
}
