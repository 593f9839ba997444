/*
 * Sends admissions over a real channel inside one process, the test playing both the front and the
 * child. Where an answer is expected it is written before the child asks, so one thread is enough:
 * the ask finds the answer waiting, and the child's own message stays queued until the test reads
 * it at the front's end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "front_admission.h"

namespace {

class AdmissionChannel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(MakeAdmissionChannel(front_, child_)); }
    void TearDown() override {
        CloseFront();
        close(child_);
    }
    void CloseFront() {
        if (front_ >= 0) {
            close(front_);
            // TearDown calls this again after a test that closed the front itself; -1 keeps it
            // from closing a descriptor number that was reused since.
            front_ = -1;
        }
    }

    // The front's answer to an ask that it has read, as the child receives it.
    Admission Answer(const Admission& sent) {
        SendAdmission(front_, sent);
        return AskAdmission(child_, "alice");
    }

    int front_ = -1;
    int child_ = -1;
};

LoginIdentity Alice(std::size_t groups) {
    LoginIdentity identity;
    identity.name = "alice";
    // This path of 4006 bytes and, for 8192 groups, the gids 2000 to 10191 make the answer large,
    // so that a partial transfer would show as a mismatch.
    identity.home = "/home/" + std::string(4000, 'a');
    identity.uid = 1001;
    identity.gid = 1002;
    identity.groups.resize(groups);
    std::iota(identity.groups.begin(), identity.groups.end(), 2000);
    identity.limits[RLIMIT_NOFILE] = {1024, 4096};
    return identity;
}

TEST_F(AdmissionChannel, TheChildReceivesTheAnswerWholeWhateverItsSize) {
    for (const std::size_t groups : {0, 1, 8192}) {
        SCOPED_TRACE(groups);
        const Admission got = Answer(Admission{true, Alice(groups)});
        EXPECT_EQ(ReadChildMessage(front_).user, "alice");
        ASSERT_TRUE(got.admitted);
        ASSERT_TRUE(got.identity.has_value());
        const LoginIdentity expected = Alice(groups);
        EXPECT_EQ(got.identity->name, expected.name);
        EXPECT_EQ(got.identity->home, expected.home);
        EXPECT_EQ(got.identity->uid, expected.uid);
        EXPECT_EQ(got.identity->gid, expected.gid);
        EXPECT_EQ(got.identity->groups, expected.groups);
        EXPECT_EQ(got.identity->limits[RLIMIT_NOFILE].rlim_max, 4096u);
    }
}

TEST_F(AdmissionChannel, TooManyGroupsAdmitWithoutAnIdentityAndARefusalAdmitsNone) {
    // One group more than the 8192 that arrive whole: the identity is dropped, yet the login stays
    // admitted.
    const Admission many = Answer(Admission{true, Alice(8193)});
    EXPECT_TRUE(many.admitted);
    EXPECT_FALSE(many.identity.has_value());
    const Admission refused = Answer(Admission{false, Alice(1)});
    EXPECT_FALSE(refused.admitted);
    EXPECT_FALSE(refused.identity.has_value());
}

TEST_F(AdmissionChannel, AFrontThatIsGoneRefuses) {
    ASSERT_TRUE(TellConnectionTaken(child_));
    CloseFront();
    // The child's earlier message is still unread when the front closes; the ask must end in a
    // refusal, not in an endless wait.
    const Admission got = AskAdmission(child_, "alice");
    EXPECT_FALSE(got.admitted);
}

}  // namespace
