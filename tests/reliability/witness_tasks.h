// Tasks that run beside the trials and must come through them untouched:
// finished tasks whose records must keep every byte, and a sibling whose
// tool reads a FIFO that the test feeds throughout, so that it must end with
// the digest of exactly the bytes fed.
#pragma once

#include "orphan_reaper.h"
#include "site.h"

#include <map>
#include <string>
#include <vector>

namespace reliability {

class WitnessTasks {
public:
    WitnessTasks(const Site& site, OrphanReaper& reaper, const std::string& user);
    ~WitnessTasks();
    WitnessTasks(const WitnessTasks&) = delete;
    WitnessTasks& operator=(const WitnessTasks&) = delete;

    // One more chunk of bytes for the sibling's tool.
    void Feed();
    // Ends the sibling; reports through gtest whatever changed.
    void Verify();

    std::vector<std::string> Ids() const;
    pid_t SiblingWorker() const { return siblingWorker_; }

private:
    const Site& site_;
    OrphanReaper& reaper_;
    std::string user_;
    std::map<std::string, std::string> finishedBytes_;  // id -> record bytes
    std::string siblingId_;
    pid_t siblingWorker_ = -1;
    int fifo_ = -1;
    int fed_ = -1;  // a copy of every byte fed, for the reference digest
    unsigned chunk_ = 0;
};

}  // namespace reliability
