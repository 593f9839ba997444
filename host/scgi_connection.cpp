#include "scgi_connection.h"

#include "cgi_response.h"
#include "envelope.h"
#include "front_admission.h"
#include "host_codes.h"
#include "krt_task.h"
#include "scgi_request.h"
#include "zuvo_log_text.h"
#include "zuvo_posix/account.h"
#include "zuvo_posix/full_io.h"

#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

std::string AdmittedAnswer(const ScgiHead& head, int connection, int channel,
                           const RequestServer& serve) {
    const std::string user = CgiVariable(head.headers, "REMOTE_USER");
    const Admission admission = AskAdmission(channel, user);
    if (!admission.admitted) {
        syslog(LOG_NOTICE,
               "refused a web request of %s: its share of the front's children is taken",
               zuvo::LogText(user).c_str());
        return BusyCgiResponse(ErrorEnvelope(HOST_USER_BUSY), kBusyRetrySeconds);
    }
    // Failing, it leaves the switch to the module's own, which answers for it.
    if (admission.identity && !AssumeLogin(*admission.identity)) {
        syslog(LOG_NOTICE, "the front's child could not take the identity of %s: %m",
               zuvo::LogText(user).c_str());
    } else if (admission.identity) {
        // The entry this process now runs as is the one every lookup of the request must see.
        const LoginIdentity& identity = *admission.identity;
        zuvo::posix::KeepAccount(user, {identity.name, identity.uid, identity.gid, identity.home});
    }
    return AnswerWebRequest(CgiVariablesOf(head.headers), connection, [&](const Request& request) {
        // The request is read whole; serving it is not cut short, but a held status is let go
        // once the web server closes the connection.
        alarm(0);
        WaitForTaskFinishedEndsWhenClosed(connection);
        return serve(request);
    });
}

// A socket closed on bytes it never read resets the connection, and the web server then drops
// the answer it was reading (a refusal answered before its body came): so the child says it is
// done, and reads whatever is left until the web server closes, within the alarm.
void EndAfterTheWebServer(int connection) {
    shutdown(connection, SHUT_WR);
    alarm(kScgiReadSeconds);
    char rest[4096];
    while (zuvo::posix::ReadFull(connection, rest, sizeof rest) ==
           static_cast<ssize_t>(sizeof rest)) {
    }
    alarm(0);
}

}  // namespace

void ServeScgiConnection(int connection, int channel, const RequestServer& serve) {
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
        answer = AdmittedAnswer(head, connection, channel, serve);
    }
    alarm(0);
    // A web server that gave up on the answer just does not get it.
    zuvo::posix::SendAll(connection, answer.data(), answer.size());
    // Answered: the rest of its life no longer takes a place of its user's share.
    close(channel);
    EndAfterTheWebServer(connection);
}
