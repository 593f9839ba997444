/*
 * Reads the machine's cap first, because that cap is both the upper bound of one user's share and
 * the source of its default.
 */
#include "turn_settings.h"

#include <unistd.h>

#include "zuvo_posix/number_setting.h"

namespace zuvo::turns {

namespace {

constexpr int kMaxCap = 1024;

int CpusOnline() {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure, which becomes 1 here.
    return cpus < 1 ? 1 : cpus > kMaxCap ? kMaxCap : static_cast<int>(cpus);
}

}  // namespace

TurnSettings ReadTurnSettings() {
    TurnSettings settings{};
    settings.machineCap = posix::NumberSetting("ZUVO_MACHINE_CAP", 1, kMaxCap, CpusOnline());
    // Half of a cap of 5 is 2; a cap of 1 halves to 0, which is raised to 1.
    const int half = settings.machineCap / 2 > 0 ? settings.machineCap / 2 : 1;
    settings.share = posix::NumberSetting("ZUVO_MACHINE_SHARE", 1, settings.machineCap, half);
    return settings;
}

}  // namespace zuvo::turns
