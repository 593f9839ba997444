#include "zuvo_utf8_text.h"

#include <cstddef>

namespace zuvo {

namespace {

constexpr char kReplacement[] = "\xef\xbf\xbd";

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The length of the well-formed sequence that starts at `at`, or 0 when none does (the
// table of well-formed byte sequences in the Unicode standard, chapter 3).
std::size_t SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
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

bool HoldsOnlyUtf8(const Json::Value& value) {
    if (value.isString()) {
        return IsUtf8(value.asString());
    }
    if (value.isArray()) {
        for (const Json::Value& item : value) {
            if (!HoldsOnlyUtf8(item)) {
                return false;
            }
        }
    }
    if (value.isObject()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (!IsUtf8(member.name()) || !HoldsOnlyUtf8(*member)) {
                return false;
            }
        }
    }
    return true;
}

Json::Value Replaced(const Json::Value& value) {
    if (value.isString()) {
        return ValidUtf8(value.asString());
    }
    if (value.isArray()) {
        Json::Value array(Json::arrayValue);
        for (const Json::Value& item : value) {
            array.append(Replaced(item));
        }
        return array;
    }
    if (value.isObject()) {
        Json::Value object(Json::objectValue);
        for (auto member = value.begin(); member != value.end(); ++member) {
            object[ValidUtf8(member.name())] = Replaced(*member);
        }
        return object;
    }
    return value;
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
            ++at;
        } else {
            valid.append(text, at, length);
            at += length;
        }
    }
    return valid;
}

Json::Value ValidUtf8Json(const Json::Value& value) {
    return HoldsOnlyUtf8(value) ? value : Replaced(value);
}

}  // namespace zuvo
