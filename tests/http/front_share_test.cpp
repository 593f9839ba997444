// The SCGI front's children as its users get them: no user holds more than her share, and each
// child serves with the identity and resource limits a login of its user gets.
#include "child_runner.h"
#include "front_process.h"
#include "proc_scan.h"
#include "raw_connection.h"
#include "read_file.h"
#include "share_tree.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace {

using testkit::RawConnection;

std::chrono::steady_clock::time_point In(std::chrono::milliseconds limit) {
    return std::chrono::steady_clock::now() + limit;
}

// The value of a "Name:" line of /proc/PID/status, its first field; -1 when it is gone.
long StatusField(pid_t pid, const std::string& name) {
    std::istringstream status(testkit::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// A request of the user that the front admits and then waits for the rest of its body.
std::unique_ptr<RawConnection> HeldRequest(const std::string& socket, const std::string& user) {
    const std::string request = ScgiRequest({{"REQUEST_METHOD", "POST"},
                                             {"REMOTE_USER", user},
                                             {"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
                                            "api=Test.Nowhere&version=1&method=m");
    auto connection = std::make_unique<RawConnection>(socket);
    EXPECT_TRUE(connection->Send(request.substr(0, request.size() - 3)));
    return connection;
}

std::vector<pid_t> ChildrenRunningAs(const FrontProcess& front, uid_t uid) {
    std::vector<pid_t> found;
    for (pid_t child : front.Children()) {
        if (StatusField(child, "Uid") == static_cast<long>(uid)) {
            found.push_back(child);
        }
    }
    return found;
}

// Continued and killed at the end of the test, whatever it found.
struct StoppedChildren {
    std::vector<pid_t> pids;
    ~StoppedChildren() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            kill(pid, SIGCONT);
        }
    }
};

std::string ErrorAnswer(int code, const std::string& status = "") {
    return status + "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n" +
           "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}\n";
}

TEST(ScgiFrontProcess, AUserWhoStopsHerShareOfChildrenIsToldToWaitAndOthersAreServedAtOnce) {
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket,
                       {{"ZUVO_FRONT_MAX_CHILDREN", "6"}, {"ZUVO_FRONT_USER_CHILDREN", "2"}});
    ASSERT_TRUE(front.listening()) << front.notListening();
    const uid_t her = getpwnam("nobody")->pw_uid;

    std::vector<std::unique_ptr<RawConnection>> hers;
    for (int i = 0; i < 4; ++i) {
        hers.push_back(HeldRequest(socket, "nobody"));
    }
    StoppedChildren stopped;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return (stopped.pids = ChildrenRunningAs(front, her)).size() == 2; },
        std::chrono::seconds(30)))
        << stopped.pids.size() << " children run as her";
    for (pid_t child : stopped.pids) {
        // As she may: they run as her.
        kill(child, SIGSTOP);
    }
    // Two of hers were over her share: told at once to come back later, and nothing ran.
    int busy = 0;
    for (const auto& connection : hers) {
        try {
            const std::string answer = connection->ReadToClose(In(std::chrono::seconds(1)));
            EXPECT_EQ(answer, ErrorAnswer(910,
                                          "Status: 503 Service Unavailable\r\n"
                                          "Retry-After: 5\r\n"));
            ++busy;
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(busy, 2);
    RawConnection another(socket);
    ASSERT_TRUE(another.Send(UnservedApiRequest("daemon")));
    EXPECT_EQ(another.ReadToClose(In(std::chrono::seconds(1))), ErrorAnswer(901))
        << "another user waited for her children";
    EXPECT_EQ(ChildrenRunningAs(front, her), stopped.pids);
}

// In a shared task root any local user may make the user's folder first; the child that serves
// the user, still root, puts a folder of the user's in its place.
TEST(ScgiFrontProcess, ARequestChildTakesBackTheStoreFolderThatAnotherUserMadeInItsUsersName) {
    ScratchDir scratch;
    chmod(scratch.Root().c_str(), 0755);
    const std::string root = scratch.Path("tasks");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    const passwd* daemon = getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const testkit::ChildResult planted = testkit::RunInChild([&](std::string&) {
        const bool made = setgid(daemon->pw_gid) == 0 && setuid(daemon->pw_uid) == 0 &&
                          mkdir((root + "/zuvo-tasks-nobody").c_str(), 0700) == 0;
        return made ? 0 : 1;
    });
    ASSERT_EQ(planted.exitCode, 0) << planted.output;
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket, {{"ZUVO_TASK_ROOT", root}});
    ASSERT_TRUE(front.listening()) << front.notListening();

    RawConnection status(socket);
    ASSERT_TRUE(status.Send(
        ScgiRequest({{"REQUEST_METHOD", "GET"},
                     {"REMOTE_USER", "nobody"},
                     {"QUERY_STRING", "api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=" +
                                          std::string(32, '0')}})));
    EXPECT_EQ(status.ReadToClose(In(std::chrono::seconds(10))), ErrorAnswer(599));
    // The name now holds the user's own folder, where her first start makes its record.
    struct stat own {};
    ASSERT_EQ(lstat((root + "/zuvo-tasks-nobody").c_str(), &own), 0);
    EXPECT_EQ(own.st_uid, getpwnam("nobody")->pw_uid);
}

TEST(ScgiFrontProcess, ARequestChildHasTheLimitsOfALoginNotTheFrontsOwn) {
    // The front's own: more open files than a login starts with.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlimit raised = {files.rlim_max, files.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    ASSERT_GT(raised.rlim_cur, 1024u) << "the test needs a hard limit above a login's soft one";
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket);
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_TRUE(front.listening()) << front.notListening();

    const std::unique_ptr<RawConnection> held = HeldRequest(socket, "nobody");
    std::vector<pid_t> children;
    ASSERT_TRUE(testkit::WaitUntil([&] { return (children = front.Children()).size() == 1; },
                                   std::chrono::seconds(30)));
    std::ostringstream expected;
    expected << "Max open files            1024                 " << raised.rlim_max;
    // The child shows as serving once it took the connection, before its admission.
    std::string limits;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
            limits = testkit::ReadFile("/proc/" + std::to_string(children[0]) + "/limits");
            return limits.find(expected.str()) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << limits;
}

// lighttpd hangs up the front's connection when its client cancels a request (a fetch aborted by
// a reload of the page or a closed tab: an HTTP/2 stream reset, or the client's connection
// closed). A status held for that client then ends, and its child gives its place in the user's
// share back, rather than keeping her next requests out for the rest of its wait.
TEST(ScgiFrontProcess, AHeldStatusWhoseWebServerHungUpGivesItsPlaceInTheUsersShareBack) {
    testkit::ShareTree tree({"nobody"});
    tree.MakeFifo("nobody-writes.fifo");
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    std::map<std::string, std::string> env = tree.Settings();
    env["ZUVO_FRONT_USER_CHILDREN"] = "2";
    FrontProcess front(socket, env);
    ASSERT_TRUE(front.listening()) << front.notListening();
    const auto ask = [&](const std::string& query) {
        RawConnection connection(socket);
        EXPECT_TRUE(connection.Send(ScgiRequest(
            {{"REQUEST_METHOD", "GET"}, {"REMOTE_USER", "nobody"}, {"QUERY_STRING", query}})));
        return connection.ReadToClose(In(std::chrono::seconds(10)));
    };
    const std::string md5 = "api=ZUVO.Tarnel.MD5&version=2&method=";
    const std::string started =
        ask(md5 + "start&file_path=" + tree.SharePath("nobody-writes.fifo"));
    const std::size_t id = started.find("\"taskid\":\"");
    ASSERT_NE(id, std::string::npos) << started;
    const std::string taskId = started.substr(id + 10, 32);

    // Two statuses held, each sent again while a child that just ended still counts.
    std::vector<std::unique_ptr<RawConnection>> held;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
            auto connection = std::make_unique<RawConnection>(socket);
            connection->Send(
                ScgiRequest({{"REQUEST_METHOD", "GET"},
                             {"REMOTE_USER", "nobody"},
                             {"QUERY_STRING", md5 + "status&taskid=" + taskId + "&wait=20000"}}));
            try {
                connection->ReadSome(In(std::chrono::milliseconds(200)));
            } catch (const std::exception&) {
                held.push_back(std::move(connection));
            }
            return held.size() == 2;
        },
        std::chrono::seconds(10)));
    const std::string shares = "api=ZUVO.Tarnel.Browse&version=1&method=shares";
    const std::string busy =
        ErrorAnswer(910, "Status: 503 Service Unavailable\r\nRetry-After: 5\r\n");
    ASSERT_TRUE(testkit::WaitUntil([&] { return ask(shares) == busy; }, std::chrono::seconds(10)))
        << "her two held statuses never filled her share";
    held.clear();
    const auto hungUp = std::chrono::steady_clock::now();
    EXPECT_TRUE(testkit::WaitUntil([&] { return ask(shares) != busy; }, std::chrono::seconds(5),
                                   std::chrono::milliseconds(50)))
        << "still 910 "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 hungUp)
               .count()
        << " ms after the web server hung up both";
    // Her share comes back at the latest once the held statuses end their wait.
    ASSERT_TRUE(testkit::WaitUntil([&] { return ask(shares) != busy; }, std::chrono::seconds(30)));
    EXPECT_EQ(ask(md5 + "stop&taskid=" + taskId),
              "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n"
              "{\"success\":true,\"data\":null}\n");
}

}  // namespace
