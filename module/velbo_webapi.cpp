/*
 * Carries one request from the identity switch to its answer. Run switches to the login user and
 * calls the derived class's Process only if that succeeded. Process leaves its result in errorCode
 * and responseData through SetResponse or the SetError overloads, where the last call wins.
 * OutputResponse then hands both to the host.
 */
#include "velbo_webapi.h"

#include "vlb_support.h"

#include <syslog.h>

#include <string>

namespace Tarnel {

FileWebAPI::FileWebAPI(ZUVO::APIRequest* apiRequest, ZUVO::APIResponse* apiResponse)
    : savedUmask(VlbLibUmask()), request(apiRequest), response(apiResponse) {}

FileWebAPI::~FileWebAPI() { VlbLibRestoreUmask(savedUmask); }

void FileWebAPI::Run() {
    const std::string user = request->GetLoginUserName();
    if (VlbLibUGIDSet(nullptr, user.c_str()) < 0) {
        SetError(VlbLibGetErr());
        syslog(LOG_ERR, "%s:%d Failed to set UGID, %m", __FILE_NAME__, __LINE__);
        OutputResponse();
        return;
    }
    Process();
    OutputResponse();
}

void FileWebAPI::SetResponse(Json::Value& data) {
    responseData = data;
    errorCode = 0;
}

void FileWebAPI::SetError(int code, Json::Value& data) {
    responseData = data;
    errorCode = code;
}

void FileWebAPI::SetError(int code) {
    // A null value replaces data set earlier, so it does not go out with the error; it is a named
    // variable because the overload takes a non-const reference.
    Json::Value none;
    SetError(code, none);
}

int FileWebAPI::GetError() { return errorCode; }

// Success takes this path too, with code 0.
void FileWebAPI::OutputResponse() { response->SetError(errorCode, responseData); }

int FileWebAPI::ParseErrnoToError(int err, const char* path, const char* operation) {
    return VlbParseErrnoToError(err, path, operation);
}

void FileWebAPI::ParseFileError(const char* path, int code, Json::Value& target) {
    target["code"] = code;
    target["path"] = path;
}

void FileWebAPI::SetFileError(int code, const char* path, int fileCode) {
    // The data is an array even for a single file: one item holding its own code and path.
    Json::Value list(Json::arrayValue);
    Json::Value item;
    ParseFileError(path, fileCode, item);
    list.append(item);
    SetError(code, list);
}

}  // namespace Tarnel
