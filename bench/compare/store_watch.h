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

// Tells when one task's record is marked finished by watching only its lock file, which a
// writer closes once its write is in place: a watch on the user's folder would cost the
// more, the more names the folder has held, and hide that cost from a worker's own watch.
class RecordWatch {
public:
    RecordWatch();
    ~RecordWatch();
    RecordWatch(const RecordWatch&) = delete;
    RecordWatch& operator=(const RecordWatch&) = delete;

    // The moment the record of the folder was first seen finished; throws when the limit
    // passes first or the task has no lock file.
    Clock::time_point WaitFinished(const std::string& userFolder, const std::string& id,
                                   double limitSeconds);

private:
    int inotify_ = -1;
};

}  // namespace bench
