// minimal_json_answer: the least a C++ program on the host's shared jsoncpp and C++ runtime
// does to answer a request refused with 101, the floor that the request process is timed
// against. jsoncpp sorts the keys, so its line has them in another order than the host's.
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <string>

int main() {
    Json::Value envelope;
    envelope["success"] = false;
    envelope["error"]["code"] = 101;
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    const std::string line = Json::writeString(compact, envelope) + "\n";
    const bool written =
        std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    return written ? 0 : 1;
}
