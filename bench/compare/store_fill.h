// Task stores filled or aged through the store library (KRT::Task) by a few forked copies
// of this process at once, far faster than through requests.
#pragma once

#include <map>
#include <string>

namespace bench {

// High enough that the clean-up keeps every filler task during the run.
extern const std::map<std::string, std::string> kKeepEverything;

// That many finished tasks of the user, as the worker leaves them, kept in the store.
void AddFinishedTasks(const std::string& root, const std::string& user, int count);
// That many tasks of the user created, given their data, finished and removed, as a day of
// use leaves a store: empty again, but its folder has held every one of their names.
void AgeStore(const std::string& root, const std::string& user, int count);

}  // namespace bench
