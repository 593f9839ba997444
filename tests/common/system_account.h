// A throwaway account of this machine with a password, for logins checked by PAM; removed with
// the object. Only root can make one.
#pragma once

#include <sys/types.h>

#include <string>

namespace testkit {

class SystemAccount {
public:
    // Throws when the account cannot be made.
    explicit SystemAccount(std::string password);
    ~SystemAccount();
    SystemAccount(const SystemAccount&) = delete;
    SystemAccount& operator=(const SystemAccount&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    uid_t uid() const { return uid_; }

private:
    std::string name_;
    std::string password_;
    uid_t uid_ = 0;
};

}  // namespace testkit
