// scripts/serve itself: its help, the demonstration it makes on a first run and keeps in its state
// folder, how it stops, what it says of a busy port, and what it serves when an ordinary user
// runs it.
#include "http_fixture.h"
#include "password_hash.h"
#include "proc_scan.h"
#include "process_run.h"
#include "read_file.h"
#include "reference_md5.h"
#include "scratch_dir.h"
#include "serve_process.h"
#include "share_tree.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

// No test here starts a task with this id, so the query works as a probe of the login alone: an
// accepted login gets error 599 in the body, a wrong password gets HTTP status 401, and nothing is
// calculated either way.
const std::string kStatusQuery =
    "api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=0123456789abcdef0123456789abcdef";
// The first-run test compares the whole password line with this text, so a new wording in the
// script has to be repeated here. ReadPrinted accepts any text after the password and would not
// notice the change.
const std::string kNewPasswordHint = "(printed only now; --new-password makes a new one)";

// The query goes into the target as it is, so a caller has to pass values with reserved
// characters, such as file paths, through UrlEncoded first.
ApiAnswer GetAs(int port, const Login& login, const std::string& query) {
    HttpRequest request;
    request.target = "/webapi/entry.cgi?" + query;
    request.headers["Authorization"] = BasicAuthorization(login.user, login.password);
    return ParseAnswer(Exchange(port, request));
}

// The tests compare whole bodies, so spacing and the final newline count: 599 gives
// {"success":false,"error":{"code":599}} followed by a newline.
std::string ErrorBody(int code) {
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}\n";
}

// It asks for the effective user, the same id that decides between nobody and the user's own name
// in DemoLogin. A uid without a passwd entry gives an empty name.
std::string CurrentUser() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// Root serves the demo to an unprivileged account, everyone else to themselves.
std::string DemoLogin() { return geteuid() == 0 ? "nobody" : CurrentUser(); }

// What a start printed before its "Serving" line: the login and the demo's sample paths.
struct Printed {
    std::string user;
    std::string password;  // empty unless this start made it
    std::string passwordLine;
    std::string shareLine;
    std::map<std::string, std::string> samples;  // path in the share -> the MD5 printed with it
};

// Each line is judged by itself, so the order of the lines does not matter here, and lines of no
// known form, the "Serving" line among them, are passed over. A field whose line never came stays
// empty, which is what the tests check for.
Printed ReadPrinted(const std::vector<std::string>& lines) {
    static const std::regex kPassword("password: ([0-9a-f]{24}) .*");
    // The path group is lazy, so the padding before the digest stays out of it, while a blank
    // inside the path is still allowed: "  /demo/a b.txt   " and 32 hex digits give "/demo/a
    // b.txt", because the whole line has to match.
    static const std::regex kSample(R"(  (/demo/.*?) +([0-9a-f]{32})( \(takes a few seconds\))?)");
    Printed printed;
    for (const std::string& line : lines) {
        std::smatch match;
        if (line.rfind("user: ", 0) == 0) {
            printed.user = line.substr(6);
        } else if (line.rfind("password: ", 0) == 0) {
            // The line is kept even when it holds no password. A later start prints "password: the
            // one printed at the first start ...", which is not 24 hex digits, so password stays
            // empty and passwordLine shows what was said instead.
            printed.passwordLine = line;
            if (std::regex_match(line, match, kPassword)) {
                printed.password = match[1];
            }
        } else if (line.rfind("share: ", 0) == 0) {
            printed.shareLine = line;
        } else if (std::regex_match(line, match, kSample)) {
            printed.samples[match[1]] = match[2];
        }
    }
    return printed;
}

// A first start with the demo, as a new user makes it; the tree's task root serves it.
std::unique_ptr<ServeProcess> StartDemo(const testkit::ShareTree& tree, int& port,
                                        const std::vector<std::string>& more = {},
                                        const std::string& stateName = "state") {
    // The state folder lies inside the tree, so two calls with the same tree and stateName meet
    // the same state: the second is a later start, not a first one. The port is left to
    // StartServe, which puts its own --port before these arguments.
    std::vector<std::string> args = {"--state", tree.Path(stateName), "--build", SERVE_BUILD_DIR};
    args.insert(args.end(), more.begin(), more.end());
    return StartServe(args, {{"ZUVO_TASK_ROOT", tree.TaskRoot()}}, port);
}

TEST(ServeScriptHelp, ExplainsEveryOptionAndTheStateFolder) {
    for (const std::string flag : {"--help", "-h"}) {
        const testkit::ProcessRun run = testkit::Run({"/bin/bash", SERVE_SCRIPT, flag});
        EXPECT_TRUE(run.ok()) << flag << " status " << run.status;
        // rfind with position 0 can match only at the very start, so this also fails if anything
        // is printed before the usage line.
        EXPECT_EQ(run.out.rfind("usage: serve [--port N]", 0), 0u) << run.out;
        // The list holds option forms, default state folders, the demo login and an environment
        // variable. The search is literal, so the closing brace in one entry is part of the help
        // text looked for.
        for (const std::string option :
             {"--port N", "--listen ADDRESS", "--tls", "--no-tls", "--cert FILE --key FILE",
              "--pam", "--shares FILE", "--users FILE", "--state DIR", "--new-password",
              "--build DIR", "--web DIR", "-h, --help", "/var/lib/zuvo-serve",
              ".local/state}/zuvo-serve", "nobody", "ZUVO_SHARES"}) {
            EXPECT_NE(run.out.find(option), std::string::npos)
                << flag << " says nothing of " << option;
        }
    }
}

TEST(ServeScriptHelp, NamesTheProgramAsItWasStarted) {
    const ScratchDir scratch;
    // Bash gets the link's path as the script's name, so the help can show "zuvo-serve" only if
    // the script takes its name from how it was called and not from a fixed word.
    std::filesystem::create_symlink(SERVE_SCRIPT, scratch.Path("zuvo-serve"));
    const testkit::ProcessRun help =
        testkit::Run({"/bin/bash", scratch.Path("zuvo-serve"), "--help"});
    EXPECT_EQ(help.out.rfind("usage: zuvo-serve [--port N]", 0), 0u) << help.out;
    testkit::Streams streams;
    // The complaint about an unknown option is looked for on standard error, so this run has to
    // keep that stream.
    streams.keepErr = true;
    const testkit::ProcessRun wrong = testkit::Run(
        {"/bin/bash", scratch.Path("zuvo-serve"), "--bogus"}, testkit::Environment(), streams);
    EXPECT_NE(wrong.err.find("zuvo-serve --help explains them"), std::string::npos) << wrong.err;
}

struct StopCase {
    std::string name;
    int signal;
    bool group;  // a terminal's Ctrl-C reaches the script's whole process group
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it the parameter would appear as raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServeScriptFirstRun : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServeScriptFirstRun, PrintsTheLoginAndTheDemoKeepsOnlyAHashAndStops) {
    const testkit::ShareTree tree({});
    int port = 0;
    auto serve = StartDemo(tree, port);
    ASSERT_TRUE(serve->started()) << "status " << serve->exitStatus();

    const std::string state = tree.Path("state");
    const std::vector<std::string>& lines = serve->lines();
    // One line each for user, password and share, three samples, and the "Serving" line: 1 + 1 + 1
    // + 3 + 1 = 7. The fixed indexes used here, up to lines[6], rely on this check having passed.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "user: " + DemoLogin());
    const Printed printed = ReadPrinted(lines);
    EXPECT_EQ(lines[1], "password: " + printed.password + " " + kNewPasswordHint);
    EXPECT_EQ(lines[2],
              "share: demo, its files in " + state + "/demo; paths to try, with their MD5:");
    EXPECT_EQ(printed.samples.size(), 3u);
    EXPECT_EQ(lines[6], "Serving http://127.0.0.1:" + std::to_string(port) + "/ (Ctrl-C stops)");

    const Login login = {DemoLogin(), printed.password};
    // Error 599 shows that the printed password was accepted and the request reached the API. The
    // next request differs by one added letter and must stop at 401, so the 599 cannot come from a
    // server that lets everyone in.
    EXPECT_EQ(GetAs(port, login, kStatusQuery).http.body, ErrorBody(599));
    EXPECT_EQ(GetAs(port, {login.user, login.password + "x"}, kStatusQuery).http.status, 401);

    const std::string usersFile = testkit::ReadFile(state + "/users");
    // "$6$" is the crypt prefix of a SHA-512 hash. The search after it covers the whole file, so
    // the password may not stand anywhere else in it either, for instance in a remark.
    EXPECT_EQ(usersFile.rfind(login.user + ":$6$", 0), 0u) << usersFile;
    EXPECT_EQ(usersFile.find(printed.password), std::string::npos)
        << "the password is kept in the clear";
    struct stat info {};
    ASSERT_EQ(stat((state + "/users").c_str(), &info), 0);
    // The mask 077 covers group and others: mode 0600 leaves 0 and passes, 0640 leaves 040 and
    // fails.
    EXPECT_EQ(info.st_mode & 077, 0u) << "others may read the users file";
    ASSERT_EQ(stat(state.c_str(), &info), 0);
    // Only the bits for others are tested here, unlike for the users file: 0710 passes, so a group
    // may be let through, while 0711 fails.
    EXPECT_EQ(info.st_mode & 07, 0u) << "others may enter the state folder";

    // The pid has to be taken while serve runs, since lighttpd is found among the script's
    // children and can't be found that way once the script is gone.
    const pid_t lighttpd = serve->LighttpdPid();
    ASSERT_GT(lighttpd, 0);
    const std::vector<std::string> args = testkit::ProcessArguments(lighttpd);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), state + "/run/lighttpd.conf");

    const int status = serve->Stop(GetParam().signal, GetParam().group);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The arguments are compared, not just the pid, because the system may give the number to
    // another process after lighttpd ends. The configuration path lies in this test's own tree, so
    // a different process will not have the same arguments.
    EXPECT_NE(testkit::ProcessArguments(lighttpd), args) << "lighttpd still runs";
}

// SIGINT goes to the whole group, so the children receive it too. SIGTERM goes to the script
// alone, so in that case lighttpd ends only if the script sees to it.
INSTANTIATE_TEST_SUITE_P(Stops, ServeScriptFirstRun,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, true},
                                           StopCase{"Sigterm", SIGTERM, false}),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST(ServeScriptDemo, LaterStartsKeepTheLoginUntilANewPasswordIsAskedFor) {
    const testkit::ShareTree tree({});
    int port = 0;
    // The server is a temporary that is destroyed at the end of this statement, so the first run
    // is over before the next one opens the same state folder. A failed start shows up as an empty
    // password in the check below.
    const std::string first = ReadPrinted(StartDemo(tree, port)->lines()).password;
    ASSERT_FALSE(first.empty());

    auto again = StartDemo(tree, port);
    ASSERT_TRUE(again->started()) << "status " << again->exitStatus();
    const Printed later = ReadPrinted(again->lines());
    EXPECT_EQ(later.user, DemoLogin());
    EXPECT_EQ(later.passwordLine,
              "password: the one printed at the first start (--new-password makes a new one)");
    EXPECT_EQ(GetAs(port, {DemoLogin(), first}, kStatusQuery).http.body, ErrorBody(599));
    // The second server must be gone before the third starts, since both use the same state
    // folder.
    again.reset();

    auto renewed = StartDemo(tree, port, {"--new-password"});
    ASSERT_TRUE(renewed->started()) << "status " << renewed->exitStatus();
    const std::string second = ReadPrinted(renewed->lines()).password;
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(GetAs(port, {DemoLogin(), second}, kStatusQuery).http.body, ErrorBody(599));
    // The new password has to replace the old one and not stand beside it, so the first password
    // must now be refused.
    EXPECT_EQ(GetAs(port, {DemoLogin(), first}, kStatusQuery).http.status, 401);
}

TEST(ServeScriptDemo, EverySampleFileGivesTheDigestPrintedForIt) {
    const testkit::ShareTree tree({});
    // The shares file names the demo folder in JSON, so its path must survive the quoting.
    const std::string stateName = R"(a "state", with \ in it)";
    int port = 0;
    auto serve = StartDemo(tree, port, {}, stateName);
    ASSERT_TRUE(serve->started()) << "status " << serve->exitStatus();
    const Printed printed = ReadPrinted(serve->lines());
    const Login login = {printed.user, printed.password};

    ASSERT_EQ(printed.samples.size(), 3u);
    for (const auto& [path, digest] : printed.samples) {
        // A printed path begins with "/demo/" and the demo's files lie in the demo folder of the
        // state folder, so joining the two gives the real file: state + "/demo/x" is the file x.
        // The expected digest is then calculated independently of the server.
        const std::string realPath = tree.Path(stateName) + path;
        EXPECT_EQ(digest, ReferenceMd5(realPath)) << path;
        // Version 2 is given the path as a JSON array, here ["/demo/x"], and so the brackets and
        // quotes need URL encoding. The test with a user's own shares uses version 1, which is
        // given the bare path.
        const ApiAnswer started = GetAs(port, login,
                                        "api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=" +
                                            UrlEncoded("[\"" + path + "\"]"));
        const std::string taskId = started.envelope["data"].get("taskid", "").asString();
        ASSERT_FALSE(taskId.empty()) << path << ": " << started.http.body;
        // It is declared outside the lambda so that the last answer polled is still there for the
        // digest check and for the failure message.
        Json::Value data;
        EXPECT_TRUE(testkit::WaitUntil(
            [&] {
                data = GetAs(port, login,
                             "api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=" + taskId)
                           .envelope["data"];
                return data.get("finished", false).asBool();
            },
            std::chrono::seconds(120), std::chrono::milliseconds(100)))
            << path;
        EXPECT_EQ(data.get("md5", "").asString(), digest) << path << ": " << data.toStyledString();
    }
}

// A users file or a shares file of one's own replaces the demo: nothing of it is made or printed.
struct GivenCase {
    std::string name;
    bool users;
    bool shares;
};

void PrintTo(const GivenCase& c, std::ostream* os) { *os << c.name; }

class ServeScriptGiven : public ::testing::TestWithParam<GivenCase> {};

TEST_P(ServeScriptGiven, MakesNoDemo) {
    const testkit::ShareTree tree({DemoLogin()});
    const std::string digest = ReferenceMd5(tree.MakeFile("own.txt", "own file\n"));
    std::vector<std::string> args = {"--state", tree.Path("state"), "--build", SERVE_BUILD_DIR};
    std::map<std::string, std::string> env = {{"ZUVO_TASK_ROOT", tree.TaskRoot()}};
    // This password holds only when the case writes a users file; otherwise serve makes one, and
    // the printed password takes its place further down.
    Login login = {DemoLogin(), "given-password"};
    if (GetParam().users) {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before serve is started and reads it.
        std::ofstream(tree.Path("users"))
            << login.user << ":" << testkit::PasswordHash("-6", login.password) << "\n";
        args.insert(args.end(), {"--users", tree.Path("users")});
    }
    if (GetParam().shares) {
        // The shares file is named through the environment and the users file through an option,
        // so the cases cover both ways of giving a file.
        env["ZUVO_SHARES"] = tree.SharesFile();
    }
    int port = 0;
    auto serve = StartServe(args, env, port);
    ASSERT_TRUE(serve->started()) << "status " << serve->exitStatus();

    const Printed printed = ReadPrinted(serve->lines());
    EXPECT_EQ(printed.shareLine, "");
    EXPECT_TRUE(printed.samples.empty());
    EXPECT_FALSE(std::filesystem::exists(tree.Path("state/demo")));
    EXPECT_FALSE(std::filesystem::exists(tree.Path("state/shares.json")));
    // With only a shares file serve still has to make a login, and it must be the usual demo login
    // with a printed password. That password is needed for the requests below.
    if (!GetParam().users) {
        EXPECT_EQ(printed.user, DemoLogin());
        login.password = printed.password;
    }
    if (GetParam().shares) {
        const ApiAnswer started = GetAs(port, login,
                                        "api=ZUVO.Tarnel.MD5&version=1&method=start&file_path=" +
                                            UrlEncoded(tree.SharePath("own.txt")));
        const std::string taskId = started.envelope["data"].get("taskid", "").asString();
        ASSERT_FALSE(taskId.empty()) << started.http.body;
        // The condition is the digest itself: while the task is unfinished the missing md5 reads
        // as an empty string and polling goes on. A wrong digest therefore shows up as a timeout
        // after 60 seconds.
        EXPECT_TRUE(testkit::WaitUntil(
            [&] {
                return GetAs(port, login,
                             "api=ZUVO.Tarnel.MD5&version=1&method=status&taskid=" + taskId)
                           .envelope["data"]
                           .get("md5", "")
                           .asString() == digest;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(50)));
    } else {
        // Without a shares file of the test's own there is no known file to hash, so the status
        // probe only shows that the login from the users file is accepted.
        EXPECT_EQ(GetAs(port, login, kStatusQuery).http.body, ErrorBody(599));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ServeScriptGiven,
                         ::testing::Values(GivenCase{"UsersFile", true, false},
                                           GivenCase{"SharesFile", false, true},
                                           GivenCase{"Both", true, true}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// A listening socket on a loopback port, held while the object lives.
class HeldPort {
public:
    // The port in the address is zero, so bind lets the system choose a free one and getsockname
    // reads back which. The calls depend on each other in this order, and the chain of || stops at
    // the first that fails. listen makes the port truly busy for a server that tries it.
    HeldPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot hold a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { close(fd_); }
    // Two copies would close the same descriptor twice, and the second close could hit a
    // descriptor opened since.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// This is for starts that are meant to fail: it returns only once the script has ended. Callers
// that expect a refusal therefore hold the port they name, so that a script that goes on still
// comes to an end.
testkit::ProcessRun RunServe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/bash", SERVE_SCRIPT, "--build", SERVE_BUILD_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::Streams streams;
    streams.keepErr = true;
    return testkit::Run(argv, testkit::Environment(), streams);
}

// The start that fails keeps no password: the next one prints one, where it once said that
// the first start had printed it.
TEST(ServeScriptRefuses, ABusyPortNamingTheOptionToChooseAnotherAndKeepsNoUnseenPassword) {
    const testkit::ShareTree tree({});
    {
        // The inner block frees the port before the second start, while the tree outside it keeps
        // the state folder. Both starts use the folder "state", the default name in StartDemo, and
        // so the second would meet a password the first had kept.
        const HeldPort held;
        const testkit::ProcessRun run =
            RunServe({"--port", std::to_string(held.port()), "--state", tree.Path("state")});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0)
            << "status " << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("serve: port " + std::to_string(held.port()) +
                               " is in use; choose another with --port\n"),
                  std::string::npos)
            << run.err;
    }
    int port = 0;
    auto serve = StartDemo(tree, port);
    ASSERT_TRUE(serve->started()) << "status " << serve->exitStatus();
    const Printed printed = ReadPrinted(serve->lines());
    ASSERT_FALSE(printed.password.empty()) << printed.passwordLine;
    EXPECT_EQ(GetAs(port, {printed.user, printed.password}, kStatusQuery).http.body,
              ErrorBody(599));
}

// "--port 0NNNN" names the decimal port NNNN, which the door takes; serve read it as octal when
// it looked for the door's socket (9xxx as no number at all), so it waited for ever on a door
// that already took connections, never printed the login, and never kept its password.
TEST(ServeScriptPort, ALeadingZeroNamesTheSameDecimalPort) {
    int port = 0;
    // The start depends on the process id so that tests running side by side tend to try different
    // ports: pid 12345 gives 12345 % 500 = 345 and starts at 9345. From 9000 to 9999 the first
    // digit is 9, which no octal number can hold.
    for (int candidate = 9000 + getpid() % 500; candidate < 10000 && port == 0; ++candidate) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(candidate));
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            port = candidate;
        }
        close(fd);
    }
    ASSERT_GT(port, 0) << "no free loopback port below 10000";
    const testkit::ShareTree tree({});
    // The object is made directly because StartServe would put its own --port before the
    // arguments. For port 9345 the option reads "09345", and the "Serving" line must show 9345
    // without the zero.
    ServeProcess serve({"--port", "0" + std::to_string(port), "--state", tree.Path("state"),
                        "--build", SERVE_BUILD_DIR},
                       {{"ZUVO_TASK_ROOT", tree.TaskRoot()}});
    ASSERT_TRUE(serve.started()) << "status " << serve.exitStatus();
    EXPECT_EQ(serve.lines().back(),
              "Serving http://127.0.0.1:" + std::to_string(port) + "/ (Ctrl-C stops)");
    const Printed printed = ReadPrinted(serve.lines());
    ASSERT_FALSE(printed.password.empty()) << printed.passwordLine;
    EXPECT_EQ(GetAs(port, {printed.user, printed.password}, kStatusQuery).http.body,
              ErrorBody(599));
}

struct ChildCase {
    std::string name;
    // A pointer to the member function that finds the child lets one test body serve all four
    // processes.
    pid_t (ServeProcess::*find)() const;
};

void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

class ServeScriptChildEnds : public ::testing::TestWithParam<ChildCase> {};

// Serving needs every process serve starts: when one ends, serve ends with an error and stops
// the rest, as the unit's Restart=on-failure expects. A turn broker that ended unnoticed left
// serve running without the machine's cap on tools (its workers "calculate without it").
TEST_P(ServeScriptChildEnds, ServeEndsWithAnErrorAndStopsTheRest) {
    const testkit::ShareTree tree({});
    int port = 0;
    auto serve = StartDemo(tree, port);
    ASSERT_TRUE(serve->started()) << "status " << serve->exitStatus();
    // All four pids are noted before one is killed, because they are found as children of serve
    // and that search gives nothing once serve has ended.
    const std::vector<pid_t> children = {serve->DoorPid(), serve->LighttpdPid(), serve->FrontPid(),
                                         serve->TurnsPid()};
    // A child that was not found has pid -1, and kill with -1 signals every process the caller may
    // signal, so the test must stop here before it gets to the kill.
    for (const pid_t child : children) {
        ASSERT_GT(child, 0);
    }
    // SIGKILL cannot be caught, so the child ends without any chance to tell serve, which has to
    // notice the end by itself.
    ASSERT_EQ(kill((serve.get()->*GetParam().find)(), SIGKILL), 0);
    const int status = serve->WaitForEnd(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "status " << status << " (-1: serve still runs)";
    for (const pid_t child : children) {
        // Serve's own end and the end of the last child need not fall together, so each child gets
        // a little time to disappear.
        EXPECT_TRUE(Eventually([&] { return !testkit::ProcessEntry(child); }))
            << "process " << child << " outlived serve";
    }
}

INSTANTIATE_TEST_SUITE_P(Children, ServeScriptChildEnds,
                         ::testing::Values(ChildCase{"Door", &ServeProcess::DoorPid},
                                           ChildCase{"Lighttpd", &ServeProcess::LighttpdPid},
                                           ChildCase{"Front", &ServeProcess::FrontPid},
                                           ChildCase{"TurnBroker", &ServeProcess::TurnsPid}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// An empty value (a variable that was not set) names nothing: "--users ''" once served the
// demo's generated login and share, "--shares ''" the demo share, "--cert '' --key ''" a
// certificate of its own, each as if the option had not been given.
TEST(ServeScriptRefuses, AnEmptyValue) {
    const testkit::ShareTree tree({});
    const HeldPort held;  // should it go on regardless, the port held ends it
    struct Case {
        std::string option;  // the one refused
        std::vector<std::string> options;
    };
    // The --cert case leaves the key empty too, and the message must name --cert. In the --state
    // case the empty value follows a usable folder given earlier, so it must be refused and not
    // passed over in favour of the first.
    const std::vector<Case> cases = {{"--users", {"--users", ""}},
                                     {"--shares", {"--shares", ""}},
                                     {"--cert", {"--tls", "--cert", "", "--key", ""}},
                                     {"--state", {"--state", ""}}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--port", std::to_string(held.port()), "--state",
                                         tree.Path("state")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const testkit::ProcessRun run = RunServe(args);
        // A wrong use of the options ends with status 2, whereas a state folder that is refused
        // ends with 1.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2)
            << c.option << " status " << run.status << ": " << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("serve: " + c.option + " needs a value\n", 0), 0u) << run.err;
    }
}

TEST(ServeScriptRefuses, AStateFolderThatIsNotItsOwnOrThatTheLoginCannotPassThrough) {
    const ScratchDir scratch;  // 0700: no other user passes through it
    std::filesystem::create_directory(scratch.Path("real"));
    std::filesystem::create_directory_symlink(scratch.Path("real"), scratch.Path("link"));
    std::filesystem::create_directory(scratch.Path("other"));
    struct Case {
        std::string folder;
        std::string message;
    };
    const std::string symlink = "the state folder " + scratch.Path("link") + " is a symlink";
    // With a trailing slash the system resolves the link and reports the folder behind it, so a
    // plain symlink test would miss "link/". The message names the path without the slash in both
    // cases.
    std::vector<Case> cases = {{"link", symlink}, {"link/", symlink}};
    // Only root can give a folder to another user, and only for root is the demo login someone
    // other than the user who runs serve, so neither case can arise otherwise.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(scratch.Path("other").c_str(), getpwnam("nobody")->pw_uid, 0), 0);
        cases.push_back(
            {"other", "the state folder " + scratch.Path("other") + " belongs to another user"});
        cases.push_back(
            {"state",
             "the login nobody cannot reach the demo share in " + scratch.Path("state") +
                 "; choose a --state folder whose parent folders every user may pass through"});
    }
    // Should it go on regardless, the port held ends it rather than serving on.
    const HeldPort held;
    for (const Case& c : cases) {
        const testkit::ProcessRun run =
            RunServe({"--port", std::to_string(held.port()), "--state", scratch.Path(c.folder)});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
            << c.folder << " status " << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "serve: " + c.message + "\n");
    }
    // Both spellings of the link lead to this folder, so anything in it would mean that serve
    // wrote before it refused.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.Path("real"))) << "written through the symlink";
}

// A folder that serve did not make is someone else's: as root, "--state /" once reached
// "chmod 0710 /" and "rm -rf //run".
TEST(ServeScriptRefuses, AnExistingFolderItDidNotMakeAndChangesNothingInIt) {
    const ScratchDir scratch;
    const std::string folder = scratch.Path("mine");
    // "run" and "users" are names serve uses in its own state folder, so a start that took this
    // folder for its own would clear or overwrite exactly these.
    std::filesystem::create_directories(folder + "/run");
    std::ofstream(folder + "/run/keep") << "kept\n";
    std::ofstream(folder + "/users") << "someone:hash\n";
    // The mode is set outright because create_directories is subject to the umask, and the check
    // at the end needs a known value.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const HeldPort held;
    std::vector<std::string> folders = {folder};
    if (geteuid() == 0) {
        folders.emplace_back("/");
    }
    for (const std::string& state : folders) {
        const testkit::ProcessRun run =
            RunServe({"--port", std::to_string(held.port()), "--state", state});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
            << state << " status " << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "serve: the state folder " + state +
                               " was not made by serve; name a new folder with --state\n");
    }
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so any change of mode
    // shows, for instance one to 0710.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(testkit::ReadFile(folder + "/run/keep"), "kept\n");
    EXPECT_EQ(testkit::ReadFile(folder + "/users"), "someone:hash\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
    }
    // A directory iterator gives its entries in no fixed order, so they are sorted before the
    // comparison. The exact list shows that nothing was added as well as nothing removed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"run", "users"}));
}

TEST(ServeScriptBuild, BuildsOnlyTheServerWithOneLineAndTheCompilerInALog) {
    const testkit::ShareTree tree({});
    const std::string build = tree.Path("build");
    const std::string errors = tree.Path("stderr");
    const int port = testkit::FreeLoopbackPort();
    // Its standard error in a file, so that however much it says, nothing waits for a reader.
    testkit::Launch serve(
        {"/bin/bash", "-c", "exec /bin/bash \"$0\" \"$@\" 2>\"$SERVE_ERRORS\"", SERVE_SCRIPT,
         "--port", std::to_string(port), "--state", tree.Path("state"), "--build", build},
        testkit::Environment({{"SERVE_ERRORS", errors},
                              {"CMAKE_BUILD_PARALLEL_LEVEL", "4"},
                              {"ZUVO_TASK_ROOT", tree.TaskRoot()}}));
    std::string line;
    // Other lines, the login and the samples among them, are passed over until "Serving" comes. An
    // empty line alone does not end the loop, since the process may still be building.
    do {
        line = serve.ReadLine();
    } while (line.rfind("Serving ", 0) != 0 && !(line.empty() && kill(serve.pid(), 0) != 0));
    // The inner bash replaced itself with the script through exec, so this pid is serve's own and
    // the signal reaches it directly and not a shell around it.
    kill(serve.pid(), SIGTERM);
    serve.Finish();

    EXPECT_EQ(line, "Serving http://127.0.0.1:" + std::to_string(port) + "/ (Ctrl-C stops)");
    const std::string log = tree.Path("state/run/build.log");
    // The whole of standard error must be this one line, so a single compiler warning that leaks
    // past the log fails the test.
    EXPECT_EQ(testkit::ReadFile(errors),
              "serve: building the server in " + build + " (log: " + log + ")\n");
    EXPECT_NE(testkit::ReadFile(log).find("Built target webapi-host"), std::string::npos);
    std::vector<std::string> binaries;
    for (const auto& entry : std::filesystem::directory_iterator(build + "/bin")) {
        binaries.push_back(entry.path().filename());
    }
    std::sort(binaries.begin(), binaries.end());
    EXPECT_EQ(binaries, (std::vector<std::string>{"webapi-host", "zuvo-door", "zuvo-turns"}))
        << "it built more than the server, its door and its turn broker";
    EXPECT_TRUE(std::filesystem::exists(build + "/modules/ZUVO.Tarnel.MD5.so"));
    EXPECT_TRUE(std::filesystem::exists(build + "/modules/ZUVO.Tarnel.Browse.so"));
}

TEST(ServeScriptAsOrdinaryUser, ServesThatUserOnly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the script as the user daemon";
    }
    const passwd* daemonEntry = getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    ScratchDir work;
    // A scratch folder is 0700, and the user daemon has to pass through it to reach the users file
    // and the task root.
    chmod(work.Path("").c_str(), 0755);
    mkdir(work.Path("tasks").c_str(), 01777);
    // mkdir takes the umask off the mode it is given: with 022, 01777 becomes 01755 and daemon
    // could not write. chmod sets the bits exactly.
    chmod(work.Path("tasks").c_str(), 01777);
    std::ofstream(work.Path("users"))
        << "daemon:" << testkit::PasswordHash("-6", "d-pass")
        << "\nnobody:" << testkit::PasswordHash("-6", "n-pass") << "\n";
    // Root owns the file but serve reads it as daemon, so it has to be readable by others whatever
    // the umask was.
    chmod(work.Path("users").c_str(), 0644);

    int port = 0;
    // No --state is given, so ServeProcess supplies a fresh folder owned by daemon; one made by
    // root would not be daemon's own.
    auto serve = StartServe({"--users", work.Path("users"), "--build", SERVE_BUILD_DIR},
                            {{"ZUVO_TASK_ROOT", work.Path("tasks")}}, port,
                            RunAs{daemonEntry->pw_uid, daemonEntry->pw_gid});
    const int status = serve->exitStatus();
    // Status 77 means that daemon could not run the build at all, which says nothing about the
    // script, so the test is skipped. Any other early end still fails at the assertion below.
    if (!serve->started() && WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "the user daemon cannot run this build";
    }
    ASSERT_TRUE(serve->started()) << "status " << status;

    EXPECT_EQ(GetAs(port, {"daemon", "d-pass"}, kStatusQuery).http.body, ErrorBody(599));
    // The password for nobody is right, so the answer is error 1002 in the body and not a 401: the
    // login is known, but a serve run by daemon works for daemon alone.
    EXPECT_EQ(GetAs(port, {"nobody", "n-pass"}, kStatusQuery).http.body, ErrorBody(1002));
}

}  // namespace
