#pragma once

// UTF-8 well-formedness: replies go out as WebSocket text messages, which a client must
// refuse when they are not valid UTF-8, and strings are written as they are stored.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace utf8 {

// The length (1 to 4) of the well-formed sequence that starts at p, or 0 when the bytes
// there start none: a lone continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF, or a sequence cut short by end. p < end.
inline std::size_t sequenceLength(const char* p, const char* end)
{
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const std::size_t room = static_cast<std::size_t>(end - p);
    const unsigned c = s[0];
    auto isTail = [](unsigned b) { return (b & 0xC0) == 0x80; };
    if (c < 0x80)
        return 1;
    if (c < 0xC2)  // continuation byte, or the overlong C0 and C1
        return 0;
    if (c < 0xE0)
        return room >= 2 && isTail(s[1]) ? 2 : 0;
    if (c < 0xF0) {
        // E0 would be overlong below A0; ED above 9F would be a surrogate.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return room >= 3 && s[1] >= lo && s[1] <= hi && isTail(s[2]) ? 3 : 0;
    }
    if (c < 0xF5) {
        // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return room >= 4 && s[1] >= lo && s[1] <= hi && isTail(s[2]) && isTail(s[3]) ? 4 : 0;
    }
    return 0;
}

// Whether the bytes are well-formed UTF-8. Runs of ASCII go eight bytes at a time.
inline bool isValid(const char* p, std::size_t size)
{
    const char* const end = p + size;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const std::size_t n = sequenceLength(p, end);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

}  // namespace utf8
