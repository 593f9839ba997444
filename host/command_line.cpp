#include "command_line.h"

#include <cstring>

const char* const kUsage =
    "usage: webapi-host [--modules DIR] --user NAME [--session ID] API VERSION METHOD "
    "[NAME=VALUE ...]\n"
    "       webapi-host [--modules DIR] --scgi SOCKET\n";

namespace {

bool ParseParam(const std::string& text, Json::Value& params, std::string& error) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "a parameter must be NAME=VALUE with a non-empty NAME: " + text;
        return false;
    }
    params[text.substr(0, eq)] = text.substr(eq + 1);
    return true;
}

}  // namespace

bool ParseCommandLine(int argc, const char* const argv[], Request& line, std::string& error) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string flag = argv[i];
        std::string* value = flag == "--modules"   ? &line.modulesDir
                             : flag == "--user"    ? &line.user
                             : flag == "--session" ? &line.session
                                                   : nullptr;
        if (value == nullptr) {
            error = "unknown option " + flag;
            return false;
        }
        if (i + 1 >= argc) {
            error = flag + " needs a value";
            return false;
        }
        *value = argv[i + 1];
    }
    if (line.user.empty()) {
        error = "--user NAME is required";
        return false;
    }
    if (argc - i < 3) {
        error = "API, VERSION and METHOD are required";
        return false;
    }
    line.api = argv[i];
    line.method = argv[i + 2];
    if (line.api.empty() || line.method.empty()) {
        error = "API and METHOD must not be empty";
        return false;
    }
    if (!ParseVersion(argv[i + 1], line.version)) {
        error = std::string("VERSION must be a decimal integer: ") + argv[i + 1];
        return false;
    }
    for (i += 3; i < argc; ++i) {
        if (!ParseParam(argv[i], line.params, error)) {
            return false;
        }
    }
    return true;
}

bool AsksForFront(int argc, const char* const argv[]) {
    for (int i = 1; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (std::strcmp(argv[i], "--scgi") == 0) {
            return true;
        }
    }
    return false;
}

bool ParseFrontCommandLine(int argc, const char* const argv[], FrontOptions& options,
                           std::string& error) {
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        std::string* value = flag == "--modules" ? &options.modulesDir
                             : flag == "--scgi"  ? &options.socketPath
                                                 : nullptr;
        if (value == nullptr) {
            error = "the front takes only --modules and --scgi, not " + flag;
            return false;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            error = flag + " needs a value";
            return false;
        }
        *value = argv[i + 1];
    }
    return true;
}
