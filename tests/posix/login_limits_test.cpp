// The limits a login gets from limits.conf and limits.d, against a fixture folder of both.
#include "zuvo_posix/login_limits.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace {

using zuvo::posix::LoginLimits;
using zuvo::posix::LoginOf;
using zuvo::posix::ResourceLimits;

// Builds a fixture folder with a limits.conf and a limits.d, which goes away with its scratch
// folder. Besides valid lines it holds four that must be skipped: one without the right form, one
// with a value that is no number, one with an unknown resource and one with an unknown type.
class LimitsFolder {
public:
    LimitsFolder() {
        std::ofstream(scratch_.Path("limits.conf")) << "# the system's own\n"
                                                       "*       soft  nofile  4096\n"
                                                       "*       hard  nofile  8192\n"
                                                       "@staff  soft  nofile  2048  # a group\n"
                                                       "alice   soft  nofile  1000\n"
                                                       "alice   -     core    unlimited\n"
                                                       "bob     -     stack   8192\n"
                                                       "@staff  hard  cpu     2\n"
                                                       "1000:   soft  nproc   300\n"
                                                       "@10:20  soft  locks   7\n"
                                                       "a line that is not one\n"
                                                       "alice   soft  nofile  many\n"
                                                       "alice   soft  frobs   5\n"
                                                       "alice   both  nofile  5\n";
        mkdir(scratch_.Path("limits.d").c_str(), 0755);
        // Created before 10-early.conf, so the order of reading has to come from the names, not
        // from creation.
        std::ofstream(scratch_.Path("limits.d/20-late.conf")) << "alice hard nofile 900\n";
        std::ofstream(scratch_.Path("limits.d/10-early.conf")) << "* soft nofile 5000\n";
        // Would cut alice's core limit to 1, but only names ending in .conf count.
        std::ofstream(scratch_.Path("limits.d/30-not-read.txt")) << "alice hard core 1\n";
    }
    const std::string& Root() const { return scratch_.Root(); }

private:
    testkit::ScratchDir scratch_;
};

ResourceLimits Base() {
    ResourceLimits base{};
    // Soft and hard differ, so a test can tell which of the two a line has changed.
    base.fill({100, 100000});
    base[RLIMIT_NOFILE] = {1024, 20000};
    return base;
}

struct LimitCase {
    const char* name;
    LoginOf login;
    int resource;
    rlimit expected;
};

const rlim_t kUnlimited = RLIM_INFINITY;

// The first case traced: alice's own soft line gives 1000 and beats both @staff's 2048 and the
// 5000 for everyone, though that is read later. Her hard limit comes from 20-late.conf, 900, and
// the soft one is cut down to it. For units, the file's stack value is in KiB, so 8192 becomes
// 8388608 bytes, and cpu is in minutes, so 2 becomes 120 seconds, while the soft 100 stays from
// the base.
const LimitCase kCases[] = {
    {"the user beats her group and later files, soft clamped to hard",
     {"alice", 1001, {"staff"}, {50}},
     RLIMIT_NOFILE,
     {900, 900}},
    {"both limits at once, unlimited",
     {"alice", 1001, {}, {}},
     RLIMIT_CORE,
     {kUnlimited, kUnlimited}},
    {"a group beats everyone", {"carol", 500, {"staff"}, {50}}, RLIMIT_NOFILE, {2048, 8192}},
    {"the later line of everyone wins", {"dave", 2000, {}, {}}, RLIMIT_NOFILE, {5000, 8192}},
    {"KiB", {"bob", 500, {}, {}}, RLIMIT_STACK, {8192 * 1024, 8192 * 1024}},
    {"minutes", {"carol", 500, {"staff"}, {50}}, RLIMIT_CPU, {100, 120}},
    {"a uid range", {"dave", 2000, {}, {}}, RLIMIT_NPROC, {300, 100000}},
    {"outside the uid range", {"carol", 500, {}, {}}, RLIMIT_NPROC, {100, 100000}},
    {"a gid range", {"dave", 2000, {}, {15}}, RLIMIT_LOCKS, {7, 100000}},
    {"untouched", {"dave", 2000, {}, {}}, RLIMIT_AS, {100, 100000}},
};

// The user's own line goes before a group's, and a group's before the one for everyone; among
// lines of equal rank the later wins. Soft and hard are settled separately.
TEST(LoginLimits, FollowTheLinesThatNameTheLoginMostClosely) {
    LimitsFolder folder;
    for (const LimitCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const ResourceLimits limits = LoginLimits(c.login, Base(), folder.Root());
        EXPECT_EQ(limits[static_cast<std::size_t>(c.resource)].rlim_cur, c.expected.rlim_cur);
        EXPECT_EQ(limits[static_cast<std::size_t>(c.resource)].rlim_max, c.expected.rlim_max);
    }
}

TEST(LoginLimits, WithoutFilesAreTheBaseAndTheBaseOpensAsManyFilesAsALogin) {
    // Neither limits.conf nor limits.d exists here, which must count as no lines, not as an error.
    testkit::ScratchDir empty;
    const ResourceLimits base = Base();
    const ResourceLimits limits = LoginLimits({"alice", 1001, {}, {}}, base, empty.Root());
    for (std::size_t resource = 0; resource < base.size(); ++resource) {
        EXPECT_EQ(limits[resource].rlim_cur, base[resource].rlim_cur) << resource;
        EXPECT_EQ(limits[resource].rlim_max, base[resource].rlim_max) << resource;
    }
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    const rlimit files = zuvo::posix::LoginBaseLimits()[RLIMIT_NOFILE];
    // The base's soft limit is 1024 unless this process has a lower hard limit: with a hard limit
    // of 512 it would be 512.
    EXPECT_EQ(files.rlim_cur, std::min<rlim_t>(1024, own.rlim_max));
    EXPECT_EQ(files.rlim_max, own.rlim_max);
}

}  // namespace
