// Watches one user's task folder directly (inotify) and tells when records are
// marked finished, without any request process in between.
#pragma once

#include "kit_names.h"

#include <set>
#include <string>

namespace bench {

class StoreWatch {
public:
    // The folder must exist.
    explicit StoreWatch(std::string userFolder);
    ~StoreWatch();
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    // Blocks until every task of ids is finished; the moment the last one was seen.
    // Throws when the limit passes first.
    Clock::time_point WaitFinished(const std::set<std::string>& ids, double limitSeconds);
    bool IsFinished(const std::string& id) const;
    // The "pid" of the record's data; -1 when there is none yet.
    int WorkerPid(const std::string& id) const;

private:
    void Drain();
    std::string folder_;
    int inotify_ = -1;
    std::set<std::string> finished_;
};

}  // namespace bench
