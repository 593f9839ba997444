/*
 * Names a worker's phase from its kernel wait channel, whether its tool runs, and its record. The
 * record is judged first, and the wait channel only tells apart the phases that the record leaves
 * open.
 */
#include "worker_phase.h"

#include "proc_scan.h"
#include "store_scan.h"

namespace reliability {

std::string WorkerPhase(pid_t worker, const std::string& recordPath) {
    // Quickest first: the worker moves on while it is looked at.
    const std::string wchan = testproc::Wchan(worker);
    const bool toolRuns = testproc::ChildRuns(worker);
    Json::Value record;
    const RecordState state = ReadRecordFile(recordPath, &record);
    if (state != RecordState::Whole) {
        return "record gone";
    }
    if (record["finished"].asBool()) {
        return "finished, not yet exited";
    }
    if (!HasData(record)) {
        return "waiting for its data";
    }
    // Comparing with a JSON true accepts only the boolean; a number 1 would not count as queued.
    if (record["properties"].get("queued", false) == Json::Value(true)) {
        return "queued for its turn";
    }
    if (wchan.find("lock") != std::string::npos) {
        return "waiting for the record lock to update";
    }
    // Searching for a part of the name also matches longer kernel names such as anon_pipe_read.
    if (wchan.find("pipe_read") != std::string::npos) {
        return toolRuns ? "reading while the tool runs" : "reading the tool's last output";
    }
    if (wchan.find("poll") != std::string::npos) {
        return "polling: leaving the wait for its data, or waiting for a FIFO's writer";
    }
    if (wchan == "do_wait") {
        return "collecting the tool";
    }
    // A wait channel of "0" names no place where the process sleeps, so the worker is taken to be
    // running.
    if (wchan == "0" || wchan.empty()) {
        return toolRuns ? "running while the tool runs" : "running: starting the tool or updating";
    }
    return "blocked in " + wchan;
}

}  // namespace reliability
