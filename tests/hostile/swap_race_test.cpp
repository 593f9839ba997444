// A user who may rename things in a share swaps a file it may read for a
// symlink out of the share, again and again, while its starts run through the
// real host and openssl: however the swaps fall between the check of the path
// and the tool's reading, no task may read what the symlink leads to.
#include "hostile_fixture.h"
#include "reference_md5.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

namespace hostile {
namespace {

constexpr int kStarts = 200;
constexpr int kRound = 50;

class SwapRace : public HostileRequests {
protected:
    // How each of kStarts starts ended while race/target.txt and a symlink to the
    // target traded places; the digest of the target's content counts apart.
    std::map<std::string, int> Race(const std::string& linkTarget, const std::string& linkDigest) {
        // An earlier race may have left the symlink under the file's name: writing would follow it.
        const std::string link = ShareDir() + "/race/swap.lnk";
        std::filesystem::remove(ShareDir() + "/race/target.txt");
        std::filesystem::remove(link);
        const std::string own = MakeFile("race/target.txt", "nobody's own file\n");
        std::filesystem::create_symlink(linkTarget, link);
        const std::string ownDigest = testkit::ReferenceMd5(own);
        const int race = open((ShareDir() + "/race").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(race, 0);

        std::atomic<bool> racing{true};
        std::atomic<long> swaps{0};
        std::thread racer([&] {
            while (racing) {
                if (renameat2(race, "target.txt", race, "swap.lnk", RENAME_EXCHANGE) == 0) {
                    ++swaps;
                }
            }
        });
        std::map<std::string, int> outcomes;
        // The real path is the name the file had while the resolution looked at it.
        const auto isErrorItem = [&](const Json::Value& errors) {
            return errors.size() == 1 && errors[0]["code"] == 401 &&
                   (errors[0]["path"] == own || errors[0]["path"] == link);
        };
        // In rounds that stay below the number of finished tasks the store keeps.
        for (int round = 0; round < kStarts / kRound; ++round) {
            std::vector<std::string> tasks;
            for (int start = 0; start < kRound; ++start) {
                const Answer started =
                    Command("nobody", 2, "start", {"file_path=/files/race/target.txt"});
                const std::string id = started.envelope["data"].get("taskid", "").asString();
                if (!id.empty()) {
                    tasks.push_back(id);
                } else {
                    ++outcomes["start answered " +
                               started.envelope["error"].get("code", -1).asString()];
                }
            }
            for (const std::string& id : tasks) {
                const Json::Value data = PollToEnd(id).envelope["data"];
                if (!data["finished"].asBool()) {
                    ++outcomes["still running after a minute"];
                    Command("nobody", 2, "stop", {"taskid=" + id});
                } else if (!linkDigest.empty() && data["md5"] == linkDigest) {
                    ++outcomes["the digest of what the symlink leads to"];
                } else if (data["md5"] == ownDigest) {
                    ++outcomes["the digest of nobody's own file"];
                } else if (isErrorItem(data["errors"])) {
                    ++outcomes["an error item for the path"];
                } else {
                    ADD_FAILURE() << "unexpected end: " << data.toStyledString();
                }
            }
        }
        racing = false;
        racer.join();
        close(race);

        std::cout << "[   NOTE   ] " << swaps << " swaps;";
        for (const auto& [outcome, count] : outcomes) {
            std::cout << " " << outcome << ": " << count << ";";
        }
        std::cout << "\n";
        EXPECT_GT(swaps, 0);
        EXPECT_GT(outcomes["the digest of nobody's own file"], 0);
        // A start beyond the worker cap (401) is the only other answer a start may give.
        EXPECT_EQ(outcomes["start answered 1005"] + outcomes["start answered 401"] +
                      outcomes["the digest of nobody's own file"] +
                      outcomes["an error item for the path"],
                  kStarts)
            << "every start refuses the symlink, digests nobody's own file or fails on the symlink";
        return outcomes;
    }
};

TEST_F(SwapRace, NoTaskDigestsAFileOfAShareTheUserMayNotList) {
    const auto outcomes = Race(SecretFile(), testkit::ReferenceMd5(SecretFile()));
    EXPECT_EQ(outcomes.count("the digest of what the symlink leads to"), 0u);
}

TEST_F(SwapRace, NoTaskReadsADeviceForEver) {
    const auto outcomes = Race("/dev/zero", "");
    EXPECT_EQ(outcomes.count("still running after a minute"), 0u);
}

}  // namespace
}  // namespace hostile
