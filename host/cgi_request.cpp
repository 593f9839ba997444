/*
 * Turns the variables and body of a CGI request into a Request, or into a host code with an error
 * text. The variables come from the process environment or from a larger map, cut down to one list
 * of names either way. ParseCgiRequest checks the host, the user and the origin before it decodes
 * any parameter, then gathers the fields of the query and, for POST, of the body, and TakeFields
 * sorts them into the request.
 */
#include "cgi_request.h"

#include "cookie_header.h"
#include "cross_origin.h"
#include "host_codes.h"
#include "percent_decoding.h"
#include "served_host.h"
#include "zuvo_posix/full_io.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

// Both collecting functions below copy these names and drop the rest, so a check that needs
// another variable finds it absent until it is listed here.
const char* const kVariableNames[] = {"REMOTE_USER",    "REQUEST_METHOD", "QUERY_STRING",
                                      "CONTENT_TYPE",   "CONTENT_LENGTH", "HTTP_COOKIE",
                                      "HTTP_HOST",      "HTTP_ORIGIN",    "HTTP_SEC_FETCH_SITE",
                                      "REQUEST_SCHEME", "HTTPS"};

const char* const kSessionField = "_sid";

// The media type without its parameters, in lower case: "Application/X; charset=x" gives
// "application/x".
std::string MediaType(const std::string& contentType) {
    // Cutting the parameters before trimming also removes a blank in front of the semicolon.
    std::string type = contentType.substr(0, contentType.find(';'));
    const std::size_t first = type.find_first_not_of(" \t");
    const std::size_t last = type.find_last_not_of(" \t");
    type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
    for (char& c : type) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return type;
}

// An absent or empty CONTENT_LENGTH means no body.
bool ParseContentLength(const std::string& text, std::size_t& length) {
    if (text.empty()) {
        length = 0;
        return true;
    }
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, length);
    // The whole text must be digits: "12x" stops before the end, "-1" and " 12" do not start with
    // a digit, and a number too large for size_t sets an error.
    return result.ec == std::errc() && result.ptr == end;
}

// Allocates the full length before reading, so the caller has to bound it first.
bool ReadExactly(int fd, std::size_t length, std::string& body) {
    body.resize(length);
    return zuvo::posix::ReadFull(fd, body.data(), length) == static_cast<ssize_t>(length);
}

bool ReadFormBody(const CgiVariables& variables, int bodyFd, std::vector<FormField>& fields,
                  std::string& error) {
    std::size_t length = 0;
    if (!ParseContentLength(CgiVariable(variables, "CONTENT_LENGTH"), length)) {
        error = "CONTENT_LENGTH is not a number";
        return false;
    }
    // Must stay ahead of ReadExactly, which would otherwise allocate whatever size the client
    // announced.
    if (length > kMaxCgiBody) {
        error = "the body is larger than " + std::to_string(kMaxCgiBody) + " bytes";
        return false;
    }
    const std::string contentType = CgiVariable(variables, "CONTENT_TYPE");
    // An empty POST may leave the type out, but a type that is given must be the form type even
    // when the length is 0.
    if ((length > 0 || !contentType.empty()) &&
        MediaType(contentType) != "application/x-www-form-urlencoded") {
        error = "unsupported content type \"" + contentType.substr(0, 64) + "\"";
        return false;
    }
    std::string body;
    if (!ReadExactly(bodyFd, length, body)) {
        error = "the body ended before CONTENT_LENGTH bytes";
        return false;
    }
    return DecodeForm(body, fields, error);
}

// Moves the fields into the request; the request's own names are taken out of the parameters.
// The session comes from the "_sid" field, else from the cookie of that name.
bool TakeFields(const std::vector<FormField>& fields, const std::string& cookieHeader,
                Request& request, std::string& error) {
    std::set<std::string> seen;
    std::string version;
    for (const auto& [name, value] : fields) {
        // Covers the request's own names as well: "api=a&api=b" is refused instead of letting the
        // last one win.
        if (!seen.insert(name).second) {
            error = "parameter \"" + name.substr(0, 64) + "\" given twice";
            return false;
        }
        if (name == "api") {
            request.api = value;
        } else if (name == "version") {
            version = value;
        } else if (name == "method") {
            request.method = value;
        } else if (name == kSessionField) {
            request.session = value;
        } else {
            request.params[name] = value;
        }
    }
    if (request.api.empty() || request.method.empty()) {
        error = "api and method are required and must not be empty";
        return false;
    }
    if (!ParseVersion(version, request.version)) {
        error = "version is missing or not a decimal integer: \"" + version.substr(0, 64) + "\"";
        return false;
    }
    // Asks whether the field was given, not whether it has a value: an empty "_sid=" keeps the
    // session empty and does not fall back to the cookie.
    if (seen.count(kSessionField) == 0) {
        request.session = CookieValue(cookieHeader, kSessionField).value_or("");
    }
    return true;
}

}  // namespace

// Absent and empty look the same to the caller; who must tell them apart has to search the map.
std::string CgiVariable(const CgiVariables& variables, const std::string& name) {
    auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
}

CgiVariables CgiVariablesOfEnvironment() {
    CgiVariables variables;
    for (const char* name : kVariableNames) {
        if (const char* value = std::getenv(name)) {
            variables[name] = value;
        }
    }
    return variables;
}

CgiVariables CgiVariablesOf(const CgiVariables& all) {
    CgiVariables variables;
    for (const char* name : kVariableNames) {
        auto found = all.find(name);
        if (found != all.end()) {
            variables.insert(*found);
        }
    }
    return variables;
}

// Returns 0 on success. After a failure the request may be partly filled, with the user already
// set for example, so only the code and the error text count.
int ParseCgiRequest(const CgiVariables& variables, int bodyFd, Request& request,
                    std::string& error) {
    const char* servedHosts = std::getenv("ZUVO_SERVED_HOSTS");
    if (IsUnservedHost(variables, servedHosts != nullptr ? servedHosts : "", error)) {
        return HOST_UNSERVED_HOST;
    }
    request.user = CgiVariable(variables, "REMOTE_USER");
    if (request.user.empty()) {
        error = "no REMOTE_USER: the web server authenticated nobody";
        return HOST_NOT_AUTHENTICATED;
    }
    if (IsCrossOriginRequest(variables, error)) {
        return HOST_CROSS_ORIGIN_REFUSED;
    }
    const std::string method = CgiVariable(variables, "REQUEST_METHOD");
    // HEAD is handled like GET: parameters come from the query alone and bodyFd is left unread.
    if (method != "GET" && method != "HEAD" && method != "POST") {
        error = "unsupported request method \"" + method.substr(0, 64) + "\"";
        return HOST_MALFORMED_REQUEST;
    }
    std::vector<FormField> fields;
    // The order matters: the body is read only once the query has decoded, and TakeFields runs
    // last because it looks for repeated names and missing ones in the gathered fields.
    if (!DecodeForm(CgiVariable(variables, "QUERY_STRING"), fields, error) ||
        (method == "POST" && !ReadFormBody(variables, bodyFd, fields, error)) ||
        !TakeFields(fields, CgiVariable(variables, "HTTP_COOKIE"), request, error)) {
        return HOST_MALFORMED_REQUEST;
    }
    return 0;
}
