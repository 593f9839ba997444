// Names kept back to back in blocks that never move, so that a folder of many short names
// costs little more than their bytes: no allocation and no string object for each.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace browse {

class NameArena {
public:
    // A copy of the name's bytes that lives as long as the arena.
    const char* Add(std::string_view name);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;      // of the last block
    std::size_t capacity_ = 0;  // of the last block
};

}  // namespace browse
