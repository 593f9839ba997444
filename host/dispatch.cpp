#include "dispatch.h"

#include "envelope.h"
#include "host_codes.h"
#include "zuvo_log_text.h"

#include <syslog.h>

#include <exception>

namespace {

bool CheckAllows(const MethodLookup& lookup, const Request& line) {
    if (lookup.check == nullptr || lookup.check->check == nullptr) {
        syslog(LOG_WARNING, "%s v%d %s has no check hook; refused", line.api.c_str(), line.version,
               line.method.c_str());
        return false;
    }
    try {
        return lookup.check->check() == 1;
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "check hook of %s v%d %s threw: %s", line.api.c_str(), line.version,
               line.method.c_str(), zuvo::LogText(e.what()).c_str());
    } catch (...) {
        syslog(LOG_ERR, "check hook of %s v%d %s threw a non-standard exception", line.api.c_str(),
               line.version, line.method.c_str());
    }
    return false;
}

// False when the entry function let an exception out.
bool CallEntry(ZUVO::APIEntryFunc entry, ZUVO::APIRequest& request, ZUVO::APIResponse& response,
               const Request& line) {
    try {
        entry(&request, &response);
        return true;
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "%s v%d %s threw: %s", line.api.c_str(), line.version, line.method.c_str(),
               zuvo::LogText(e.what()).c_str());
    } catch (...) {
        syslog(LOG_ERR, "%s v%d %s threw a non-standard exception", line.api.c_str(), line.version,
               line.method.c_str());
    }
    return false;
}

}  // namespace

std::string Dispatch(const ModuleRegistry& registry, const Request& line) {
    MethodLookup lookup = registry.Find(line.api, line.version, line.method);
    if (lookup.hostCode != 0) {
        return ErrorEnvelope(lookup.hostCode);
    }
    if (!CheckAllows(lookup, line)) {
        return ErrorEnvelope(HOST_CHECK_REFUSED);
    }
    if (lookup.method->entry == nullptr) {
        return ErrorEnvelope(HOST_NO_ANSWER);
    }
    ZUVO::APIRequest request(line.api, line.version, line.method, line.user, line.session,
                             line.params);
    ZUVO::APIResponse response;
    if (!CallEntry(lookup.method->entry, request, response, line)) {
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
