// The resource limits a login of a user gets, as pam_limits gives them from
// limits.conf and limits.d/*.conf, so that a process serving the user need not keep its
// starter's (a web server's 20,000 open files).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

namespace zuvo::posix {

using ResourceLimits = std::array<rlimit, RLIM_NLIMITS>;

// Who the limits are for: the lines name a user, a group (@name) or a range of ids.
struct LoginOf {
    std::string user;
    uid_t uid = 0;
    std::vector<std::string> groupNames;
    std::vector<gid_t> groups;
};

// This process's limits, but open files at the kernel's soft default of 1024 (or the hard
// limit, if lower), where a login starts before pam_limits.
ResourceLimits LoginBaseLimits();

// base changed by the lines of ROOT/limits.conf, then of ROOT/limits.d/*.conf in name order,
// that apply to the login: a line of the user herself beats one of a group or a range, which
// beats "*"; among equals the last one read wins. Unknown items and malformed lines are
// skipped, as pam_limits skips them; no soft limit ends above its hard one.
ResourceLimits LoginLimits(const LoginOf& login, const ResourceLimits& base,
                           const std::string& root = "/etc/security");

}  // namespace zuvo::posix
