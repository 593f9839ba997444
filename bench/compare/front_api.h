// The API through one `webapi-host --scgi` front that the benchmark starts once: each request
// on a connection of its own to the front's Unix socket, as lighttpd sends it.
#pragma once

#include "kit_names.h"
#include "raw_connection.h"

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

namespace bench {

class FrontApi {
public:
    // Starts the front as this process (root) with the settings of `api`, its socket in a 0700
    // folder named `folder`; the requests are `user`'s, in the session of the spawned side.
    FrontApi(const ShareTree& work, const Md5Api& api, const std::string& folder, std::string user);
    ~FrontApi();
    FrontApi(const FrontApi&) = delete;
    FrontApi& operator=(const FrontApi&) = delete;

    // The request sent on a new connection, whose answer is still to be read.
    std::unique_ptr<testkit::RawConnection> Send(const std::string& method,
                                                 const std::vector<std::string>& params) const;
    // A request of any API ("api=...&version=...&method=...", encoded) as any login user.
    std::unique_ptr<testkit::RawConnection> SendAs(const std::string& user,
                                                   const std::string& query) const;
    // Reads the answer to its end; its envelope (null when it holds none).
    static Json::Value Answer(testkit::RawConnection& connection);
    Json::Value Call(const std::string& method, const std::vector<std::string>& params) const;

    // The task id; throws when the start is refused.
    std::string Start(const std::string& sharePath) const;
    Json::Value Status(const std::string& taskId) const;
    void Stop(const std::string& taskId) const;
    // Polls "status" back to back until the task has finished; its data.
    Json::Value StatusUntilFinished(const std::string& taskId) const;

private:
    std::string socket_;
    std::string user_;
    std::unique_ptr<Launch> front_;
};

}  // namespace bench
