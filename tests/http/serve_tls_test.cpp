// scripts/serve beyond loopback: HTTPS with a certificate it makes once and whose fingerprint it
// prints, modern TLS only, HSTS, nothing for plain HTTP on its port, and no plain HTTP login
// beyond loopback at all.
#include "curl_exchange.h"
#include "password_hash.h"
#include "process_run.h"
#include "raw_connection.h"
#include "read_file.h"
#include "scratch_dir.h"
#include "serve_process.h"
#include "share_tree.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

// Starts the real serve script as a child process and judges it from outside: by the lines it
// prints, the files in its state folder, and the answers that curl, openssl and a raw socket get.
// TlsServe holds what one test's starts share, so a second Start finds the state folder the first
// one left. The certificate line parsed from the output gives the file that curl then trusts and
// openssl fingerprints on its own. The refusal test bypasses TlsServe and runs the script
// directly, as nothing should come up there.
const std::string kStatusTarget =
    "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=status&"
    "taskid=0123456789abcdef0123456789abcdef";
// Compared whole, with its newline. The plain HTTP test searches for the 599 alone, as a sign that
// a request was run.
const std::string kNoTaskBody = "{\"success\":false,\"error\":{\"code\":599}}\n";

// Both callers match on error text, openssl's alert and serve's refusal, so stderr has to be kept.
testkit::ProcessRun RunKeepingErrors(const std::vector<std::string>& argv) {
    testkit::Streams streams;
    streams.keepErr = true;
    return testkit::Run(argv, testkit::Environment(), streams);
}

// Each request runs as its login, so the login is an account: root's tests serve nobody.
std::string AccountLogin() {
    // A user id without a passwd entry gives null here and falls back to nobody. The returned
    // string copies the name, since getpwuid's storage may be overwritten by a later call.
    const passwd* entry = getpwuid(geteuid());
    return geteuid() == 0 || entry == nullptr ? "nobody" : entry->pw_name;
}

// A users file of one login, and serve's arguments for it.
struct TlsServe {
    // Must stay the first member: the initialisers of users and state below call it, and members
    // are initialised in order of declaration.
    testkit::ShareTree tree{{}};
    std::string users = tree.Path("users");
    std::string state = tree.Path("state");
    std::string login = AccountLogin();

    TlsServe() {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before any Start reads it.
        std::ofstream(users) << login << ":" << testkit::PasswordHash("-6", "web-pass") << "\n";
    }
    std::unique_ptr<ServeProcess> Start(const std::vector<std::string>& more, int& port) const {
        std::vector<std::string> args = {"--users", users,     "--state",
                                         state,     "--build", SERVE_BUILD_DIR};
        args.insert(args.end(), more.begin(), more.end());
        return StartServe(args, {{"ZUVO_TASK_ROOT", tree.TaskRoot()}}, port);
    }
};

// The certificate line: its file, whether this start made it, and the fingerprint printed.
struct CertificateLine {
    std::string file;
    bool made = false;
    std::string fingerprint;
};

// Leaves file and fingerprint empty and made false when no line matches; of several matches the
// last one wins.
CertificateLine FindCertificateLine(const std::vector<std::string>& lines) {
    // The file group is lazy so that ", made now" falls to the optional group; a greedy one would
    // swallow it into the file name and made would always be false. The fingerprint is 31 pairs
    // with a colon and one without, 32 bytes in all.
    static const std::regex kLine(
        "certificate: (.*?)(, made now)?; SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})");
    CertificateLine found;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, kLine)) {
            found = {match[1], match[2].matched, match[3]};
        }
    }
    return found;
}

// Takes what follows the "=" in openssl's output: 32 pairs of digits and 31 colons make 64 + 31 =
// 95 characters, which drops the newline.
std::string FingerprintOf(const std::string& certificate) {
    const testkit::ProcessRun run = testkit::Run(
        {"/usr/bin/openssl", "x509", "-in", certificate, "-noout", "-fingerprint", "-sha256"});
    return run.out.substr(run.out.find('=') + 1, 95);
}

testkit::CurlAnswer HttpsGet(const std::string& host, int port, const std::string& certificate,
                             const std::string& login) {
    return testkit::CurlExchange("https://" + host + ":" + std::to_string(port) + kStatusTarget,
                                 {"--cacert", certificate, "-u", login});
}

// The host goes into a URL, so an IPv6 one carries its brackets. The prefix stops right before the
// port, which is known only once serve has started.
struct ListenCase {
    std::string name;
    std::vector<std::string> args;
    std::string host;           // how a client of this machine reaches it
    std::string servingPrefix;  // its "Serving" line
    bool fromElsewhere;         // it prints URLs for other machines
};

// GoogleTest finds this by the argument's type and prints the name in place of the struct's bytes.
void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class ServeScriptHttps : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ServeScriptHttps, ServesWithHstsACertificateItMadeOnceAndItsFingerprint) {
    const TlsServe setup;
    int port = 0;
    auto serve = setup.Start(GetParam().args, port);
    ASSERT_TRUE(serve->started()) << "status " << serve->exitStatus();
    const std::vector<std::string>& lines = serve->lines();
    // rfind at position 0 tests for a prefix. The closing slash keeps port 8080 from passing for
    // port 808.
    EXPECT_EQ(lines.back().rfind(GetParam().servingPrefix + std::to_string(port) + "/", 0), 0u)
        << lines.back();
    EXPECT_EQ(lines.front(), "logins: the users file " + setup.users);
    const bool elsewhere = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("open from another machine: https://", 0) == 0 &&
               line.find(":" + std::to_string(port) + "/") != std::string::npos;
    });
    EXPECT_EQ(elsewhere, GetParam().fromElsewhere);

    const CertificateLine certificate = FindCertificateLine(lines);
    EXPECT_EQ(certificate.file, setup.state + "/tls/cert.pem");
    EXPECT_TRUE(certificate.made);
    EXPECT_EQ(certificate.fingerprint, FingerprintOf(certificate.file));
    struct stat info {};
    ASSERT_EQ(stat((setup.state + "/tls/key.pem").c_str(), &info), 0);
    // 077 masks the bits of group and others: 0600 leaves 0, while 0640 would leave 040 and fail.
    EXPECT_EQ(info.st_mode & 077, 0u) << "others may read the key";

    // The certificate names the address, so curl checks it as a browser would.
    const testkit::CurlAnswer served =
        HttpsGet(GetParam().host, port, certificate.file, setup.login + ":web-pass");
    ASSERT_TRUE(served.run.ok()) << served.run.err;
    EXPECT_EQ(served.response.body, kNoTaskBody);
    const testkit::CurlAnswer refused =
        HttpsGet(GetParam().host, port, certificate.file, setup.login + ":other");
    // A 401 is still a completed exchange for curl, so this checks that the refusal, too, came
    // over a verified connection.
    ASSERT_TRUE(refused.run.ok()) << refused.run.err;
    EXPECT_EQ(refused.response.status, 401);
    for (const testkit::HttpResponse& answer : {served.response, refused.response}) {
        EXPECT_EQ(answer.Header("strict-transport-security"), "max-age=63072000");
    }
    // The first serve goes before the second starts on the same state folder. The certificate
    // struct holds its own strings, so it can still be compared below.
    serve.reset();

    auto again = setup.Start(GetParam().args, port);
    ASSERT_TRUE(again->started()) << "status " << again->exitStatus();
    const CertificateLine kept = FindCertificateLine(again->lines());
    EXPECT_FALSE(kept.made);
    EXPECT_EQ(kept.fingerprint, certificate.fingerprint);
}

// The generator's names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Listen, ServeScriptHttps,
    ::testing::Values(
        ListenCase{"Loopback", {"--tls"}, "127.0.0.1", "Serving https://127.0.0.1:", false},
        ListenCase{
            "LoopbackIpv6", {"--listen", "::1", "--tls"}, "[::1]", "Serving https://[::1]:", false},
        // Served as its canonical form, which a browser's Host header carries.
        ListenCase{"LoopbackIpv6LongForm",
                   {"--listen", "0:0:0:0:0:0:0:1", "--tls"},
                   "[::1]",
                   "Serving https://[::1]:",
                   false},
        // Beyond loopback HTTPS is the default.
        ListenCase{"EveryIpv4Address",
                   {"--listen", "0.0.0.0"},
                   "127.0.0.1",
                   "Serving https://0.0.0.0:",
                   true}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Shares its suite name with the parameterised tests without a clash, as those are registered
// under the prefix "Listen/".
TEST(ServeScriptHttps, RefusesTls11AndRunsNothingForPlainHttpOnItsPort) {
    const TlsServe setup;
    int port = 0;
    auto serve = setup.Start({"--tls"}, port);
    ASSERT_TRUE(serve->started()) << "status " << serve->exitStatus();

    // Security level 0 lets the client itself offer TLS 1.1; at a higher level openssl may give up
    // on its own, and the alert expected below would not come from the server.
    const testkit::ProcessRun old = RunKeepingErrors({"/usr/bin/openssl", "s_client", "-connect",
                                                      "127.0.0.1:" + std::to_string(port),
                                                      "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_FALSE(old.ok());
    EXPECT_NE(old.err.find("alert protocol version"), std::string::npos) << old.err;

    testkit::RawConnection plain(port);
    // The login is valid, so only the missing TLS can stop this request; "plain=1" marks it for
    // the search of the access log.
    ASSERT_TRUE(plain.Send(
        "GET " + kStatusTarget + "&plain=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Authorization: " +
        testkit::BasicAuthorization(setup.login, "web-pass") + "\r\nConnection: close\r\n\r\n"));
    const std::string answer =
        plain.ReadToClose(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("599"), std::string::npos) << answer;
    EXPECT_EQ(testkit::ReadFile(setup.state + "/run/access.log").find("plain=1"),
              std::string::npos);
}

TEST(ServeScriptRefuses, PlainHttpLoginsBeyondLoopback) {
    const ScratchDir scratch;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--listen", "0.0.0.0", "--no-tls"},
          std::vector<std::string>{"--listen", "::", "--no-tls"},
          std::vector<std::string>{"--listen", "[fd00::2]", "--no-tls", "--pam"}}) {
        std::vector<std::string> argv = {"/bin/bash", SERVE_SCRIPT, "--state",
                                         scratch.Path("state")};
        argv.insert(argv.end(), args.begin(), args.end());
        const testkit::ProcessRun run = RunKeepingErrors(argv);
        // Serve's message names the address without brackets: "[fd00::2]" has 9 characters, and
        // the 7 from index 1 are "fd00::2".
        const std::string address =
            args[1][0] == '[' ? args[1].substr(1, args[1].size() - 2) : args[1];
        // WEXITSTATUS means something only after a normal exit, so a death by signal fails here as
        // well.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "serve: plain HTTP on " + address +
                               " would send every password in the clear to the network; serve "
                               "HTTPS there (drop --no-tls), or plain HTTP on 127.0.0.1 only\n");
    }
    // The refusal has to come before serve creates anything, even its state folder.
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("state")));
}

}  // namespace
