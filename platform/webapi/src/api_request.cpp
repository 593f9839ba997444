/*
 * Keeps one request's fields by value and hands out copies of them; the lookup of a parameter goes
 * through HasParam, so a name is read only when it is present.
 */
#include "zuvo_webapi.h"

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

std::string APIRequest::GetSessionID() const { return sessionId_; }

bool APIRequest::HasParam(const std::string& name) const {
    // The type is tested first because isMember of jsoncpp fails on an array, a string or a
    // number.
    return params_.isObject() && params_.isMember(name);
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
    // A parameter that is present but null comes back as null, not as the default.
    if (!HasParam(name)) {
        return defaultValue;
    }
    return params_[name];
}

}  // namespace ZUVO
