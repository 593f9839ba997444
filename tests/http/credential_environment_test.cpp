// While a worker runs, no process of the user holds the request's credentials in the bytes
// /proc/PID/environ shows: not the password, not its base64 form, not the cookie.
#include "http_fixture.h"
#include "proc_scan.h"
#include "read_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace {

std::string ReadProcFile(pid_t pid, const std::string& name) {
    return testkit::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

// The real uid from /proc/PID/status; -1 when the process is gone.
long RealUid(pid_t pid) {
    std::istringstream status(ReadProcFile(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

}  // namespace

TEST_P(HttpApi, NoProcessOfTheUserHoldsTheCredentialsInItsEnvironment) {
    const std::string fifo = MakeFifo("credentials.fifo");
    const std::string authorization = BasicAuthorization(kNobody.user, kNobody.password);
    // Like the password, unique to this run: other runs on the machine cannot hold it.
    const std::string cookie =
        "cookie-" + std::to_string(getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-end";
    HttpRequest request;
    request.target =
        "/webapi/"
        "entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=%2Ffiles%2Fcredentials."
        "fifo";
    request.headers["Authorization"] = authorization;
    request.headers["Cookie"] = "theme=dark; _sid=" + cookie;
    const ApiAnswer started = ParseAnswer(Exchange(Port(), request));
    const std::string taskId = started.envelope["data"].get("taskid", "").asString();
    ASSERT_FALSE(taskId.empty()) << started.http.body;

    // A writer that stays lets the worker start its tool, which then blocks reading the FIFO.
    ASSERT_TRUE(Eventually([&] { return HeldOpen(fifo); })) << "the worker never opened the FIFO";
    const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "x", 1), 1);
    int tool = -1;
    ASSERT_TRUE(Eventually([&] {
        return (tool = testkit::FindProcessIf(
                    [&](pid_t pid) { return testkit::StandardInputOf(pid) == fifo; })) > 0;
    })) << "the tool never started";
    const passwd* user = getpwnam(kNobody.user.c_str());
    ASSERT_NE(user, nullptr);
    pid_t session = 0;
    for (const testkit::ProcEntry& e : testkit::ListProcesses()) {
        session = e.pid == tool ? e.sid : session;
    }

    std::size_t ours = 0;
    for (const testkit::ProcEntry& e : testkit::ListProcesses()) {
        if (RealUid(e.pid) != static_cast<long>(user->pw_uid)) {
            continue;
        }
        const std::string environment = ReadProcFile(e.pid, "environ");
        SCOPED_TRACE("process " + std::to_string(e.pid) + " (" + e.comm + ")");
        for (const std::string& secret : {kNobody.password, authorization.substr(6), cookie}) {
            EXPECT_EQ(environment.find(secret), std::string::npos) << secret;
        }
        // The names only in the worker's session (the worker and its tool): other runs' may
        // hold them.
        if (e.sid == session) {
            ++ours;
            EXPECT_EQ(environment.find("HTTP_AUTHORIZATION"), std::string::npos);
            EXPECT_EQ(environment.find("HTTP_COOKIE"), std::string::npos);
        }
    }
    EXPECT_GE(ours, 2u) << "the worker and its tool were not both found";
    EXPECT_EQ(Md5(kNobody, "stop", "&taskid=" + taskId).http.body,
              "{\"success\":true,\"data\":null}\n");
    close(writer);
}
