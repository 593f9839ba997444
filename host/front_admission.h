// What a child of the front and the front tell each other over the child's own socket pair
// (SOCK_SEQPACKET, one message each): the child has taken a connection; the child asks to
// serve a user, and the front admits it, with the user's identity when it knows it, or refuses.
#pragma once

#include "login_identity.h"

#include <optional>
#include <string>

// Sockets of the pair: the front keeps one, the child the other.
bool MakeAdmissionChannel(int& frontEnd, int& childEnd);

struct Admission {
    bool admitted = false;
    std::optional<LoginIdentity> identity;
};

// The child's side. False when the front could not be told.
bool TellConnectionTaken(int channel);
// Refused when the front does not answer.
Admission AskAdmission(int channel, const std::string& user);

// The front's side: one message of the child. kGone once the child's end is closed; kNone when
// no message was there after all.
enum class ChildMessageKind { kTaken, kAdmission, kGone, kNone };
struct ChildMessage {
    ChildMessageKind kind = ChildMessageKind::kGone;
    std::string user;  // kAdmission
};
ChildMessage ReadChildMessage(int channel);
void SendAdmission(int channel, const Admission& admission);
