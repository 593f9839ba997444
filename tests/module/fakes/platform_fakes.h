// Test-side control of the recording platform fakes: what each fake answers,
// the tasks the fake store holds, and the events every fake call recorded.
#pragma once

#include <json/value.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// The event log lives in memory shared with forked children, so events that
// a child records before _exit are visible to the test afterwards.
void Record(const std::string& line);
std::vector<std::string> RecordedEvents();
void ClearEvents();
bool HasEvent(const std::string& exact);
std::vector<std::string> EventsWithPrefix(const std::string& prefix);

// JSON on one line without trailing newline, UTF-8 left unescaped.
std::string CompactJson(const Json::Value& value);

struct StoredTask {
    std::string user;
    Json::Value properties{Json::objectValue};
    bool finished = false;
};

// Operation names for throwOn: newTask, openTask, getTask, getProperty,
// setProperty, reload, beginUpdate, finish, isFinished, markResultRead, remove,
// waitData, waitKey, waitFinished, cleanup. The named operation throws before it records anything.
struct TaskStoreFake {
    std::map<std::string, StoredTask> tasks;
    int lastId = 0;
    bool reloadDropsData = false;
    bool finishResult = true;
    // False: every setProperty fails (a full or read-only store) and stores nothing.
    bool setPropertyResult = true;
    int waitDataResult = 1;
    int waitKeyResult = 1;
    int cleanupResult = 0;
    std::deque<bool> finishedSequence;
    std::optional<Json::Value> dataAfterReload;
    // What happens to the store while a status waits for its task to finish (the worker's
    // finish, a stop's removal); the wait then answers whether the task is finished.
    std::function<void()> duringWaitFinished;
    // What happens to the store while a stop waits for the worker's pid (another stop's removal);
    // the wait then answers waitKeyResult.
    std::function<void()> duringWaitKey;
    // What happens to the store while isFinished asks it (a stop's removal right after the
    // worker's finish), before it answers.
    std::function<void()> duringIsFinished;
    std::string throwOn;
};

struct SupportFake {
    std::deque<int> ugidResults;
    int lastError = 1002;
    unsigned int savedUmask = 0027;
    int parseErrnoResult = 1010;
    int privilege = 1;
    int pathResult = 1;
    // Unset: "/real" + the requested path.
    std::optional<std::string> realPath;
    int killResult = 1;
    int killErrno = ESRCH;
    // What VlbLibProcessStartTime tells of every pid; 0: it cannot tell.
    unsigned long long processStart = 8800;
    // Non-zero: opening the resolved file fails with this last error (and openErrno).
    int openFileError = 0;
    int openFileErrno = EACCES;
    // The descriptor the last successful open gave; the fake popen checks it gets that one.
    int openedFile = -1;
};

// Operation names for throwOn: fork, takeTurn, waitTurn, exists, popen, pclose, toolPid.
// "popen" events name their input "opened-file" when it is the descriptor the fake open gave.
struct CoreFake {
    int forkResult = 4242;
    int takeTurnResult = 1;
    // What each waitTurn answers in turn; 1 once they are used up.
    std::deque<int> waitTurnResults;
    int fileExists = 1;
    bool popenFails = false;
    std::string toolOutput;
    int pcloseResult = 0;
    int toolPid = 5151;
    std::string throwOn;
};

// What the kernel tells the progress probe: the file the worker opened, and the tool's
// process as /proc shows it. Events "fstat <opened-file" and "proc.open PID".
struct ProcFake {
    // The opened file: 'r' a regular file of the device, inode and size below, 'p' a FIFO,
    // 'x' one that fstat fails on.
    char fileKind = 'r';
    unsigned long long device = 8;
    unsigned long long inode = 77;
    long long size = 1000;
    // False: /proc has no folder for the tool's pid (core.toolPid), it has ended.
    bool toolShown = true;
    char toolState = 'S';
    int toolParent = 7;
    int toolGroup = 7;
    // The tool's standard input: the file above unless another inode is set.
    unsigned long long toolInputInode = 77;
    long long toolOffset = 400;
};

struct PlatformFakes {
    // Non-zero: the Nth platform call from now on throws, after recording "fault N OPERATION".
    int faultAtCall = 0;
    int callsSoFar = 0;
    TaskStoreFake store;
    SupportFake support;
    CoreFake core;
    ProcFake proc;
    // An operation (waitData, waitTurn, openFile, popen, reload, exit) during which
    // SIGTERM reaches the caller: the fake raises it there; an interrupted wait then
    // answers 0, an interrupted open -1 with EINTR. "exit" raises it in _exit, after the
    // caller's last check, and records "exit STATUS, SIGTERM held" or "..., SIGTERM handled".
    // "waitTurnEntry" raises it as waitTurn begins, before its wait blocks (after the caller's
    // check), then waits as the real one does until a signal interrupts it ("turn.wait
    // interrupted", 0) or the turn comes 3 s later ("turn.wait turn came", 1).
    std::string sigTermDuring;
};

PlatformFakes& Platform();

// Called first by every fake platform call that may throw (not by those that run in
// destructors): counts the call and throws when it is the one faultAtCall names.
void FaultPoint(const std::string& operation);

void SeedTask(const std::string& id, const std::string& user, const Json::Value& properties,
              bool finished = false);

// Restores every default, forgets stored tasks and the id counter, clears events.
void ResetPlatformFakes();

}  // namespace fakes
