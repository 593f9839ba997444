#include "broker_process.h"

#include "wait_until.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace testkit {

TurnBroker::TurnBroker(int machineCap, int share) : socket_(folder_.Path("turns.socket")) {
    chmod(folder_.Root().c_str(), 0755);
    const std::string cap = std::to_string(machineCap);
    const std::string shareText = std::to_string(share);
    pid_ = fork();
    if (pid_ == 0) {
        setenv("ZUVO_MACHINE_CAP", cap.c_str(), 1);
        if (share > 0) {
            setenv("ZUVO_MACHINE_SHARE", shareText.c_str(), 1);
        } else {
            unsetenv("ZUVO_MACHINE_SHARE");
        }
        execl(TURNS_BINARY, TURNS_BINARY, socket_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct stat st {};
    const bool listening = pid_ > 0 && WaitUntil(
                                           [this, &st] {
                                               return stat(socket_.c_str(), &st) == 0 &&
                                                      (st.st_mode & 0777) == 0666;
                                           },
                                           std::chrono::seconds(10), std::chrono::milliseconds(1));
    if (!listening) {
        throw std::runtime_error("the turn broker does not listen on " + socket_);
    }
}

TurnBroker::~TurnBroker() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace testkit
