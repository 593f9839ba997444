// A request as a web server hands it to a CGI program: its variables and, for a POST, a body.
#pragma once

#include "request.h"

#include <cstddef>
#include <map>
#include <string>

using CgiVariables = std::map<std::string, std::string>;

// A larger form body is refused unread.
constexpr std::size_t kMaxCgiBody = 64 * 1024;

// The variable's value; "" when it is absent.
std::string CgiVariable(const CgiVariables& variables, const std::string& name);

// The variables of this process's environment that a CGI request is made of.
CgiVariables CgiVariablesOfEnvironment();

// The same variables taken from a web server's full set (an SCGI request's headers).
CgiVariables CgiVariablesOf(const CgiVariables& all);

// Fills request from the variables and, for a form POST, CONTENT_LENGTH bytes read from bodyFd;
// a Host that ZUVO_SERVED_HOSTS does not list is refused first.
// 0, or the host code that refuses the request (with the reason in error); nothing is run then.
int ParseCgiRequest(const CgiVariables& variables, int bodyFd, Request& request,
                    std::string& error);
