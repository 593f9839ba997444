// Who gets the machine's turns: round-robin across users, each user's waiting workers in
// arrival order, and while another user waits, no user beyond its share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace zuvo::turns {

using WaiterId = std::uint64_t;

class TurnQueue {
public:
    // cap: turns of every user together; share: the most one user holds while another waits
    // (clamped to 1 .. cap).
    TurnQueue(int cap, int share);

    // A worker of uid gets in line behind that user's earlier ones.
    void Arrive(WaiterId id, uid_t uid);
    // A worker leaves, waiting or holding its turn; unknown ids are ignored.
    void Leave(WaiterId id);
    // The waiting workers that get their turn now, in the order granted.
    std::vector<WaiterId> Grant();

    int Held() const { return held_; }
    int Cap() const { return cap_; }
    int Share() const { return share_; }

private:
    struct User {
        std::deque<WaiterId> waiting;
        int held = 0;
    };
    struct Member {
        uid_t uid;
        bool holds;
    };

    bool MayGrant(const User& user) const;
    int TurnsAboveShares() const;

    int cap_;
    int share_;
    int held_ = 0;
    std::map<uid_t, User> users_;
    std::map<WaiterId, Member> members_;
    // Users with waiting workers, the next to be served first.
    std::deque<uid_t> ring_;
};

}  // namespace zuvo::turns
