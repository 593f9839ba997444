// The answers the host gives of its own, in the same envelope as a module's codes.
#pragma once

enum HostCode : int {
    HOST_NO_SUCH_API = 901,
    HOST_NO_SUCH_VERSION = 902,
    HOST_NO_SUCH_METHOD = 903,
    HOST_CHECK_REFUSED = 904,
    HOST_ENTRY_THREW = 905,
    HOST_NO_ANSWER = 906,
    HOST_NOT_AUTHENTICATED = 907,     // CGI: the web server named no login user
    HOST_MALFORMED_REQUEST = 908,     // CGI: the query string or body does not form one request
    HOST_CROSS_ORIGIN_REFUSED = 909,  // CGI: a page of another origin sent the request
    HOST_USER_BUSY = 910,             // front: the user's share of its children is taken
    HOST_UNSERVED_HOST = 911,         // CGI: the Host header names a server not served here
};
