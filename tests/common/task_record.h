// A task's record read straight from the store's file, as no request would read it.
#pragma once

#include <json/value.h>

#include <string>

namespace testkit {

// Null when the record is missing or holds no JSON object.
Json::Value TaskRecord(const std::string& taskRoot, const std::string& user,
                       const std::string& taskId);
// The pid of the task's worker as its record holds it; -1 when it holds none.
int WorkerPid(const std::string& taskRoot, const std::string& user, const std::string& taskId);

}  // namespace testkit
