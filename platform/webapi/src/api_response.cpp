/*
 * Holds the module's answer: SetError marks it answered on success too, and a later call replaces
 * code and data.
 */
#include "zuvo_webapi.h"

namespace ZUVO {

APIResponse::APIResponse() = default;

void APIResponse::SetError(int code, const Json::Value& data) {
    answered_ = true;
    code_ = code;
    data_ = data;
}

bool APIResponse::IsAnswered() const { return answered_; }

int APIResponse::GetCode() const { return code_; }

const Json::Value& APIResponse::GetData() const { return data_; }

}  // namespace ZUVO
