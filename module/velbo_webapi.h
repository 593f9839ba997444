// The request adapter: one object per request; it holds the answer, puts the
// file manager's umask in force and switches to the login user's identity.
#pragma once

#include "zuvo_webapi.h"

#include <json/value.h>

namespace Tarnel {

class FileWebAPI {
public:
    FileWebAPI(ZUVO::APIRequest* apiRequest, ZUVO::APIResponse* apiResponse);
    FileWebAPI(const FileWebAPI&) = delete;
    FileWebAPI& operator=(const FileWebAPI&) = delete;

    virtual void Run();
    virtual void Process() = 0;

    void SetResponse(Json::Value& data);
    void SetError(int code, Json::Value& data);
    void SetError(int code);
    int GetError();
    void OutputResponse();

    int ParseErrnoToError(int err, const char* path, const char* operation);
    void ParseFileError(const char* path, int code, Json::Value& target);
    void SetFileError(int code, const char* path, int fileCode);

protected:
    // A handler is always destroyed as its own type, never through this base.
    ~FileWebAPI();

private:
    unsigned int savedUmask;
    int errorCode = 0;
    Json::Value responseData;

protected:
    ZUVO::APIRequest* request;

private:
    ZUVO::APIResponse* response;
};

}  // namespace Tarnel
