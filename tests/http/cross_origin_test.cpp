// A start sent as a browser sends it for a page of another origin runs nothing; the server's own
// pages, typed addresses and clients that send neither header are served.
#include "http_fixture.h"

#include <optional>

namespace {

// An empty optional means that the header is not sent at all. That differs from the text "null",
// which is a real Origin value and must be refused.
struct OriginCase {
    const char* name;
    std::optional<std::string> fetchSite;
    std::optional<std::string> origin;  // "OWN" stands for the server's own origin
    bool served;
};

}  // namespace

// Each case sends the same valid, authenticated start and varies just the two headers, so a
// different answer can come only from them.
TEST_P(HttpApi, RequestsFromPagesOfAnotherOriginStartNothing) {
    MakeFile("cross origin.txt", "cross origin");
    // The port is known only at run time, so the server's own origin is put together here and the
    // table is built inside the test.
    const std::string own = "http://127.0.0.1:" + std::to_string(Port());
    // Either header is enough for a refusal: the row with the own Origin in a cross-site fetch
    // fails on Sec-Fetch-Site alone.
    const OriginCase cases[] = {
        {"Sec-Fetch-Site cross-site", "cross-site", std::nullopt, false},
        {"Sec-Fetch-Site same-site", "same-site", std::nullopt, false},
        {"Sec-Fetch-Site same-origin", "same-origin", std::nullopt, true},
        {"Sec-Fetch-Site none", "none", std::nullopt, true},
        {"a foreign Origin", std::nullopt, "http://127.0.0.1:1", false},
        {"the own Origin", std::nullopt, own, true},
        {"Origin null", std::nullopt, "null", false},
        {"the own Origin in a cross-site fetch", "cross-site", own, false},
        {"neither header", std::nullopt, std::nullopt, true},
    };
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew for each case, because the served cases start tasks of their own. A refusal
        // is measured against the state just before its request.
        const std::size_t recordsBefore = TaskRecordCount(kNobody);
        HttpRequest request;
        request.method = "POST";
        request.target = "/webapi/entry.cgi";
        request.headers["Authorization"] = BasicAuthorization(kNobody.user, kNobody.password);
        request.headers["Content-Type"] = "application/x-www-form-urlencoded";
        if (c.fetchSite) {
            request.headers["Sec-Fetch-Site"] = *c.fetchSite;
        }
        if (c.origin) {
            request.headers["Origin"] = *c.origin;
        }
        request.body =
            "api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=%2Ffiles%2Fcross+origin.txt";
        const ApiAnswer answer = ParseAnswer(Exchange(Port(), request));
        // A refusal also comes with HTTP status 200; the outcome is in the JSON body.
        EXPECT_EQ(answer.http.status, 200);
        if (!c.served) {
            EXPECT_EQ(answer.http.body, "{\"success\":false,\"error\":{\"code\":909}}\n");
            // The error answer alone would not prove that nothing ran, so the number of task
            // records must be unchanged too.
            EXPECT_EQ(TaskRecordCount(kNobody), recordsBefore);
            continue;
        }
        const std::string taskId = answer.envelope["data"].get("taskid", "").asString();
        ASSERT_EQ(taskId.size(), 32u) << answer.http.body;
        // The task is waited for before it is stopped, so the case shows that a served start
        // really runs to its end.
        EXPECT_FALSE(WaitFinished(kNobody, taskId).isNull());
        Md5(kNobody, "stop", "&taskid=" + taskId);
    }
}

TEST_P(HttpApi, RequestsForAHostTheServerIsNotReachedByStartNothing) {
    MakeFile("rebound.txt", "rebound");
    const std::string port = std::to_string(Port());
    // The right port does not help a foreign name: evil.example is refused with the server's port
    // as well as without it. Both local names are served with that port.
    const struct {
        std::string host;
        bool served;
    } cases[] = {
        {"evil.example", false},     {"evil.example:", false},    {"evil.example:" + port, false},
        {"localhost:" + port, true}, {"127.0.0.1:" + port, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::size_t recordsBefore = TaskRecordCount(kNobody);
        const std::string body =
            "api=ZUVO.Tarnel.MD5&version=2&method=start&file_path=%2Ffiles%2Frebound.txt";
        // The request is written by hand so that the Host header can hold any text, even one with
        // an empty port such as "evil.example:".
        RawConnection connection(Port());
        // Connection: close is needed because the answer is read until the server closes; on a
        // connection kept open, the read would last until its deadline of 30 seconds.
        connection.Send("POST /webapi/entry.cgi HTTP/1.1\r\nHost: " + std::string(c.host) +
                        "\r\nConnection: close\r\nAuthorization: " +
                        BasicAuthorization(kNobody.user, kNobody.password) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        const ApiAnswer answer = ParseAnswer(ParseResponse(
            connection.ReadToClose(std::chrono::steady_clock::now() + std::chrono::seconds(30))));
        if (!c.served) {
            // Code 911 tells a refused Host from the 909 of a refused origin.
            EXPECT_EQ(answer.http.body, "{\"success\":false,\"error\":{\"code\":911}}\n");
            EXPECT_EQ(TaskRecordCount(kNobody), recordsBefore);
            continue;
        }
        const std::string taskId = answer.envelope["data"].get("taskid", "").asString();
        ASSERT_EQ(taskId.size(), 32u) << answer.http.body;
        EXPECT_FALSE(WaitFinished(kNobody, taskId).isNull());
        Md5(kNobody, "stop", "&taskid=" + taskId);
    }
}
