// Every answer of the server, its own errors included, tells the browser not to guess content
// types, to run only the page's own scripts and styles, never in a frame, and to send no referrer.
#include "http_fixture.h"

#include <cctype>

// The cases cover the page, its script and an API answer as well as the refusals 401, 404 and 413,
// since a header set for successful answers alone would be missing from those.
TEST_F(HttpServer, EveryAnswerCarriesTheSecurityHeaders) {
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        bool authorized;
        std::string body;
        int status;
    };
    const std::string credentials = BasicAuthorization(kNobody.user, kNobody.password);
    // The API case checks the HTTP status and headers, not what the envelope says about task 0.
    // The last body has 65537 bytes, one more than 64 KiB.
    const Case cases[] = {
        {"the page", "GET", "/", true, "", 200},
        {"the page's script", "GET", "/md5.js", true, "", 200},
        {"an API answer", "GET",
         "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=0", true, "", 200},
        {"no credentials", "GET", "/", false, "", 401},
        {"a missing file", "GET", "/no-such-file.html", true, "", 404},
        {"a body too large", "POST", "/webapi/entry.cgi", true, std::string(65537, 'p'), 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        if (c.authorized) {
            request.headers["Authorization"] = credentials;
        }
        if (!c.body.empty()) {
            request.headers["Content-Type"] = "application/x-www-form-urlencoded";
        }
        request.body = c.body;
        const HttpResponse response = Exchange(Port(), request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.Header("x-content-type-options"), "nosniff");
        // Compared as one string, so a directive added, dropped or moved fails the test.
        EXPECT_EQ(
            response.Header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
        EXPECT_EQ(response.Header("referrer-policy"), "no-referrer");
        const std::string server = response.Header("server");
        // A bare product name passes, and so does an absent header, which Header() gives as "". A
        // digit or a slash, as in "name/1", would tell a version and fails.
        for (char ch : server) {
            EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(ch)) || ch == '/')
                << "Server: " << server;
        }
    }
}
