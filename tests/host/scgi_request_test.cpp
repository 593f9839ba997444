// The SCGI front's parser of the web server's requests: the netstring of headers, what is
// refused, that a part of a head never passes for a whole one, and that the body stays unread.
#include "scgi_request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every name and every value gets its own closing NUL, so an empty value shows as two NULs in a
// row. The pair SCGI and 1 becomes seven bytes: four letters, a NUL, the digit and a NUL.
std::string Block(const Pairs& pairs) {
    std::string block;
    for (const auto& [name, value] : pairs) {
        block += name + '\0' + value + '\0';
    }
    return block;
}

// The length counts the block alone, without the colon and the comma. A block of seven bytes gives
// "7:", the seven bytes and ",", which is ten bytes in all.
std::string Netstring(const std::string& block) {
    return std::to_string(block.size()) + ":" + block + ",";
}

// The smallest head the tests build on. CONTENT_LENGTH has to stay first and SCGI has to stay "1",
// since the parser refuses a head without either; the malformed rows change one such point at a
// time.
const Pairs kGet = {{"CONTENT_LENGTH", "0"},
                    {"SCGI", "1"},
                    {"REQUEST_METHOD", "GET"},
                    {"REMOTE_USER", "alice"},
                    {"QUERY_STRING", "api=a&version=1&method=m"},
                    {"HTTP_AUTHORIZATION", "Basic c2VjcmV0"}};

// A known name gets its new value in place, which keeps CONTENT_LENGTH first; an unknown one goes
// to the end. The list is taken by value, so kGet itself stays as it is.
Pairs With(Pairs pairs, const std::string& name, const std::string& value) {
    for (auto& pair : pairs) {
        if (pair.first == name) {
            pair.second = value;
            return pairs;
        }
    }
    pairs.emplace_back(name, value);
    return pairs;
}

// The other pairs keep their order, so a head that is refused afterwards is refused for the absent
// name and not for a new order.
Pairs Without(Pairs pairs, const std::string& name) {
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [&](const auto& pair) { return pair.first == name; }),
                pairs.end());
    return pairs;
}

// Fourteen bytes of a body follow the head here, and the reported size must still be that of the
// head. Values come back as sent: the escapes stay encoded and "=" inside a value does not split
// it. The count of kGet plus one shows that the header with an empty value is kept.
TEST(ScgiHead, ParsesTheHeadersAndStopsWhereTheBodyBegins) {
    const std::string head =
        Netstring(Block(With(With(kGet, "QUERY_STRING", "a=b=c&d=%C3%A9"), "HTTP_X", "")));
    ScgiHead parsed;
    std::string error;
    ASSERT_EQ(ParseScgiHead(head + "api=x&method=y", parsed, error), ScgiHeadStatus::kComplete)
        << error;
    EXPECT_EQ(parsed.size, head.size());
    EXPECT_EQ(parsed.headers.size(), kGet.size() + 1);
    EXPECT_EQ(CgiVariable(parsed.headers, "QUERY_STRING"), "a=b=c&d=%C3%A9");
    EXPECT_EQ(CgiVariable(parsed.headers, "HTTP_X"), "");
    EXPECT_EQ(CgiVariable(parsed.headers, "HTTP_AUTHORIZATION"), "Basic c2VjcmV0");
}

// While the head is incomplete, size says how many bytes to hold before parsing again.
TEST(ScgiHead, EveryPartOfAHeadAsksForMoreAndNeverForBytesBeyondIt) {
    const std::string head = Netstring(Block(kGet));
    for (std::size_t length = 0; length < head.size(); ++length) {
        SCOPED_TRACE("the first " + std::to_string(length) + " bytes");
        ScgiHead parsed;
        std::string error;
        ASSERT_EQ(ParseScgiHead(std::string_view(head).substr(0, length), parsed, error),
                  ScgiHeadStatus::kIncomplete)
            << error;
        // A size no larger than what is already held would leave a reader nothing to wait for. One
        // past the end of the head would make it take bytes of the body, which belong to the
        // request parser.
        EXPECT_GT(parsed.size, length);
        EXPECT_LE(parsed.size, head.size());
    }
}

struct MalformedCase {
    std::string name;
    std::string bytes;
};

// GoogleTest would otherwise print the bytes of the struct when a row fails.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// Stays below kGet: objects of one source file are initialised in the order of their definitions,
// and this one is built from that one.
const std::string kBlock = Block(kGet);

// Two rows are refused before a colon or a block has come: seven digits alone, and a length one
// over the limit. Answering "incomplete" there would keep a reader waiting. In
// LengthLongerThanTheHeaders the number is one less than the block, so the last NUL stands where
// the comma belongs.
const MalformedCase kMalformed[] = {
    {"NoLength", "x" + Netstring(kBlock)},
    {"LengthWithLeadingZero", "0" + Netstring(kBlock)},
    {"NoColonAfterTheLength", "12x"},
    {"LengthOverTheLimit", std::to_string(kMaxScgiHeadBytes + 1) + ":"},
    {"LengthOfSevenDigits", "1000000"},
    {"NoCommaAtTheEnd", std::to_string(kBlock.size()) + ":" + kBlock + ";"},
    {"LengthLongerThanTheHeaders", std::to_string(kBlock.size() - 1) + ":" + kBlock + ","},
    {"LastValueWithoutNul", Netstring(kBlock.substr(0, kBlock.size() - 1))},
    {"NameWithoutValue", Netstring(kBlock + "HTTP_X" + '\0')},
    {"EmptyName", Netstring(kBlock + '\0' + "v" + '\0')},
    {"EmptyHead", "0:,"},
    {"ContentLengthNotFirst",
     Netstring(Block(Without(kGet, "CONTENT_LENGTH")) + Block({{"CONTENT_LENGTH", "0"}}))},
    {"ContentLengthEmpty", Netstring(Block(With(kGet, "CONTENT_LENGTH", "")))},
    {"ContentLengthNegative", Netstring(Block(With(kGet, "CONTENT_LENGTH", "-1")))},
    {"ContentLengthNotANumber", Netstring(Block(With(kGet, "CONTENT_LENGTH", "1a")))},
    {"NoScgiHeader", Netstring(Block(Without(kGet, "SCGI")))},
    {"ScgiOfAnotherVersion", Netstring(Block(With(kGet, "SCGI", "2")))},
    {"HeaderTwice", Netstring(kBlock + Block({{"REMOTE_USER", "mallory"}}))},
};

class ScgiMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Empty headers matter as much as the status: nothing of a refused head can be used by a caller,
// not even the pairs before the bad one.
TEST_P(ScgiMalformed, IsRefusedWithAReasonAndNoHeaders) {
    ScgiHead parsed;
    std::string error;
    EXPECT_EQ(ParseScgiHead(GetParam().bytes, parsed, error), ScgiHeadStatus::kMalformed);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(parsed.headers.empty());
}

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Head, ScgiMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& testInfo) { return testInfo.param.name; });

// A connection as the front's child gets it, the web server's side written and shut.
class Connection {
public:
    // All of it is written before anyone reads, so it has to fit the socket's buffer; a larger
    // text would block here for ever.
    explicit Connection(const std::string& sent) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
        EXPECT_EQ(write(ends_[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        // Gives the reader an end of stream after the last byte. Without it Rest, and a read of a
        // truncated head, would wait for more.
        shutdown(ends_[1], SHUT_WR);
    }
    ~Connection() {
        close(ends_[0]);
        close(ends_[1]);
    }
    int fd() const { return ends_[0]; }
    std::string Rest() const {
        std::string rest;
        char buffer[256];
        for (ssize_t got; (got = read(ends_[0], buffer, sizeof buffer)) > 0;) {
            rest.append(buffer, static_cast<std::size_t>(got));
        }
        return rest;
    }

private:
    int ends_[2] = {-1, -1};
};

// The api and version come from the query and the method from the body, so the parser has to join
// both. The body is 18 bytes, which is also its CONTENT_LENGTH.
TEST(ScgiRead, TakesTheHeadAloneAndTheRequestParserTheBody) {
    const std::string body = "method=echo&a=%2F1";
    const Pairs post = With(
        With(With(kGet, "CONTENT_LENGTH", std::to_string(body.size())), "REQUEST_METHOD", "POST"),
        "CONTENT_TYPE", "application/x-www-form-urlencoded");
    const Connection connection(
        Netstring(Block(With(post, "QUERY_STRING", "api=Test.Echo&version=2"))) + body);
    ScgiHead head;
    std::string error;
    ASSERT_EQ(ReadScgiHead(connection.fd(), head, error), ScgiHeadStatus::kComplete) << error;

    // Only what a CGI program would have been given: no credential, no other header.
    const CgiVariables variables = CgiVariablesOf(head.headers);
    EXPECT_EQ(variables.count("HTTP_AUTHORIZATION"), 0u);
    EXPECT_EQ(variables.count("SCGI"), 0u);
    EXPECT_EQ(CgiVariable(variables, "REMOTE_USER"), "alice");

    Request request;
    // Has to follow ReadScgiHead on the same descriptor, because the body begins where that call
    // stopped. Had it read too far, these 18 bytes would arrive short.
    ASSERT_EQ(ParseCgiRequest(variables, connection.fd(), request, error), 0) << error;
    EXPECT_EQ(request.method, "echo");
    EXPECT_EQ(request.params["a"].asString(), "/1");
    EXPECT_EQ(connection.Rest(), "");
}

// The three cuts are no byte at all, "133" without its colon, and a head that lacks only its
// comma. Here incomplete is final and carries a reason, since no more bytes can come.
TEST(ScgiRead, AStreamThatEndsInsideTheHeadIsIncomplete) {
    const std::string head = Netstring(Block(kGet));
    for (const std::string& sent :
         {std::string(), head.substr(0, 3), head.substr(0, head.size() - 1)}) {
        SCOPED_TRACE(std::to_string(sent.size()) + " bytes sent");
        const Connection connection(sent);
        ScgiHead parsed;
        std::string error;
        EXPECT_EQ(ReadScgiHead(connection.fd(), parsed, error), ScgiHeadStatus::kIncomplete);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
