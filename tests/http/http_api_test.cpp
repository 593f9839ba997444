// The web API through the real lighttpd that scripts/serve starts: authentication, the MD5
// round trip, a worker that outlives its request, users kept apart, and malformed requests.
#include "http_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

namespace {

// Drives the web API over HTTP as two users, and checks the answers together with what they leave
// behind: task records, open files and the task itself. A typical test sends start, takes the task
// id from the answer, and passes that id to status and stop. Where a task has to stay unfinished,
// its input is a FIFO, since the hash cannot end before a writer has come and closed it; the test
// thus decides when the worker finishes. Tests of refused requests count the user's task records
// before and after. The TEST_P tests take the front as their parameter, the TEST_F ones do not.
const std::string kMalformed = R"({"success":false,"error":{"code":908}})";

// An error answer has no "data", and JsonCpp reads a missing member of a const value as null, so
// the result is then an empty string. Callers assert on that before they use the id.
std::string TaskIdOf(const ApiAnswer& answer) {
    return answer.envelope["data"].get("taskid", "").asString();
}

// Fits error envelopes too: the API reports a malformed request with status 200 and a code in the
// body. The refusal over the user's share is a 503 and needs checks of its own. These are EXPECTs,
// so the caller goes on after a failure.
void ExpectJsonAnswer(const ApiAnswer& answer) {
    EXPECT_EQ(answer.http.status, 200) << answer.http.body;
    EXPECT_EQ(answer.http.Header("content-type"), "application/json");
    EXPECT_EQ(answer.http.Header("cache-control"), "no-store");
    EXPECT_TRUE(answer.envelope.isObject()) << answer.http.body;
}

// Whether the FIFO has a reader: opening it to write without blocking fails with ENXIO if not.
bool FifoHasReader(const std::string& path) {
    // Without O_NONBLOCK this open would block until a reader came.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        // The probe was a writer for a moment, and a reader that waited for one now sees an empty
        // file end. Call this only when no worker is meant to be still waiting.
        close(fd);
    }
    // An error other than ENXIO, such as a missing path, counts as a reader, so a test that waits
    // for the reader to go fails instead of passing for the wrong reason.
    return fd >= 0 || errno != ENXIO;
}

}  // namespace

TEST_P(HttpApi, StartStatusStopRoundTrip) {
    // The blanks and the equals sign in the name have to survive URL encoding and decoding. The
    // returned path is the file as the test reads it; the request names the same file below
    // /files/.
    const std::string path = MakeFile("round trip = 1.txt", std::string(100000, 'z') + "end");
    const ApiAnswer started =
        Md5(kNobody, "start", "&file_path=" + UrlEncoded("/files/round trip = 1.txt"));
    ExpectJsonAnswer(started);
    const std::string taskId = TaskIdOf(started);
    ASSERT_EQ(taskId.size(), 32u) << started.http.body;

    const Json::Value finished = WaitFinished(kNobody, taskId);
    EXPECT_EQ(finished.get("md5", "").asString(), ReferenceMd5(path));

    const ApiAnswer stopped = Md5(kNobody, "stop", "&taskid=" + taskId);
    ExpectJsonAnswer(stopped);
    EXPECT_EQ(stopped.http.body, "{\"success\":true,\"data\":null}\n");
    // Stop removes a finished task as well, so its id is unknown from then on and status answers
    // 599.
    EXPECT_EQ(Md5(kNobody, "status", "&taskid=" + taskId).http.body,
              "{\"success\":false,\"error\":{\"code\":599}}\n");
}

TEST_P(HttpApi, StartAnswersWhileItsWorkerRunsAndStopEndsIt) {
    const std::string fifo = MakeFifo("waits.fifo");
    HttpRequest request;
    request.target =
        "/webapi/"
        "entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=%2Ffiles%2Fwaits.fifo";
    request.headers["Authorization"] = BasicAuthorization(kNobody.user, kNobody.password);
    // The answer ends only when every holder of the CGI's output has closed it.
    const ApiAnswer started = ParseAnswer(Exchange(Port(), request, std::chrono::seconds(30)));
    ExpectJsonAnswer(started);
    const std::string taskId = TaskIdOf(started);
    ASSERT_FALSE(taskId.empty()) << started.http.body;

    // The worker holds the FIFO while it waits for a writer.
    ASSERT_TRUE(Eventually([&] { return HeldOpen(fifo); })) << "the worker never opened the FIFO";
    // No writer has opened the FIFO yet, so the task cannot have finished.
    EXPECT_EQ(Md5(kNobody, "status", "&taskid=" + taskId).envelope["data"]["finished"], false);

    EXPECT_EQ(Md5(kNobody, "stop", "&taskid=" + taskId).http.body,
              "{\"success\":true,\"data\":null}\n");
    // The order matters: the FIFO is probed only once nothing holds it open. Probing earlier would
    // act as a writer and could let the worker end by itself, which would hide a stop that does
    // nothing.
    EXPECT_TRUE(Eventually([&] { return !HeldOpen(fifo) && !FifoHasReader(fifo); }))
        << "something still reads the FIFO";
    EXPECT_EQ(Md5(kNobody, "status", "&taskid=" + taskId).envelope["error"]["code"], 599);
}

TEST_F(HttpServer, TheWebServerRefusesWhomItCannotAuthenticate) {
    struct Case {
        const char* name;
        std::string target;
        // With nullopt no Authorization header is sent at all, unlike the empty password, which
        // still sends a complete Basic header.
        std::optional<std::string> authorization;
        int status;
    };
    const std::string start =
        "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=%2Ffiles%2Fx";
    const std::size_t recordsBefore = TaskRecordCount(kNobody);
    // The user's own login first: its password, checked once, is then cached, and the cache
    // must take no other password for it.
    HttpRequest login;
    login.target = "/";
    login.headers["Authorization"] = BasicAuthorization(kNobody.user, kNobody.password);
    ASSERT_EQ(Exchange(Port(), login).status, 200);
    // lighttpd holds back each answer to a wrong password for a second, so the table is short.
    const Case cases[] = {
        {"no credentials", start, std::nullopt, 401},
        {"no credentials for the page", "/", std::nullopt, 401},
        {"another user's password", start, BasicAuthorization(kNobody.user, kDaemon.password), 401},
        {"a user not in the users file", start,
         BasicAuthorization("zuvo-no-such-user", kNobody.password), 401},
        {"an empty password", start, BasicAuthorization(kNobody.user, ""), 401},
        {"another scheme", start, "Bearer abc", 401},
        {"not base64", start, "Basic !!!", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.target = c.target;
        if (c.authorization) {
            request.headers["Authorization"] = *c.authorization;
        }
        const HttpResponse response = Exchange(Port(), request);
        EXPECT_EQ(response.status, c.status);
        // The malformed header is answered 400, and no login challenge is expected with it.
        if (c.status == 401) {
            EXPECT_EQ(response.Header("www-authenticate").rfind("Basic ", 0), 0u);
        }
        // The text "success" would show that the request got past the web server and was answered
        // by the API.
        EXPECT_EQ(response.body.find("\"success\""), std::string::npos) << response.body;
    }
    EXPECT_EQ(TaskRecordCount(kNobody), recordsBefore);
}

// A status with "wait" is held while the task runs and answers as soon as the worker writes its
// result, or as soon as a stop removes the task; well before its 30 s, either way.
TEST_P(HttpApi, AStatusThatWaitsAnswersWhenTheTaskFinishesOrIsStopped) {
    using Clock = std::chrono::steady_clock;
    // Holds the same 25 bytes that the FIFO carries in two writes, 17 before the wait and 8 after
    // it, so its digest is the one expected of the finished task.
    const std::string reference = MakeFile("waited.ref", "before the wait, after it");
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "finished");
        const std::string fifo = MakeFifo(stop ? "stopped.fifo" : "waited.fifo");
        // The test's writer keeps the tool reading until it is closed.
        const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        // On Linux, opening a FIFO for reading and writing does not block, although no worker is
        // there yet. O_CLOEXEC keeps the descriptor out of programs the test runs, where a copy
        // would hold off the end of the file after the close below.
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "before the wait, ", 17), 17);
        const std::string name = stop ? "stopped.fifo" : "waited.fifo";
        const std::string taskId =
            TaskIdOf(Md5(kNobody, "start", "&file_path=" + UrlEncoded("/files/" + name)));
        ASSERT_FALSE(taskId.empty());
        const Clock::time_point asked = Clock::now();
        // The held request blocks its caller, so it runs on a thread of its own while this one
        // stops or finishes the task.
        std::future<ApiAnswer> waited = std::async(std::launch::async, [&] {
            return Md5(kNobody, "status", "&taskid=" + taskId + "&wait=30000");
        });
        EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
            << "answered while the task ran";
        if (stop) {
            EXPECT_EQ(Md5(kNobody, "stop", "&taskid=" + taskId).http.body,
                      "{\"success\":true,\"data\":null}\n");
        } else {
            ASSERT_EQ(write(writer, "after it", 8), 8);
        }
        // Closing the last writer ends the file, and the worker can finish its hash. In the
        // stopped round this comes after the stop was answered, so the task could not have
        // finished by itself before.
        close(writer);
        const ApiAnswer answer = waited.get();
        // 20 s leaves room for a slow machine and is still below the 30 s wait, so an answer that
        // came only when the wait ran out fails here.
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(20)) << "held to the wait's end";
        if (stop) {
            EXPECT_EQ(answer.http.body, "{\"success\":false,\"error\":{\"code\":599}}\n");
        } else {
            EXPECT_EQ(answer.envelope["data"]["finished"], true) << answer.http.body;
            EXPECT_EQ(answer.envelope["data"]["md5"].asString(), ReferenceMd5(reference));
        }
        unlink(fifo.c_str());
    }
}

// A request over its user's share of the front's children (32) is refused with the host's own
// answer, also a form POST whose body the refusal leaves unread: not the web server's error page
// for a connection reset.
TEST_P(HttpApi, ARefusedPostIsAnsweredWithTheHostsOwnRefusal) {
    if (GetParam() != Front::kScgi) {
        GTEST_SKIP() << "the share of children is the SCGI front's";
    }
    const std::string fifo = MakeFifo("held.fifo");
    const std::string taskId =
        TaskIdOf(Md5(kNobody, "start", "&file_path=" + UrlEncoded("/files/held.fifo")));
    ASSERT_FALSE(taskId.empty());
    std::vector<std::future<ApiAnswer>> held;
    // 40 requests against a share of 32 leave 8 to be refused. The held ones end by themselves
    // after 5 s, so the refusals and the POST below have to come within that time.
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::async(std::launch::async, [&] {
            return Md5(kNobody, "status", "&taskid=" + taskId + "&wait=5000");
        }));
    }
    // The 8 over her share come back at once; the others stay held.
    int refusedHeld = 0;
    Eventually([&] {
        for (auto& answer : held) {
            // get() empties a future, so valid() skips the answers taken in an earlier pass and no
            // refusal is counted twice.
            if (answer.valid() &&
                answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                refusedHeld += answer.get().http.status == 503 ? 1 : 0;
            }
        }
        return refusedHeld >= 8;
    });
    // The loop ends at 8 or more, or when its time is up, so the exact count is checked here: a
    // larger share gives fewer refusals, a smaller one can give more.
    EXPECT_EQ(refusedHeld, 8) << "the share is not 32";
    // Sent while the 32 held requests still fill the share, so this one is over it as well.
    const ApiAnswer refused =
        Post(kNobody, "", "api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=" + taskId);
    EXPECT_EQ(refused.http.status, 503);
    EXPECT_EQ(refused.http.body, "{\"success\":false,\"error\":{\"code\":910}}\n");
    EXPECT_EQ(refused.http.Header("retry-after"), "5");
    // The held requests have to end first, or the stop below could itself be refused for the full
    // share. Waiting on a future already emptied by get() is undefined, hence valid().
    for (auto& answer : held) {
        if (answer.valid()) {
            answer.wait();
        }
    }
    EXPECT_EQ(Md5(kNobody, "stop", "&taskid=" + taskId).http.body,
              "{\"success\":true,\"data\":null}\n");
    unlink(fifo.c_str());
}

TEST_P(HttpApi, AUserCannotReadOrStopAnotherUsersTask) {
    const std::string fifo = MakeFifo("daemons.fifo");
    const std::string taskId =
        TaskIdOf(Md5(kDaemon, "start", "&file_path=%2Ffiles%2Fdaemons.fifo"));
    ASSERT_FALSE(taskId.empty());

    // Another user's task gets the same answer as an id that does not exist, so the answer does
    // not tell that the task is there.
    EXPECT_EQ(Md5(kNobody, "status", "&taskid=" + taskId).http.body,
              "{\"success\":false,\"error\":{\"code\":599}}\n");
    // Stop reports success although it ended nothing; the owner's status below shows that the task
    // still runs.
    EXPECT_EQ(Md5(kNobody, "stop", "&taskid=" + taskId).http.body,
              "{\"success\":true,\"data\":null}\n");
    EXPECT_EQ(Md5(kDaemon, "status", "&taskid=" + taskId).envelope["data"]["finished"], false);

    // No probe of the FIFO: a writer that came and went while the worker waited would hand the
    // tool an empty file.
    ASSERT_TRUE(Eventually([&] { return HeldOpen(fifo); })) << "the worker never opened the FIFO";
    // The temporary stream writes five bytes without a newline and closes at the end of the
    // statement, which ends the file for the worker. The digest below is the MD5 of "hello".
    std::ofstream(fifo, std::ios::binary) << "hello";
    EXPECT_EQ(WaitFinished(kDaemon, taskId).get("md5", "").asString(),
              "5d41402abc4b2a76b9719d911017c592");
}

TEST_P(HttpApi, PostFormBodiesWorkLikeTheQueryString) {
    const std::string path = MakeFile("posted ü+&.txt", "posted content");
    struct Case {
        const char* name;
        std::string query;
        std::string body;
        std::string contentType;
    };
    const std::string filePath = "file_path=" + UrlEncoded("/files/posted ü+&.txt");
    // The last body decodes to ["/files/posted ü+&.txt"]: the bare plus becomes the blank, while
    // %2B and %26 stay a literal plus and ampersand. The content types also differ, by a charset
    // parameter and by upper case, and have to be accepted alike.
    const Case cases[] = {
        {"all in the body", "", "api=ZUVO.Tarnel.MD5&version=2&method=start&" + filePath,
         "application/x-www-form-urlencoded"},
        {"split between query and body", "api=ZUVO.Tarnel.MD5&version=2",
         "method=start&" + filePath, "application/x-www-form-urlencoded;charset=UTF-8"},
        {"plus as blank, JSON array of version 2", "",
         "api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=%5B%22%2Ffiles%2Fposted+%C3%BC%2B%"
         "26.txt%22%5D",
         "Application/X-WWW-Form-Urlencoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiAnswer started = Post(kNobody, c.query, c.body, c.contentType);
        ExpectJsonAnswer(started);
        const std::string taskId = TaskIdOf(started);
        ASSERT_FALSE(taskId.empty()) << started.http.body;
        const ApiAnswer status =
            Post(kNobody, "", "api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=" + taskId);
        EXPECT_TRUE(status.envelope["success"].asBool()) << status.http.body;
        EXPECT_EQ(WaitFinished(kNobody, taskId).get("md5", "").asString(), ReferenceMd5(path));
    }
}

TEST_P(HttpApi, MalformedRequestsGetTheErrorEnvelopeAndStartNothing) {
    struct Case {
        const char* name;
        std::string method;
        std::string query;
        std::string body;
        std::string contentType;
    };
    const std::string start = "api=ZUVO.Tarnel.MD5&version=2&method=start";
    const std::string form = "application/x-www-form-urlencoded";
    // An error envelope alone would not prove that no task was started, so the user's records are
    // counted here and again after the table.
    const std::size_t recordsBefore = TaskRecordCount(kNobody);
    const Case cases[] = {
        {"parameter twice", "GET", start + "&file_path=%2Ffiles%2Fa&file_path=%2Ffiles%2Fb", "",
         ""},
        {"parameter in query and body", "POST", start + "&file_path=%2Ffiles%2Fa",
         "file_path=%2Ffiles%2Fb", form},
        {"method twice", "GET", start + "&method=status&file_path=%2Ffiles%2Fa", "", ""},
        {"no api", "GET", "version=2&method=start&file_path=%2Ffiles%2Fa", "", ""},
        {"no version", "GET", "api=ZUVO.Tarnel.MD5&method=start&file_path=%2Ffiles%2Fa", "", ""},
        {"no method", "GET", "api=ZUVO.Tarnel.MD5&version=2&file_path=%2Ffiles%2Fa", "", ""},
        {"version not decimal", "GET",
         "api=ZUVO.Tarnel.MD5&version=2.0&method=start&file_path=%2Ffiles%2Fa", "", ""},
        {"lone percent", "GET", start + "&file_path=%2Ffiles%2Fa%", "", ""},
        {"short escape", "GET", start + "&file_path=%2Ffiles%2Fa%4", "", ""},
        {"not hex", "GET", start + "&file_path=%zz", "", ""},
        {"NUL byte", "GET", start + "&file_path=%2Ffiles%2Fa%00b", "", ""},
        {"empty name", "GET", start + "&=%2Ffiles%2Fa", "", ""},
        {"JSON body", "POST", "", "{\"api\":\"ZUVO.Tarnel.MD5\"}", "application/json"},
        {"multipart body", "POST", start, "--x\r\n\r\n--x--\r\n",
         "multipart/form-data; boundary=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A GET has no body or content type to send, so those two columns are left empty in its
        // rows.
        const ApiAnswer answer = c.method == "GET" ? Get(kNobody, c.query)
                                                   : Post(kNobody, c.query, c.body, c.contentType);
        ExpectJsonAnswer(answer);
        // The host ends its answer with a newline, which the constant leaves out.
        EXPECT_EQ(answer.http.body, kMalformed + "\n");
    }
    EXPECT_EQ(TaskRecordCount(kNobody), recordsBefore);
}

TEST_F(HttpServer, ThePageIsServedFromTheWebFolder) {
    // Opened in binary mode because the served body is compared with it byte for byte.
    std::ifstream file(std::string(SERVE_SOURCE_DIR) + "/web/index.html", std::ios::binary);
    if (!file) {
        GTEST_SKIP() << "web/index.html is not there";
    }
    std::ostringstream page;
    page << file.rdbuf();
    // No target is set, so the request goes to the default one of HttpRequest.
    HttpRequest request;
    request.headers["Authorization"] = BasicAuthorization(kDaemon.user, kDaemon.password);
    const HttpResponse response = Exchange(Port(), request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.body, page.str());
}
