#include "system_account.h"

#include "process_run.h"
#include "scratch_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace testkit {

SystemAccount::SystemAccount(std::string password)
    : name_("zuvo-test-" + std::to_string(getpid())), password_(std::move(password)) {
    if (!Run({"/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name_})
             .ok()) {
        throw std::runtime_error("cannot make the account " + name_);
    }
    // chpasswd reads "name:password" lines on its standard input.
    const ScratchDir scratch;
    Streams streams;
    streams.input = scratch.Write("password", name_ + ":" + password_ + "\n");
    const passwd* entry = getpwnam(name_.c_str());
    if (entry == nullptr || !Run({"/usr/sbin/chpasswd"}, Environment(), streams).ok()) {
        Run({"/usr/sbin/userdel", name_});
        throw std::runtime_error("cannot give " + name_ + " its password");
    }
    uid_ = entry->pw_uid;
}

SystemAccount::~SystemAccount() { Run({"/usr/sbin/userdel", name_}); }

}  // namespace testkit
