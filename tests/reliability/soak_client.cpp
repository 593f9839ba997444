/*
 * Plays one random client against a Site and reports what it saw. Run repeats Step until the
 * plan's time is up, then Settle works off what is left; both act on outstanding_ through Start,
 * Stop and Poll, which add to the counters and failures of one SoakReport. A wrong answer is
 * recorded rather than thrown, so the load goes on after it. ToJson and FromJson carry the report
 * from the client's process to its parent.
 */
#include "soak_client.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

namespace reliability {

namespace {

using namespace std::chrono_literals;

// With room for more and a regular file's task picked, a step starts with probability 0.45, stops
// with 0.55 * 0.15 = 0.0825 and polls with the remaining 0.4675.
constexpr double kStartChance = 0.45;
constexpr double kFifoChance = 0.1;
constexpr double kStopChance = 0.15;
constexpr auto kSettleLimit = 60s;

struct Outstanding {
    std::string id;
    std::string file;
    bool fifo = false;
};

class Client {
public:
    Client(const Site& site, const SoakPlan& plan) : site_(site), plan_(plan), random_(plan.seed) {
        for (const auto& entry : plan.digests) {
            files_.push_back(entry.first);
        }
    }

    SoakReport Run() {
        while (std::chrono::steady_clock::now() < plan_.until) {
            Step();
        }
        Settle();
        return report_;
    }

private:
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    // The list must not be empty: size() - 1 would wrap to the largest size_t and the index would
    // run past the end.
    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random_)];
    }

    Answer Request(const std::string& method, const std::string& param) {
        ++report_.requests;
        return site_.Request(plan_.user, method, {param});
    }

    void Fail(const std::string& what, const Answer& answer) {
        report_.failures.push_back(plan_.user + ": " + what + ": " + answer.run.out +
                                   answer.run.err);
    }

    void Step() {
        // At the limit no start is drawn, so the step must poll or stop. With nothing outstanding
        // and no start drawn, the step does nothing and Run tries again.
        if (outstanding_.size() < plan_.mostOutstanding && Chance(kStartChance)) {
            Start();
        } else if (!outstanding_.empty()) {
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(0, outstanding_.size() - 1)(random_);
            // A FIFO's task never finishes, so polling it would gain nothing; Poll also needs a
            // digest for the file's name.
            if (outstanding_[at].fifo || Chance(kStopChance)) {
                Stop(at);
            } else {
                Poll(at);
            }
        }
    }

    void Start() {
        const bool fifo = !plan_.fifos.empty() && Chance(kFifoChance);
        const std::string file = fifo ? Pick(plan_.fifos) : Pick(files_);
        const Answer answer = Request("start", "file_path=/files/" + file);
        ++report_.starts;
        const std::string id = answer.data().get("taskid", "").asString();
        if (id.empty()) {
            Fail("start of " + file, answer);
            return;
        }
        outstanding_.push_back({id, file, fifo});
    }

    void Stop(std::size_t at) {
        // A copy, because the erase below destroys the element while its id is still needed.
        const Outstanding task = outstanding_[at];
        outstanding_.erase(outstanding_.begin() + static_cast<long>(at));
        const Answer answer = Request("stop", "taskid=" + task.id);
        ++report_.stops;
        report_.stoppedIds.push_back(task.id);
        if (answer.code() != 0) {
            Fail("stop of " + task.id, answer);
        }
        // The record must be gone by the time stop has answered, not merely some time later.
        if (access(site_.RecordPath(plan_.user, task.id).c_str(), F_OK) == 0) {
            Fail("record of stopped task " + task.id + " remains", answer);
        }
    }

    // True once the task is settled (finished and checked, or failed).
    bool Poll(std::size_t at) {
        const Outstanding task = outstanding_[at];
        const Answer answer = Request("status", "taskid=" + task.id);
        ++report_.polls;
        // An answer without a finished field counts as finished, and an error code settles the
        // task too; both then reach the digest check, where a missing md5 is recorded as a failure
        // instead of being polled for ever.
        if (answer.code() == 0 && !answer.data().get("finished", true).asBool()) {
            return false;
        }
        outstanding_.erase(outstanding_.begin() + static_cast<long>(at));
        if (answer.data().get("md5", "").asString() == plan_.digests.at(task.file)) {
            ++report_.verified;
        } else {
            Fail("status of " + task.id + " on " + task.file, answer);
        }
        return true;
    }

    void Settle() {
        // One deadline covers all the tasks together. Once it has passed, each unfinished task
        // still gets one last poll before it is given up.
        const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
        while (!outstanding_.empty()) {
            if (outstanding_.back().fifo) {
                Stop(outstanding_.size() - 1);
            } else if (!Poll(outstanding_.size() - 1)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    Fail("task " + outstanding_.back().id + " never finished", Answer());
                    outstanding_.pop_back();
                }
                std::this_thread::sleep_for(5ms);
            }
        }
    }

    const Site& site_;
    const SoakPlan& plan_;
    std::mt19937 random_;
    std::vector<std::string> files_;
    std::vector<Outstanding> outstanding_;
    SoakReport report_;
};

}  // namespace

Json::Value SoakReport::ToJson() const {
    Json::Value json(Json::objectValue);
    json["requests"] = Json::Int64(requests);
    json["starts"] = Json::Int64(starts);
    json["polls"] = Json::Int64(polls);
    json["stops"] = Json::Int64(stops);
    json["verified"] = Json::Int64(verified);
    json["failures"] = Json::Value(Json::arrayValue);
    for (const std::string& failure : failures) {
        json["failures"].append(failure);
    }
    json["stoppedIds"] = Json::Value(Json::arrayValue);
    for (const std::string& id : stoppedIds) {
        json["stoppedIds"].append(id);
    }
    return json;
}

// A missing counter reads as 0 and a missing list as empty, so the keys here must match those in
// ToJson or values vanish silently.
SoakReport SoakReport::FromJson(const Json::Value& json) {
    SoakReport report;
    report.requests = json["requests"].asInt64();
    report.starts = json["starts"].asInt64();
    report.polls = json["polls"].asInt64();
    report.stops = json["stops"].asInt64();
    report.verified = json["verified"].asInt64();
    for (const Json::Value& failure : json["failures"]) {
        report.failures.push_back(failure.asString());
    }
    for (const Json::Value& id : json["stoppedIds"]) {
        report.stoppedIds.push_back(id.asString());
    }
    return report;
}

SoakReport RunSoakClient(const Site& site, const SoakPlan& plan) {
    return Client(site, plan).Run();
}

}  // namespace reliability
