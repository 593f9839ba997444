// The broker's order of turns: round-robin across users, each user's workers in arrival order,
// one user's share while another waits, and a turn lent beyond the cap rather than waiting
// for turns that a user took while it was alone.
#include "turn_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zuvo::turns::TurnQueue;
using zuvo::turns::WaiterId;
using Ids = std::vector<WaiterId>;

constexpr uid_t kAnn = 1001;
constexpr uid_t kBob = 1002;
constexpr uid_t kCid = 1003;

// Worker ids are uid * 100 + the user's arrival number, so the order granted reads plainly.
void ArriveMany(TurnQueue& queue, uid_t uid, int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
        queue.Arrive(uid * 100 + i, uid);
    }
}

TEST(TurnQueue, AUserAloneTakesTheWholeCapInArrivalOrder) {
    TurnQueue queue(4, 2);
    ArriveMany(queue, kAnn, 6);
    EXPECT_EQ(queue.Grant(), (Ids{100100, 100101, 100102, 100103}));
    EXPECT_EQ(queue.Grant(), Ids{});
    queue.Leave(100102);
    EXPECT_EQ(queue.Grant(), Ids{100104});
}

TEST(TurnQueue, UsersWaitingTogetherGoRoundRobinUpToTheirShares) {
    TurnQueue queue(4, 2);
    ArriveMany(queue, kAnn, 4);
    ArriveMany(queue, kBob, 4);
    EXPECT_EQ(queue.Grant(), (Ids{100100, 100200, 100101, 100201}));
    // A freed turn goes to the user it came from only while both still wait.
    queue.Leave(100100);
    EXPECT_EQ(queue.Grant(), Ids{100102});
    ArriveMany(queue, kCid, 1);
    queue.Leave(100200);
    EXPECT_EQ(queue.Grant(), Ids{100202}) << "Bob came round before Cid";
    queue.Leave(100201);
    EXPECT_EQ(queue.Grant(), Ids{100300}) << "Ann, next in the ring, holds her share";
}

TEST(TurnQueue, ANewcomerIsLentATurnWhileAnotherHoldsMoreThanItsShare) {
    TurnQueue queue(4, 2);
    ArriveMany(queue, kAnn, 8);
    EXPECT_EQ(queue.Grant().size(), 4u);
    ArriveMany(queue, kBob, 3);
    // Ann holds 2 above her share: Bob may run 2 beyond the cap, and no more.
    EXPECT_EQ(queue.Grant(), (Ids{100200, 100201}));
    EXPECT_EQ(queue.Held(), 6);
    // Ann's ending turns go to nobody until the machine is back within its cap and her share.
    queue.Leave(100100);
    queue.Leave(100101);
    EXPECT_EQ(queue.Grant(), Ids{});
    queue.Leave(100200);
    EXPECT_EQ(queue.Grant(), Ids{100202}) << "Ann holds her share while Bob waits";
    queue.Leave(100201);
    EXPECT_EQ(queue.Grant(), Ids{100104}) << "alone in line, Ann may fill the cap again";
}

TEST(TurnQueue, LeavingWhileWaitingKeepsTheOthersOrderAndUnknownIdsAreIgnored) {
    TurnQueue queue(1, 1);
    ArriveMany(queue, kAnn, 3);
    EXPECT_EQ(queue.Grant(), Ids{100100});
    queue.Leave(100101);
    queue.Leave(999);
    queue.Arrive(100102, kAnn);
    queue.Leave(100100);
    EXPECT_EQ(queue.Grant(), Ids{100102});
    EXPECT_EQ(queue.Held(), 1);
}

TEST(TurnQueue, TheShareStaysWithinOneAndTheCap) {
    struct Case {
        int cap;
        int share;
        int cap_seen;
        int share_seen;
    };
    for (const Case& c : {Case{4, 0, 4, 1}, Case{4, 9, 4, 4}, Case{0, 0, 1, 1}, Case{6, 3, 6, 3}}) {
        const TurnQueue queue(c.cap, c.share);
        EXPECT_EQ(queue.Cap(), c.cap_seen) << c.cap << " " << c.share;
        EXPECT_EQ(queue.Share(), c.share_seen) << c.cap << " " << c.share;
    }
}

}  // namespace
