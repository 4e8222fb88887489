// The UTF-8 check that keeps every reply a valid text message.

#include <gtest/gtest.h>

#include <string>

#include "messages/utf8.h"

namespace {

bool valid(const std::string& s)
{
    // The size is passed along, so embedded NUL bytes are checked like any other byte.
    return utf8::isValid(s.data(), s.size());
}

TEST(Utf8, WellFormedSequencesPassAndEveryIllFormedKindFails)
{
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Each case is paired with whether the whole string must pass.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii with controls", std::string("a\0\x7f", 3), true},
        {"two bytes, lowest", "\xc2\x80", true},
        {"three bytes, lowest", "\xe0\xa0\x80", true},
        {"last before the surrogates", "\xed\x9f\xbf", true},
        {"first after the surrogates", "\xee\x80\x80", true},
        {"U+FFFF", "\xef\xbf\xbf", true},
        {"four bytes, lowest", "\xf0\x90\x80\x80", true},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"mixed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96", true},
        {"lone continuation byte", "a\x80", false},
        {"continuation byte first", "\xbf", false},
        {"overlong two bytes", "\xc0\xaf", false},
        {"overlong C1", "\xc1\xbf", false},
        {"overlong three bytes", "\xe0\x9f\xbf", false},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
        {"high surrogate", "\xed\xa0\x80", false},
        {"low surrogate", "\xed\xbf\xbf", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5", "\xf5\x80\x80\x80", false},
        {"FF", "bad\xff\xfe", false},
        {"truncated two bytes", "\xc3", false},
        {"truncated three bytes", "\xe2\x82", false},
        {"truncated four bytes", "\xf0\x9f\xa4", false},
        {"lead byte then ascii", "\xe2\x82x", false},
        {"latin-1 e acute", "caf\xe9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid(c.text), c.valid);
        // Behind a run of ASCII that the check takes eight bytes at a time, at every offset.
        for (std::size_t pad = 0; pad < 17; ++pad) {
            EXPECT_EQ(valid(std::string(pad, 'x') + c.text + "tail"), c.valid) << pad;
        }
    }
}

}  // namespace
