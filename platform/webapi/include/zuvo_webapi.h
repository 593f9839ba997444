// The web-API host's contract with the modules it loads: the request and
// response objects, and the row types of the tables a module exports.
#pragma once

#include <json/value.h>

#include <string>

namespace ZUVO {

class APIRequest {
public:
    APIRequest(std::string api, int version, std::string method, std::string loginUser,
               std::string sessionId, Json::Value params);

    std::string GetAPIName() const;
    std::string GetAPIMethod() const;
    int GetAPIVersion() const;
    std::string GetLoginUserName() const;
    std::string GetSessionID() const;
    bool HasParam(const std::string& name) const;
    Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

private:
    std::string api_;
    int version_;
    std::string method_;
    std::string loginUser_;
    std::string sessionId_;
    Json::Value params_;
};

class APIResponse {
public:
    APIResponse();

    // The module's single output call: code 0 is success, any other code an error.
    void SetError(int code, const Json::Value& data);

    bool IsAnswered() const;
    int GetCode() const;
    const Json::Value& GetData() const;

private:
    bool answered_ = false;
    int code_ = 0;
    Json::Value data_;
};

using APIEntryFunc = void (*)(APIRequest* request, APIResponse* response);
using APICheckFunc = int (*)();

// A method-table row; a table ends with an all-zero row.
struct APIMethodRow {
    const char* api;
    int version;
    const char* method;
    APIEntryFunc entry;
};

// A check-table row; the host calls the hook before the entry function and
// serves the request only when it answers 1. The trailing fields are zero.
struct APICheckRow {
    const char* api;
    int version;
    const char* method;
    APICheckFunc check;
    void* reserved1;
    void* reserved2;
};

}  // namespace ZUVO

// What a module exports; the host looks these up by name.
extern "C" {
using GetAPITableFunc = ZUVO::APIMethodRow* (*)();
using GetAPICheckTableFunc = ZUVO::APICheckRow* (*)();
}
