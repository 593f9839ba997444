/*
 * Holds a request's fields as the test passed them in and the answer the code under test gives,
 * with no web server involved. Reading the session id or a parameter passes a fault point first,
 * so a sweep can make either fail; the other getters have none. SetError both keeps the answer for
 * later reading and records it as an event.
 */
#include "platform_fakes.h"
#include "zuvo_webapi.h"

#include <stdexcept>
#include <utility>

namespace ZUVO {

APIRequest::APIRequest(std::string api, int version, std::string method, std::string loginUser,
                       std::string sessionId, Json::Value params)
    : api_(std::move(api)),
      version_(version),
      method_(std::move(method)),
      loginUser_(std::move(loginUser)),
      sessionId_(std::move(sessionId)),
      params_(std::move(params)) {}

std::string APIRequest::GetAPIName() const { return api_; }

std::string APIRequest::GetAPIMethod() const { return method_; }

int APIRequest::GetAPIVersion() const { return version_; }

std::string APIRequest::GetLoginUserName() const { return loginUser_; }

std::string APIRequest::GetSessionID() const {
    fakes::FaultPoint("getSessionId");
    return sessionId_;
}

bool APIRequest::HasParam(const std::string& name) const {
    // The object check comes first because jsoncpp raises an error when isMember is asked of a
    // list or a plain value.
    return params_.isObject() && params_.isMember(name);
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
    fakes::FaultPoint("getParam");
    if (fakes::Platform().webapi.throwOnGetParam) {
        throw std::runtime_error("fake GetParam failure");
    }
    // The default stands in only for an absent name; a parameter that is present but null comes
    // back as null.
    if (!HasParam(name)) {
        return defaultValue;
    }
    return params_[name];
}

APIResponse::APIResponse() : answered_(false), code_(0) {}

void APIResponse::SetError(int code, const Json::Value& data) {
    fakes::Record("response " + std::to_string(code) + " " + fakes::CompactJson(data));
    answered_ = true;
    code_ = code;
    data_ = data;
}

bool APIResponse::IsAnswered() const { return answered_; }

int APIResponse::GetCode() const { return code_; }

const Json::Value& APIResponse::GetData() const { return data_; }

}  // namespace ZUVO
