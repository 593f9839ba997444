// webapi-host: serves one web-API request through the modules of a folder, given on the
// command line or, started by a web server without arguments, as a CGI program; or, with
// --scgi, is the SCGI front that serves each request of a web server in a child of its own.
#include "cgi_request.h"
#include "command_line.h"
#include "dispatch.h"
#include "front_binding.h"
#include "front_socket.h"
#include "module_registry.h"
#include "request_header_erasure.h"
#include "scgi_connection.h"
#include "scgi_server.h"
#include "user_children.h"
#include "web_answer.h"

#include <signal.h>
#include <sys/prctl.h>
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

std::string ModulesDir(const std::string& given) {
    return given.empty() ? DefaultModulesDir() : given;
}

std::string Serve(const Request& request) {
    ModuleRegistry registry;
    registry.LoadFolderFor(ModulesDir(request.modulesDir), request.api, request.version,
                           request.method);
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
    return Emit(AnswerWebRequest(variables, STDIN_FILENO, Serve)) ? 0 : 1;
}

int ServeFront(int argc, char* argv[]) {
    FrontOptions options;
    std::string error;
    if (!ParseFrontCommandLine(argc, argv, options, error)) {
        std::fprintf(stderr, "webapi-host: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    BindFrontNow(argv);
    // It never outlives what started it (scripts/serve), even one killed outright.
    const pid_t starter = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != starter) {
        return 1;
    }
    // Loaded once, before the socket appears: every child starts with the modules in place.
    ModuleRegistry registry;
    registry.LoadFolder(ModulesDir(options.modulesDir));
    const FrontSocket socket(options.socketPath, error);
    if (socket.fd() < 0) {
        std::fprintf(stderr, "webapi-host: %s\n", error.c_str());
        return 1;
    }
    const FrontLimits limits{FrontMaxChildren(), FrontUserChildren()};
    return RunScgiServer(socket.fd(), limits, [&](int connection, int channel) {
        ServeScgiConnection(connection, channel,
                            [&](const Request& request) { return Dispatch(registry, request); });
    });
}

}  // namespace

int main(int argc, char* argv[]) {
    openlog("webapi-host", LOG_PID | LOG_PERROR, LOG_USER);
    const char* gateway = std::getenv("GATEWAY_INTERFACE");
    if (argc == 1 && gateway != nullptr && *gateway != '\0') {
        return ServeCgi();
    }
    if (AsksForFront(argc, argv)) {
        return ServeFront(argc, argv);
    }
    return ServeCommandLine(argc, argv);
}
