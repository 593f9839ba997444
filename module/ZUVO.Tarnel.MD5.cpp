#include "ZUVO.Tarnel.MD5.h"

#include "corx_core.h"
#include "krt_task.h"
#include "tool_output.h"
#include "vlb_support.h"
#include "zuvo_log_text.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Tarnel {

namespace {

constexpr char kToolPath[] = "/usr/bin/openssl";
constexpr std::size_t kRealPathSize = 4096;
constexpr std::size_t kToolOutputSize = 1024;
constexpr int kWaitLimit = 60;

constexpr int kErrBadParameter = 101;
constexpr int kErrFailed = 401;
constexpr int kErrNoPrivilege = 407;
constexpr int kErrNoSuchFile = 418;
constexpr int kErrNoSuchTask = 599;

constexpr int kWorkerExitDone = 0;
constexpr int kWorkerExitTerminated = 1;
constexpr int kWorkerExitFailed = 2;

KRT::Task* gCurrentTask = nullptr;

// Set by the SIGTERM handler; the worker acts on it at its next safe point.
volatile sig_atomic_t gTermRequested = 0;

sigset_t SigTermSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

// Keeps SIGTERM pending while a step must not be cut short; restores the mask after.
class SigTermBlock {
public:
    SigTermBlock() {
        const sigset_t term = SigTermSet();
        sigprocmask(SIG_BLOCK, &term, &previous_);
    }
    ~SigTermBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SigTermBlock(const SigTermBlock&) = delete;
    SigTermBlock& operator=(const SigTermBlock&) = delete;

    // The mask from before the block: for a wait that SIGTERM must still interrupt.
    const sigset_t* Previous() const { return &previous_; }

private:
    sigset_t previous_;
};

// Only async-signal-safe work here: the group signal ends the tool at once,
// which also wakes a worker blocked on its output; the rest happens at a safe point.
void OnWorkerSigTerm(int signo) {
    if (signo != SIGTERM || gTermRequested) {
        return;
    }
    gTermRequested = 1;
    const int savedErrno = errno;
    kill(0, SIGTERM);
    errno = savedErrno;
}

void InstallWorkerSigTerm() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnWorkerSigTerm;
    action.sa_mask = SigTermSet();
    // No SA_RESTART: a blocking call interrupted by SIGTERM must return to the worker.
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
}

void EndWorkerIfTerminated() {
    if (!gTermRequested) {
        return;
    }
    const sigset_t term = SigTermSet();
    sigprocmask(SIG_BLOCK, &term, nullptr);
    if (gCurrentTask != nullptr) {
        gCurrentTask->remove();
    }
    _exit(kWorkerExitTerminated);
}

// The task property that tells "status" the worker waits for its turn.
constexpr char kQueuedProperty[] = "queued";

// Waits for a running slot of the user and of the machine, so that a burst
// of starts queues instead of taking every CPU; the record says so meanwhile.
void WaitForTurn() {
    int turn = CORXTakeTurn();
    if (turn == 0) {
        gCurrentTask->setProperty(kQueuedProperty, Json::Value(true));
        EndWorkerIfTerminated();
        while ((turn = CORXWaitTurn()) == 0) {
            EndWorkerIfTerminated();
        }
        gCurrentTask->setProperty(kQueuedProperty, Json::Value(false));
    }
    // The caps serve fairness only: a worker that cannot take its turn still calculates.
    if (turn < 0) {
        syslog(LOG_ERR, "%s:%d Failed to take a running turn: %m", __FILE_NAME__, __LINE__);
    }
}

// The checked file, opened once: the tool reads it as its standard input rather than
// looking the path up again, which a rename in the share could have redirected.
int OpenFileToDigest(const PathInfo& pathInfo) {
    for (;;) {
        int file;
        int reason;
        {
            // A SIGTERM that comes after this check stays pending until the wait for a
            // FIFO's writer, which it then interrupts.
            SigTermBlock block;
            EndWorkerIfTerminated();
            file = VlbLibOpenPathInfoFile(pathInfo, block.Previous());
            reason = errno;
        }
        EndWorkerIfTerminated();
        if (file >= 0 || reason != EINTR) {
            if (file < 0) {
                syslog(LOG_ERR, "%s:%d Failed to open %s, reason=[%X]", __FILE_NAME__, __LINE__,
                       zuvo::LogText(pathInfo.realPath).c_str(),
                       static_cast<unsigned int>(VlbLibGetErr()));
            }
            return file;
        }
    }
}

FILE* StartTool(int file) {
    // A SIGTERM during the start waits until the tool is in the group it signals.
    SigTermBlock block;
    return CORXPopenWithInput(file, kToolPath, "r", "md5", static_cast<char*>(nullptr));
}

// The task property that tells "status" which tool reads which regular file, for its progress.
constexpr char kToolProperty[] = "tool";

void RecordToolInput(FILE* stream, const CORXToolInput& input) {
    const pid_t tool = CORXToolPid(stream);
    if (tool <= 0) {
        return;
    }
    Json::Value record(Json::objectValue);
    record["pid"] = tool;
    record["device"] = Json::UInt64(input.device);
    record["inode"] = Json::UInt64(input.inode);
    record["size"] = Json::Int64(input.size);
    // Without it "status" only leaves its progress out.
    gCurrentTask->setProperty(kToolProperty, record);
}

// How far the worker's tool has read, only when every part of it can be checked:
// a wrong figure would be worse than none.
void AddProgress(const Json::Value& record, Json::Value& answer) {
    const Json::Value tool = gCurrentTask->getProperty(kToolProperty);
    if (!tool.isObject() || !record["pid"].isInt() || !tool["pid"].isInt() ||
        !tool["device"].isUInt64() || !tool["inode"].isUInt64() || !tool["size"].isInt64() ||
        tool["size"].asInt64() < 0) {
        return;
    }
    CORXToolInput input;
    input.device = tool["device"].asUInt64();
    input.inode = tool["inode"].asUInt64();
    input.size = tool["size"].asInt64();
    long long done = 0;
    if (CORXToolProgress(record["pid"].asInt(), tool["pid"].asInt(), &input, &done) != 1) {
        return;
    }
    Json::Value progress(Json::objectValue);
    progress["done"] = Json::Int64(done);
    // A file that grew since it was opened may be read past the size it had then.
    progress["total"] = Json::Int64(done > input.size ? done : input.size);
    answer["progress"] = progress;
}

}  // namespace

TarnelMD5Handler::TarnelMD5Handler(ZUVO::APIRequest* request, ZUVO::APIResponse* response)
    : FileWebAPI(request, response), userName(), errorItems() {}

TarnelMD5Handler::~TarnelMD5Handler() {
    if (gCurrentTask != nullptr) {
        delete gCurrentTask;
    }
    gCurrentTask = nullptr;
}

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

void TarnelMD5Handler::HandleCalcMD5Action() {
    char realPath[kRealPathSize];
    char toolOutput[kToolOutputSize];
    std::memset(realPath, 0, sizeof realPath);
    std::memset(toolOutput, 0, sizeof toolOutput);

    if (!request->HasParam("file_path")) {
        syslog(LOG_ERR, "%s:%d Bad parameter", __FILE_NAME__, __LINE__);
        SetError(kErrBadParameter);
        return;
    }
    const Json::Value paths = StringExplodeEx(request->GetParam("file_path", Json::Value("")), ",",
                                              request->GetAPIVersion(), false);
    if (paths.size() != 1) {
        syslog(LOG_ERR, "%s:%d Bad parameter: Should not specify more than one file_path",
               __FILE_NAME__, __LINE__);
        SetError(kErrBadParameter);
        return;
    }
    const std::string requestedPath = paths[0].asString();
    const std::string sessionId = request->GetSessionID();

    if (!CheckShareListPrivilege(userName.c_str(), sessionId.c_str(), requestedPath.c_str())) {
        syslog(LOG_ERR, "%s:%d No privilege to list path %s", __FILE_NAME__, __LINE__,
               zuvo::LogText(requestedPath).c_str());
        SetError(kErrNoPrivilege);
        return;
    }
    if (VlbLibUGIDSet(sessionId.c_str(), userName.c_str()) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to set UGID of user %s", __FILE_NAME__, __LINE__,
               zuvo::LogText(userName).c_str());
        SetError(kErrFailed);
        return;
    }
    PathInfo pathInfo;
    if (!PathInfoFactory::create(userName.c_str(), requestedPath, pathInfo)) {
        const int reason = VlbLibGetErr();
        syslog(LOG_ERR, "%s:%d Failed to get path info:%s, reason=[%X]", __FILE_NAME__, __LINE__,
               zuvo::LogText(requestedPath).c_str(), static_cast<unsigned int>(reason));
        SetError(reason);
        return;
    }
    // A path cut to fit the buffer could name another file: treat it as absent.
    const std::string& resolved = pathInfo.realPath;
    if (resolved.size() >= kRealPathSize || resolved.find('\0') != std::string::npos) {
        SetError(kErrNoSuchFile);
        return;
    }
    std::memcpy(realPath, resolved.c_str(), resolved.size() + 1);
    if (!CORXFileExist(realPath)) {
        SetError(kErrNoSuchFile);
        return;
    }

    gCurrentTask = new KRT::Task(userName.c_str(), nullptr);
    int pid;
    {
        // The worker must not meet SIGTERM before its handler is in place.
        SigTermBlock block;
        pid = CORXProcFork();
        if (pid == 0) {
            RunWorker(pathInfo, realPath, toolOutput);
        }
    }
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d Failed to fork calcMD5.", __FILE_NAME__, __LINE__);
        // Nobody was given this task id, so nobody else would remove its record.
        gCurrentTask->remove();
        SetError(kErrFailed);
        return;
    }
    Json::Value record(Json::objectValue);
    record["taskid"] = gCurrentTask->getTaskId();
    record["pid"] = pid;
    if (!gCurrentTask->setProperty("data", record)) {
        // A task without its data could be neither polled nor stopped (a full or read-only store).
        syslog(LOG_ERR, "%s:%d Failed to store the task data", __FILE_NAME__, __LINE__);
        DoKill(pid);
        gCurrentTask->remove();
        SetError(kErrFailed);
        return;
    }

    Json::Value answer(Json::objectValue);
    answer["taskid"] = gCurrentTask->getTaskId();
    SetResponse(answer);
}

void TarnelMD5Handler::RunWorker(const PathInfo& pathInfo, const char* realPath,
                                 char* toolOutput) {
    InstallWorkerSigTerm();
    const sigset_t term = SigTermSet();
    sigprocmask(SIG_UNBLOCK, &term, nullptr);

    int exitStatus = kWorkerExitDone;
    try {
        WaitForTaskDataReady(gCurrentTask, "data", kWaitLimit);
        EndWorkerIfTerminated();

        WaitForTurn();
        EndWorkerIfTerminated();

        std::memset(toolOutput, 0, kToolOutputSize);
        // Closed by hand within this block: a close that throws must end here, as status 2.
        FILE* stream = nullptr;
        std::string digest;
        bool success = false;
        const int file = OpenFileToDigest(pathInfo);
        if (file < 0) {
            SetErrItem(realPath, kErrFailed);
        } else {
            CORXToolInput input;
            const bool regularFile = CORXDescribeToolInput(file, &input) == 1;
            stream = StartTool(file);
            EndWorkerIfTerminated();
            if (regularFile && stream != nullptr) {
                RecordToolInput(stream, input);
            }
            success = ReadDigest(stream, realPath, toolOutput, digest);
        }

        gCurrentTask->reload();
        Json::Value record = gCurrentTask->getProperty("data");
        if (record.isNull()) {
            syslog(LOG_ERR, "%s:%d Failed to get json data", __FILE_NAME__, __LINE__);
        } else {
            gCurrentTask->beginUpdate();
            if (success) {
                record["md5"] = digest;
            } else {
                record["errors"] = errorItems;
            }
            gCurrentTask->setProperty("data", record);
            if (!gCurrentTask->finish(false)) {
                syslog(LOG_ERR, "%s:%d Failed to calc file md5.", __FILE_NAME__, __LINE__);
            }
        }
        if (stream != nullptr) {
            CORXPclose(stream);
        }
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "%s:%d MD5 worker failed: %s", __FILE_NAME__, __LINE__,
               zuvo::LogText(error.what()).c_str());
        exitStatus = kWorkerExitFailed;
    } catch (...) {
        syslog(LOG_ERR, "%s:%d MD5 worker failed", __FILE_NAME__, __LINE__);
        exitStatus = kWorkerExitFailed;
    }
    EndWorkerIfTerminated();
    _exit(exitStatus);
}

bool TarnelMD5Handler::ReadDigest(FILE* stream, const char* realPath, char* toolOutput,
                                  std::string& digest) {
    bool anyOutput = false;
    bool startsWithZero = false;
    ToolOutputTail tail(kToolOutputSize - 1);
    while (stream != nullptr) {
        if (std::fgets(toolOutput, static_cast<int>(kToolOutputSize), stream) != nullptr) {
            if (!anyOutput) {
                startsWithZero = toolOutput[0] == '\0';
                anyOutput = true;
            }
            tail.Append(toolOutput, std::strlen(toolOutput));
            continue;
        }
        EndWorkerIfTerminated();
        if (std::ferror(stream) && errno == EINTR) {
            std::clearerr(stream);
            continue;
        }
        break;
    }

    if (stream == nullptr || !anyOutput || startsWithZero) {
        syslog(LOG_ERR, "%s:%d Failed to calculate mds of %s", __FILE_NAME__, __LINE__,
               zuvo::LogText(realPath).c_str());
        SetErrItem(realPath, kErrFailed);
        return false;
    }
    if (!ExtractDigest(tail.Text(), digest)) {
        syslog(LOG_ERR, "%s:%d Invalid output", __FILE_NAME__, __LINE__);
        SetErrItem(realPath, kErrFailed);
        return false;
    }
    return true;
}

void TarnelMD5Handler::HandleCalcGet() {
    std::unique_ptr<KRT::TaskMgr> taskMgr;
    Json::Value record;
    // Results already delivered make room first when the store holds too many.
    if (AnswerStatus(taskMgr, record)) {
        gCurrentTask->markResultRead();
    }
    const Json::Value pid = record.isObject() ? record.get("pid", -1) : Json::Value(-1);
    VlbLibRemoveFinishedTask(gCurrentTask, pid.isInt() ? pid.asInt() : -1, false);
}

bool TarnelMD5Handler::AnswerStatus(std::unique_ptr<KRT::TaskMgr>& taskMgr, Json::Value& record) {
    if (!request->HasParam("taskid")) {
        SetError(kErrBadParameter);
        return false;
    }
    taskMgr = std::make_unique<KRT::TaskMgr>(userName.c_str());
    const std::string taskId = request->GetParam("taskid", Json::Value("")).asString();
    gCurrentTask = taskMgr->getTask(taskId);
    if (gCurrentTask == nullptr) {
        syslog(LOG_ERR, "%s:%d No such task.", __FILE_NAME__, __LINE__);
        SetError(kErrNoSuchTask);
        return false;
    }
    record = gCurrentTask->getProperty("data");
    // Data of another shape only comes from an altered record: it is as good as none.
    if (!record.isObject()) {
        syslog(LOG_ERR, "%s:%d Failed to get json data", __FILE_NAME__, __LINE__);
        SetError(kErrFailed);
        return false;
    }
    // Errors are the worker's last word, so the task need not be asked.
    if (!record.isMember("errors")) {
        if (!gCurrentTask->isFinished()) {
            Json::Value answer(Json::objectValue);
            answer["finished"] = false;
            const Json::Value queued = gCurrentTask->getProperty(kQueuedProperty);
            if (queued.isBool() && queued.asBool()) {
                answer["queued"] = true;
            } else {
                AddProgress(record, answer);
            }
            SetResponse(answer);
            return false;
        }
        // The worker stores its result before it marks the task finished,
        // so a copy read before that mark may still lack the result.
        if (gCurrentTask->reload()) {
            const Json::Value latest = gCurrentTask->getProperty("data");
            if (latest.isObject()) {
                record = latest;
            }
        }
    }
    Json::Value answer(Json::objectValue);
    answer["finished"] = true;
    if (record.isMember("errors")) {
        answer["errors"] = record["errors"];
    } else {
        answer["md5"] = record.get("md5", "");
    }
    SetResponse(answer);
    return true;
}

void TarnelMD5Handler::HandleCalcCancel() {
    if (!request->HasParam("taskid")) {
        SetError(kErrBadParameter);
        if (gCurrentTask != nullptr) {
            gCurrentTask->remove();
        }
        return;
    }
    KRT::TaskMgr taskMgr(userName.c_str());
    const std::string taskId = request->GetParam("taskid", Json::Value("")).asString();
    gCurrentTask = taskMgr.getTask(taskId);
    if (gCurrentTask == nullptr) {
        return;
    }

    if (!WaitForTaskDataKeyReady(gCurrentTask, "data", "pid", kWaitLimit)) {
        syslog(LOG_ERR, "%s:%d Failed to get json data", __FILE_NAME__, __LINE__);
        SetError(kErrFailed);
    } else if (!gCurrentTask->isFinished()) {
        const Json::Value record = gCurrentTask->getProperty("data");
        if (!record.isObject() || !record["pid"].isInt()) {
            syslog(LOG_ERR, "%s:%d Failed to get json data", __FILE_NAME__, __LINE__);
            SetError(kErrFailed);
        } else if (!DoKill(record["pid"].asInt())) {
            const int reason = errno;
            // A worker that finished after the test above has ended: nothing was left to stop.
            if (reason != ESRCH || !gCurrentTask->isFinished()) {
                syslog(LOG_ERR, "%s:%d Failed to kill delete process, reason=%s(%d)",
                       __FILE_NAME__, __LINE__, std::strerror(reason), reason);
                SetError(kErrFailed);
            }
        }
    }
    gCurrentTask->remove();
}

}  // namespace Tarnel
