#include "ZUVO.Tarnel.MD5.h"

#include "corx_core.h"
#include "krt_task.h"
#include "sigterm_block.h"
#include "tool_output.h"
#include "tool_progress.h"
#include "vlb_support.h"
#include "zuvo_log_text.h"

#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Tarnel {

namespace {

constexpr char kToolPath[] = "/usr/bin/openssl";
// The longest real path taken: a path cut to fit a buffer could name another file.
constexpr std::size_t kRealPathSize = 4096;
constexpr std::size_t kToolOutputSize = 1024;
constexpr int kWaitLimit = 60;
// The longest a "status" holds its answer for the task to finish, in milliseconds.
constexpr std::uint64_t kMostStatusWaitMs = 30000;

constexpr int kErrBadParameter = 101;
constexpr int kErrFailed = 401;
constexpr int kErrNoPrivilege = 407;
constexpr int kErrNoSuchFile = 418;
constexpr int kErrNoSuchTask = 599;

constexpr int kWorkerExitDone = 0;
constexpr int kWorkerExitTerminated = 1;
constexpr int kWorkerExitFailed = 2;

// The task property that tells "status" the worker waits for its turn.
constexpr char kQueuedProperty[] = "queued";
// The task property that tells "status" which tool reads which regular file, for its progress.
constexpr char kToolProperty[] = "tool";
// The task property that tells "stop" the worker's start time: its pid alone may name another
// process once a worker that died unfinished has left its record behind.
constexpr char kWorkerProperty[] = "worker";

// The task of the request in progress; a forked worker keeps its copy for its whole life.
std::unique_ptr<KRT::Task> gCurrentTask;

// Set by the SIGTERM handler; the worker acts on it at its next safe point.
volatile sig_atomic_t gTermRequested = 0;

// Sends the worker SIGTERM again every few milliseconds once one has come: a signal that lands
// after a safe point's check but before the blocking call that follows (the turn's flock, poll
// or pause) would otherwise leave that call blocked until the turn comes.
timer_t gTermRepeat{};
bool gTermRepeatMade = false;
constexpr long kTermRepeatNanoseconds = 10L * 1000 * 1000;

// Only async-signal-safe work here: the group signal ends the tool at once,
// which also wakes a worker blocked on its output; the rest happens at a safe point.
void OnWorkerSigTerm(int signo) {
    if (signo != SIGTERM || gTermRequested) {
        return;
    }
    gTermRequested = 1;
    const int savedErrno = errno;
    kill(0, SIGTERM);
    if (gTermRepeatMade) {
        const itimerspec every{{0, kTermRepeatNanoseconds}, {0, kTermRepeatNanoseconds}};
        timer_settime(gTermRepeat, 0, &every, nullptr);
    }
    errno = savedErrno;
}

void InstallWorkerSigTerm() {
    sigevent repeat;
    std::memset(&repeat, 0, sizeof repeat);
    repeat.sigev_notify = SIGEV_SIGNAL;
    repeat.sigev_signo = SIGTERM;
    gTermRepeatMade = timer_create(CLOCK_MONOTONIC, &repeat, &gTermRepeat) == 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnWorkerSigTerm;
    action.sa_mask = SigTermSet();
    // No SA_RESTART: a blocking call interrupted by SIGTERM must return to the worker.
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
}

// How far the worker's tool has read, only when every part of it can be checked:
// a wrong figure would be worse than none.
void AddProgress(const KRT::Task& task, const Json::Value& record, Json::Value& answer) {
    const Json::Value tool = task.getProperty(kToolProperty);
    if (!tool.isObject() || !record["pid"].isInt() || !tool["pid"].isInt() ||
        !tool["device"].isUInt64() || !tool["inode"].isUInt64() || !tool["size"].isInt64() ||
        tool["size"].asInt64() < 0) {
        return;
    }
    ToolInput input;
    input.device = tool["device"].asUInt64();
    input.inode = tool["inode"].asUInt64();
    input.size = tool["size"].asInt64();
    long long done = 0;
    if (!ToolProgress(record["pid"].asInt(), tool["pid"].asInt(), input, done)) {
        return;
    }
    Json::Value progress(Json::objectValue);
    progress["done"] = Json::Int64(done);
    // A file that grew since it was opened may be read past the size it had then.
    progress["total"] = Json::Int64(done > input.size ? done : input.size);
    answer["progress"] = progress;
}

// The worker stores its result before it marks the task finished,
// so a copy read before that mark may still lack the result. False when the record is gone
// (a stop removed it since the mark was seen): the copy holds no result to answer.
bool LatestRecord(KRT::Task& task, Json::Value& record) {
    if (!task.reload()) {
        return false;
    }
    const Json::Value latest = task.getProperty("data");
    if (latest.isObject()) {
        record = latest;
    }
    return true;
}

Reply FinishedReply(const Json::Value& record) {
    Json::Value answer(Json::objectValue);
    answer["finished"] = true;
    if (record.isMember("errors")) {
        answer["errors"] = record["errors"];
    } else {
        answer["md5"] = record.get("md5", "");
    }
    return Reply{0, answer};
}

bool CarriesTheResult(const Reply& reply) {
    return reply.code == 0 && reply.data.isObject() && reply.data["finished"].asBool();
}

// A whole number given as JSON or as the decimal text a query carries; no sign, no blanks.
bool WholeNumber(const Json::Value& value, std::uint64_t& number) {
    if ((value.type() == Json::intValue || value.type() == Json::uintValue) && value.isUInt64()) {
        number = value.asUInt64();
        return true;
    }
    if (!value.isString()) {
        return false;
    }
    const std::string text = value.asString();
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, number);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

// "status"'s optional "wait": false when it is given but is no whole number up to the most.
bool StatusWait(const ZUVO::APIRequest& request, int& waitMs) {
    std::uint64_t number = 0;
    if (request.HasParam("wait") &&
        (!WholeNumber(request.GetParam("wait", Json::Value()), number) ||
         number > kMostStatusWaitMs)) {
        return false;
    }
    waitMs = static_cast<int>(number);
    return true;
}

bool EndsWithDigestLine(const std::string& output) {
    std::string digest;
    return !output.empty() && output.back() == '\n' && ExtractDigest(output, digest);
}

int RecordedPid(const Json::Value& record) {
    const Json::Value pid = record.isObject() ? record.get("pid", -1) : Json::Value(-1);
    return pid.isInt() ? pid.asInt() : -1;
}

// Before the data, so that whoever finds the worker's pid finds its start time too. Without
// it "stop" signals the pid alone, as on a device that cannot tell the start time.
void RecordWorkerStart(KRT::Task& task, int pid) {
    const unsigned long long started = VlbLibProcessStartTime(pid);
    if (started == 0) {
        return;
    }
    Json::Value worker(Json::objectValue);
    worker["start"] = Json::UInt64(started);
    task.setProperty(kWorkerProperty, worker);
}

}  // namespace

// The forked child of "start": it owns the task's worker side, SIGTERM at its safe points,
// the turn, the opened file, the tool's stream and the digest, and ends its process.
class TarnelMD5Handler::Worker {
public:
    Worker(TarnelMD5Handler& handler, KRT::Task& task, const PathInfo& pathInfo)
        : handler_(handler), task_(task), pathInfo_(pathInfo) {}

    [[noreturn]] void Run();

private:
    void Calculate();
    void EndIfTerminated();
    void WaitForTurn();
    int OpenFile();
    void AwaitFirstData(int file);
    void StartTool(int file);
    void RecordToolInput(const ToolInput& input);
    bool Digest(int file);
    bool ReadToolOutput(ToolOutputTail& tail);
    bool ReadDigest();
    void StoreResult(bool success);

    TarnelMD5Handler& handler_;
    KRT::Task& task_;
    const PathInfo& pathInfo_;
    std::array<char, kToolOutputSize> toolOutput_{};
    // Closed by hand at the end of the calculation: a close that throws must end it, as status 2.
    FILE* stream_ = nullptr;
    std::string digest_;
};

void TarnelMD5Handler::Worker::Run() {
    InstallWorkerSigTerm();
    const sigset_t term = SigTermSet();
    sigprocmask(SIG_UNBLOCK, &term, nullptr);

    int exitStatus = kWorkerExitDone;
    try {
        Calculate();
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "%s:%d MD5 worker failed: %s", __FILE_NAME__, __LINE__,
               zuvo::LogText(error.what()).c_str());
        exitStatus = kWorkerExitFailed;
    } catch (...) {
        syslog(LOG_ERR, "%s:%d MD5 worker failed", __FILE_NAME__, __LINE__);
        exitStatus = kWorkerExitFailed;
    }
    // From here on a SIGTERM is either seen by the check or held until the process ends.
    sigprocmask(SIG_BLOCK, &term, nullptr);
    EndIfTerminated();
    _exit(exitStatus);
}

void TarnelMD5Handler::Worker::Calculate() {
    // Input first, turn second: a FIFO without a writer or data keeps only its own worker waiting.
    // Both before the wait for the data, so that they overlap the request's writes after the fork.
    const int file = OpenFile();
    if (file >= 0) {
        AwaitFirstData(file);
        WaitForTurn();
    }
    WaitForTaskDataReady(&task_, "data", kWaitLimit);
    EndIfTerminated();
    StoreResult(Digest(file));
    if (stream_ != nullptr) {
        CORXPclose(stream_);
    }
}

void TarnelMD5Handler::Worker::EndIfTerminated() {
    if (!gTermRequested) {
        return;
    }
    const sigset_t term = SigTermSet();
    sigprocmask(SIG_BLOCK, &term, nullptr);
    task_.remove();
    _exit(kWorkerExitTerminated);
}

// Waits for a running slot of the user and of the machine, so that a burst
// of starts queues instead of taking every CPU; the record says so meanwhile.
void TarnelMD5Handler::Worker::WaitForTurn() {
    int turn = CORXTakeTurn();
    if (turn == 0) {
        task_.setProperty(kQueuedProperty, Json::Value(true));
        EndIfTerminated();
        while ((turn = CORXWaitTurn()) == 0) {
            EndIfTerminated();
        }
        task_.setProperty(kQueuedProperty, Json::Value(false));
    }
    // The caps serve fairness only: a worker that cannot take its turn still calculates.
    if (turn < 0) {
        syslog(LOG_ERR, "%s:%d Failed to take a running turn: %m", __FILE_NAME__, __LINE__);
    }
}

// The checked file, opened once: the tool reads it as its standard input rather than
// looking the path up again, which a rename in the share could have redirected.
int TarnelMD5Handler::Worker::OpenFile() {
    for (;;) {
        int file;
        int reason;
        {
            // A SIGTERM that comes after this check stays pending until the wait for a
            // FIFO's writer, which it then interrupts.
            SigTermBlock block;
            EndIfTerminated();
            file = VlbLibOpenPathInfoFile(pathInfo_, block.Previous());
            reason = errno;
        }
        EndIfTerminated();
        if (file >= 0) {
            return file;
        }
        if (reason != EINTR) {
            syslog(LOG_ERR, "%s:%d Failed to open %s, reason=[%X]", __FILE_NAME__, __LINE__,
                   zuvo::LogText(pathInfo_.realPath).c_str(),
                   static_cast<unsigned int>(VlbLibGetErr()));
            return file;
        }
    }
}

// Returns once the input can be read: at once for a file, at a FIFO's first data or end.
void TarnelMD5Handler::Worker::AwaitFirstData(int file) {
    for (;;) {
        pollfd input{file, POLLIN, 0};
        int ready;
        {
            // A SIGTERM after the check stays pending until the wait, which it then interrupts.
            SigTermBlock block;
            EndIfTerminated();
            ready = ppoll(&input, 1, nullptr, block.Previous());
        }
        EndIfTerminated();
        // Any other failure is the tool's to meet when it reads.
        if (ready >= 0 || errno != EINTR) {
            return;
        }
    }
}

void TarnelMD5Handler::Worker::StartTool(int file) {
    // A SIGTERM during the start waits until the tool is in the group it signals.
    SigTermBlock block;
    stream_ = CORXPopenWithInput(file, kToolPath, "r", "md5", static_cast<char*>(nullptr));
}

void TarnelMD5Handler::Worker::RecordToolInput(const ToolInput& input) {
    const pid_t tool = CORXToolPid(stream_);
    if (tool <= 0) {
        return;
    }
    Json::Value record(Json::objectValue);
    record["pid"] = tool;
    record["device"] = Json::UInt64(input.device);
    record["inode"] = Json::UInt64(input.inode);
    record["size"] = Json::Int64(input.size);
    // Without it "status" only leaves its progress out.
    task_.setProperty(kToolProperty, record);
}

bool TarnelMD5Handler::Worker::Digest(int file) {
    if (file < 0) {
        handler_.SetErrItem(pathInfo_.realPath, kErrFailed);
        return false;
    }
    ToolInput input;
    const bool regularFile = DescribeToolInput(file, input) == 1;
    StartTool(file);
    EndIfTerminated();
    if (regularFile && stream_ != nullptr) {
        RecordToolInput(input);
    }
    return ReadDigest();
}

// Reads the tool's output up to a whole line that gives the digest, or to its end; false when
// there was none, or it began with a zero byte. The tool prints that line only once it has read
// all its input, and its exit status changes nothing, so the result need not wait for the
// tool's exit teardown (0.6 ms) to close the pipe.
bool TarnelMD5Handler::Worker::ReadToolOutput(ToolOutputTail& tail) {
    bool anyOutput = false;
    bool startsWithZero = false;
    for (;;) {
        if (std::fgets(toolOutput_.data(), static_cast<int>(toolOutput_.size()), stream_) !=
            nullptr) {
            if (!anyOutput) {
                startsWithZero = toolOutput_[0] == '\0';
                anyOutput = true;
            }
            tail.Append(toolOutput_.data(), std::strlen(toolOutput_.data()));
            if (EndsWithDigestLine(tail.Text())) {
                return !startsWithZero;
            }
            continue;
        }
        EndIfTerminated();
        if (!std::ferror(stream_) || errno != EINTR) {
            return anyOutput && !startsWithZero;
        }
        std::clearerr(stream_);
    }
}

bool TarnelMD5Handler::Worker::ReadDigest() {
    ToolOutputTail tail(kToolOutputSize - 1);
    if (stream_ == nullptr || !ReadToolOutput(tail)) {
        // "mds" as the design gives the line (the tests pin it).
        syslog(LOG_ERR, "%s:%d Failed to calculate mds of %s", __FILE_NAME__, __LINE__,
               zuvo::LogText(pathInfo_.realPath).c_str());
        handler_.SetErrItem(pathInfo_.realPath, kErrFailed);
        return false;
    }
    if (!ExtractDigest(tail.Text(), digest_)) {
        syslog(LOG_ERR, "%s:%d Invalid output", __FILE_NAME__, __LINE__);
        handler_.SetErrItem(pathInfo_.realPath, kErrFailed);
        return false;
    }
    return true;
}

void TarnelMD5Handler::Worker::StoreResult(bool success) {
    task_.reload();
    Json::Value record = task_.getProperty("data");
    if (record.isNull()) {
        syslog(LOG_ERR, "%s:%d Failed to get json data", __FILE_NAME__, __LINE__);
        return;
    }
    task_.beginUpdate();
    if (success) {
        record["md5"] = digest_;
    } else {
        record["errors"] = handler_.errorItems;
    }
    task_.setProperty("data", record);
    if (!task_.finish(false)) {
        syslog(LOG_ERR, "%s:%d Failed to calc file md5.", __FILE_NAME__, __LINE__);
    }
}

TarnelMD5Handler::TarnelMD5Handler(ZUVO::APIRequest* apiRequest, ZUVO::APIResponse* apiResponse)
    : FileWebAPI(apiRequest, apiResponse) {}

TarnelMD5Handler::~TarnelMD5Handler() { gCurrentTask.reset(); }

void TarnelMD5Handler::Process() {
    const std::string method = request->GetAPIMethod();
    userName = request->GetLoginUserName();
    if (method == "start") {
        HandleCalcMD5Action();
    } else if (method == "status") {
        HandleCalcGet();
    } else if (method == "stop") {
        HandleCalcCancel();
    } else {
        SetError(kErrBadParameter);
    }
}

void TarnelMD5Handler::SetErrItem(const std::string& path, int code) {
    Json::Value item(Json::objectValue);
    item["path"] = path;
    item["code"] = code;
    errorItems.append(item);
}

void TarnelMD5Handler::Record(const Reply& reply) {
    if (reply.code != 0) {
        SetError(reply.code);
        return;
    }
    Json::Value data = reply.data;
    SetResponse(data);
}

void TarnelMD5Handler::HandleCalcMD5Action() { Record(StartReply()); }

void TarnelMD5Handler::HandleCalcGet() {
    Json::Value record;
    Reply reply = StatusReply(record);
    const bool running = reply.code == 0 && reply.data.isObject() &&
                         reply.data["finished"].isBool() && !reply.data["finished"].asBool();
    // Results already delivered make room first when the store holds too many.
    if (CarriesTheResult(reply)) {
        gCurrentTask->markResultRead();
    }
    const int removed = VlbLibRemoveFinishedTask(gCurrentTask.get(), RecordedPid(record), false);
    // The clean-up removed the task it was to answer as running: its worker died unfinished.
    if (running && removed > 0 && !gCurrentTask->reload()) {
        syslog(LOG_ERR, "%s:%d No such task.", __FILE_NAME__, __LINE__);
        reply = Failure(kErrNoSuchTask);
    }
    Record(reply);
}

void TarnelMD5Handler::HandleCalcCancel() { Record(StopReply()); }

Reply TarnelMD5Handler::StartReply() {
    std::string requestedPath;
    if (!StartPath(requestedPath)) {
        return Failure(kErrBadParameter);
    }
    PathInfo pathInfo;
    const std::optional<int> refusal = StartRefusal(requestedPath, pathInfo);
    if (refusal) {
        return Failure(*refusal);
    }
    return StartWorker(pathInfo);
}

bool TarnelMD5Handler::StartPath(std::string& path) {
    if (!request->HasParam("file_path")) {
        syslog(LOG_ERR, "%s:%d Bad parameter", __FILE_NAME__, __LINE__);
        return false;
    }
    const Json::Value paths = StringExplodeEx(request->GetParam("file_path", Json::Value("")), ",",
                                              request->GetAPIVersion(), false);
    if (paths.size() != 1) {
        syslog(LOG_ERR, "%s:%d Bad parameter: Should not specify more than one file_path",
               __FILE_NAME__, __LINE__);
        return false;
    }
    path = paths[0].asString();
    return true;
}

// The code that refuses the start (the library's, whatever it is), or none with the path
// resolved for the session's user.
std::optional<int> TarnelMD5Handler::StartRefusal(const std::string& path, PathInfo& pathInfo) {
    const std::string sessionId = request->GetSessionID();
    if (!CheckShareListPrivilege(userName.c_str(), sessionId.c_str(), path.c_str())) {
        syslog(LOG_ERR, "%s:%d No privilege to list path %s", __FILE_NAME__, __LINE__,
               zuvo::LogText(path).c_str());
        return kErrNoPrivilege;
    }
    if (VlbLibUGIDSet(sessionId.c_str(), userName.c_str()) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to set UGID of user %s", __FILE_NAME__, __LINE__,
               zuvo::LogText(userName).c_str());
        return kErrFailed;
    }
    if (!PathInfoFactory::create(userName.c_str(), path, pathInfo)) {
        const int reason = VlbLibGetErr();
        syslog(LOG_ERR, "%s:%d Failed to get path info:%s, reason=[%X]", __FILE_NAME__, __LINE__,
               zuvo::LogText(path).c_str(), static_cast<unsigned int>(reason));
        return reason;
    }
    const std::string& resolved = pathInfo.realPath;
    if (resolved.size() >= kRealPathSize || resolved.find('\0') != std::string::npos ||
        !CORXFileExist(resolved.c_str())) {
        return kErrNoSuchFile;
    }
    return std::nullopt;
}

Reply TarnelMD5Handler::StartWorker(const PathInfo& pathInfo) {
    gCurrentTask = std::make_unique<KRT::Task>(userName.c_str(), nullptr);
    int pid;
    {
        // The worker must not meet SIGTERM before its handler is in place.
        SigTermBlock block;
        pid = CORXProcFork();
        if (pid == 0) {
            Worker(*this, *gCurrentTask, pathInfo).Run();
        }
    }
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d Failed to fork calcMD5.", __FILE_NAME__, __LINE__);
        // Nobody was given this task id, so nobody else would remove its record.
        gCurrentTask->remove();
        return Failure(kErrFailed);
    }
    RecordWorkerStart(*gCurrentTask, pid);
    Json::Value record(Json::objectValue);
    record["taskid"] = gCurrentTask->getTaskId();
    record["pid"] = pid;
    if (!gCurrentTask->setProperty("data", record)) {
        // A task without its data could be neither polled nor stopped (a full or read-only store).
        syslog(LOG_ERR, "%s:%d Failed to store the task data", __FILE_NAME__, __LINE__);
        DoKill(pid);
        gCurrentTask->remove();
        return Failure(kErrFailed);
    }
    Json::Value answer(Json::objectValue);
    answer["taskid"] = gCurrentTask->getTaskId();
    return Reply{0, answer};
}

bool TarnelMD5Handler::FindRequestedTask() {
    const KRT::TaskMgr taskMgr(userName.c_str());
    const std::string taskId = request->GetParam("taskid", Json::Value("")).asString();
    gCurrentTask.reset(taskMgr.getTask(taskId));
    return gCurrentTask != nullptr;
}

// The record read on the way is left in `record`, for the clean-up's pid.
Reply TarnelMD5Handler::StatusReply(Json::Value& record) {
    int waitMs = 0;
    if (!request->HasParam("taskid") || !StatusWait(*request, waitMs)) {
        return Failure(kErrBadParameter);
    }
    if (!FindRequestedTask() || (waitMs > 0 && !AwaitFinished(waitMs))) {
        syslog(LOG_ERR, "%s:%d No such task.", __FILE_NAME__, __LINE__);
        return Failure(kErrNoSuchTask);
    }
    record = gCurrentTask->getProperty("data");
    // Data of another shape only comes from an altered record: it is as good as none.
    if (!record.isObject()) {
        syslog(LOG_ERR, "%s:%d Failed to get json data", __FILE_NAME__, __LINE__);
        return Failure(kErrFailed);
    }
    // Errors are the worker's last word, so the task need not be asked.
    if (!record.isMember("errors")) {
        if (!gCurrentTask->isFinished()) {
            return RunningStatusReply(record);
        }
        // A result read before the finished mark is the one stored with it: no second read.
        if (!record.isMember("md5") && !LatestRecord(*gCurrentTask, record)) {
            syslog(LOG_ERR, "%s:%d No such task.", __FILE_NAME__, __LINE__);
            return Failure(kErrNoSuchTask);
        }
    }
    return FinishedReply(record);
}

// Holds the answer until the task is finished or the wait ends, then reads the record again, so
// that the answer is the one a request made then would get; false when the record has gone.
bool TarnelMD5Handler::AwaitFinished(int waitMs) {
    WaitForTaskFinished(gCurrentTask.get(), waitMs);
    return gCurrentTask->reload();
}

Reply TarnelMD5Handler::RunningStatusReply(const Json::Value& record) {
    Json::Value answer(Json::objectValue);
    answer["finished"] = false;
    const Json::Value queued = gCurrentTask->getProperty(kQueuedProperty);
    if (queued.isBool() && queued.asBool()) {
        answer["queued"] = true;
    } else {
        AddProgress(*gCurrentTask, record, answer);
    }
    return Reply{0, answer};
}

Reply TarnelMD5Handler::StopReply() {
    if (!request->HasParam("taskid")) {
        return Failure(kErrBadParameter);
    }
    if (!FindRequestedTask()) {
        return Reply{};
    }
    Reply reply = StopWorker();
    gCurrentTask->remove();
    return reply;
}

Reply TarnelMD5Handler::StopWorker() {
    if (!WaitForTaskDataKeyReady(gCurrentTask.get(), "data", "pid", kWaitLimit)) {
        // Removed meanwhile, by another stop or its worker's own: nothing is left to stop.
        if (!gCurrentTask->reload()) {
            return Reply{};
        }
        syslog(LOG_ERR, "%s:%d Failed to get json data", __FILE_NAME__, __LINE__);
        return Failure(kErrFailed);
    }
    if (gCurrentTask->isFinished()) {
        return Reply{};
    }
    const Json::Value record = gCurrentTask->getProperty("data");
    if (!record.isObject() || !record["pid"].isInt()) {
        syslog(LOG_ERR, "%s:%d Failed to get json data", __FILE_NAME__, __LINE__);
        return Failure(kErrFailed);
    }
    const Json::Value worker = gCurrentTask->getProperty(kWorkerProperty);
    const bool started = worker.isObject() && worker["start"].isUInt64();
    const int pid = record["pid"].asInt();
    if (started ? DoKillStarted(pid, worker["start"].asUInt64()) : DoKill(pid)) {
        return Reply{};
    }
    const int reason = errno;
    // The worker has ended: it died unfinished (its pid gone, or another process's now), or it
    // finished after the test above. Nothing was left to stop.
    if (reason == ESRCH && (started || gCurrentTask->isFinished())) {
        return Reply{};
    }
    syslog(LOG_ERR, "%s:%d Failed to kill delete process, reason=%s(%d)", __FILE_NAME__, __LINE__,
           std::strerror(reason), reason);
    return Failure(kErrFailed);
}

}  // namespace Tarnel
