// The text of a shares file, built as JSON so that paths need no hand escaping.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct Share {
    std::string name;
    std::string path;
    std::vector<std::string> users;
};

std::string SharesFileText(const std::vector<Share>& shares);

}  // namespace testkit
