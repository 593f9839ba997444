/*
 * Turns a user, a method and parameters into one webapi-host run and hands back its parsed answer.
 * Start, Status and Sweep all go through Request, which builds the command line with HostArgs and
 * passes the current settings_, so a setting counts only for requests made after it was set.
 */
#include "site.h"

#include "host_process.h"

namespace reliability {

Site::Site(const std::vector<std::string>& users) : tree_(users), settings_(tree_.Settings()) {}

void Site::UseTurnBroker(int machineCap, int share) {
    // The old broker is destroyed before its successor is built; assignment alone would construct
    // the new one while the old one still existed.
    broker_.reset();
    broker_ = std::make_unique<testkit::TurnBroker>(machineCap, share);
    SetSetting("ZUVO_TURN_SOCKET", broker_->SocketPath());
}

std::string Site::TaskFolder(const std::string& user) const {
    return testkit::ShareTree::TaskFolder(TaskRoot(), user);
}

std::string Site::RecordPath(const std::string& user, const std::string& id) const {
    return TaskFolder(user) + "/" + id + ".json";
}

std::vector<std::string> Site::HostArgs(const std::string& user, const std::string& method,
                                        const std::vector<std::string>& params) const {
    std::vector<std::string> args = {"--user",          user, "--session", "reliability",
                                     "ZUVO.Tarnel.MD5", "2",  method};
    args.insert(args.end(), params.begin(), params.end());
    return args;
}

Answer Site::Request(const std::string& user, const std::string& method,
                     const std::vector<std::string>& params) const {
    return testkit::AnswerOf(RunHost(HostArgs(user, method, params), settings_));
}

std::string Site::Start(const std::string& user, const std::string& name) const {
    const Answer answer = Request(user, "start", {"file_path=/files/" + name});
    // A success without a taskid also gives an empty string, so callers need to test only for
    // that.
    return answer.success() ? answer.data().get("taskid", "").asString() : "";
}

Answer Site::Status(const std::string& user, const std::string& id) const {
    return Request(user, "status", {"taskid=" + id});
}

void Site::Sweep(const std::string& user) const {
    Request(user, "status", {"taskid=" + std::string(32, '0')});
}

}  // namespace reliability
