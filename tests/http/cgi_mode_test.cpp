// webapi-host chooses CGI mode only when a web server starts it: a non-empty GATEWAY_INTERFACE
// and no arguments. Then it answers with headers, and its own refusals, before loading any module.
#include "host_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

// The empty line that ends the headers is part of this string, so a case adds just the JSON line.
// The command-line case leaves the string out, which checks that no headers are printed in that
// mode.
const std::string kHeaders = "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n";

struct ModeCase {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
    int exitCode;
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of a dump
// of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

const std::map<std::string, std::string> kUnknownApi = {
    {"GATEWAY_INTERFACE", "CGI/1.1"},
    {"REMOTE_USER", "nobody"},
    {"REQUEST_METHOD", "GET"},
    {"QUERY_STRING", "api=Test.Nowhere&version=1&method=echo"}};

// The map is taken by value, so the shared kUnknownApi stays as it is. An existing name is
// overwritten, and calls can be nested to change several variables.
std::map<std::string, std::string> With(std::map<std::string, std::string> env,
                                        const std::string& name, const std::string& value) {
    env[name] = value;
    return env;
}

// The rows are built from kHeaders and kUnknownApi, which must stay above this table in the file:
// globals of one file are initialised in the order they are defined. Refusals in CGI mode still
// exit with 0, since the error travels in the JSON; a wrong command line prints nothing to
// standard output and exits with 2.
const ModeCase kModes[] = {
    {"ServesThroughTheModules",
     {},
     kUnknownApi,
     kHeaders + R"({"success":false,"error":{"code":901}})"
                "\n",
     0},
    {"NotAuthenticated",
     {},
     With(kUnknownApi, "REMOTE_USER", ""),
     kHeaders + R"({"success":false,"error":{"code":907}})"
                "\n",
     0},
    {"Malformed",
     {},
     With(kUnknownApi, "QUERY_STRING", "api=a&api=b&version=1&method=m"),
     kHeaders + R"({"success":false,"error":{"code":908}})"
                "\n",
     0},
    {"CrossOrigin",
     {},
     With(kUnknownApi, "HTTP_SEC_FETCH_SITE", "cross-site"),
     kHeaders + R"({"success":false,"error":{"code":909}})"
                "\n",
     0},
    // Standard input is /dev/null: the body ends before its announced length.
    {"BodyShorterThanAnnounced",
     {},
     With(With(With(kUnknownApi, "REQUEST_METHOD", "POST"), "CONTENT_LENGTH", "4"), "CONTENT_TYPE",
          "application/x-www-form-urlencoded"),
     kHeaders + R"({"success":false,"error":{"code":908}})"
                "\n",
     0},
    {"ArgumentsKeepCommandLineMode",
     {"--user", "nobody", "Test.Nowhere", "1", "echo"},
     kUnknownApi,
     R"({"success":false,"error":{"code":901}})"
     "\n",
     0},
    {"NoGatewayNoArguments", {}, {}, "", 2},
    {"FrontWithoutItsSocket", {"--scgi"}, {}, "", 2},
    {"FrontWithARequestsOptions", {"--user", "nobody", "--scgi", "/nonexistent/s"}, {}, "", 2},
};

class CgiMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CgiMode, AnswersInItsMode) {
    const ModeCase& c = GetParam();
    std::map<std::string, std::string> env = c.env;
    // emplace adds the name just where the case has none, so CGI/1.1 survives. The other cases get
    // an empty value, which does not count as a gateway.
    env.emplace("GATEWAY_INTERFACE", "");
    const HostRun run = RunHost(c.args, env);
    // The exit code means something only after a normal exit, so a host killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), c.exitCode) << run.err;
    EXPECT_EQ(run.out, c.out) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Host, CgiMode, ::testing::ValuesIn(kModes),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
