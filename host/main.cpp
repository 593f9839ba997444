// webapi-host: serves one web-API request through the modules of a folder, given on the
// command line or, started by a web server without arguments, as a CGI program.
#include "cgi_request.h"
#include "cgi_response.h"
#include "command_line.h"
#include "dispatch.h"
#include "envelope.h"
#include "module_registry.h"
#include "request_header_erasure.h"
#include "zuvo_log_text.h"

#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// "../modules" beside the folder of the running binary.
std::string DefaultModulesDir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "../modules";
    }
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "../modules";
}

std::string Serve(const Request& request) {
    ModuleRegistry registry;
    registry.LoadFolder(request.modulesDir.empty() ? DefaultModulesDir() : request.modulesDir);
    return Dispatch(registry, request);
}

bool Emit(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

int ServeCommandLine(int argc, char* argv[]) {
    Request request;
    std::string error;
    if (!ParseCommandLine(argc, argv, request, error)) {
        std::fprintf(stderr, "webapi-host: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    return Emit(Serve(request) + "\n") ? 0 : 1;
}

int ServeCgi() {
    // First of all: nothing this process starts may inherit the user's credentials.
    const CgiVariables variables = CgiVariablesOfEnvironment();
    EraseRequestHeaders(environ);
    Request request;
    std::string error;
    const int refusal = ParseCgiRequest(variables, STDIN_FILENO, request, error);
    if (refusal != 0) {
        syslog(LOG_NOTICE, "refused a web request: %s", zuvo::LogText(error).c_str());
    }
    return Emit(CgiResponse(refusal != 0 ? ErrorEnvelope(refusal) : Serve(request))) ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    openlog("webapi-host", LOG_PID | LOG_PERROR, LOG_USER);
    const char* gateway = std::getenv("GATEWAY_INTERFACE");
    if (argc == 1 && gateway != nullptr && *gateway != '\0') {
        return ServeCgi();
    }
    return ServeCommandLine(argc, argv);
}
