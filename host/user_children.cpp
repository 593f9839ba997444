/*
 * Two maps change together, a count by user and the user by child, so that a child's end needs
 * only its pid to give back its place.
 */
#include "user_children.h"

#include "front_setting.h"

bool UserChildren::Admit(pid_t child, const std::string& user, int cap) {
    int& count = childrenOfUser_[user];
    if (count >= cap) {
        // The lookup above inserts a zero for a new user, which a cap of 0 would leave behind.
        if (count == 0) {
            childrenOfUser_.erase(user);
        }
        return false;
    }
    ++count;
    userOfChild_[child] = user;
    return true;
}

void UserChildren::End(pid_t child) {
    const auto found = userOfChild_.find(child);
    if (found == userOfChild_.end()) {
        return;
    }
    const auto count = childrenOfUser_.find(found->second);
    // A user's last child takes the entry with it.
    if (--count->second == 0) {
        childrenOfUser_.erase(count);
    }
    userOfChild_.erase(found);
}

int UserChildren::Of(const std::string& user) const {
    const auto found = childrenOfUser_.find(user);
    return found == childrenOfUser_.end() ? 0 : found->second;
}

int FrontUserChildren() {
    return FrontSetting("ZUVO_FRONT_USER_CHILDREN", 1, 65536, kDefaultFrontUserChildren);
}
