#include "dispatch.h"

#include "envelope.h"
#include "host_codes.h"
#include "zuvo_log_text.h"

#include <syslog.h>

#include <exception>

namespace {

bool CheckAllows(const MethodLookup& lookup, const Request& request) {
    if (lookup.check == nullptr || lookup.check->check == nullptr) {
        syslog(LOG_WARNING, "%s v%d %s has no check hook; refused", request.api.c_str(),
               request.version, request.method.c_str());
        return false;
    }
    try {
        return lookup.check->check() == 1;
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "check hook of %s v%d %s threw: %s", request.api.c_str(), request.version,
               request.method.c_str(), zuvo::LogText(e.what()).c_str());
    } catch (...) {
        syslog(LOG_ERR, "check hook of %s v%d %s threw a non-standard exception",
               request.api.c_str(), request.version, request.method.c_str());
    }
    return false;
}

// False when the entry function let an exception out.
bool CallEntry(ZUVO::APIEntryFunc entry, ZUVO::APIRequest& apiRequest, ZUVO::APIResponse& response,
               const Request& request) {
    try {
        entry(&apiRequest, &response);
        return true;
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "%s v%d %s threw: %s", request.api.c_str(), request.version,
               request.method.c_str(), zuvo::LogText(e.what()).c_str());
    } catch (...) {
        syslog(LOG_ERR, "%s v%d %s threw a non-standard exception", request.api.c_str(),
               request.version, request.method.c_str());
    }
    return false;
}

}  // namespace

std::string Dispatch(const ModuleRegistry& registry, const Request& request) {
    MethodLookup lookup = registry.Find(request.api, request.version, request.method);
    if (lookup.hostCode != 0) {
        return ErrorEnvelope(lookup.hostCode);
    }
    if (!CheckAllows(lookup, request)) {
        return ErrorEnvelope(HOST_CHECK_REFUSED);
    }
    if (lookup.method->entry == nullptr) {
        return ErrorEnvelope(HOST_NO_ANSWER);
    }
    ZUVO::APIRequest apiRequest(request.api, request.version, request.method, request.user,
                                request.session, request.params);
    ZUVO::APIResponse response;
    if (!CallEntry(lookup.method->entry, apiRequest, response, request)) {
        return ErrorEnvelope(HOST_ENTRY_THREW);
    }
    if (!response.IsAnswered()) {
        return ErrorEnvelope(HOST_NO_ANSWER);
    }
    if (response.GetCode() != 0) {
        return ErrorEnvelope(response.GetCode());
    }
    return SuccessEnvelope(response.GetData());
}
