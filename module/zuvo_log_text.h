// Values in log lines: a path or name that a request brings must not be able to
// start a line of its own. Linked statically into each binary that logs, so a
// module carries its own copy and needs nothing new from the device.
#pragma once

#include <string>

namespace zuvo {

// The value with each control byte (below 0x20, and 0x7f) written as rsyslog
// writes it, "#" and three octal digits: a newline becomes "#012", ESC "#033".
std::string LogText(const std::string& value);

}  // namespace zuvo
