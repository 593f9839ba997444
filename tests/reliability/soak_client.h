// One client of the soak: a process that, as one user, starts, polls and
// stops tasks at random until its time is up, checks every answer, and then
// settles what it still has outstanding.
#pragma once

#include "site.h"

#include <json/value.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace reliability {

struct SoakPlan {
    std::string user;
    unsigned seed = 0;
    std::chrono::steady_clock::time_point until;
    std::map<std::string, std::string> digests;  // regular file name -> md5
    std::vector<std::string> fifos;              // names whose tasks never finish
    std::size_t mostOutstanding = 5;
};

struct SoakReport {
    long requests = 0;
    long starts = 0;
    long polls = 0;
    long stops = 0;
    long verified = 0;  // finished tasks whose digest was checked
    std::vector<std::string> failures;
    std::vector<std::string> stoppedIds;

    Json::Value ToJson() const;
    static SoakReport FromJson(const Json::Value& json);
};

SoakReport RunSoakClient(const Site& site, const SoakPlan& plan);

}  // namespace reliability
