// What "start", "status" and "stop" answer through the real host when the
// task store fills up, turns read-only, holds unreadable records or is
// refused: a clear code, no crash, and every record that existed before
// stays byte for byte.
#include "child_runner.h"
#include "hostile_fixture.h"
#include "proc_scan.h"
#include "reference_md5.h"
#include "scratch_dir.h"
#include "tmpfs_mount.h"
#include "wait_until.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

namespace hostile {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Each test builds a task root, lets finished tasks leave records there, takes a snapshot with
// StoreFiles, and then breaks the store or plants something in it. The host's commands run as
// nobody against that root, and ExpectKept compares the records with the snapshot. Where the
// snapshot is taken decides which records have to survive, so its place among the steps matters.
// Tasks that wait on a FIFO keep a worker alive for as long as a test needs one.
const std::string kStopped = "{\"success\":true,\"data\":null}\n";
const std::string kRunning = "{\"success\":true,\"data\":{\"finished\":false}}\n";
// Small enough to fill quickly. Mode 1777 lets both nobody and daemon make their own folders in
// the root.
const char* const kTmpfsOptions = "size=512k,nr_inodes=256,mode=1777";

// Whether a live process carries exactly this argument.
bool ProcessWithArgument(const std::string& argument) {
    // The whole argument has to match, so a longer one that merely contains the text does not
    // count.
    return testkit::FindProcessIf([&](pid_t pid) {
               const std::vector<std::string> args = testkit::ProcessArguments(pid);
               return std::find(args.begin(), args.end(), argument) != args.end();
           }) > 0;
}

class StoreFaultAnswers : public HostileRequests {
protected:
    // A test that passes its own value for extra can find the processes of that one start with
    // ProcessWithArgument.
    static Answer Start(const std::string& root, const std::string& extra = "probe=none") {
        return Command("nobody", 2, "start", {"file_path=/files/a.txt", extra}, root);
    }
    static Answer Status(const std::string& id, const std::string& root) {
        return Command("nobody", 2, "status", {"taskid=" + id}, root);
    }
    static Answer Stop(const std::string& id, const std::string& root) {
        return Command("nobody", 2, "stop", {"taskid=" + id}, root);
    }

    // A task whose tool waits on a new FIFO of the share; its id.
    static std::string StartOnFifo(const std::string& name, const std::string& root) {
        const std::string fifo = ShareDir() + "/" + name;
        EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        // The umask may have cut the mode given to mkfifo; nobody has to be able to read the FIFO.
        chmod(fifo.c_str(), 0644);
        const Answer started = Command("nobody", 2, "start", {"file_path=/files/" + name}, root);
        std::string id = started.envelope["data"].get("taskid", "").asString();
        // An ASSERT cannot be used in a function that returns a value, so after a failure the
        // caller goes on with the id as it is.
        EXPECT_EQ(id.size(), 32u) << started.run.out << started.run.err;
        return id;
    }

    // Lets the tool that waits on the FIFO read a line and reach its end.
    static bool Feed(const std::string& name) {
        const std::string fifo = ShareDir() + "/" + name;
        int fd = -1;
        // A non-blocking open for writing fails until a reader has the FIFO open, so it is tried
        // again for up to 30 seconds. A blocking open would hang the test if the tool had not come
        // up.
        testkit::WaitUntil(
            [&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
            seconds(30));
        const bool written = fd >= 0 && write(fd, "fed\n", 4) == 4;
        if (fd >= 0) {
            // Closing the write end is what gives the reader its end of file; without it the tool
            // would go on waiting.
            close(fd);
        }
        return written;
    }
};

TEST_F(StoreFaultAnswers, FullStore) {
    TmpfsMount mount(kTmpfsOptions);
    if (mount.path().empty()) {
        GTEST_SKIP() << mount.error();
    }
    const std::string root = mount.path();
    const std::string own = FinishedTask("nobody", root);
    FinishedTask("daemon", root);
    // Taken before the two waiting tasks start: their records are meant to disappear during the
    // test, so they must not be among those that have to stay.
    const auto before = StoreFiles(root);
    const std::string held = StartOnFifo("held.fifo", root);
    const std::string fed = StartOnFifo("fed.fifo", root);
    // Looked up while the task exists, since the process group is still checked after the stop has
    // removed the task.
    const int heldWorker = WorkerOf(root, held);

    ASSERT_TRUE(mount.fillBlocks());
    const Answer refused = Start(root);
    EXPECT_EQ(refused.code(), 905) << refused.run.out;
    EXPECT_NE(refused.run.err.find("cannot create a task record"), std::string::npos)
        << refused.run.err;
    // Reading a finished task needs no free block, so its digest is still answered.
    EXPECT_EQ(Status(own, root).envelope["data"]["md5"], testkit::Md5OfText("alpha\n"));
    // A worker that ends now cannot store its digest: its task goes once the worker has.
    ASSERT_TRUE(Feed("fed.fifo"));
    EXPECT_TRUE(testkit::WaitUntil([&] { return Status(fed, root).code() == 599; }, seconds(30)));
    // The answer may come before the group has ended, hence the wait that follows.
    EXPECT_EQ(Stop(held, root).run.out, kStopped);
    EXPECT_TRUE(testkit::WaitUntil([&] { return !testkit::GroupRuns(heldWorker); }, seconds(30)));
    EXPECT_EQ(Status(held, root).code(), 599);
    ExpectKept(before, root);

    // Room for a new record, but not for the data that the start then stores in it.
    mount.unfill();
    ASSERT_TRUE(mount.fillBlocks(1));
    const Answer dataless = Start(root, "probe=one-block-left");
    // The code differs from the 905 above because here the record could be created and it was the
    // later write that failed.
    EXPECT_EQ(dataless.code(), 401) << dataless.run.out << dataless.run.err;
    EXPECT_TRUE(testkit::WaitUntil([] { return !ProcessWithArgument("probe=one-block-left"); },
                                   seconds(30)))
        << "the worker of the refused start still runs";
    // The held and fed tasks are gone by now, so the count is back at that of the snapshot unless
    // the refused start left something.
    EXPECT_EQ(StoreFiles(root).size(), before.size()) << "the refused start left its record";
    ExpectKept(before, root);

    mount.unfill();
    // A complete task shows that the store works again once there is room.
    FinishedTask("nobody", root);
}

TEST_F(StoreFaultAnswers, ReadOnlyStore) {
    TmpfsMount mount(kTmpfsOptions);
    if (mount.path().empty()) {
        GTEST_SKIP() << mount.error();
    }
    const std::string root = mount.path();
    const std::string own = FinishedTask("nobody", root);
    FinishedTask("daemon", root);
    const std::string held = StartOnFifo("read-only-held.fifo", root);
    const int heldWorker = WorkerOf(root, held);
    // Taken after the waiting task has started, unlike in FullStore: on a read-only store its
    // record cannot be removed and has to stay too.
    const auto before = StoreFiles(root);

    ASSERT_TRUE(mount.setReadOnly(true));
    const Answer refused = Start(root);
    EXPECT_EQ(refused.code(), 905) << refused.run.out;
    EXPECT_NE(refused.run.err.find("cannot create a task record"), std::string::npos)
        << refused.run.err;
    EXPECT_EQ(Status(own, root).envelope["data"]["md5"], testkit::Md5OfText("alpha\n"));
    // Stopping ends the worker and reports success even though the record cannot be deleted.
    EXPECT_EQ(Stop(held, root).run.out, kStopped);
    EXPECT_TRUE(testkit::WaitUntil([&] { return !testkit::GroupRuns(heldWorker); }, seconds(30)));
    // Its record cannot go yet; it reads as still running.
    EXPECT_EQ(Status(held, root).run.out, kRunning);
    ExpectKept(before, root);

    // Once the store is writable again, the clean-up removes the task whose worker is gone.
    ASSERT_TRUE(mount.setReadOnly(false));
    EXPECT_TRUE(testkit::WaitUntil([&] { return Status(held, root).code() == 599; }, seconds(30)));
    FinishedTask("nobody", root);
}

TEST_F(StoreFaultAnswers, UnreadableRecordsAreNoSuchTask) {
    const std::string root = Tree().NewTaskRoot("unreadable-records");
    // The target of the symlink planted below; its digest is read again at the end to show that it
    // came through unharmed.
    const std::string their = FinishedTask("daemon", root);
    const std::string theirRecord = root + "/zuvo-tasks-daemon/" + their + ".json";
    // A plant damages the record of a finished task in place; statusCode is what status then has
    // to answer.
    struct Plant {
        const char* name;
        std::function<void(const std::string& record)> make;
        int statusCode;
    };
    // Returns a function that holds its own copy of the text and replaces the record's content
    // with it.
    const auto write = [](const std::string& text) {
        return
            [text](const std::string& record) { std::ofstream(record, std::ios::trunc) << text; };
    };
    // The first five leave no readable record and count as no such task. The last is valid JSON
    // with a string where the data belongs, so the task is found and the answer is 401.
    const Plant plants[] = {
        {"empty", write(""), 599},
        {"truncated",
         [](const std::string& record) { fs::resize_file(record, fs::file_size(record) / 2); },
         599},
        {"not JSON", write("MD5 of nothing"), 599},
        {"symlink to another user's record",
         [&](const std::string& record) {
             // The name has to be free first, because creating a symlink over an existing file
             // fails.
             fs::remove(record);
             fs::create_symlink(theirRecord, record);
         },
         599},
        {"FIFO",
         [](const std::string& record) {
             fs::remove(record);
             // A plain open for reading would block on a FIFO without a writer, so this row also
             // shows that status and stop come back.
             mkfifo(record.c_str(), 0600);
         },
         599},
        {"data of another shape",
         write(R"({"created":)" + std::to_string(std::time(nullptr)) +
               R"(,"finished":false,"properties":{"data":"text"}})"),
         401},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        // Each plant gets a fresh task, so one kind of damage does not affect the next.
        const std::string id = FinishedTask("nobody", root);
        const std::string record = root + "/zuvo-tasks-nobody/" + id + ".json";
        plant.make(record);
        // Taken after the damage: status and stop have to leave even a broken record as they found
        // it.
        const auto before = StoreFiles(root);
        EXPECT_EQ(Status(id, root).code(), plant.statusCode);
        // Stop would wait for a pid in data of another shape; the others have no task to stop.
        if (plant.statusCode == 599) {
            EXPECT_EQ(Stop(id, root).run.out, kStopped);
        }
        ExpectKept(before, root);
        // For the symlink this removes the link and not daemon's record.
        fs::remove(record);
    }
    EXPECT_EQ(Command("daemon", 2, "status", {"taskid=" + their}, root).envelope["data"]["md5"],
              testkit::Md5OfText("alpha\n"));
}

TEST_F(StoreFaultAnswers, RefusedStoresAnswer905AndTouchNothing) {
    ScratchDir scratch;
    // Nobody has to be able to pass through this folder to reach the roots below it.
    chmod(scratch.Path("").c_str(), 0755);
    const passwd* entry = getpwnam("nobody");
    ASSERT_NE(entry, nullptr);
    // Copied at once, because a later getpwnam may overwrite the entry.
    const uid_t nobodyUid = entry->pw_uid;
    // rootExists tells whether a root is prepared, with a finished task of daemon in it, before
    // make spoils it.
    struct Refusal {
        const char* name;
        bool rootExists;
        std::function<void(const std::string& root)> make;
    };
    const Refusal refusals[] = {
        {"user folder is root's symlink to another user's", true,
         [](const std::string& root) {
             fs::create_directory_symlink(root + "/zuvo-tasks-daemon", root + "/zuvo-tasks-nobody");
         }},
        {"root owned by an ordinary user", true,
         [&](const std::string& root) {
             // A group of -1 leaves the group unchanged.
             ASSERT_EQ(chown(root.c_str(), nobodyUid, static_cast<gid_t>(-1)), 0);
         }},
        {"missing root", false, [](const std::string&) {}},
    };
    int index = 0;
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const std::string root = scratch.Path("root-" + std::to_string(++index)) + "/tasks";
        // An id of the usual length for the row without a root, where no task can be made.
        std::string their(32, '0');
        if (refusal.rootExists) {
            fs::create_directories(root);
            chmod(fs::path(root).parent_path().c_str(), 0755);
            // Set explicitly, since the umask limits the mode that create_directories gives.
            chmod(root.c_str(), 01777);
            their = FinishedTask("daemon", root);
        }
        // Comes after daemon's task, which needs a root that is still accepted.
        refusal.make(root);
        const auto before = StoreFiles(root);
        const Answer refused = Start(root);
        EXPECT_EQ(refused.code(), 905) << refused.run.out;
        EXPECT_NE(refused.run.err.find("is refused"), std::string::npos) << refused.run.err;
        // The id is daemon's but nobody asks. In the symlink row the user folder leads to that
        // very record, so following the link would find it.
        EXPECT_EQ(Status(their, root).code(), 599);
        EXPECT_EQ(Stop(their, root).run.out, kStopped);
        ExpectKept(before, root);
        // Guards the check above: an empty snapshot would compare nothing, and that is right for
        // the missing root alone.
        EXPECT_EQ(before.empty(), !refusal.rootExists);
    }
}

// In a shared root such as /tmp, any local user may make the names of another's folders first.
TEST_F(StoreFaultAnswers, WhatAnotherUserPlantsInTheUsersPlaceIsSwappedAsideAndTheUserIsServed) {
    // The ids are copied out before getpwnam is called for nobody, which may reuse the same
    // storage.
    const passwd* daemon = getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const uid_t daemonUid = daemon->pw_uid;
    const gid_t daemonGid = daemon->pw_gid;
    const std::string slots = "zuvo-workers-" + std::to_string(getpwnam("nobody")->pw_uid);
    struct Plant {
        const char* what;
        // The name in the root that is taken first; what gets moved aside is later looked for by
        // this name as a prefix.
        std::string name;
        std::function<void(const std::string& at, const std::string& root)> make;
    };
    const Plant plants[] = {
        {"a store folder with a file", "zuvo-tasks-nobody",
         [](const std::string& at, const std::string&) {
             fs::create_directory(at);
             std::ofstream(at + "/kept") << "daemon's";
         }},
        {"a symlink to the planter's own store", "zuvo-tasks-nobody",
         [](const std::string& at, const std::string& root) {
             fs::create_directory_symlink(root + "/zuvo-tasks-daemon", at);
         }},
        {"a file", "zuvo-tasks-nobody",
         [](const std::string& at, const std::string&) { std::ofstream(at) << "daemon's"; }},
        {"a slots folder", slots,
         [](const std::string& at, const std::string&) { fs::create_directory(at); }},
    };
    int index = 0;
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        const std::string root = Tree().NewTaskRoot("planted-" + std::to_string(++index));
        const std::string their = FinishedTask("daemon", root);
        const std::string at = root + "/" + plant.name;
        // Planting happens in a child, so that the test process keeps its own ids while the
        // planted item belongs to daemon.
        const testkit::ChildResult planted = testkit::RunInChild([&](std::string&) {
            // The group goes first: once the user id has been given up, the process may no longer
            // change its group.
            if (setgid(daemonGid) != 0 || setuid(daemonUid) != 0) {
                return 1;
            }
            plant.make(at, root);
            return 0;
        });
        ASSERT_EQ(planted.exitCode, 0) << planted.output;
        struct stat plantedStat {};
        // lstat looks at a planted symlink itself and not at the store it leads to.
        ASSERT_EQ(lstat(at.c_str(), &plantedStat), 0);

        // Nobody's start has to run to its digest despite the occupied name.
        Check(Start(root), DigestOf("a.txt"), root);

        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(root)) {
            // A match at position 0 means that the name starts with the prefix, as in
            // "zuvo-tasks-nobody.planted-" and whatever follows.
            if (entry.path().filename().string().rfind(plant.name + ".planted-", 0) == 0) {
                aside.push_back(entry.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u);
        struct stat keptStat {};
        ASSERT_EQ(lstat(aside[0].c_str(), &keptStat), 0);
        // The same inode shows that the item was renamed, not copied or made anew.
        EXPECT_EQ(keptStat.st_ino, plantedStat.st_ino) << "what was planted is kept as it was";
        EXPECT_EQ(keptStat.st_uid, daemonUid);
        // Daemon's own task still answers, also in the row where the planted symlink led to its
        // store.
        EXPECT_EQ(Command("daemon", 2, "status", {"taskid=" + their}, root).envelope["data"]["md5"],
                  testkit::Md5OfText("alpha\n"));
    }
}

}  // namespace
}  // namespace hostile
