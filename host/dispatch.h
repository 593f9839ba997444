// Serves one request through the loaded modules.
#pragma once

#include "module_registry.h"
#include "request.h"

#include <string>

// The envelope line for the request; module failures become host codes, never crashes.
std::string Dispatch(const ModuleRegistry& registry, const Request& request);
