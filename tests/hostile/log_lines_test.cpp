// The host's log on its standard error (LOG_PERROR): a value that a request brings,
// holding a newline and an escape sequence, stays inside its own line, escaped.
#include "host_process.h"
#include "hostile_fixture.h"

#include <algorithm>
#include <sstream>

namespace hostile {
namespace {

// Feeds the host values that hold a newline, an escape byte and DEL, by way of a path, a parameter
// name and a file name in the environment, and reads back what it wrote to standard error. A value
// that broke out of its line would add a line, so the tests compare the number of lines as well as
// how each one ends.
class LogLines : public HostileRequests {};

// Each line written to standard error.
std::vector<std::string> LinesOf(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    // A final newline adds no empty line, so the count equals the number of log entries.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test comes first: with a longer tail the subtraction would wrap round and compare
    // would throw.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(LogLines, ControlBytesInLoggedValuesAreEscaped) {
    // DEL is escaped too; UTF-8 is left as it is.
    const std::string forged = "\nwebapi-host[1]: forged\x1b[2J\x7f \xc3\xa9";
    // Control bytes become # and three octal digits: newline is 10, so #012; escape is 27, so
    // #033; DEL is 127, so #177.
    const std::string escaped = "#012webapi-host[1]: forged#033[2J#177 \xc3\xa9";
    const std::string outside = "/../../private/secret.txt";
    const std::string twice = "api=ZUVO.Tarnel.MD5&version=1&method=status&a%0A%1Bb=1&a%0A%1Bb=2";
    const std::vector<std::string> startA = {"--user", "nobody", "ZUVO.Tarnel.MD5",
                                             "2",      "start",  "file_path=/files/a.txt"};
    // The entries of lineEnds stand in the order of the lines; the last row expects two.
    struct Row {
        std::string name;
        std::string err;
        std::vector<std::string> lineEnds;
    };
    const std::vector<Row> rows = {
        {"requested path of no share",
         Command("nobody", 2, "start", {"file_path=/no" + forged}).run.err,
         {"No privilege to list path /no" + escaped}},
        {"requested path that leaves its share",
         Command("nobody", 2, "start", {"file_path=/files/a.txt" + forged + outside}).run.err,
         {"Failed to get path info:/files/a.txt" + escaped + outside + ", reason=[3ED]"}},
        {"refusal reason",
         Cgi("nobody", twice).run.err,
         {"refused a web request: parameter \"a#012#033b\" given twice"}},
        {"shares file name",
         RunHost(startA, {{"ZUVO_SHARES", "/nonexistent" + forged}, {"ZUVO_TASK_ROOT", TaskRoot()}})
             .err,
         {"shares file \"/nonexistent" + escaped +
              "\" (ZUVO_SHARES) is unusable: No such file or directory",
          "No privilege to list path /files/a.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + ", standard error: " + row.err);
        const std::vector<std::string> lines = LinesOf(row.err);
        EXPECT_EQ(lines.size(), row.lineEnds.size());
        // A wrong count does not end the test, so the shorter list bounds the loop.
        for (std::size_t i = 0; i < std::min(lines.size(), row.lineEnds.size()); ++i) {
            EXPECT_TRUE(EndsWith(lines[i], row.lineEnds[i])) << lines[i];
        }
        // The line ends leave the start of a line unchecked; this covers the whole output.
        EXPECT_EQ(row.err.find('\x1b'), std::string::npos);
    }
}

}  // namespace
}  // namespace hostile
