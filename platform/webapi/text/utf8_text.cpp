/*
 * Checks and repairs UTF-8 in plain text and in whole JSON values. SequenceLength decides for both
 * IsUtf8 and ValidUtf8 what is well formed, so the check and the repair agree. ValidUtf8Json asks
 * HoldsOnlyUtf8 first and walks a copy only when something has to be replaced. Both walks keep
 * their own stack of pointers into the value, so a node must not move while it is on the stack.
 */
#include "zuvo_utf8_text.h"

#include <cstddef>
#include <string>
#include <vector>

namespace zuvo {

namespace {

// U+FFFD takes three bytes, so a repaired text can grow to three times its input.
constexpr char kReplacement[] = "\xef\xbf\xbd";

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The length of the well-formed sequence that starts at `at`, or 0 when none does (the
// table of well-formed byte sequences in the Unicode standard, chapter 3).
std::size_t SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // Needs at below text.size(), which the loops of both callers ensure.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // C0 and C1 could only begin overlong forms, so they end in the last branch with the stray
    // continuation bytes and F5 to FF.
    if (InRange(lead, 0xc2, 0xdf)) {
        length = 2;
    } else if (InRange(lead, 0xe0, 0xef)) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;   // below: overlong
        high = lead == 0xed ? 0x9f : 0xbf;  // above: surrogates
    } else if (InRange(lead, 0xf0, 0xf4)) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;   // below: overlong
        high = lead == 0xf4 ? 0x8f : 0xbf;  // above: past U+10FFFF
    } else {
        return 0;
    }
    // The length is tested before byte(1), which would read past the end when the lead is the last
    // byte. Only the second byte has a narrowed range: E0 80 80 fails here because 80 is below A0.
    if (text.size() - at < length || !InRange(byte(1), low, high)) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!InRange(byte(i), 0x80, 0xbf)) {
            return 0;
        }
    }
    return length;
}

// The value's own children, to look at in turn: the values of its members or items.
template <typename Value, typename Todo>
void AddChildren(Value& value, Todo& todo) {
    if (value.isArray() || value.isObject()) {
        for (auto& child : value) {
            todo.push_back(&child);
        }
    }
}

bool HoldsOnlyUtf8(const Json::Value& value) {
    std::vector<const Json::Value*> todo = {&value};
    while (!todo.empty()) {
        const Json::Value& item = *todo.back();
        todo.pop_back();
        if (item.isString() && !IsUtf8(item.asString())) {
            return false;
        }
        if (item.isObject()) {
            for (const std::string& name : item.getMemberNames()) {
                if (!IsUtf8(name)) {
                    return false;
                }
            }
        }
        AddChildren(item, todo);
    }
    return true;
}

void ReplaceInKeys(Json::Value& object) {
    // getMemberNames returns its own list, so the object may change inside the loop.
    for (const std::string& name : object.getMemberNames()) {
        if (!IsUtf8(name)) {
            Json::Value member;
            object.removeMember(name, &member);
            object[ValidUtf8(name)] = std::move(member);
        }
    }
}

}  // namespace

bool IsUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) {
            valid += kReplacement;
            // Steps over one byte only, so the bytes after it are judged afresh: E2 82 41 becomes
            // two U+FFFD and then A.
            ++at;
        } else {
            valid.append(text, at, length);
            at += length;
        }
    }
    return valid;
}

Json::Value ValidUtf8Json(const Json::Value& value) {
    if (HoldsOnlyUtf8(value)) {
        return value;
    }
    Json::Value valid = value;
    // A loop, not a recursion: an answer's depth is the module's to choose.
    std::vector<Json::Value*> todo = {&valid};
    while (!todo.empty()) {
        Json::Value& item = *todo.back();
        todo.pop_back();
        if (item.isString()) {
            item = ValidUtf8(item.asString());
        } else if (item.isObject()) {
            // Keys are mended before the children are stacked: renaming removes the member, and a
            // pointer to it taken earlier would dangle.
            ReplaceInKeys(item);
        }
        AddChildren(item, todo);
    }
    return valid;
}

}  // namespace zuvo
