/*
 * Answers one browse request. Serve puts the umask in force, switches to the login user and passes
 * the request to Dispatch, which picks the function by method name and returns its Reply. When the
 * switch fails, the error is answered at once and no method runs, so file access never happens
 * under the caller's identity.
 */
#include "browse_frame.h"

#include "browse_reply.h"
#include "folder_method.h"
#include "read_method.h"
#include "shares_method.h"
#include "vlb_support.h"
#include "zuvo_log_text.h"

#include <syslog.h>

#include <string>

namespace browse {

namespace {

// Keeps the file manager's umask for the request and restores the caller's after it.
class UmaskInForce {
public:
    UmaskInForce() : saved_(VlbLibUmask()) {}
    ~UmaskInForce() { VlbLibRestoreUmask(saved_); }
    UmaskInForce(const UmaskInForce&) = delete;
    UmaskInForce& operator=(const UmaskInForce&) = delete;

private:
    unsigned int saved_;
};

Reply Dispatch(const ZUVO::APIRequest& request) {
    const std::string method = request.GetAPIMethod();
    if (method == "shares") {
        return ListShares(request);
    }
    if (method == "folder") {
        return ListFolder(request);
    }
    if (method == "read") {
        return ReadFile(request);
    }
    // A method name that matches none of these, the empty one included, is answered as a bad
    // parameter.
    return Failure(kErrBadParameter);
}

}  // namespace

void Serve(ZUVO::APIRequest* request, ZUVO::APIResponse* response) {
    // Declared first, so that the caller's umask comes back on both ways out, after the response
    // is set.
    UmaskInForce umask;
    const std::string user = request->GetLoginUserName();
    if (VlbLibUGIDSet(nullptr, user.c_str()) < 0) {
        const int code = VlbLibGetErr();
        syslog(LOG_ERR, "%s:%d Failed to set UGID of user %s, %m", __FILE_NAME__, __LINE__,
               zuvo::LogText(user).c_str());
        response->SetError(code, Json::Value());
        return;
    }
    const Reply reply = Dispatch(*request);
    response->SetError(reply.code, reply.data);
}

}  // namespace browse
