// Taking the request's headers out of the CGI host's environment once it has copied what it needs.
#pragma once

// Removes every HTTP_* entry (a request header: Authorization, Cookie, or any other that may
// carry a credential) from the null-terminated environment, and overwrites its bytes with NULs:
// /proc/PID/environ shows the bytes exec wrote, whatever the array holds afterwards.
void EraseRequestHeaders(char** environment);
