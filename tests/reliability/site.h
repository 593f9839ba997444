// A real share tree, shares file and task store in a scratch folder, served
// through webapi-host to real system users.
#pragma once

#include "answer.h"
#include "broker_process.h"
#include "reference_md5.h"
#include "share_tree.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace reliability {

using testkit::Answer;
using testkit::ParseEnvelope;
using testkit::ReferenceMd5;

class Site {
public:
    // The share "files" is readable and listable by every one of the users.
    explicit Site(const std::vector<std::string>& users);

    // A file of pseudo-random bytes below the share, readable by everyone; its real path.
    std::string MakeFile(const std::string& name, std::size_t size, unsigned seed = 1) const {
        return tree_.MakeRandomFile(name, size, seed);
    }
    std::string MakeFifo(const std::string& name) const { return tree_.MakeFifo(name); }
    std::string ShareDir() const { return tree_.ShareDir(); }
    std::string ScratchPath(const std::string& name) const { return tree_.Path(name); }
    std::string TaskRoot() const { return tree_.TaskRoot(); }
    std::string TaskFolder(const std::string& user) const;
    std::string RecordPath(const std::string& user, const std::string& id) const;

    // Added to (or replacing) the settings of every later request.
    void SetSetting(const std::string& name, const std::string& value) { settings_[name] = value; }
    // A turn broker of this cap (and share; 0: half the cap) for the workers of later starts.
    void UseTurnBroker(int machineCap, int share = 0);
    const std::map<std::string, std::string>& Settings() const { return settings_; }
    std::vector<std::string> HostArgs(const std::string& user, const std::string& method,
                                      const std::vector<std::string>& params) const;

    Answer Request(const std::string& user, const std::string& method,
                   const std::vector<std::string>& params) const;
    // "start" of /files/NAME; the task id, empty when the start failed.
    std::string Start(const std::string& user, const std::string& name) const;
    Answer Status(const std::string& user, const std::string& id) const;
    // A status of no task: only the user's clean-up sweep runs.
    void Sweep(const std::string& user) const;

private:
    testkit::ShareTree tree_;
    std::map<std::string, std::string> settings_;
    std::unique_ptr<testkit::TurnBroker> broker_;
};

}  // namespace reliability
