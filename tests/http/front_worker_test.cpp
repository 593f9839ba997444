// Through lighttpd and the SCGI front: every request is served by a process of its own that
// takes the request's user, a worker keeps nothing of the front and outlives it, and nothing
// that serve inherited reaches any of them.
#include "http_fixture.h"
#include "proc_scan.h"
#include "read_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The real uid from /proc/PID/status; -1 when the process is gone.
long RealUid(pid_t pid) {
    std::istringstream status(testkit::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

long UidOf(const Login& login) { return static_cast<long>(getpwnam(login.user.c_str())->pw_uid); }

// The one process that holds the FIFO open: the worker waiting for a writer.
pid_t WorkerOn(const std::string& fifo) {
    std::vector<pid_t> holders;
    Eventually([&] { return (holders = testkit::HoldersOf(fifo)).size() == 1; });
    return holders.size() == 1 ? holders[0] : -1;
}

std::string TaskIdOf(const ApiAnswer& answer) {
    return answer.envelope["data"].get("taskid", "").asString();
}

}  // namespace

TEST_F(ScgiFront, EachRequestTakesItsOwnUserInAProcessOfItsOwn) {
    const Login* const logins[] = {&kDaemon, &kNobody, &kDaemon, &kNobody};
    std::vector<std::string> taskIds;
    for (std::size_t i = 0; i < std::size(logins); ++i) {
        const Login& login = *logins[i];
        SCOPED_TRACE("request " + std::to_string(i) + " as " + login.user);
        const std::string name = "identity-" + std::to_string(i) + ".fifo";
        const std::string fifo = MakeFifo(name);
        const ApiAnswer started = Md5(login, "start", "&file_path=%2Ffiles%2F" + name);
        taskIds.push_back(TaskIdOf(started));
        ASSERT_FALSE(taskIds.back().empty()) << started.http.body;
        const pid_t worker = WorkerOn(fifo);
        ASSERT_GT(worker, 0);
        EXPECT_EQ(RealUid(worker), UidOf(login));
        EXPECT_EQ(Md5(login, "stop", "&taskid=" + taskIds.back()).http.body,
                  "{\"success\":true,\"data\":null}\n");
    }
    // The front itself never took a user's identity.
    EXPECT_EQ(RealUid(Server().FrontPid()), 0);
}

TEST_F(ScgiFront, AWorkerKeepsNothingOfTheFrontAndOutlivesIt) {
    int port = 0;
    auto serve = StartServe(ServeArguments(), Settings(), port);
    ASSERT_TRUE(serve->started());
    const pid_t front = serve->FrontPid();
    ASSERT_GT(front, 0);
    const std::string fifo = MakeFifo("outlives the front.fifo");
    HttpRequest request;
    request.target = "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=" +
                     UrlEncoded("/files/outlives the front.fifo");
    request.headers["Authorization"] = BasicAuthorization(kNobody.user, kNobody.password);
    request.headers["Cookie"] = "_sid=front-session";
    const ApiAnswer started = ParseAnswer(Exchange(port, request));
    ASSERT_FALSE(TaskIdOf(started).empty()) << started.http.body;
    const pid_t worker = WorkerOn(fifo);
    ASSERT_GT(worker, 0);

    for (const std::string& file : testkit::OpenFilesOf(worker)) {
        EXPECT_EQ(file.rfind("socket:", 0), std::string::npos) << "the worker holds " << file;
    }
    const std::string environment =
        testkit::ReadFile("/proc/" + std::to_string(worker) + "/environ");
    EXPECT_EQ(environment.find("HTTP_"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("SCGI"), std::string::npos) << environment;
    // The front's own binding at load is not passed on.
    EXPECT_EQ(environment.find("LD_BIND_NOW"), std::string::npos) << environment;
    const std::optional<testkit::ProcEntry> entry = testkit::ProcessEntry(worker);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->sid, worker) << "not in a session of its own";
    EXPECT_NE(entry->ppid, front);

    serve->Stop(SIGTERM, false);
    EXPECT_TRUE(Eventually([&] { return !testkit::ProcessEntry(front); }))
        << "the front outlived serve";
    EXPECT_EQ(RealUid(worker), UidOf(kNobody)) << "the worker ended with the front";
    // A writer that comes and goes lets the worker finish.
    std::ofstream(fifo, std::ios::binary) << "x";
    EXPECT_TRUE(Eventually([&] { return !testkit::ProcessEntry(worker); }));
}

// A descriptor that whatever starts serve leaves open (a shell's pipe, here fd 7) reaches no
// process that serve starts: the door, lighttpd, the front, a request's child and a worker.
TEST_F(ScgiFront, NoDescriptorThatServeInheritedReachesItsProcesses) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(dup2(ends[1], 7), 7) << "fd 7 without close-on-exec";
    const std::string inherited = std::filesystem::read_symlink("/proc/self/fd/7");
    int port = 0;
    auto serve = StartServe(ServeArguments(), Settings(), port);
    close(7);
    close(ends[0]);
    close(ends[1]);
    ASSERT_TRUE(serve->started());
    const pid_t front = serve->FrontPid();
    ASSERT_GT(front, 0);

    // A request's child waits for the rest of a request sent to the front's socket in part.
    const std::vector<std::string> frontArguments = testkit::ProcessArguments(front);
    ASSERT_EQ(frontArguments.size(), 3u);
    RawConnection partial(frontArguments[2]);
    ASSERT_TRUE(partial.Send("70:"));

    const std::string fifo = MakeFifo("inherits nothing.fifo");
    HttpRequest request;
    request.target = "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=" +
                     UrlEncoded("/files/inherits nothing.fifo");
    request.headers["Authorization"] = BasicAuthorization(kNobody.user, kNobody.password);
    const ApiAnswer started = ParseAnswer(Exchange(port, request));
    ASSERT_FALSE(TaskIdOf(started).empty()) << started.http.body;
    const pid_t worker = WorkerOn(fifo);
    ASSERT_GT(worker, 0);

    const std::pair<const char*, pid_t> processes[] = {{"the door", serve->DoorPid()},
                                                       {"lighttpd", serve->LighttpdPid()},
                                                       {"the front", front},
                                                       {"a worker", worker}};
    for (const auto& [name, pid] : processes) {
        SCOPED_TRACE(name);
        const std::vector<std::string> files = testkit::OpenFilesOf(pid);
        ASSERT_FALSE(files.empty()) << "gone";
        EXPECT_EQ(std::count(files.begin(), files.end(), inherited), 0) << "holds " << inherited;
    }
    // The front's children come and go (a pool child ends after its one request); each one
    // still there is looked at, and the one that holds the partial request stays.
    std::size_t childrenSeen = 0;
    for (const testkit::ProcEntry& entry : testkit::DescendantsOf(front)) {
        const std::vector<std::string> files = testkit::OpenFilesOf(entry.pid);
        if (entry.ppid != front || files.empty()) {
            continue;
        }
        ++childrenSeen;
        EXPECT_EQ(std::count(files.begin(), files.end(), inherited), 0)
            << "the front's child " << entry.pid << " holds " << inherited;
    }
    EXPECT_GT(childrenSeen, 0u) << "no child of the front was there to look at";
    EXPECT_EQ(Md5(kNobody, "stop", "&taskid=" + TaskIdOf(started)).http.body,
              "{\"success\":true,\"data\":null}\n");
}
