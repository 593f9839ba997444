/*
 * Runs the real host binary with command lines and compares its exit status, its one line of JSON
 * on stdout and its log on stderr. Two tables drive the parameterized suites: well-formed
 * requests, which exit 0 even when the envelope reports an error, and malformed ones, which exit 2
 * and leave stdout empty. The remaining tests mostly build a module folder of their own to see
 * which files the host loads, skips or never opens. Each run is a new process, so no loaded module
 * carries over from one case to the next.
 */
#include "host_process.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct EnvelopeCase {
    std::string name;
    std::vector<std::string> args;  // after --modules and --user
    std::string line;
    // Matched as a part of stderr, so other log lines around it do no harm.
    std::string logged;  // expected on stderr; empty when anything goes
};

// Puts the folder first and adds nothing else, so the malformed cases can leave out or misuse
// --user themselves.
std::vector<std::string> WithModules(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--modules", dir};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

void ExpectEnvelope(const HostRun& run, const std::string& line) {
    // A host killed by a signal has no exit code, so this is settled before WEXITSTATUS is read.
    // The ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_EQ(run.out, line + "\n") << run.err;
}

// The expected answer to a=first b= json={"x":[1,2]} a=x=y. The later "a" wins, a parameter is
// split at its first "=" so the value keeps the second one, and the JSON stays text, with its
// quotes escaped, instead of becoming an object.
const std::string kEcho =
    R"({"success":true,"data":{"api":"Test.Echo","method":"echo",)"
    R"("params":{"a":"x=y","b":"","json":"{\"x\":[1,2]}"},"session":"s-1","user":"alice","version":1}})";

const EnvelopeCase kEnvelopeCases[] = {
    {"EchoesRequestAndParams",
     {"--user", "alice", "--session", "s-1", "Test.Echo", "1", "echo", "a=first",
      "b=", R"(json={"x":[1,2]})", "a=x=y"},
     kEcho,
     ""},
    {"SessionDefaultsToEmpty",
     {"--user", "bob", "Test.Echo", "2", "echo"},
     R"({"success":true,"data":{"api":"Test.Echo","method":"echo","params":{},"session":"","user":"bob","version":2}})",
     ""},
    // jsoncpp alone writes the first as "trunc-\u20aetxt" and the second as "latin1-\u9d29.txt".
    {"EachByteThatIsNotUtf8IsOneReplacement",
     {"--user", "u", "Test.Echo", "1", "echo", "a=trunc-\xe2\x82.txt", "b=latin1-\xe9t\xe9.txt"},
     R"({"success":true,"data":{"api":"Test.Echo","method":"echo",)"
     R"("params":{"a":"trunc-\ufffd\ufffd.txt","b":"latin1-\ufffdt\ufffd.txt"},)"
     R"("session":"","user":"u","version":1}})",
     ""},
    {"NullData", {"--user", "u", "Test.Echo", "1", "empty"}, R"({"success":true,"data":null})", ""},
    {"ModuleErrorCode",
     {"--user", "u", "Test.Echo", "1", "fail"},
     R"({"success":false,"error":{"code":42}})",
     ""},
    {"UnknownApi",
     {"--user", "u", "Test.Nowhere", "1", "echo"},
     R"({"success":false,"error":{"code":901}})",
     ""},
    {"UnservedVersion",
     {"--user", "u", "Test.Echo", "3", "echo"},
     R"({"success":false,"error":{"code":902}})",
     ""},
    {"MethodOnlyInAnotherVersion",
     {"--user", "u", "Test.Echo", "2", "fail"},
     R"({"success":false,"error":{"code":903}})",
     ""},
    {"CheckRefuses",
     {"--user", "u", "Test.Echo", "1", "refused"},
     R"({"success":false,"error":{"code":904}})",
     ""},
    {"CheckAnswersOtherThanOne",
     {"--user", "u", "Test.Echo", "1", "loosely"},
     R"({"success":false,"error":{"code":904}})",
     ""},
    {"CheckRowOnlyForAnotherVersion",
     {"--user", "u", "Test.Echo", "1", "unchecked"},
     R"({"success":false,"error":{"code":904}})",
     ""},
    {"StandardException",
     {"--user", "u", "Test.Echo", "1", "throw"},
     R"({"success":false,"error":{"code":905}})",
     "echo module gave up"},
    {"OtherException",
     {"--user", "u", "Test.Echo", "1", "throw_other"},
     R"({"success":false,"error":{"code":905}})",
     "non-standard exception"},
    {"NoAnswer",
     {"--user", "u", "Test.Echo", "1", "silent"},
     R"({"success":false,"error":{"code":906}})",
     ""},
};

// GoogleTest finds this through the argument's namespace and shows the case by name; without it a
// failure would dump the bytes of the struct.
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class HostEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(HostEnvelope, PrintsOneLine) {
    const EnvelopeCase& c = GetParam();
    HostRun run = RunHost(WithModules(TEST_MODULES_DIR, c.args));
    ExpectEnvelope(run, c.line);
    // An empty text is found at position 0 of any string, so a case that expects no particular log
    // passes here.
    EXPECT_NE(run.err.find(c.logged), std::string::npos) << run.err;
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EchoModule, HostEnvelope, ::testing::ValuesIn(kEnvelopeCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

struct MalformedCase {
    std::string name;
    std::vector<std::string> args;
};

// Several versions here would pass a lenient parser: strtol reads "1x" and " 1" as 1. 99999999999
// is all digits but does not fit in 32 bits, so a digit check alone would let it through.
const MalformedCase kMalformedCases[] = {
    {"NoUser", {"Test.Echo", "1", "echo"}},
    {"EmptyUser", {"--user", "", "Test.Echo", "1", "echo"}},
    {"FlagWithoutValue", {"--user"}},
    {"UnknownFlag", {"--bogus", "x", "--user", "u", "Test.Echo", "1", "echo"}},
    {"NoMethod", {"--user", "u", "Test.Echo", "1"}},
    {"NoApi", {"--user", "u"}},
    {"VersionWithLetters", {"--user", "u", "Test.Echo", "1x", "echo"}},
    {"VersionWord", {"--user", "u", "Test.Echo", "one", "echo"}},
    {"VersionEmpty", {"--user", "u", "Test.Echo", "", "echo"}},
    {"VersionWithBlank", {"--user", "u", "Test.Echo", " 1", "echo"}},
    {"VersionTooBig", {"--user", "u", "Test.Echo", "99999999999", "echo"}},
    {"ParamWithoutEquals", {"--user", "u", "Test.Echo", "1", "echo", "novalue"}},
    {"ParamWithoutName", {"--user", "u", "Test.Echo", "1", "echo", "=value"}},
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class HostMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(HostMalformed, ExitsTwoWithUsageAndNoEnvelope) {
    HostRun run = RunHost(WithModules(TEST_MODULES_DIR, GetParam().args));
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 2);
    // A caller that parses stdout must not find half an envelope there; the complaint goes to
    // stderr.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, HostMalformed, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace

// One good module among files that are not: the bad ones must not keep it from answering. Both
// unusable .so files are named in the log, while notes.txt is passed over without a word.
TEST(HostModules, SkipsWhatIsNotAModule) {
    ScratchDir dir;
    std::filesystem::copy_file(ECHO_MODULE, dir.Path("echo_module.so"));
    std::filesystem::copy_file(std::string(TEST_MODULES_DIR) + "/not_a_module.so",
                               dir.Path("not_a_module.so"));
    std::ofstream(dir.Path("broken.so")) << "not an object file";
    std::ofstream(dir.Path("notes.txt")) << "ignored";

    HostRun run = RunHost({"--modules", dir.Path(""), "--user", "u", "Test.Echo", "1", "empty"});
    ExpectEnvelope(run, R"({"success":true,"data":null})");
    EXPECT_NE(run.err.find("broken.so"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not_a_module.so"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("notes.txt"), std::string::npos) << run.err;
}

TEST(HostModules, RefusesAModuleThatNeedsWhatTheHostLacks) {
    ScratchDir dir;
    std::filesystem::copy_file(ECHO_MODULE, dir.Path("echo_module.so"));
    std::filesystem::copy_file(MISSING_SYMBOL_MODULE, dir.Path("missing_symbol_module.so"));

    HostRun echo = RunHost({"--modules", dir.Path(""), "--user", "u", "Test.Echo", "1", "empty"});
    ExpectEnvelope(echo, R"({"success":true,"data":null})");
    // The log has to name the file and the symbol, so that whoever installed the module can tell
    // why its API is absent.
    EXPECT_NE(echo.err.find("skipping module "), std::string::npos) << echo.err;
    EXPECT_NE(
        echo.err.find("missing_symbol_module.so: undefined symbol: ZuvoFunctionOfANewerPlatform"),
        std::string::npos)
        << echo.err;

    HostRun missing =
        RunHost({"--modules", dir.Path(""), "--user", "u", "Test.Missing", "1", "answer"});
    // The API counts as unknown, 901, rather than failing when the method is called.
    ExpectEnvelope(missing, R"({"success":false,"error":{"code":901}})");
}

// a_broken.so serves as a probe: the host complains about it whenever it goes through the whole
// folder, so its absence from the log shows that Test.Echo.so alone was loaded.
TEST(HostModules, AModuleNamedAfterTheApiIsLoadedAloneWhenItServesTheMethod) {
    ScratchDir dir;
    std::filesystem::copy_file(ECHO_MODULE, dir.Path("Test.Echo.so"));
    std::ofstream(dir.Path("a_broken.so")) << "not an object file";

    HostRun served = RunHost({"--modules", dir.Path(""), "--user", "u", "Test.Echo", "1", "empty"});
    ExpectEnvelope(served, R"({"success":true,"data":null})");
    EXPECT_EQ(served.err.find("a_broken.so"), std::string::npos) << served.err;

    // Anything the named module does not serve is looked for in every module, as before.
    const std::vector<std::pair<std::vector<std::string>, std::string>> elsewhere = {
        {{"Test.Echo", "3", "echo"}, R"({"success":false,"error":{"code":902}})"},
        {{"Test.Nowhere", "1", "echo"}, R"({"success":false,"error":{"code":901}})"},
    };
    // Version 3 is missing from the named module and Test.Nowhere has no file of its own. Both
    // runs log the probe, and the codes stay those of a full search.
    for (const auto& [request, line] : elsewhere) {
        std::vector<std::string> args = {"--modules", dir.Path(""), "--user", "u"};
        args.insert(args.end(), request.begin(), request.end());
        HostRun run = RunHost(args);
        ExpectEnvelope(run, line);
        EXPECT_NE(run.err.find("a_broken.so"), std::string::npos) << run.err;
    }
}

TEST(HostModules, MissingFolderServesNothing) {
    ScratchDir dir;
    // The folder is never created, and that is no usage error: the host still exits 0 with an
    // envelope, as if the folder held no modules.
    HostRun run =
        RunHost({"--modules", dir.Path("missing"), "--user", "u", "Test.Echo", "1", "echo"});
    ExpectEnvelope(run, R"({"success":false,"error":{"code":901}})");
}

TEST(HostModules, DefaultFolderAnswersForUnknownApi) {
    // Without --modules the host uses its built-in folder. The request names an API that no module
    // is expected to serve, so the result does not hang on what is installed there.
    HostRun run = RunHost({"--user", "u", "Test.Nowhere", "1", "echo"});
    ExpectEnvelope(run, R"({"success":false,"error":{"code":901}})");
}
