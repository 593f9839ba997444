// The broker's settings: the machine's cap on running workers and one user's share of it.
#pragma once

namespace zuvo::turns {

struct TurnSettings {
    int machineCap;  // ZUVO_MACHINE_CAP: running workers of every user together
    int share;       // ZUVO_MACHINE_SHARE: the most of them one user holds while another waits
};

TurnSettings ReadTurnSettings();

}  // namespace zuvo::turns
