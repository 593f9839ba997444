#include "child_runner.h"
#include "krt_task.h"
#include "store_fixture.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

// Tasks are made before any is shaped, because making a task sweeps the store too.
class TaskCleanup : public StoreTest {
protected:
    std::vector<std::string> newTasks(int count) const {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(newTask());
        }
        return ids;
    }

    void setData(const std::string& id, const Json::Value& data) const {
        EXPECT_TRUE(KRT::Task("root", id.c_str()).setProperty("data", data));
    }

    void finishAgo(const std::string& id, std::int64_t secondsAgo) const {
        EXPECT_TRUE(KRT::Task("root", id.c_str()).finish(false));
        backdate(id, "finishedAt", secondsAgo);
    }

    bool exists(const std::string& id) const { return fileExists(recordPath(id)); }

    void makeOld(const std::string& name, int secondsAgo) const {
        std::string path = folderOf() + "/" + name;
        std::ofstream(path) << "x";
        timespec times[2] = {{epochSeconds() - secondsAgo, 0}, {epochSeconds() - secondsAgo, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

Json::Value workerData(Json::Value pid) {
    Json::Value data(Json::objectValue);
    data["pid"] = std::move(pid);
    return data;
}

// A process that leads its own group, as a worker does, and lives until killed.
std::unique_ptr<testkit::Child> liveWorker() {
    auto child = std::make_unique<testkit::Child>([](std::string&) {
        setpgid(0, 0);
        pause();
        return 0;
    });
    // Also from this side, so the group exists before anyone looks at it.
    setpgid(child->pid(), child->pid());
    return child;
}

int deadWorkerPid() {
    testkit::Child child([](std::string&) { return setpgid(0, 0) == 0 ? 0 : 1; });
    int pid = child.pid();
    child.Wait();
    return pid;
}

TEST_F(TaskCleanup, FinishedTasksStayForTheGracePeriod) {
    struct Case {
        const char* setting;  // null: unset
        bool recentKept;      // finished 100 s ago
        bool oldKept;         // finished 700 s ago
    };
    const Case cases[] = {
        {nullptr, true, false}, {"abc", true, false}, {"-5", true, false},
        {"", true, false},      {"30", false, false}, {"1000", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
        if (c.setting != nullptr) {
            setenv("ZUVO_TASK_GRACE_SECONDS", c.setting, 1);
        } else {
            unsetenv("ZUVO_TASK_GRACE_SECONDS");
        }
        std::vector<std::string> ids = newTasks(2);
        const std::string& recent = ids[0];
        const std::string& old = ids[1];
        finishAgo(recent, 100);
        finishAgo(old, 700);
        int expectedRemoved = (c.recentKept ? 0 : 1) + (c.oldKept ? 0 : 1);
        EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), expectedRemoved);
        EXPECT_EQ(exists(recent), c.recentKept);
        EXPECT_EQ(exists(old), c.oldKept);
        KRT::Task("root", recent.c_str()).remove();
        KRT::Task("root", old.c_str()).remove();
    }
}

TEST_F(TaskCleanup, ForceRemovesTheGivenFinishedTaskOnly) {
    std::vector<std::string> ids = newTasks(3);
    const std::string& finished = ids[0];
    const std::string& other = ids[1];
    const std::string& running = ids[2];
    finishAgo(finished, 0);
    finishAgo(other, 0);
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, true), 0);

    KRT::Task runningTask("root", running.c_str());
    EXPECT_EQ(VlbLibRemoveFinishedTask(&runningTask, -1, true), 0);
    EXPECT_TRUE(exists(running));

    KRT::Task finishedTaskObject("root", finished.c_str());
    EXPECT_EQ(VlbLibRemoveFinishedTask(&finishedTaskObject, -1, true), 1);
    EXPECT_FALSE(exists(finished));
    EXPECT_TRUE(exists(other));
}

TEST_F(TaskCleanup, UnfinishedTasksGoWhenTheirWorkerIsGone) {
    std::unique_ptr<testkit::Child> live = liveWorker();
    testkit::Child notLeader([](std::string&) {
        pause();
        return 0;
    });
    int dead = deadWorkerPid();

    std::vector<std::string> ids = newTasks(9);
    const std::string& withDead = ids[0];
    const std::string& withLive = ids[1];
    const std::string& withNonLeader = ids[2];
    const std::string& unstarted = ids[3];
    const std::string& oddPid = ids[4];
    const std::string& stale = ids[5];
    const std::string& given = ids[6];
    const std::string& recordedLive = ids[7];
    const std::string& nonPositivePid = ids[8];
    setData(withDead, workerData(dead));
    setData(withLive, workerData(live->pid()));
    setData(withNonLeader, workerData(notLeader.pid()));
    setData(oddPid, workerData("123"));
    setData(nonPositivePid, workerData(0));
    backdate(stale, "created", 200);
    // The given task's pid argument counts instead of the recorded one.
    setData(given, workerData(dead));
    setData(recordedLive, workerData(live->pid()));
    KRT::Task givenTask("root", given.c_str());

    EXPECT_EQ(VlbLibRemoveFinishedTask(&givenTask, live->pid(), false), 3);
    EXPECT_FALSE(exists(withDead));
    EXPECT_TRUE(exists(withLive));
    EXPECT_FALSE(exists(withNonLeader));
    EXPECT_TRUE(exists(unstarted));
    EXPECT_TRUE(exists(oddPid));
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(given));
    EXPECT_TRUE(exists(nonPositivePid));

    KRT::Task recordedLiveTask("root", recordedLive.c_str());
    // Now the earlier given task is judged by its recorded, dead pid.
    EXPECT_EQ(VlbLibRemoveFinishedTask(&recordedLiveTask, dead, false), 2);
    EXPECT_FALSE(exists(recordedLive));
    EXPECT_FALSE(exists(given));
}

TEST_F(TaskCleanup, OldestFinishedTasksGoBeyondTheCap) {
    setenv("ZUVO_TASK_CAP", "3", 1);
    std::unique_ptr<testkit::Child> live = liveWorker();
    std::vector<std::string> byAge = newTasks(5);
    std::string running = newTask();
    setData(running, workerData(live->pid()));
    for (std::size_t i = 0; i < byAge.size(); ++i) {
        finishAgo(byAge[i], 50 - 10 * static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 2);
    EXPECT_FALSE(exists(byAge[0]));
    EXPECT_FALSE(exists(byAge[1]));
    for (std::size_t i = 2; i < byAge.size(); ++i) {
        EXPECT_TRUE(exists(byAge[i]));
    }
    EXPECT_TRUE(exists(running));
}

// All finish within about a second, so only the exact finishing time orders them.
TEST_F(TaskCleanup, BeyondTheCapReadResultsGoFirstThenTheEarliestFinished) {
    setenv("ZUVO_TASK_CAP", "3", 1);
    std::vector<std::string> inFinishingOrder = newTasks(6);
    for (const std::string& id : inFinishingOrder) {
        EXPECT_TRUE(KRT::Task("root", id.c_str()).finish(false));
    }
    for (int read : {4, 1}) {
        EXPECT_TRUE(KRT::Task("root", inFinishingOrder[read].c_str()).markResultRead());
    }
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 3);
    const bool kept[] = {false, false, true, true, false, true};
    for (std::size_t i = 0; i < inFinishingOrder.size(); ++i) {
        EXPECT_EQ(exists(inFinishingOrder[i]), kept[i]) << "task " << i;
    }
}

TEST_F(TaskCleanup, TheReadMarkKeepsTheRecordAndNeverRecreatesOne) {
    const std::string id = newTask(Json::Value("result"));
    KRT::Task task("root", id.c_str());
    ASSERT_TRUE(task.finish(false));
    const Json::Value finished = readRecordFile(id);
    EXPECT_TRUE(task.markResultRead());
    EXPECT_TRUE(task.markResultRead());
    Json::Value marked = readRecordFile(id);
    EXPECT_EQ(marked["resultRead"], true);
    marked.removeMember("resultRead");
    EXPECT_EQ(marked, finished);

    ASSERT_TRUE(task.remove());
    EXPECT_FALSE(task.markResultRead());
    EXPECT_EQ(taskEntries(), std::vector<std::string>{});
}

// A status without a task id still calls the clean-up, which must not make the user's folder.
TEST_F(TaskCleanup, WithoutATaskItMakesNoFolder) {
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 0);
    EXPECT_FALSE(fileExists(folderOf()));
}

TEST_F(TaskCleanup, StrayFilesGoOnceAMinuteOld) {
    newTask();
    const std::string oldTemp = std::string(32, 'a') + "." + std::string(16, '0') + ".tmp";
    const std::string freshTemp = std::string(32, 'a') + "." + std::string(16, '1') + ".tmp";
    const std::string orphanLock = std::string(32, 'c') + ".lock";
    const std::string oldCorrupt = std::string(32, 'd') + ".json";
    const std::string freshCorrupt = std::string(32, 'e') + ".json";
    const std::string foreign = "notes.txt";
    makeOld(oldTemp, 120);
    makeOld(freshTemp, 0);
    makeOld(orphanLock, 120);
    makeOld(oldCorrupt, 120);
    makeOld(std::string(32, 'd') + ".lock", 120);
    makeOld(freshCorrupt, 0);
    makeOld(foreign, 120);

    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 0);
    EXPECT_FALSE(fileExists(folderOf() + "/" + oldTemp));
    EXPECT_FALSE(fileExists(folderOf() + "/" + orphanLock));
    EXPECT_FALSE(fileExists(folderOf() + "/" + oldCorrupt));
    EXPECT_FALSE(fileExists(folderOf() + "/" + std::string(32, 'd') + ".lock"));
    EXPECT_TRUE(fileExists(folderOf() + "/" + freshTemp));
    EXPECT_TRUE(fileExists(folderOf() + "/" + freshCorrupt));
    EXPECT_TRUE(fileExists(folderOf() + "/" + foreign));
}

// A store of finished tasks alone is not swept again until one comes due or the folder changes;
// each event below must still be acted on at the first clean-up after it.
TEST_F(TaskCleanup, AStoreLeftWithNothingDueIsSweptAgainOnceSomethingMayBe) {
    struct Case {
        const char* name;
        std::function<void(const std::string& kept)> event;
        bool keptStays;
    };
    std::vector<std::string> dead;
    const Case cases[] = {
        {"the kept task's grace ends", [](const std::string&) { sleep(2); }, false},
        {"a lower grace setting",
         [](const std::string&) { setenv("ZUVO_TASK_GRACE_SECONDS", "30", 1); }, false},
        {"a new task whose worker dies",
         [&](const std::string&) { dead.push_back(newTask(workerData(deadWorkerPid()))); }, true},
        {"another task finishes beyond a cap of one",
         [&](const std::string&) {
             setenv("ZUVO_TASK_CAP", "1", 1);
             KRT::Task other("root", nullptr);
             EXPECT_TRUE(other.finish(false));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kept = newTask();
        setData(kept, workerData(1));
        // Past the default grace of 600 s within two seconds.
        finishAgo(kept, 599);
        // Twice, with the folder's stamp a second old each time: the first makes the mark's file.
        for (int i = 0; i < 2; ++i) {
            timespec old[2] = {{epochSeconds() - 5, 0}, {epochSeconds() - 5, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, folderOf().c_str(), old, 0), 0);
            EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 0);
        }
        ASSERT_TRUE(exists(kept));
        c.event(kept);
        VlbLibRemoveFinishedTask(nullptr, -1, false);
        EXPECT_EQ(exists(kept), c.keptStays);
        for (const std::string& id : dead) {
            EXPECT_FALSE(exists(id));
        }
        std::filesystem::remove_all(folderOf());
        unsetenv("ZUVO_TASK_GRACE_SECONDS");
        unsetenv("ZUVO_TASK_CAP");
    }
}

TEST_F(TaskCleanup, CreatingATaskAlsoSweeps) {
    std::string old = newTask();
    finishAgo(old, 700);
    KRT::Task fresh("root", nullptr);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(fresh.getTaskId()));
}

// Past 32 records a store is swept whole at most once per 10 s; its marker's
// mtime is the last sweep, so moving it back stands for the time passing.
class LargeStoreCleanup : public TaskCleanup {
protected:
    static constexpr int kLargeStore = 40;
    // The marker is set in whole seconds from a clock read a moment before the store
    // reads its own, and a second may end in between: ages stay seconds off the interval.
    static constexpr int kWellWithinInterval = 5;
    static constexpr int kWellPastInterval = 15;

    void SetUp() override {
        TaskCleanup::SetUp();
        ids = newTasks(kLargeStore);
        ASSERT_TRUE(fileExists(marker())) << "a store of " << kLargeStore << " is large";
    }

    std::string marker() const { return folderOf() + "/.last-sweep"; }

    void lastSweepAgo(int seconds) const {
        timespec times[2] = {{epochSeconds() - seconds, 0}, {epochSeconds() - seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, marker().c_str(), times, 0), 0);
    }

    std::string countFile() const { return folderOf() + "/.finished-count"; }

    // The finished count's bound (BASE + ADDED); -1 while nobody has counted the folder.
    long long finishedBound() const {
        std::ifstream in(countFile());
        std::string base;
        long long added = 0;
        in >> base >> added;
        return base.find_first_not_of("0123456789") == std::string::npos && !base.empty()
                   ? std::stoll(base) + added
                   : -1;
    }

    std::vector<std::string> ids;
};

TEST_F(LargeStoreCleanup, IsSweptWholeAtMostOncePerInterval) {
    finishAgo(ids[0], 700);
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 0);
    EXPECT_TRUE(exists(ids[0]));
    lastSweepAgo(kWellWithinInterval);
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 0);

    lastSweepAgo(kWellPastInterval);
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 1);
    EXPECT_FALSE(exists(ids[0]));
    finishAgo(ids[1], 700);
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 0);
    // A marker from the future (the clock was set back) does not stop sweeps for long.
    lastSweepAgo(-3600);
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 1);
}

TEST_F(LargeStoreCleanup, BetweenSweepsTheAskedTaskIsStillJudged) {
    const int dead = deadWorkerPid();
    setData(ids[0], workerData(dead));
    setData(ids[1], workerData(dead));
    finishAgo(ids[2], 700);
    finishAgo(ids[3], 0);
    finishAgo(ids[4], 700);
    struct Case {
        const std::string& id;
        bool force;
        int removed;
    };
    const Case cases[] = {{ids[0], false, 1},
                          {ids[2], false, 1},
                          {ids[3], false, 0},
                          {ids[3], true, 1},
                          {ids[5], false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        KRT::Task asked("root", c.id.c_str());
        EXPECT_EQ(VlbLibRemoveFinishedTask(&asked, -1, c.force), c.removed);
        EXPECT_EQ(exists(c.id), c.removed == 0);
    }
    // Not asked about, so left for the next sweep.
    EXPECT_TRUE(exists(ids[1]));
    EXPECT_TRUE(exists(ids[4]));
}

TEST_F(LargeStoreCleanup, ANewTaskPastTheCapSweepsAtOnce) {
    setenv("ZUVO_TASK_CAP", std::to_string(kLargeStore).c_str(), 1);
    for (int i = 0; i < kLargeStore; ++i) {
        finishAgo(ids[i], 100 - i);
    }
    const std::string atTheCap = newTask();
    EXPECT_TRUE(exists(ids[0]));
    finishAgo(atTheCap, 0);
    const std::string pastTheCap = newTask();
    EXPECT_FALSE(exists(ids[0]));
    EXPECT_TRUE(exists(ids[1]));
    EXPECT_TRUE(exists(atTheCap));
    EXPECT_TRUE(exists(pastTheCap));
}

TEST_F(LargeStoreCleanup, ShrunkBelowTheSizeItIsSweptOnEveryCallAgain) {
    for (int i = 0; i < kLargeStore - 2; ++i) {
        KRT::Task("root", ids[i].c_str()).remove();
    }
    lastSweepAgo(kWellPastInterval);
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 0);
    EXPECT_FALSE(fileExists(marker()));
    finishAgo(ids[kLargeStore - 1], 700);
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 1);
}

// Reads of a folder from now on: its record files opened, and listings of the folder itself.
class FolderReads {
public:
    explicit FolderReads(const std::string& folder) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    ~FolderReads() { close(fd_); }
    int records() {
        drain();
        return records_;
    }
    int listings() {
        drain();
        return listings_;
    }

private:
    void drain() {
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = read(fd_, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                const std::string name = event->len > 0 ? event->name : "";
                if (name.empty()) {
                    listings_ += (event->mask & IN_ACCESS) != 0;
                } else if ((event->mask & IN_OPEN) != 0) {
                    records_ += name.size() == 37 && name.compare(32, 5, ".json") == 0;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
    int records_ = 0;
    int listings_ = 0;
};

// Every poll after the first answer marks the result again: once this object has read the mark,
// that costs neither a lock nor a read of the record.
TEST_F(TaskCleanup, AMarkAlreadyReadIsNotAskedAgain) {
    const std::string id = newTask(Json::Value("result"));
    ASSERT_TRUE(KRT::Task("root", id.c_str()).finish(false));
    ASSERT_TRUE(KRT::Task("root", id.c_str()).markResultRead());
    KRT::Task polled("root", id.c_str());
    FolderReads reads(folderOf());
    EXPECT_TRUE(polled.markResultRead());
    EXPECT_EQ(reads.records(), 0);

    KRT::Task unread("root", newTask(Json::Value("result")).c_str());
    ASSERT_TRUE(unread.finish(false));
    EXPECT_TRUE(unread.markResultRead());
    EXPECT_EQ(readRecordFile(unread.getTaskId())["resultRead"], true);
}

// Results within the cap, however many, and however lately one finished, cost a create
// nothing; the marker is set fresh first so that no due sweep reads them instead.
TEST_F(LargeStoreCleanup, ACreateNeitherListsNorReadsAFolderOfResultsWithinTheCap) {
    for (const std::string& id : ids) {
        finishAgo(id, 0);
    }
    std::string latest;
    for (int finishes : {0, 1, 2}) {
        SCOPED_TRACE(finishes);
        if (finishes > 0) {
            finishAgo(latest, 0);
        }
        lastSweepAgo(0);
        FolderReads reads(folderOf());
        latest = newTask();
        EXPECT_EQ(reads.listings(), 0);
        EXPECT_EQ(reads.records(), 0);
    }
}

// Past the cap in records but not in finished tasks (one is running), a create reads
// nothing; once a finish takes the finished past the cap, it reads every record, once.
TEST_F(LargeStoreCleanup, ACreateReadsTheRecordsOnlyWhenTheFinishedArePastTheCap) {
    setenv("ZUVO_TASK_CAP", std::to_string(kLargeStore).c_str(), 1);
    for (int i = 0; i < kLargeStore; ++i) {
        finishAgo(ids[i], 100 - i);
    }
    const bool fullReads[] = {false, true, false};
    std::string latest;
    for (bool fullRead : fullReads) {
        SCOPED_TRACE(fullRead);
        if (fullRead) {
            finishAgo(latest, 0);
        }
        lastSweepAgo(0);
        FolderReads reads(folderOf());
        latest = newTask();
        EXPECT_EQ(reads.records() > kLargeStore, fullRead);
        EXPECT_EQ(reads.records() == 0, !fullRead);
    }
    EXPECT_FALSE(exists(ids[0]));
    EXPECT_TRUE(exists(ids[1]));
}

// Past the cap, read results beyond the excess go too, up to a tenth of the cap, so that a user
// whose page reads every result does not pay a read of the whole folder on every start after.
TEST_F(LargeStoreCleanup, PastTheCapReadResultsMakeRoomForTheCreatesThatFollow) {
    setenv("ZUVO_TASK_CAP", std::to_string(kLargeStore).c_str(), 1);
    for (int i = 0; i < kLargeStore; ++i) {
        finishAgo(ids[i], 100 - i);
        if (i != 1) {
            EXPECT_TRUE(KRT::Task("root", ids[i].c_str()).markResultRead());
        }
    }
    std::string latest = newTask();
    finishAgo(latest, 0);
    lastSweepAgo(0);
    latest = newTask();
    // The one past the cap and a tenth of the cap more, read ones oldest first.
    for (int i : {0, 2, 3, 4, 5}) {
        EXPECT_FALSE(exists(ids[i])) << "task " << i;
    }
    EXPECT_TRUE(exists(ids[1])) << "an unread result went before the cap needed its room";
    EXPECT_TRUE(exists(ids[6]));
    for (int i = 0; i < kLargeStore / 10; ++i) {
        SCOPED_TRACE("create " + std::to_string(i));
        finishAgo(latest, 0);
        lastSweepAgo(0);
        FolderReads reads(folderOf());
        latest = newTask();
        EXPECT_EQ(reads.records(), 0);
    }
}

// The count of the last read may be lost or torn (it only saves time), or the cap lowered.
TEST_F(LargeStoreCleanup, AtTheCapACountNotToTrustMeansAFullRead) {
    setenv("ZUVO_TASK_CAP", std::to_string(kLargeStore).c_str(), 1);
    finishAgo(ids[0], 20);
    finishAgo(ids[1], 10);
    newTask();
    newTask();
    const std::string count = countFile();
    ASSERT_TRUE(fileExists(count));
    struct Case {
        const char* text;  // null: the file is gone
        const char* cap;
    };
    const Case cases[] = {{nullptr, "40"},
                          {"0", "40"},
                          {"x\n", "40"},
                          {"00000000000000000002 00000000000000000000 0000000000000000\n", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "gone");
        if (c.text != nullptr) {
            std::ofstream(count, std::ios::trunc) << c.text;
        } else {
            unlink(count.c_str());
        }
        setenv("ZUVO_TASK_CAP", c.cap, 1);
        lastSweepAgo(0);
        FolderReads reads(folderOf());
        newTask();
        EXPECT_GT(reads.records(), kLargeStore);
    }
    EXPECT_FALSE(exists(ids[0])) << "the earlier finished goes beyond a cap of one";
    EXPECT_TRUE(exists(ids[1]));
}

// What a process killed at any moment leaves in the count: a finish killed before its write
// counted a task that never finished, a sweep killed while counting left its token. Neither
// lets a create skip the cap, and the next counting sweep puts the count right.
TEST_F(LargeStoreCleanup, ACountThatAKilledProcessLeftCostsAtMostAFullRead) {
    setenv("ZUVO_TASK_CAP", std::to_string(kLargeStore).c_str(), 1);
    finishAgo(ids[0], 20);
    finishAgo(ids[1], 10);
    newTask();
    ASSERT_EQ(finishedBound(), 2);
    struct Case {
        const char* text;
        bool fullRead;
    };
    const Case cases[] = {
        {"00000000000000000002 00000000000000000039 0000000000000000\n", true},
        {"00000000000000000002 00000000000000000000 00000000000000ab\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(countFile(), std::ios::trunc) << c.text;
        lastSweepAgo(0);
        {
            FolderReads reads(folderOf());
            newTask();
            EXPECT_EQ(reads.records() > kLargeStore, c.fullRead);
        }
        lastSweepAgo(kWellPastInterval);
        newTask();
        EXPECT_EQ(finishedBound(), 2);
    }
}

}  // namespace
