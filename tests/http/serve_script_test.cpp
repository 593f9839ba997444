// scripts/serve itself: the credentials it makes up, where its state lives, how it stops, and
// what it serves when an ordinary user runs it.
#include "http_client.h"
#include "password_hash.h"
#include "proc_scan.h"
#include "scratch_dir.h"
#include "serve_process.h"

#include <json/reader.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using testkit::BasicAuthorization;
using testkit::Exchange;
using testkit::HttpRequest;
using testkit::HttpResponse;

const std::string kStatusQuery =
    "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=0123456789abcdef0123456789abcdef";

HttpResponse StatusAs(int port, const std::string& user, const std::string& password) {
    HttpRequest request;
    request.target = kStatusQuery;
    request.headers["Authorization"] = BasicAuthorization(user, password);
    return Exchange(port, request);
}

std::string ErrorBody(int code) {
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}\n";
}

std::string CurrentUser() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

struct StopCase {
    std::string name;
    int signal;
    bool group;  // a terminal's Ctrl-C reaches the script's whole process group
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServeScript : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServeScript, MakesUpCredentialsKeepsItsStateInTmpAndRemovesItWhenStopped) {
    ScratchDir tasks;
    std::map<std::string, std::string> env;
    if (geteuid() == 0) {
        env["ZUVO_TASK_ROOT"] = tasks.Path("");
    }
    int port = 0;
    auto serve = StartServe({"--build", SERVE_BUILD_DIR}, env, port);
    ASSERT_TRUE(serve->started()) << "status " << serve->exitStatus();

    ASSERT_EQ(serve->lines().size(), 3u);
    EXPECT_EQ(serve->lines()[0], "user: " + CurrentUser());
    const std::string password = serve->lines()[1].substr(std::string("password: ").size());
    EXPECT_TRUE(std::regex_match(serve->lines()[1], std::regex("password: [0-9a-f]{24}")))
        << serve->lines()[1];
    EXPECT_EQ(serve->lines()[2], "Serving http://127.0.0.1:" + std::to_string(port) + "/ (Ctrl-C stops)");

    const HttpResponse answer = StatusAs(port, CurrentUser(), password);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, ErrorBody(599));
    EXPECT_EQ(StatusAs(port, CurrentUser(), password + "x").status, 401);

    const pid_t lighttpd = serve->LighttpdPid();
    ASSERT_GT(lighttpd, 0);
    const std::vector<std::string> args = testkit::ProcessArguments(lighttpd);
    ASSERT_FALSE(args.empty());
    const std::filesystem::path state = std::filesystem::path(args.back()).parent_path();
    EXPECT_EQ(state.string().rfind("/tmp/", 0), 0u) << state;
    EXPECT_TRUE(std::filesystem::is_directory(state)) << state;

    const int status = serve->Stop(GetParam().signal, GetParam().group);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_NE(testkit::ProcessArguments(lighttpd), args) << "lighttpd still runs";
    EXPECT_FALSE(std::filesystem::exists(state)) << state;
}

INSTANTIATE_TEST_SUITE_P(Stops, ServeScript,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, true},
                                           StopCase{"Sigterm", SIGTERM, false}),
                         [](const auto& info) { return info.param.name; });

TEST(ServeScriptAsOrdinaryUser, ServesThatUserOnly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the script as the user daemon";
    }
    const passwd* daemonEntry = getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    ScratchDir work;
    chmod(work.Path("").c_str(), 0755);
    mkdir(work.Path("tasks").c_str(), 01777);
    chmod(work.Path("tasks").c_str(), 01777);
    std::ofstream(work.Path("users")) << "daemon:" << testkit::PasswordHash("-6", "d-pass") << "\nnobody:"
                                      << testkit::PasswordHash("-6", "n-pass") << "\n";
    chmod(work.Path("users").c_str(), 0644);

    int port = 0;
    auto serve = StartServe({"--users", work.Path("users"), "--build", SERVE_BUILD_DIR},
                            {{"ZUVO_TASK_ROOT", work.Path("tasks")}}, port,
                            RunAs{daemonEntry->pw_uid, daemonEntry->pw_gid});
    const int status = serve->exitStatus();
    if (!serve->started() && WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "the user daemon cannot run this build";
    }
    ASSERT_TRUE(serve->started()) << "status " << status;

    EXPECT_EQ(StatusAs(port, "daemon", "d-pass").body, ErrorBody(599));
    EXPECT_EQ(StatusAs(port, "nobody", "n-pass").body, ErrorBody(1002));
}

}  // namespace
