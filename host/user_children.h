// The front's children counted by the user each serves, so that one user cannot take them all.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

class UserChildren {
public:
    // Counts the child as the user's and true, unless the user has cap children already.
    bool Admit(pid_t child, const std::string& user, int cap);
    // The child ended: it no longer counts (a child never admitted is ignored).
    void End(pid_t child);
    int Of(const std::string& user) const;

private:
    std::map<pid_t, std::string> userOfChild_;
    std::map<std::string, int> childrenOfUser_;
};

// At most this many children serve one user at once unless ZUVO_FRONT_USER_CHILDREN (1 to
// 65536) says otherwise: a small share of the front's 256.
constexpr int kDefaultFrontUserChildren = 32;

int FrontUserChildren();
