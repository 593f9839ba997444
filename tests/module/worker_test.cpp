// The MD5 worker: the fake fork makes the caller the child, so each case runs
// in a forked process of its own and is judged by its events and exit status.
#include "module_harness.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <tuple>

namespace {

using harness::LogLines;
using harness::ModuleTest;
using harness::Params;

// What the fake tool prints, not something computed here. The failing cases cut or replace its 32
// digits.
const char* const kDigest = "d41d8cd98f00b204e9800998ecf8427e";
// Where the fake platform resolves "/share/a". Events, log lines and error items name this path,
// not the one in the request.
const char* const kRealPath = "/real/share/a";

// Sets up a request whose fork takes the child's branch, with a task record ready to be merged
// into. Tests script the fakes through platform(), call RunWorker and then read the events and log
// lines that the run left behind.
class WorkerTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // Zero is what fork returns in the child, so the calling process goes on as the worker.
        platform().core.forkResult = 0;
        // The record the worker finds when it reloads the task. Its pid and taskid must still be
        // there in what the worker stores, which shows that results are merged in and do not
        // replace the record.
        Json::Value data(Json::objectValue);
        data["taskid"] = "task-1";
        data["pid"] = 4242;
        platform().store.dataAfterReload = data;
    }

    // Runs the worker; returns its exit code.
    int RunWorker() {
        // The worker ends its process by exiting, so the call needs a process that the test can
        // afford to lose.
        const testkit::ChildResult worker =
            harness::CallInChild("start", Params("file_path", "/share/a"));
        // A worker killed by a signal has no exit code worth comparing, so that is reported here,
        // with its output.
        EXPECT_EQ(worker.signal, 0) << worker.output;
        return worker.exitCode;
    }

    // The successive writes of the task's "data" property, oldest first. The "tool" and "queued"
    // properties have other prefixes and stay out.
    std::vector<std::string> StoredData() {
        return fakes::EventsWithPrefix("task.setProperty task-1 data");
    }
};

// The expected write after a success. The keys stand in alphabetical order because a Json::Value
// object keeps them sorted.
std::string Md5Record(const std::string& digest) {
    return "task.setProperty task-1 data {\"md5\":\"" + digest +
           "\",\"pid\":4242,\"taskid\":\"task-1\"}";
}

// The expected write after any failure to get a digest: an error item in place of "md5", with the
// fields from the reloaded record kept.
const std::string kErrorsRecord =
    "task.setProperty task-1 data {\"errors\":[{\"code\":401,\"path\":\"/real/share/a\"}],"
    "\"pid\":4242,\"taskid\":\"task-1\"}";

TEST_F(WorkerTest, DigestIsMergedAndTaskFinishedInOrder) {
    platform().core.toolOutput = std::string("MD5(") + kRealPath + ")= " + kDigest + "\n";
    EXPECT_EQ(RunWorker(), 0);
    // The whole list is compared, so an added, missing or moved event fails the test. The order
    // carries rules: the input is opened before a turn is taken, the tool starts only after the
    // task's data has been waited for, the record is reloaded before it is changed, and the task
    // is finished only once the digest is stored.
    EXPECT_EQ(
        fakes::RecordedEvents(),
        (std::vector<std::string>{
            "umask.set",
            "ugid null alice",
            "privilege alice session-1 /share/a",
            "ugid session-1 alice",
            "pathinfo alice /share/a",
            "exists /real/share/a",
            "task.new alice task-1",
            "fork",
            "open.file /real/share/a sigterm blocked, wait unblocks",
            "turn.take",
            "wait.data task-1 data 60",
            "fstat <opened-file",
            "popen <opened-file /usr/bin/openssl r md5",
            "toolpid stream",
            "task.setProperty task-1 tool {\"device\":8,\"inode\":77,\"pid\":5151,\"size\":1000}",
            "task.reload task-1",
            "task.getProperty task-1 data",
            "task.beginUpdate task-1",
            Md5Record(kDigest),
            "task.finish task-1 false",
            "pclose",
        }));
}

TEST_F(WorkerTest, QueuedWorkerWaitsForItsTurnBetweenItsOpenedInputAndTheTool) {
    // 0 means that no turn is free yet, so the worker has to queue; 1 would let it go on at once.
    platform().core.takeTurnResult = 0;
    // Two waits come back without a turn. The third finds the list used up and gets the turn,
    // which is why three "turn.wait" events are expected.
    platform().core.waitTurnResults = {0, 0};
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    EXPECT_EQ(RunWorker(), 0);
    const std::vector<std::string> events = fakes::RecordedEvents();
    const auto opened = std::find(events.begin(), events.end(),
                                  "open.file /real/share/a sigterm blocked, wait unblocks");
    // Stops the test here, as the slice below cannot start from the end of the list.
    ASSERT_NE(opened, events.end());
    // Ten events, from the opened input to the tool's start. The queued flag is set before the
    // first wait and cleared before any further work, so a task does not look queued while its
    // tool runs.
    EXPECT_EQ(std::vector<std::string>(opened, opened + 10),
              (std::vector<std::string>{
                  "open.file /real/share/a sigterm blocked, wait unblocks",
                  "turn.take",
                  "task.setProperty task-1 queued true",
                  "turn.wait",
                  "turn.wait",
                  "turn.wait",
                  "task.setProperty task-1 queued false",
                  "wait.data task-1 data 60",
                  "fstat <opened-file",
                  "popen <opened-file /usr/bin/openssl r md5",
              }));
    EXPECT_EQ(StoredData().back(), Md5Record(kDigest));
    EXPECT_TRUE(LogLines().empty());
}

// The "tool" property lets others follow the tool's progress, so it needs both a describable file
// and a pid. Each case takes away one of these or the tool itself.
TEST_F(WorkerTest, ToolInputIsRecordedOnlyForARegularFileWhoseToolStarted) {
    struct Case {
        const char* name;
        // 'r' is the ordinary file here; the other two letters make the description fail in
        // different ways.
        char fileKind;
        bool popenFails;
        int toolPid;
    };
    const std::vector<Case> cases = {
        {"a FIFO", 'p', false, 5151},
        {"a descriptor that cannot be described", 'x', false, 5151},
        {"no tool", 'r', true, 5151},
        {"no pid for the stream", 'r', false, -1},
    };
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    for (const Case& c : cases) {
        fakes::ClearEvents();
        platform().proc.fileKind = c.fileKind;
        platform().core.popenFails = c.popenFails;
        platform().core.toolPid = c.toolPid;
        EXPECT_EQ(RunWorker(), 0) << c.name;
        EXPECT_TRUE(fakes::EventsWithPrefix("task.setProperty task-1 tool").empty()) << c.name;
        // Missing progress details cost nothing else: the digest is still stored unless the tool
        // itself did not start.
        EXPECT_EQ(StoredData().back(), c.popenFails ? kErrorsRecord : Md5Record(kDigest)) << c.name;
    }
}

// A turn only limits how many tools run together, so failing to get one is logged and the
// calculation goes on without it.
TEST_F(WorkerTest, TurnThatCannotBeTakenIsLoggedAndTheToolStillRuns) {
    struct Case {
        const char* name;
        int take;
        std::deque<int> waits;
    };
    // The second case fails late: the first wait returns without a turn and the next one reports
    // the error.
    const std::vector<Case> cases = {
        {"taking fails", -1, {}},
        {"waiting fails", 0, {0, -1}},
    };
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    for (const Case& c : cases) {
        fakes::ClearEvents();
        platform().core.takeTurnResult = c.take;
        platform().core.waitTurnResults = c.waits;
        EXPECT_EQ(RunWorker(), 0) << c.name;
        EXPECT_EQ(StoredData().back(), Md5Record(kDigest)) << c.name;
        // Compared as a whole list, so the failure must be logged once, with the same text for
        // both causes.
        EXPECT_EQ(LogLines(), std::vector<std::string>{"ZUVO.Tarnel.MD5.cpp Failed to take a "
                                                       "running turn: Permission denied"})
            << c.name;
    }
}

TEST_F(WorkerTest, ToolOutputsThatGiveADigest) {
    const std::string digest = kDigest;
    // The digest is what follows the last "= " of its line. With "MD5(/v/1 + 1 = 2.txt)= " the
    // first marker lies inside the path, and a search that stopped there would take "2.txt)" for
    // the start of the digest. The long path shows that a line need not fit in one read, and the
    // path with a newline that the digest may come on a later line.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a path holding \"= \"", "MD5(/v/1 + 1 = 2.txt)= " + digest + "\n"},
        {"a digest without newline", "MD5(/v/a)= " + digest},
        {"a path longer than the buffer", "MD5(/" + std::string(2000, 'p') + ")= " + digest + "\n"},
        {"a path holding a newline", "MD5(/v/a\nb)= " + digest + "\n"},
        {"an error line before the digest", "Error: retrying\nMD5(stdin)= " + digest + "\n"},
        // The digest line is the answer: the worker reads no further (the rest of the stream
        // ends only with the tool's exit).
        {"more after the digest line", "MD5(stdin)= " + digest + "\nnever read\n"},
    };
    for (const auto& [name, output] : cases) {
        fakes::ClearEvents();
        platform().core.toolOutput = output;
        EXPECT_EQ(RunWorker(), 0) << name;
        // One write exactly, so nothing was stored for the lines before the digest.
        EXPECT_EQ(StoredData(), std::vector<std::string>{Md5Record(digest)}) << name;
        EXPECT_TRUE(fakes::HasEvent("task.finish task-1 false")) << name;
        EXPECT_TRUE(LogLines().empty()) << name;
    }
}

TEST_F(WorkerTest, ToolOutputsThatFail) {
    const std::string digest = kDigest;
    // "mds", not "md5": the line reads as the design gives it, for whoever watches the log.
    const std::string failedToCalculate =
        std::string("ZUVO.Tarnel.MD5.cpp Failed to calculate mds of ") + kRealPath;
    const std::string invalid = "ZUVO.Tarnel.MD5.cpp Invalid output";
    // Two log texts tell the failures apart: no output, or a first byte of zero, counts as no
    // calculation, and anything else without a valid digest is invalid output. The zero byte needs
    // the constructor with a length of 9, since a plain C string would end before it. In the case
    // of two markers the valid digest follows the first, but the text after the last one, "x",
    // decides.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"no output", "", failedToCalculate},
        {"first byte zero", std::string("\0MD5(a)= ", 9) + digest + "\n", failedToCalculate},
        {"only a newline", "\n", invalid},
        {"empty digest", "MD5(/v/a)= \n", invalid},
        {"two markers, last one not a digest", "MD5(/v/a)= " + digest + "= x\n", invalid},
        {"2000 bytes without newline", std::string(2000, 'a'), invalid},
        {"digest one digit short", "MD5(/v/a)= " + digest.substr(1) + "\n", invalid},
        {"digest not hexadecimal", "MD5(/v/a)= " + std::string(32, 'g') + "\n", invalid},
        {"error text", "Error: could not open file\n", invalid},
    };
    for (const auto& [name, output, log] : cases) {
        fakes::ClearEvents();
        platform().core.toolOutput = output;
        EXPECT_EQ(RunWorker(), 0) << name;
        // Each failure stores the same error item. What went wrong in detail goes to the log
        // alone.
        EXPECT_EQ(StoredData(), std::vector<std::string>{kErrorsRecord}) << name;
        // A failed calculation still finishes the task, so whoever waits for it gets an answer.
        EXPECT_TRUE(fakes::HasEvent("task.finish task-1 false")) << name;
        EXPECT_EQ(LogLines(), std::vector<std::string>{log}) << name;
        EXPECT_TRUE(fakes::HasEvent("pclose")) << name;
    }
}

TEST_F(WorkerTest, NoStreamFailsWithoutClosing) {
    platform().core.popenFails = true;
    EXPECT_EQ(RunWorker(), 0);
    EXPECT_EQ(StoredData(), std::vector<std::string>{kErrorsRecord});
    EXPECT_EQ(LogLines(), std::vector<std::string>{
                              "ZUVO.Tarnel.MD5.cpp Failed to calculate mds of /real/share/a"});
    // There is no stream to close when the tool did not start.
    EXPECT_FALSE(fakes::HasEvent("pclose"));
}

TEST_F(WorkerTest, FileThatCannotBeOpenedFinishesWithAnErrorItemAndNoTool) {
    // The log gives the error code in hexadecimal: 1010 is 3 * 256 + 242, hence 3F2. The errno
    // differs from case to case as well but does not show in the line.
    const std::vector<std::tuple<const char*, int, int, std::string>> cases = {
        {"a folder", 1010, EISDIR, "3F2"},
        {"a file the user may not read", 1007, EACCES, "3EF"},
        {"swapped for a symlink out of the share", 1005, EXDEV, "3ED"},
    };
    for (const auto& [name, error, err, hex] : cases) {
        fakes::ClearEvents();
        platform().support.openFileError = error;
        platform().support.openFileErrno = err;
        EXPECT_EQ(RunWorker(), 0) << name;
        EXPECT_EQ(StoredData(), std::vector<std::string>{kErrorsRecord}) << name;
        EXPECT_TRUE(fakes::HasEvent("task.finish task-1 false")) << name;
        // The open comes before the tool, so its failure must leave the tool unstarted.
        EXPECT_TRUE(fakes::EventsWithPrefix("popen").empty()) << name;
        EXPECT_FALSE(fakes::HasEvent("pclose")) << name;
        EXPECT_EQ(LogLines(),
                  std::vector<std::string>{"ZUVO.Tarnel.MD5.cpp Failed to open " +
                                           std::string(kRealPath) + ", reason=[" + hex + "]"})
            << name;
    }
}

TEST_F(WorkerTest, RealPathsInLogLinesAreEscaped) {
    // A file name may hold any byte but a slash and zero. Written raw, the newline would begin a
    // log line of its own and the escape sequence would clear a terminal. Each control byte
    // becomes # and three octal digits: newline, 10, is #012 and escape, 27, is #033.
    platform().support.realPath = std::string("/real/a\nforged\x1b[2J");
    const std::string escaped = "/real/a#012forged#033[2J";

    platform().core.popenFails = true;
    EXPECT_EQ(RunWorker(), 0);
    EXPECT_EQ(LogLines(), std::vector<std::string>{
                              "ZUVO.Tarnel.MD5.cpp Failed to calculate mds of " + escaped});

    // The path is logged in a second place, the failed open, which is checked by itself.
    // popenFails is still set but no longer matters, as the worker does not get as far as the
    // tool.
    fakes::ClearEvents();
    platform().support.openFileError = 1007;
    platform().support.openFileErrno = EACCES;
    EXPECT_EQ(RunWorker(), 0);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"ZUVO.Tarnel.MD5.cpp Failed to open " + escaped +
                                                   ", reason=[3EF]"});
}

TEST_F(WorkerTest, DataGoneAfterReloadWritesNothing) {
    // The task's data is gone by the time the digest is known, as when the task was removed
    // meanwhile.
    platform().store.reloadDropsData = true;
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    EXPECT_EQ(RunWorker(), 0);
    EXPECT_TRUE(StoredData().empty());
    // Not even an empty update is begun, so a vanished task is not brought back by its worker.
    EXPECT_TRUE(fakes::EventsWithPrefix("task.beginUpdate").empty());
    EXPECT_TRUE(fakes::EventsWithPrefix("task.finish").empty());
    EXPECT_EQ(LogLines(), std::vector<std::string>{"ZUVO.Tarnel.MD5.cpp Failed to get json data"});
    // Leaving early must still close the tool's stream.
    EXPECT_TRUE(fakes::HasEvent("pclose"));
}

TEST_F(WorkerTest, FailedFinishIsLoggedAfterTheRecordIsStored) {
    // The finish comes last, so its failure can no longer undo the stored digest. It is logged,
    // and the exit status stays 0.
    platform().store.finishResult = false;
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    EXPECT_EQ(RunWorker(), 0);
    EXPECT_EQ(StoredData(), std::vector<std::string>{Md5Record(kDigest)});
    EXPECT_EQ(LogLines(), std::vector<std::string>{"ZUVO.Tarnel.MD5.cpp Failed to calc file md5."});
}

TEST_F(WorkerTest, TimedOutWaitStillCalculates) {
    // A wait that runs out is not an error: the worker goes on and merges into whatever the reload
    // gives.
    platform().store.waitDataResult = 0;
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    EXPECT_EQ(RunWorker(), 0);
    EXPECT_EQ(StoredData(), std::vector<std::string>{Md5Record(kDigest)});
}

TEST_F(WorkerTest, ExceptionEndsTheWorkerAndNeverReachesTheRequestCode) {
    // Thrown after the tool has answered, at the point where the record is read again.
    platform().store.throwOn = "reload";
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    // Status 2 sets an exception apart from a normal end, 0, and a stop by SIGTERM, 1.
    EXPECT_EQ(RunWorker(), 2);
    const std::vector<std::string> logs = LogLines();
    ASSERT_EQ(logs.size(), 1u);
    // rfind with position 0 matches at the start only. The rest of the line is left open because
    // it may carry the exception's own text.
    EXPECT_EQ(logs[0].rfind("ZUVO.Tarnel.MD5.cpp MD5 worker failed", 0), 0u) << logs[0];
    // The worker is a fork of the request's process and has that code's callers on its stack. An
    // exception that got past the worker would run their cleanup a second time: answer the
    // request, restore the umask or delete the task.
    EXPECT_TRUE(fakes::EventsWithPrefix("response").empty());
    EXPECT_TRUE(fakes::EventsWithPrefix("umask.restore").empty());
    EXPECT_TRUE(fakes::EventsWithPrefix("task.delete").empty());
}

TEST_F(WorkerTest, SigTermRemovesTheRecordAndEndsWithStatusOne) {
    struct Case {
        // Names the fake call during which SIGTERM arrives; the flags tell how far the worker may
        // have come by then.
        const char* during;
        bool queued;
        bool toolStarted;
        bool resultStored;
    };
    // A stop takes effect at set points. During "popen" the tool has started but no result is
    // stored; during "reload" the update under way is completed first, and the record is removed
    // after that.
    const std::vector<Case> cases = {
        {"waitData", false, false, false}, {"waitTurn", true, false, false},
        {"openFile", false, false, false}, {"popen", false, true, false},
        {"reload", false, true, true},
    };
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    for (const Case& c : cases) {
        fakes::ClearEvents();
        platform().sigTermDuring = c.during;
        // Without a queue the worker would not reach the wait that the "waitTurn" case interrupts.
        platform().core.takeTurnResult = c.queued ? 0 : 1;
        EXPECT_EQ(RunWorker(), 1) << c.during;
        EXPECT_TRUE(fakes::HasEvent("task.remove task-1")) << c.during;
        EXPECT_EQ(fakes::EventsWithPrefix("popen").size(), c.toolStarted ? 1u : 0u) << c.during;
        EXPECT_EQ(StoredData().size(), c.resultStored ? 1u : 0u) << c.during;
        // Removal must be the last act, or a later write could bring the record back.
        EXPECT_EQ(fakes::RecordedEvents().back(), "task.remove task-1") << c.during;
        // A stop is asked for, so it is not logged as a failure.
        EXPECT_TRUE(LogLines().empty()) << c.during;
    }
}

// A stop whose SIGTERM lands after the worker's check and before its turn's wait blocks still
// ends a queued worker at once, rather than when its turn comes.
TEST_F(WorkerTest, SigTermJustBeforeTheTurnsWaitBlocksStillEndsTheWaitAtOnce) {
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    platform().core.takeTurnResult = 0;
    // The signal comes on entry to the wait, where a check made just before has already found
    // nothing.
    platform().sigTermDuring = "waitTurnEntry";
    EXPECT_EQ(RunWorker(), 1);
    // The wait can end for two reasons, and the events tell them apart: it must be the signal that
    // ended it, not the turn.
    EXPECT_TRUE(fakes::HasEvent("turn.wait interrupted"));
    EXPECT_FALSE(fakes::HasEvent("turn.wait turn came"));
    EXPECT_TRUE(fakes::EventsWithPrefix("popen").empty());
    EXPECT_EQ(fakes::RecordedEvents().back(), "task.remove task-1");
}

// Past its last safe point the worker is done: a SIGTERM then stays held to the end,
// rather than signalling the group and marking the worker as stopped when nothing acts on it.
TEST_F(WorkerTest, SigTermAfterTheLastSafePointIsHeldToTheEnd) {
    platform().core.toolOutput = std::string("MD5(a)= ") + kDigest + "\n";
    // The signal is sent as the worker exits, with its result already stored.
    platform().sigTermDuring = "exit";
    EXPECT_EQ(RunWorker(), 0);
    // The event records that SIGTERM was still blocked at the exit, so status 0 does not come from
    // a signal that was simply late.
    EXPECT_TRUE(fakes::HasEvent("exit 0, SIGTERM held"));
    EXPECT_EQ(StoredData().back(), Md5Record(kDigest));
    // The record holds a finished result by now and must outlive the stop.
    EXPECT_TRUE(fakes::EventsWithPrefix("task.remove").empty());
}

}  // namespace
