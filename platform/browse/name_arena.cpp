#include "name_arena.h"

#include <algorithm>
#include <cstring>

namespace browse {

namespace {

// Far above a file name's 255 bytes, so little of a block is left unused.
constexpr std::size_t kBlockBytes = 64 * 1024;

}  // namespace

const char* NameArena::Add(std::string_view name) {
    if (capacity_ - used_ < name.size()) {
        capacity_ = std::max(kBlockBytes, name.size());
        blocks_.emplace_back(new char[capacity_]);
        used_ = 0;
    }
    char* copy = blocks_.back().get() + used_;
    std::memcpy(copy, name.data(), name.size());
    used_ += name.size();
    return copy;
}

}  // namespace browse
