/*
 * Hands out a limited number of turns, in order of arrival within a user and round robin between
 * users. A user stands in ring_ once, and only while it has waiting ids; held turns are counted
 * apart from that. Leave merely frees a turn: the next waiter gets it when Grant is called.
 */
#include "turn_queue.h"

#include <algorithm>

namespace zuvo::turns {

TurnQueue::TurnQueue(int cap, int share)
    : cap_(std::max(cap, 1)), share_(std::clamp(share, 1, std::max(cap, 1))) {}

void TurnQueue::Arrive(WaiterId id, uid_t uid) {
    // An id already waiting or holding keeps its place; the repeat is ignored.
    if (!members_.emplace(id, Member{uid, false}).second) {
        return;
    }
    User& user = users_[uid];
    if (user.waiting.empty()) {
        ring_.push_back(uid);
    }
    user.waiting.push_back(id);
}

void TurnQueue::Leave(WaiterId id) {
    const auto member = members_.find(id);
    if (member == members_.end()) {
        return;
    }
    const uid_t uid = member->second.uid;
    User& user = users_[uid];
    if (member->second.holds) {
        --user.held;
        --held_;
    } else {
        user.waiting.erase(std::find(user.waiting.begin(), user.waiting.end(), id));
        if (user.waiting.empty()) {
            ring_.erase(std::find(ring_.begin(), ring_.end(), uid));
        }
    }
    members_.erase(member);
    // A user who still holds turns must stay, since TurnsAboveShares counts them.
    if (user.held == 0 && user.waiting.empty()) {
        users_.erase(uid);
    }
}

int TurnQueue::TurnsAboveShares() const {
    int above = 0;
    for (const auto& entry : users_) {
        above += std::max(entry.second.held - share_, 0);
    }
    return above;
}

// Turns taken while a user was alone stay with it until they end; a user below its share
// meanwhile is lent one beyond the cap for each of them, so that it need not wait for their end.
bool TurnQueue::MayGrant(const User& user) const {
    // Grant asks only about users in the ring, so a size above one means somebody else waits too.
    const bool othersWait = ring_.size() > 1;
    if (user.held >= (othersWait ? share_ : cap_)) {
        return false;
    }
    if (held_ < cap_) {
        return true;
    }
    // With cap 4 and share 2, a user holding 4 is 2 above, so a newcomer may take 2 more, up to 6.
    return user.held < share_ && held_ < cap_ + TurnsAboveShares();
}

std::vector<WaiterId> TurnQueue::Grant() {
    std::vector<WaiterId> granted;
    for (;;) {
        const auto next = std::find_if(ring_.begin(), ring_.end(),
                                       [this](uid_t uid) { return MayGrant(users_.at(uid)); });
        if (next == ring_.end()) {
            return granted;
        }
        const uid_t uid = *next;
        // Leaving the front and rejoining at the back alternates users: A, B, A, B.
        ring_.erase(next);
        User& user = users_.at(uid);
        const WaiterId id = user.waiting.front();
        user.waiting.pop_front();
        ++user.held;
        ++held_;
        members_.at(id).holds = true;
        granted.push_back(id);
        if (!user.waiting.empty()) {
            ring_.push_back(uid);
        }
    }
}

}  // namespace zuvo::turns
