// A webapi-host answer: the run and its JSON envelope
// {"success":…,"data":…,"error":{"code":…}}.
#pragma once

#include "process_run.h"

#include <json/value.h>

#include <string>

namespace testkit {

struct Answer {
    ProcessRun run;
    Json::Value envelope;  // null when the output holds no JSON object

    bool success() const { return envelope.get("success", false).asBool(); }
    // 0 on success, -1 when no envelope came, else the error code.
    int code() const;
    const Json::Value& data() const { return envelope["data"]; }
};

// The JSON object the text holds; null when it holds none.
Json::Value ParseEnvelope(const std::string& text);

// The whole output is the envelope, as on the command line.
Answer AnswerOf(ProcessRun run);
// The envelope follows the CGI header lines.
Answer CgiAnswerOf(ProcessRun run);

}  // namespace testkit
