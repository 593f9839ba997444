#include "scgi_connection.h"

#include "cgi_response.h"
#include "envelope.h"
#include "host_codes.h"
#include "scgi_request.h"
#include "zuvo_log_text.h"
#include "zuvo_posix/full_io.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

void ServeScgiConnection(int connection, const RequestServer& serve) {
    // Whatever the front inherited, the alarm ends the child.
    signal(SIGALRM, SIG_DFL);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kScgiReadSeconds);
    ScgiHead head;
    std::string error;
    const ScgiHeadStatus status = ReadScgiHead(connection, head, error);
    if (status == ScgiHeadStatus::kIncomplete) {
        syslog(LOG_NOTICE, "dropped a web request: %s", zuvo::LogText(error).c_str());
        return;
    }
    std::string answer;
    if (status == ScgiHeadStatus::kMalformed) {
        syslog(LOG_NOTICE, "refused a web request: %s", zuvo::LogText(error).c_str());
        answer = CgiResponse(ErrorEnvelope(HOST_MALFORMED_REQUEST));
    } else {
        answer =
            AnswerWebRequest(CgiVariablesOf(head.headers), connection, [&](const Request& request) {
                // The request is read whole; serving it is not cut short.
                alarm(0);
                return serve(request);
            });
    }
    alarm(0);
    // A web server that gave up on the answer just does not get it.
    zuvo::posix::SendAll(connection, answer.data(), answer.size());
}
