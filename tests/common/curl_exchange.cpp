/*
 * Runs curl with fixed options and parses the output, headers included, as a response.
 */
#include "curl_exchange.h"

#include "raw_connection.h"

namespace testkit {

CurlAnswer CurlExchange(const std::string& url, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i",         "--raw", "--http1.1",
                                     "--noproxy",     "*",   "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    Streams streams;
    streams.keepErr = true;
    CurlAnswer answer;
    answer.run = Run(argv, Environment(), streams);
    // When curl fails, the response keeps its initial values and run tells why.
    if (answer.run.ok()) {
        answer.response = ParseResponse(answer.run.out);
    }
    return answer;
}

}  // namespace testkit
