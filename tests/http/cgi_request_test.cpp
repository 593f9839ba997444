// The CGI request parser: what a web server's variables and body become, and what is refused.
#include "cgi_request.h"
#include "host_codes.h"
#include "served_host.h"

#include <json/reader.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace {

// A body as the web server would hand it over: a descriptor that ends after the text.
class Body {
public:
    // The parser reads the descriptor, not the FILE. The flush moves the text out of the stream's
    // buffer into the file, and the rewind puts the shared file offset back to 0; without it a
    // read would start at the end and find nothing. Because this is a regular file, reading past
    // the text reports its end instead of waiting for more.
    explicit Body(const std::string& text) : file_(std::tmpfile(), &std::fclose) {
        std::fwrite(text.data(), 1, text.size(), file_.get());
        std::fflush(file_.get());
        std::rewind(file_.get());
    }
    // The descriptor is borrowed: it stays open as long as this Body lives and must not be closed
    // by the caller.
    int fd() const { return fileno(file_.get()); }

private:
    // fclose is the deleter, and closing a tmpfile also removes it from the disk.
    std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

// A bad literal is reported with EXPECT_TRUE, because the ASSERT macros cannot be used in a
// function that returns a value. Tests compare the parsed values, so the order of keys and the
// spacing in the expected JSON make no difference.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    std::string errors;
    Json::CharReaderBuilder builder;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
    return value;
}

CgiVariables Get(const std::string& query) {
    return {{"REMOTE_USER", "alice"}, {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
}

// Only the length of the body goes into the variables. The bytes themselves reach the parser
// through the descriptor, so a case has to name the same body a second time in its own field,
// unless it wants the two to disagree.
CgiVariables Post(const std::string& query, const std::string& body,
                  const std::string& contentType = "application/x-www-form-urlencoded") {
    CgiVariables variables = {{"REMOTE_USER", "alice"},
                              {"REQUEST_METHOD", "POST"},
                              {"QUERY_STRING", query},
                              {"CONTENT_LENGTH", std::to_string(body.size())}};
    // An empty type leaves CONTENT_TYPE out altogether instead of setting it to an empty string.
    if (!contentType.empty()) {
        variables["CONTENT_TYPE"] = contentType;
    }
    return variables;
}

CgiVariables With(CgiVariables variables, const std::string& name, const std::string& value) {
    variables[name] = value;
    return variables;
}

// A missing variable and an empty one are separate inputs, so the tables use this for the first
// and With(..., "") for the second. Erasing a name that is not there changes nothing.
CgiVariables Without(CgiVariables variables, const std::string& name) {
    variables.erase(name);
    return variables;
}

// These are the three parameters a request cannot do without. Cases append to this text, and the
// checks in FillsTheRequest expect exactly these values.
const std::string kRequest = "api=Test.Echo&version=2&method=echo";

// A request as a browser sends it to this server at http://nas.local:5080.
CgiVariables FromBrowser(CgiVariables variables, const std::string& site,
                         const std::string& origin) {
    // Host and scheme together give the server's own origin, against which HTTP_ORIGIN is judged.
    // An empty site or origin means that the browser did not send that header.
    variables["HTTP_HOST"] = "nas.local:5080";
    variables["REQUEST_SCHEME"] = "http";
    if (!site.empty()) {
        variables["HTTP_SEC_FETCH_SITE"] = site;
    }
    if (!origin.empty()) {
        variables["HTTP_ORIGIN"] = origin;
    }
    return variables;
}

// The variables and the body are the input; session and params are what the parser must make of
// them. The other expected fields are the same for all rows and are written in the test itself.
struct AcceptedCase {
    std::string name;
    CgiVariables variables;
    std::string body;
    // A _sid parameter takes precedence over the cookie even when it is empty. Otherwise the first
    // cookie named exactly _sid counts, without the quotes around its value: x_sid=0;_sid=first;
    // _sid=second gives first.
    std::string session;
    std::string params;  // JSON
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

// The 5 is the length of "&pad=". With the 35 characters of kRequest, the padding is kMaxCgiBody -
// 40 long, and 35 + 5 + (kMaxCgiBody - 40) is exactly the limit. The refused table adds one more x
// to go over it.
const std::string kFullBody =
    kRequest + "&pad=" + std::string(kMaxCgiBody - kRequest.size() - 5, 'x');

const AcceptedCase kAccepted[] = {
    {"DecodesPercentAndPlus", Get(kRequest + "&file_path=%2ffiles%2Fa+b%2Bc%25%C3%A9.txt"), "", "",
     R"({"file_path":"/files/a b+c%é.txt"})"},
    {"ValuesStayStrings", Get(kRequest + "&file_path=%5B%22%2Fa%2Cb%22%5D&n=7"), "", "",
     R"({"file_path":"[\"/a,b\"]","n":"7"})"},
    {"EncodedNames", Get(kRequest + "&fil%65+x=1"), "", "", R"({"file x":"1"})"},
    {"EmptyValueAndBareName", Get(kRequest + "&b=&c"), "", "", R"({"b":"","c":""})"},
    {"EmptyPiecesSkipped", Get("&&" + kRequest + "&&a=1&"), "", "", R"({"a":"1"})"},
    {"EqualsInValue", Get(kRequest + "&a=x=y"), "", "", R"({"a":"x=y"})"},
    {"HeadLikeGet", With(Get(kRequest + "&a=1"), "REQUEST_METHOD", "HEAD"), "", "", R"({"a":"1"})"},
    {"GetIgnoresABody", With(Get(kRequest), "CONTENT_LENGTH", "3"), "a=1", "", "{}"},
    {"PostSplitsQueryAndBody", Post("api=Test.Echo&version=2", "method=echo&a=%2F1"),
     "method=echo&a=%2F1", "", R"({"a":"/1"})"},
    {"PostAllInBody", Without(Post("", kRequest + "&a=1"), "QUERY_STRING"), kRequest + "&a=1", "",
     R"({"a":"1"})"},
    {"PostTypeWithParametersAnyCase",
     Post("", kRequest, " Application/X-WWW-Form-URLencoded ; charset=UTF-8"), kRequest, "", "{}"},
    {"PostWithoutBody", Without(Post(kRequest, ""), "CONTENT_LENGTH"), "", "", "{}"},
    {"PostEmptyContentLength", With(Post(kRequest, "", ""), "CONTENT_LENGTH", ""), "", "", "{}"},
    {"PostBodyOfExactlyTheLimit", Post("", kFullBody), kFullBody, "",
     R"({"pad":")" + std::string(kMaxCgiBody - kRequest.size() - 5, 'x') + R"("})"},
    {"SessionFromParameter", With(Get(kRequest + "&_sid=p%20q"), "HTTP_COOKIE", "_sid=cookie"), "",
     "p q", "{}"},
    {"SessionFromCookie", With(Get(kRequest), "HTTP_COOKIE", "theme=dark; _sid=\"c-1\" ;x=_sid=2"),
     "", "c-1", "{}"},
    {"FirstSessionCookie", With(Get(kRequest), "HTTP_COOKIE", "x_sid=0;_sid=first; _sid=second"),
     "", "first", "{}"},
    {"EmptySessionParameterWins", With(Get(kRequest + "&_sid="), "HTTP_COOKIE", "_sid=c"), "", "",
     "{}"},
    {"NoSession", With(Get(kRequest), "HTTP_COOKIE", "other=1"), "", "", "{}"},
    {"SameOriginFetch", FromBrowser(Post("", kRequest), "same-origin", "http://nas.local:5080"),
     kRequest, "", "{}"},
    {"TypedIntoTheAddressBar", FromBrowser(Get(kRequest), "none", ""), "", "", "{}"},
    {"OwnOriginAnyCase", FromBrowser(Post("", kRequest), "", "HTTP://NAS.local:5080"), kRequest, "",
     "{}"},
    {"OwnOriginOverHttps",
     With(With(FromBrowser(Get(kRequest), "", "https://nas.local"), "HTTPS", "on"), "HTTP_HOST",
          "nas.local"),
     "", "", "{}"},
    {"DefaultPortNamedInHost",
     With(FromBrowser(Get(kRequest), "", "http://nas.local"), "HTTP_HOST", "nas.local:80"), "", "",
     "{}"},
};

class CgiAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(CgiAccepted, FillsTheRequest) {
    const AcceptedCase& c = GetParam();
    Body body(c.body);
    Request request;
    std::string error;
    // Zero means accepted. The checks below would only add noise after a refusal, so the test
    // stops here and prints the parser's reason.
    ASSERT_EQ(ParseCgiRequest(c.variables, body.fd(), request, error), 0) << error;
    EXPECT_EQ(request.user, "alice");
    EXPECT_EQ(request.api, "Test.Echo");
    EXPECT_EQ(request.version, 2);
    EXPECT_EQ(request.method, "echo");
    EXPECT_EQ(request.session, c.session);
    EXPECT_EQ(request.params, ParseJson(c.params));
    // None of these requests names a modules folder, and the parser must leave the field empty
    // instead of filling it from what it was sent.
    EXPECT_TRUE(request.modulesDir.empty());
}

INSTANTIATE_TEST_SUITE_P(Cgi, CgiAccepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& testInfo) { return testInfo.param.name; });

// The code is one of the nonzero constants from host_codes.h, so a request accepted by mistake,
// which returns 0, fails its case.
struct RefusedCase {
    std::string name;
    CgiVariables variables;
    std::string body;
    int code;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Several rows fix the order of the checks: a missing user is reported before a malformed query,
// and so is a foreign origin. Names are compared after decoding and across query and body, so
// a=1&%61=2 is a duplicate because %61 is a. Numbers must be plain digits: in version=+2 the plus
// decodes to a blank, and the content lengths "+3" and "3 " are refused although 3 is the true
// length. A same-origin claim in Sec-Fetch-Site does not outweigh a foreign Origin.
const RefusedCase kRefused[] = {
    {"NoRemoteUser", Without(Get(kRequest), "REMOTE_USER"), "", HOST_NOT_AUTHENTICATED},
    {"EmptyRemoteUser", With(Get(kRequest), "REMOTE_USER", ""), "", HOST_NOT_AUTHENTICATED},
    {"NoRemoteUserBeforeMalformed", Without(Get("%"), "REMOTE_USER"), "", HOST_NOT_AUTHENTICATED},
    {"ParameterTwice", Get(kRequest + "&a=1&a=2"), "", HOST_MALFORMED_REQUEST},
    {"ParameterTwiceOnceEncoded", Get(kRequest + "&a=1&%61=2"), "", HOST_MALFORMED_REQUEST},
    {"ParameterInQueryAndBody", Post(kRequest + "&a=1", "a=1"), "a=1", HOST_MALFORMED_REQUEST},
    {"ApiTwice", Get(kRequest + "&api=Other"), "", HOST_MALFORMED_REQUEST},
    {"SessionTwice", Get(kRequest + "&_sid=1&_sid=2"), "", HOST_MALFORMED_REQUEST},
    {"NoApi", Get("version=2&method=echo"), "", HOST_MALFORMED_REQUEST},
    {"NoVersion", Get("api=Test.Echo&method=echo"), "", HOST_MALFORMED_REQUEST},
    {"NoMethod", Get("api=Test.Echo&version=2"), "", HOST_MALFORMED_REQUEST},
    {"EmptyApi", Get("api=&version=2&method=echo"), "", HOST_MALFORMED_REQUEST},
    {"EmptyMethod", Get("api=Test.Echo&version=2&method="), "", HOST_MALFORMED_REQUEST},
    {"VersionEmpty", Get("api=Test.Echo&version=&method=echo"), "", HOST_MALFORMED_REQUEST},
    {"VersionWithLetters", Get("api=Test.Echo&version=2x&method=echo"), "", HOST_MALFORMED_REQUEST},
    {"VersionWithBlank", Get("api=Test.Echo&version=+2&method=echo"), "", HOST_MALFORMED_REQUEST},
    {"VersionTooBig", Get("api=Test.Echo&version=99999999999&method=echo"), "",
     HOST_MALFORMED_REQUEST},
    {"LonePercent", Get(kRequest + "&a=%"), "", HOST_MALFORMED_REQUEST},
    {"ShortEscape", Get(kRequest + "&a=%4"), "", HOST_MALFORMED_REQUEST},
    {"NotHex", Get(kRequest + "&a=%zz"), "", HOST_MALFORMED_REQUEST},
    {"HalfHex", Get(kRequest + "&a=%4g"), "", HOST_MALFORMED_REQUEST},
    {"BadEscapeInName", Get(kRequest + "&%zz=1"), "", HOST_MALFORMED_REQUEST},
    {"NulInValue", Get(kRequest + "&a=x%00y"), "", HOST_MALFORMED_REQUEST},
    {"NulInName", Get(kRequest + "&a%00=1"), "", HOST_MALFORMED_REQUEST},
    {"EmptyName", Get(kRequest + "&=1"), "", HOST_MALFORMED_REQUEST},
    {"EmptyNameBare", Get(kRequest + "&="), "", HOST_MALFORMED_REQUEST},
    {"MalformedBody", Post(kRequest, "a=%G0"), "a=%G0", HOST_MALFORMED_REQUEST},
    {"BodyOverTheLimit", Post("", kFullBody + "x"), kFullBody + "x", HOST_MALFORMED_REQUEST},
    {"HugeContentLength", With(Post(kRequest, ""), "CONTENT_LENGTH", "99999999999999999999999"), "",
     HOST_MALFORMED_REQUEST},
    {"ContentLengthWord", With(Post(kRequest, ""), "CONTENT_LENGTH", "ten"), "",
     HOST_MALFORMED_REQUEST},
    {"ContentLengthNegative", With(Post(kRequest, ""), "CONTENT_LENGTH", "-1"), "",
     HOST_MALFORMED_REQUEST},
    {"ContentLengthSigned", With(Post(kRequest, "a=1"), "CONTENT_LENGTH", "+3"), "a=1",
     HOST_MALFORMED_REQUEST},
    {"ContentLengthBlank", With(Post(kRequest, "a=1"), "CONTENT_LENGTH", "3 "), "a=1",
     HOST_MALFORMED_REQUEST},
    {"ContentLengthLongerThanBody", With(Post(kRequest, "a=1"), "CONTENT_LENGTH", "10"), "a=1",
     HOST_MALFORMED_REQUEST},
    {"JsonBody", Post(kRequest, "{}", "application/json"), "{}", HOST_MALFORMED_REQUEST},
    {"MultipartBody", Post(kRequest, "--x--", "multipart/form-data; boundary=x"), "--x--",
     HOST_MALFORMED_REQUEST},
    {"TypeOnlyPrefix", Post(kRequest, "a=1", "application/x-www-form-urlencodedx"), "a=1",
     HOST_MALFORMED_REQUEST},
    {"EmptyBodyOfWrongType", Post(kRequest, "", "text/plain"), "", HOST_MALFORMED_REQUEST},
    {"BodyWithoutType", Post(kRequest, "a=1", ""), "a=1", HOST_MALFORMED_REQUEST},
    {"OtherRequestMethod", With(Get(kRequest), "REQUEST_METHOD", "PUT"), "",
     HOST_MALFORMED_REQUEST},
    {"NoRequestMethod", Without(Get(kRequest), "REQUEST_METHOD"), "", HOST_MALFORMED_REQUEST},
    {"CrossSite", FromBrowser(Get(kRequest), "cross-site", ""), "", HOST_CROSS_ORIGIN_REFUSED},
    {"SameSite", FromBrowser(Post("", kRequest), "same-site", ""), kRequest,
     HOST_CROSS_ORIGIN_REFUSED},
    {"UnknownFetchSite", FromBrowser(Get(kRequest), "nearby", ""), "", HOST_CROSS_ORIGIN_REFUSED},
    {"ForeignOrigin", FromBrowser(Post("", kRequest), "", "http://evil.example"), kRequest,
     HOST_CROSS_ORIGIN_REFUSED},
    {"OwnHostOtherPort", FromBrowser(Get(kRequest), "", "http://nas.local:5081"), "",
     HOST_CROSS_ORIGIN_REFUSED},
    {"OwnHostOtherScheme", FromBrowser(Get(kRequest), "", "https://nas.local:5080"), "",
     HOST_CROSS_ORIGIN_REFUSED},
    {"NullOrigin", FromBrowser(Post("", kRequest), "", "null"), kRequest,
     HOST_CROSS_ORIGIN_REFUSED},
    {"OriginWithoutHost",
     Without(FromBrowser(Get(kRequest), "", "http://nas.local:5080"), "HTTP_HOST"), "",
     HOST_CROSS_ORIGIN_REFUSED},
    {"SameOriginClaimWithForeignOrigin",
     FromBrowser(Get(kRequest), "same-origin", "http://evil.example"), "",
     HOST_CROSS_ORIGIN_REFUSED},
    {"CrossSiteBeforeMalformed", FromBrowser(Get(kRequest + "&a=%"), "cross-site", ""), "",
     HOST_CROSS_ORIGIN_REFUSED},
};

class CgiRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CgiRefused, AnswersTheHostCodeWithAReason) {
    const RefusedCase& c = GetParam();
    Body body(c.body);
    Request request;
    std::string error;
    // EXPECT lets the test go on, so that a wrong code and a missing reason are both shown in one
    // run.
    EXPECT_EQ(ParseCgiRequest(c.variables, body.fd(), request, error), c.code);
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(Cgi, CgiRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace

namespace {

// The served field holds the configured list, separated by commas, and host is what the client
// asked for. The last field is the expected answer: true means the request is to be refused.
struct HostCase {
    const char* name;
    const char* served;
    const char* host;  // nullptr: no Host header
    bool https;
    bool unserved;
};

const HostCase kHosts[] = {
    {"NoListServesAll", "", "evil.example", false, false},
    {"ListedWithPort", "127.0.0.1:5080,localhost:5080", "localhost:5080", false, false},
    {"CaseAndBlanksDoNotMatter", " 127.0.0.1:5080 , LocalHost:5080", "LOCALHOST:5080", false,
     false},
    {"OtherName", "127.0.0.1:5080,localhost:5080", "evil.example:5080", false, true},
    {"OtherPort", "127.0.0.1:5080", "127.0.0.1:5081", false, true},
    {"NameWithoutPortOnAnyPort", "nas.example", "nas.example:5080", false, false},
    {"DefaultPortOfHttp", "nas.example:80", "nas.example", false, false},
    {"DefaultPortOfHttps", "nas.example:443", "nas.example", true, false},
    {"HttpsPortOverHttp", "nas.example:443", "nas.example", false, true},
    {"SuffixIsAnotherName", "example", "evil.example", false, true},
    {"Ipv6", "[::1]:5080", "[::1]:5080", false, false},
    {"Ipv6OtherPort", "[::1]:5080", "[::1]:5081", false, true},
    {"NoHost", "127.0.0.1:5080", nullptr, false, true},
    {"MalformedHost", "127.0.0.1:5080", "127.0.0.1:5080:1", false, true},
    {"EmptyPort", "127.0.0.1", "127.0.0.1:", false, true},
};

class ServedHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(ServedHost, RefusesAHostNotListed) {
    const HostCase& c = GetParam();
    CgiVariables variables = Get("api=Test.Echo&version=1&method=echo");
    // A null host leaves the variable unset, which is a different input from an empty string.
    if (c.host != nullptr) {
        variables["HTTP_HOST"] = c.host;
    }
    if (c.https) {
        variables["HTTPS"] = "on";
    }
    std::string reason;
    EXPECT_EQ(IsUnservedHost(variables, c.served, reason), c.unserved);
    // The reason must be filled exactly when the host is refused, and must stay empty for a served
    // one.
    EXPECT_EQ(reason.empty(), !c.unserved);
}

INSTANTIATE_TEST_SUITE_P(Cgi, ServedHost, ::testing::ValuesIn(kHosts),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
