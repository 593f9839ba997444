/*
 * Parses the request and calls serve only when no refusal code comes back; the refusal's envelope
 * and serve's own leave through the same CGI wrapping.
 */
#include "web_answer.h"

#include "cgi_response.h"
#include "envelope.h"
#include "zuvo_log_text.h"

#include <syslog.h>

std::string AnswerWebRequest(const CgiVariables& variables, int bodyFd,
                             const RequestServer& serve) {
    Request request;
    std::string error;
    const int refusal = ParseCgiRequest(variables, bodyFd, request, error);
    if (refusal != 0) {
        syslog(LOG_NOTICE, "refused a web request: %s", zuvo::LogText(error).c_str());
        return CgiResponse(ErrorEnvelope(refusal));
    }
    return CgiResponse(serve(request));
}
