// The SCGI front run directly: its socket, what it refuses to listen on, the CGI mode's checks
// on what it is sent, and children that stall, crash or wait for their turn.
#include "front_process.h"
#include "proc_scan.h"
#include "raw_connection.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

namespace {

using testkit::RawConnection;

// The tests compare raw answers as whole strings, so the order of these headers counts. There is
// no Status line, which in CGI means 200: the API's errors are told in the body.
const std::string kHeaders = "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n";

std::string ErrorAnswer(int code) {
    return kHeaders + "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}\n";
}

// A point in time and not a duration, so several reads can share one limit.
std::chrono::steady_clock::time_point In(std::chrono::seconds seconds) {
    return std::chrono::steady_clock::now() + seconds;
}

// The result of Send is not checked, because the front may answer and close before it has taken
// the whole request. What came back decides, and ReadToClose throws if the connection is still
// open after 30 seconds.
std::string Exchange(const std::string& socket, const std::string& request) {
    RawConnection connection(socket);
    connection.Send(request);
    return connection.ReadToClose(In(std::chrono::seconds(30)));
}

bool IsSocket(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a symlink to a socket does not count as one.
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Gives 0 for a path that does not exist, which the first test below uses to see that the socket
// is gone.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The usual limit of 30 seconds; tests that need a tighter one call testkit::WaitUntil themselves.
bool WaitUntil(const std::function<bool()>& condition) {
    return testkit::WaitUntil(condition, std::chrono::seconds(30));
}

TEST(ScgiFrontProcess, ListensOnAPrivateSocketAnswersWithTheCgiChecksAndRemovesItsSocketAtTheEnd) {
    SocketFolder folder;
    const std::string socket = folder.Path("front.socket");
    FrontProcess front(socket);
    ASSERT_TRUE(front.listening()) << front.Stop().err;
    // Both the socket and its folder are closed to other users: 0600 on the one, 0700 on the
    // other.
    EXPECT_EQ(ModeOf(socket), 0600u);
    EXPECT_EQ(ModeOf(folder.Root()), 0700u);

    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    // Code 901 marks a request that passed the checks and then named an API nobody serves, so it
    // shows that the request got through. The malformed query gives "api" twice. In the last case
    // the length is right, as "not a head" has 10 characters, so it is the content of the head
    // that is refused and not its framing.
    const Case cases[] = {
        {"served through the modules", UnservedApiRequest(), ErrorAnswer(901)},
        {"no login user", UnservedApiRequest(""), ErrorAnswer(907)},
        {"a malformed query",
         ScgiRequest({{"REQUEST_METHOD", "GET"},
                      {"REMOTE_USER", "nobody"},
                      {"QUERY_STRING", "api=a&api=b&version=1&method=m"}}),
         ErrorAnswer(908)},
        {"a page of another origin",
         ScgiRequest({{"REQUEST_METHOD", "GET"},
                      {"REMOTE_USER", "nobody"},
                      {"QUERY_STRING", "api=a&version=1&method=m"},
                      {"HTTP_SEC_FETCH_SITE", "cross-site"}}),
         ErrorAnswer(909)},
        {"a form body",
         ScgiRequest({{"REQUEST_METHOD", "POST"},
                      {"REMOTE_USER", "nobody"},
                      {"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
                     "api=Test.Nowhere&version=1&method=m"),
         ErrorAnswer(901)},
        {"a malformed head", "10:not a head,", ErrorAnswer(908)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(socket, c.request), c.answer);
    }

    // WIFEXITED as well as status 0: the front has to end by itself after the stop, not be killed
    // by the signal.
    const testkit::ProcessRun run = front.Stop();
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.err;
    EXPECT_EQ(ModeOf(socket), 0u) << "the socket is still there";
}

TEST(ScgiFrontProcess, RefusesARequestForAHostItDoesNotServeBeforeAnythingRuns) {
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket, {{"ZUVO_SERVED_HOSTS", "127.0.0.1:5080,localhost:5080"}});
    ASSERT_TRUE(front.listening()) << front.notListening();
    // The requests differ in nothing but the host, so a different code can come from the host
    // alone.
    const auto requestFor = [](const std::string& host) {
        return ScgiRequest({{"REQUEST_METHOD", "GET"},
                            {"REMOTE_USER", "nobody"},
                            {"HTTP_HOST", host},
                            {"QUERY_STRING", "api=Test.Nowhere&version=1&method=m"}});
    };
    EXPECT_EQ(Exchange(socket, requestFor("evil.example")), ErrorAnswer(911));
    // A host from the list goes on to the lookup of the API and fails there with 901, which shows
    // that the 911 above came before the lookup.
    EXPECT_EQ(Exchange(socket, requestFor("localhost:5080")), ErrorAnswer(901));
    const testkit::ProcessRun run = front.Stop();
    // The refusal is also reported on the front's standard error, which is at hand in full once
    // Stop has returned.
    EXPECT_NE(run.err.find("refused a web request: a request for Host \"evil.example\""),
              std::string::npos)
        << run.err;
}

TEST(ScgiFrontProcess, RefusesToListenWhereOthersCouldReachOrReplaceSomething) {
    struct Case {
        const char* name;
        std::function<std::string(const SocketFolder& folder)> prepare;  // the socket path
        bool rootOnly;
    };
    // Each prepare function sets up one obstacle in a fresh folder and returns the path the front
    // is to listen on. Those marked rootOnly give something to another user with chown, which
    // needs root.
    const Case cases[] = {
        {"a folder others may enter",
         [](const SocketFolder& folder) {
             // With 0711 others cannot list the folder but can pass through it to a name they
             // know.
             chmod(folder.Root().c_str(), 0711);
             return folder.Path("s");
         },
         false},
        {"a symlink to a private folder",
         [](const SocketFolder& folder) {
             // The real folder is private, so the symlink on the way to it is the one thing to
             // refuse.
             mkdir(folder.Path("real").c_str(), 0700);
             symlink(folder.Path("real").c_str(), folder.Path("link").c_str());
             return folder.Path("link/s");
         },
         false},
        {"a folder of another user",
         [](const SocketFolder& folder) {
             // Mode 0700 is what the front accepts elsewhere; here the owner alone is wrong.
             mkdir(folder.Path("theirs").c_str(), 0700);
             const passwd* nobody = getpwnam("nobody");
             chown(folder.Path("theirs").c_str(), nobody->pw_uid, nobody->pw_gid);
             return folder.Path("theirs/s");
         },
         true},
        {"a file at the path",
         [](const SocketFolder& folder) {
             std::ofstream(folder.Path("s")) << "keep me";
             return folder.Path("s");
         },
         false},
        {"a folder at the path",
         [](const SocketFolder& folder) {
             mkdir(folder.Path("s").c_str(), 0700);
             return folder.Path("s");
         },
         false},
        {"a socket of another user",
         [](const SocketFolder& folder) {
             // Binding creates the socket's file, and closing the descriptor leaves it there with
             // nobody listening. It is then like the stale socket that a front takes over in a
             // later test, except for its owner.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Copies one byte less than the field holds; the address was zeroed, so the path
             // stays terminated.
             folder.Path("s").copy(address.sun_path, sizeof address.sun_path - 1);
             EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(fd);
             chown(folder.Path("s").c_str(), getpwnam("nobody")->pw_uid, 0);
             return folder.Path("s");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && geteuid() != 0) {
            continue;
        }
        SocketFolder folder;
        const std::string socket = c.prepare(folder);
        struct stat before;
        // The state before the front runs, to be compared with the state after. The contents of
        // before mean something just when lstat succeeded.
        const bool existed = lstat(socket.c_str(), &before) == 0;
        FrontProcess front(socket);
        const testkit::ProcessRun run = front.Stop();
        // The front has to give up by itself with status 1; an end by a signal does not count as a
        // refusal.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
        // The message has to name the folder: for ".../link/s" the text up to the last slash is
        // ".../link".
        EXPECT_NE(run.err.find(socket.substr(0, socket.rfind('/'))), std::string::npos) << run.err;
        struct stat after;
        const bool exists = lstat(socket.c_str(), &after) == 0;
        // The front may neither create something at the refused path nor remove what was there.
        EXPECT_EQ(exists, existed);
        if (existed && exists) {
            // The same inode number means that the entry itself was left in place, not deleted and
            // made anew under the same name.
            EXPECT_EQ(after.st_ino, before.st_ino) << "the path was replaced";
        }
    }
}

TEST(ScgiFrontProcess, TakesOverAStaleSocketButNotOneAFrontListensOn) {
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    {
        FrontProcess first(socket);
        ASSERT_TRUE(first.listening()) << first.notListening();
        // Started while the first front still listens on the same path, so it has to refuse with
        // status 1.
        FrontProcess second(socket);
        const testkit::ProcessRun refused = second.Stop();
        EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 1) << refused.err;
        // The refused front must not have removed or replaced the socket on its way out, so the
        // first is asked again through the path.
        EXPECT_EQ(Exchange(socket, UnservedApiRequest()), ErrorAnswer(901))
            << "the first front lost its socket";
        // Killed outright, it leaves its socket behind.
        kill(first.pid(), SIGKILL);
    }
    // Without a socket left behind, the start below would be an ordinary one and show nothing
    // about taking over.
    ASSERT_TRUE(IsSocket(socket));
    FrontProcess again(socket);
    ASSERT_TRUE(again.listening()) << again.Stop().err;
    EXPECT_EQ(Exchange(socket, UnservedApiRequest()), ErrorAnswer(901));
}

// Traces the front until it forks, kills it there, and lets the new child go: a child that starts
// with its front already gone. Its pid, or -1.
pid_t ChildOfAFrontKilledAsItForked(pid_t front, const std::function<void()>& makeItFork) {
    // PTRACE_SEIZE attaches without stopping the front. With PTRACE_O_TRACEFORK the front stops
    // when it forks, and the new child is traced from its start.
    if (ptrace(PTRACE_SEIZE, front, nullptr, PTRACE_O_TRACEFORK) != 0) {
        return -1;
    }
    // Called after the front is traced, so that the fork it causes cannot be missed.
    makeItFork();
    int status = 0;
    // A fork stop carries the event number above the signal in the status, so it equals SIGTRAP |
    // (PTRACE_EVENT_FORK << 8) after the shift by 8. The loop continues the front through other
    // stops and also ends if the front itself ends.
    while (waitpid(front, &status, __WALL) == front && WIFSTOPPED(status) &&
           status >> 8 != (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
        ptrace(PTRACE_CONT, front, nullptr, nullptr);
    }
    unsigned long child = 0;
    // Asks for the new child's pid while the front is still stopped, as ptrace requires, so it has
    // to come before the kill. If it fails, child stays 0 and the function returns -1.
    ptrace(PTRACE_GETEVENTMSG, front, nullptr, &child);
    kill(front, SIGKILL);
    const auto pid = static_cast<pid_t>(child);
    // A traced fork's child starts stopped; it goes on untraced once the front has ended, which
    // the front's launch still reaps.
    siginfo_t ended{};
    // The tracer may wait for the child although the front is its parent. WNOWAIT leaves the
    // front's exit status to be collected later. Letting the child go before this wait succeeds
    // could let it run while its front still exists.
    if (pid <= 0 || waitpid(pid, &status, __WALL) != pid ||
        waitid(P_PID, static_cast<id_t>(front), &ended, WEXITED | WNOWAIT) != 0) {
        return -1;
    }
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return pid;
}

// A child forked in the moment its front is killed ends with it too, and does not wait in accept
// for ever on a socket that nobody serves.
TEST(ScgiFrontProcess, NoChildOutlivesAFrontKilledAsItForks) {
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket);
    ASSERT_TRUE(front.listening()) << front.notListening();
    RawConnection connection(socket);
    // A child takes the connection, and the front forks another for its pool.
    const pid_t child =
        ChildOfAFrontKilledAsItForked(front.pid(), [&] { connection.Send(UnservedApiRequest()); });
    ASSERT_GT(child, 0);
    // A zombie has ended and merely waits to be reaped, so it does not count as running; neither
    // does a pid without an entry.
    const auto runs = [child] {
        const std::optional<testkit::ProcEntry> entry = testkit::ProcessEntry(child);
        return entry && entry->state != 'Z';
    };
    const bool ended = testkit::WaitUntil([&] { return !runs(); }, std::chrono::seconds(10));
    // It holds the front's standard streams, which the front's end reads to their close.
    if (!ended) {
        kill(child, SIGKILL);
    }
    EXPECT_TRUE(ended) << "a child outlived its front";
}

TEST(ScgiFrontProcess, ChildrenThatGetOnlyPartOfARequestEndWithoutAnAnswer) {
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket);
    ASSERT_TRUE(front.listening()) << front.notListening();
    const std::string request = ScgiRequest({{"REQUEST_METHOD", "POST"},
                                             {"REMOTE_USER", "nobody"},
                                             {"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
                                            "api=Test.Nowhere&version=1&method=m");
    // The cuts fall after two bytes, within the head, and three bytes before the end of the body,
    // so a child is left waiting at different stages of reading.
    const std::string parts[] = {request.substr(0, 2), request.substr(0, 40),
                                 request.substr(0, request.size() - 3)};
    // The connections are kept open, so the children meet no end of input and have to give up by
    // themselves.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (const std::string& part : parts) {
        stalled.push_back(std::make_unique<RawConnection>(socket));
        ASSERT_TRUE(stalled.back()->Send(part));
    }
    // One child for each stalled connection, before the wait for their end begins.
    ASSERT_TRUE(WaitUntil([&] { return front.Children().size() == 3; }));
    // One deadline for the three reads: the children stall side by side, so the whole wait is 30
    // seconds and not 90.
    const auto deadline = In(std::chrono::seconds(30));
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        SCOPED_TRACE(std::to_string(parts[i].size()) + " bytes sent");
        // Closed without a single byte, not even an error answer.
        EXPECT_EQ(stalled[i]->ReadToClose(deadline), "");
    }
    // The ended children must also have been reaped by the front, or they would remain as zombies.
    EXPECT_TRUE(WaitUntil([&] { return front.Children().empty() && front.Zombies().empty(); }));
}

// The refill waits for the answers of children that took a connection, but not for those that
// never get a whole request: the pool comes back while they stall, and a request still finds a
// child waiting.
TEST(ScgiFrontProcess, ThePoolIsRefilledWhileMoreChildrenThanItHoldsStallOnTheirRequests) {
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket);
    ASSERT_TRUE(front.listening()) << front.notListening();
    std::vector<std::unique_ptr<RawConnection>> stalled;
    // Ten stalled children are more than the four that the pool is expected to keep waiting.
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(socket));
        ASSERT_TRUE(stalled.back()->Send(UnservedApiRequest().substr(0, 10)));
        // Waits for a child to take this connection before the next is opened, so the count rises
        // one at a time.
        ASSERT_TRUE(WaitUntil([&] { return front.Children().size() == stalled.size(); }));
    }
    // Well before a stalled child's alarm (10 s) would end it and so free the refill.
    EXPECT_TRUE(testkit::WaitUntil([&] { return front.IdleChildren().size() == 4; },
                                   std::chrono::seconds(5)))
        << front.IdleChildren().size() << " children wait in accept";
    // The stalled connections are still held here, and a new request has to be answered all the
    // same.
    EXPECT_EQ(Exchange(socket, UnservedApiRequest()), ErrorAnswer(901));
}

TEST(ScgiFrontProcess, OutlivesAChildThatCrashes) {
    // The crashing child leaves no core file behind.
    const rlimit noCore = {0, 0};
    // Limits are inherited, so this has to be set before the front starts: the front gets it from
    // this process and its children from the front.
    setrlimit(RLIMIT_CORE, &noCore);
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket);
    ASSERT_TRUE(front.listening()) << front.notListening();
    RawConnection crashing(socket);
    // Ten bytes are not a whole request, so the child stays busy reading and is there to be
    // killed.
    ASSERT_TRUE(crashing.Send(UnservedApiRequest().substr(0, 10)));
    std::vector<pid_t> children;
    // The assignment inside the condition keeps the list of the poll that succeeded, so
    // children[0] is the child that took the connection.
    ASSERT_TRUE(WaitUntil([&] { return (children = front.Children()).size() == 1; }));
    kill(children[0], SIGSEGV);
    EXPECT_EQ(crashing.ReadToClose(In(std::chrono::seconds(30))), "");

    EXPECT_EQ(Exchange(socket, UnservedApiRequest()), ErrorAnswer(901));
    EXPECT_TRUE(WaitUntil([&] { return front.Children().empty() && front.Zombies().empty(); }));
    // A front that had ended but was not yet reaped would still have an entry, in state Z, so the
    // state is checked.
    EXPECT_EQ(testkit::ProcessEntry(front.pid())->state == 'Z', false);
}

// A child that has taken a connection serves it to the end, even when the front stops before it
// read the child's word that it took one: only the children still waiting in accept end with it.
TEST(ScgiFrontProcess, AConnectionTakenAsTheFrontStopsIsStillAnswered) {
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket);
    ASSERT_TRUE(front.listening()) << front.notListening();
    // Held, the front has not read the child's word when its stop comes.
    kill(front.pid(), SIGSTOP);
    std::string answer;
    {
        // SIGSTOP went to the front alone. Its waiting children still run, so one of them can
        // accept this connection.
        RawConnection connection(socket);
        ASSERT_TRUE(connection.Send(UnservedApiRequest()));
        // The connection has to be taken before the stop is sent; otherwise the child would still
        // count as waiting and might rightly end with the front.
        ASSERT_TRUE(WaitUntil([&] { return front.Children().size() == 1; }));
        // SIGTERM stays pending while the front is stopped, so it is already there when SIGCONT
        // lets the front run again.
        kill(front.pid(), SIGTERM);
        kill(front.pid(), SIGCONT);
        answer = connection.ReadToClose(In(std::chrono::seconds(30)));
    }
    // Admitted as the front ends, or told to come back later once it is gone: answered.
    EXPECT_TRUE(answer == ErrorAnswer(901) ||
                answer ==
                    "Status: 503 Service Unavailable\r\nRetry-After: 5\r\n" + ErrorAnswer(910))
        << "the child that took the connection was killed: \"" << answer << "\"";
    // Having been stopped in the middle of this, the front still has to end in order, with status
    // 0.
    const testkit::ProcessRun run = front.Stop();
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.err;
}

TEST(ScgiFrontProcess, AtItsLimitOfChildrenAConnectionWaitsForOneToEnd) {
    SocketFolder folder;
    const std::string socket = folder.Path("s");
    FrontProcess front(socket, {{"ZUVO_FRONT_MAX_CHILDREN", "1"}});
    ASSERT_TRUE(front.listening()) << front.notListening();
    RawConnection holding(socket);
    // An unfinished request keeps the one permitted child busy.
    ASSERT_TRUE(holding.Send(UnservedApiRequest().substr(0, 10)));
    std::vector<pid_t> children;
    ASSERT_TRUE(WaitUntil([&] { return (children = front.Children()).size() == 1; }));

    // The kernel completes the connection and buffers the request although no child accepts it
    // yet, so both steps succeed.
    RawConnection waiting(socket);
    ASSERT_TRUE(waiting.Send(UnservedApiRequest()));
    // ReadToClose throws when its deadline passes, which is the expected result here: no answer
    // came within a second. That is well below the 10 seconds after which a stalled child ends by
    // itself and would free the place.
    EXPECT_ANY_THROW(waiting.ReadToClose(In(std::chrono::seconds(1)))) << "served beyond the limit";
    // Still the same single child, so the front started no second one for the waiting connection.
    EXPECT_EQ(front.Children(), children);

    // Ending the child frees its place. The request sent earlier is then answered on the same
    // connection, without being sent again.
    kill(children[0], SIGKILL);
    EXPECT_EQ(waiting.ReadToClose(In(std::chrono::seconds(30))), ErrorAnswer(901));
}

}  // namespace
