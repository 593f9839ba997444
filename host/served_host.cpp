/*
 * Compares the request's Host with the entries of a comma list, both put through one parser that
 * gives a lowercase name and an optional port. A port missing from the request is filled in from
 * its scheme before the comparison, while one missing from an entry matches any port.
 */
#include "served_host.h"

#include <cctype>
#include <optional>
#include <sstream>

namespace {

struct HostName {
    std::string name;
    std::string port;  // empty: none given
};

std::string Lower(std::string text) {
    for (char& c : text) {
        // Through unsigned char, since tolower is undefined for a negative char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    return first == std::string::npos
               ? std::string()
               : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "name", "name:port", "[v6]" or "[v6]:port"; none when malformed.
std::optional<HostName> Parse(const std::string& text) {
    std::string host = Lower(Trimmed(text));
    std::size_t nameEnd = host.size();
    if (!host.empty() && host[0] == '[') {
        // The brackets stay in the name and shield its colons: "[::1]:5080" gives "[::1]" and
        // "5080".
        nameEnd = host.find(']');
        if (nameEnd == std::string::npos) {
            return std::nullopt;
        }
        ++nameEnd;
    } else if (host.find(':') != std::string::npos) {
        nameEnd = host.find(':');
        // A second colon means an IPv6 address without brackets, where a port could not be told
        // apart.
        if (host.find(':', nameEnd + 1) != std::string::npos) {
            return std::nullopt;
        }
    }
    HostName parsed{host.substr(0, nameEnd), ""};
    if (nameEnd < host.size()) {
        // Refuses "[::1]x" and "localhost:" alike.
        if (host[nameEnd] != ':' || nameEnd + 1 == host.size()) {
            return std::nullopt;
        }
        parsed.port = host.substr(nameEnd + 1);
    }
    if (parsed.name.empty()) {
        return std::nullopt;
    }
    return parsed;
}

std::string DefaultPort(const CgiVariables& variables) {
    const std::string https = Lower(CgiVariable(variables, "HTTPS"));
    const std::string scheme = Lower(CgiVariable(variables, "REQUEST_SCHEME"));
    return https == "on" || https == "1" || scheme == "https" ? "443" : "80";
}

}  // namespace

bool IsUnservedHost(const CgiVariables& variables, const std::string& servedHosts,
                    std::string& reason) {
    if (servedHosts.empty()) {
        return false;
    }
    const std::string header = CgiVariable(variables, "HTTP_HOST");
    std::optional<HostName> host = Parse(header);
    // Over https "localhost" becomes port 443, so it matches an entry "localhost:443" but not
    // "localhost:5080".
    if (host && host->port.empty()) {
        host->port = DefaultPort(variables);
    }
    std::istringstream entries(servedHosts);
    std::string entry;
    // An absent or malformed Host skips the loop and is refused; an entry that does not parse
    // matches nothing.
    while (host && std::getline(entries, entry, ',')) {
        const std::optional<HostName> served = Parse(entry);
        if (served && served->name == host->name &&
            (served->port.empty() || served->port == host->port)) {
            return false;
        }
    }
    reason = "a request for Host \"" + header.substr(0, 128) + "\", which is not served here";
    return true;
}
