// A request sent by curl, for what the kit's own client does not speak: HTTPS, IPv6, HTTP/2.
#pragma once

#include "http_client.h"
#include "process_run.h"

#include <string>
#include <vector>

namespace testkit {

struct CurlAnswer {
    ProcessRun run;         // curl's exit status and its error message
    HttpResponse response;  // status 0 when curl got no answer
};

// Runs "curl -sS -i ARGS URL" (HTTP/1.1 as sent, no proxy, 60 s at most) and parses what came
// back.
CurlAnswer CurlExchange(const std::string& url, const std::vector<std::string>& args = {});

}  // namespace testkit
