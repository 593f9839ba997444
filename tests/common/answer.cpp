/*
 * Turns the output of a finished run into an Answer by parsing its JSON envelope. Both makers go
 * through ParseEnvelope, so an envelope is either an object or null, and code() rests on that.
 */
#include "answer.h"

#include <json/reader.h>

#include <sstream>

namespace testkit {

int Answer::code() const {
    if (!envelope.isObject()) {
        return -1;
    }
    // A failure that names no error code also gives -1.
    return success() ? 0 : envelope["error"].get("code", -1).asInt();
}

Json::Value ParseEnvelope(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    Json::Value envelope;
    std::string errors;
    // Valid JSON such as [1] is turned down too, because get() works only on an object or null.
    if (!Json::parseFromStream(builder, in, &envelope, &errors) || !envelope.isObject()) {
        return Json::Value();
    }
    return envelope;
}

Answer AnswerOf(ProcessRun run) {
    Answer answer{std::move(run), Json::Value()};
    answer.envelope = ParseEnvelope(answer.run.out);
    return answer;
}

Answer CgiAnswerOf(ProcessRun run) {
    Answer answer{std::move(run), Json::Value()};
    const std::size_t headersEnd = answer.run.out.find("\r\n\r\n");
    if (headersEnd != std::string::npos) {
        answer.envelope = ParseEnvelope(answer.run.out.substr(headersEnd + 4));
    }
    return answer;
}

}  // namespace testkit
