#include "cross_origin.h"

#include <cctype>

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Scheme(const CgiVariables& variables) {
    const std::string https = Lower(CgiVariable(variables, "HTTPS"));
    if (https == "on" || https == "1") {
        return "https";
    }
    const std::string scheme = Lower(CgiVariable(variables, "REQUEST_SCHEME"));
    return scheme.empty() ? "http" : scheme;
}

struct DefaultPort {
    const char* scheme;
    const char* suffix;
};

const DefaultPort kDefaultPorts[] = {{"http://", ":80"}, {"https://", ":443"}};

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "scheme://host[:port]" in lower case, without the scheme's default port, as browsers send it.
std::string Normalised(const std::string& origin) {
    std::string text = Lower(origin);
    for (const DefaultPort& port : kDefaultPorts) {
        if (text.rfind(port.scheme, 0) == 0 && EndsWith(text, port.suffix)) {
            text.erase(text.size() - std::string(port.suffix).size());
        }
    }
    return text;
}

}  // namespace

bool IsCrossOriginRequest(const CgiVariables& variables, std::string& reason) {
    // Only these two values come from this server's own pages or from the user's own typing.
    const std::string site = CgiVariable(variables, "HTTP_SEC_FETCH_SITE");
    if (!site.empty() && site != "same-origin" && site != "none") {
        reason = "a cross-origin request (Sec-Fetch-Site \"" + site.substr(0, 64) + "\")";
        return true;
    }
    const std::string origin = CgiVariable(variables, "HTTP_ORIGIN");
    const std::string host = CgiVariable(variables, "HTTP_HOST");
    if (!origin.empty() &&
        (host.empty() || Normalised(origin) != Normalised(Scheme(variables) + "://" + host))) {
        reason = "a cross-origin request (Origin \"" + origin.substr(0, 128) + "\")";
        return true;
    }
    return false;
}
