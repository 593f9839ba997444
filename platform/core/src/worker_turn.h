// The running turn of a worker: where it takes it, kept from its fork on.
#pragma once

#include "worker_settings.h"
#include "worker_slots.h"

namespace corx {

// Called in the new worker: its turn is taken in these folders, with these caps.
void RememberTurnPlace(const WorkerPlace& place, const WorkerSettings& settings);

}  // namespace corx
