// webapi-host --scgi run directly, without a web server, and the SCGI requests a web server
// would send it.
#pragma once

#include "process_run.h"
#include "scratch_dir.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// An SCGI request: the netstring of the variables (CONTENT_LENGTH first, then SCGI 1), the body.
std::string ScgiRequest(const std::vector<std::pair<std::string, std::string>>& variables,
                        const std::string& body = "");

// A GET of an API no module serves, as the user: the front answers it without the task store.
std::string UnservedApiRequest(const std::string& user = "nobody");

class FrontProcess {
public:
    // Starts the front on the socket path with this process's environment plus env, and waits up
    // to 30 s until its socket appears at the path or the front ends.
    explicit FrontProcess(const std::string& socketPath,
                          const std::map<std::string, std::string>& env = {});
    ~FrontProcess();
    FrontProcess(const FrontProcess&) = delete;
    FrontProcess& operator=(const FrontProcess&) = delete;

    bool listening() const { return listening_; }
    // How it stood when it was found not listening: its state and where it slept.
    const std::string& notListening() const { return notListening_; }
    pid_t pid() const { return launch_->pid(); }
    // Stops it with SIGTERM (unless it ended already) and reaps it; its run.
    testkit::ProcessRun Stop();
    // Its living children that serve a connection now.
    std::vector<pid_t> Children() const;
    // Its children waiting for a connection.
    std::vector<pid_t> IdleChildren() const;
    // Its children that ended and were not reaped.
    std::vector<pid_t> Zombies() const;

private:
    std::unique_ptr<testkit::Launch> launch_;
    std::unique_ptr<testkit::ProcessRun> run_;
    bool listening_ = false;
    std::string notListening_;
};

// A folder for a front's socket: owned by this user, mode 0700.
class SocketFolder {
public:
    SocketFolder();
    std::string Path(const std::string& name) const { return scratch_.Path(name); }
    const std::string& Root() const { return scratch_.Root(); }

private:
    ScratchDir scratch_;
};
