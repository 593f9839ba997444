// A real share tree, shares file and task store in a scratch folder, served
// through webapi-host to real system users.
#pragma once

#include "host_process.h"

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace reliability {

// A host run with its one line of output parsed; null when it is not JSON.
struct Answer : HostRun {
    Json::Value envelope;
    bool succeeded() const { return envelope.get("success", false).asBool(); }
    int code() const;  // 0 on success, -1 when no envelope came
    const Json::Value& data() const { return envelope["data"]; }
};

class Site {
public:
    // The share "files" is readable and listable by every one of the users.
    explicit Site(const std::vector<std::string>& users);
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // A file of pseudo-random bytes below the share, readable by everyone; its real path.
    std::string MakeFile(const std::string& name, std::size_t size, unsigned seed = 1) const;
    std::string MakeFifo(const std::string& name) const;
    std::string ShareDir() const { return work_ + "/share"; }
    std::string ScratchPath(const std::string& name) const { return work_ + "/" + name; }
    std::string TaskRoot() const { return work_ + "/tasks"; }
    std::string TaskFolder(const std::string& user) const;
    std::string RecordPath(const std::string& user, const std::string& id) const;

    // Added to (or replacing) the settings of every later request.
    void SetSetting(const std::string& name, const std::string& value) { settings_[name] = value; }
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
    std::string work_;
    std::map<std::string, std::string> settings_;
};

// The digest of the file as openssl computes it on its standard input.
std::string ReferenceMd5(const std::string& realPath);

// Parses one line of host output.
Json::Value ParseEnvelope(const std::string& out);

}  // namespace reliability
