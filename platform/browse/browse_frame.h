// One request of the browse API: the file manager's umask, the switch to the
// login user before anything else, the method, and its single answer.
#pragma once

#include "zuvo_webapi.h"

namespace browse {

void Serve(ZUVO::APIRequest* request, ZUVO::APIResponse* response);

}  // namespace browse
