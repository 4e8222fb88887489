#pragma once

// Reading JSON text into structs by the fixed grammar: blanks around every
// token, strings without escapes, JSON numbers, unknown keys skipped with
// their whole value, null leaving a member as it was, arrays appending.

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "messages/json_number.h"
#include "messages/json_registry.h"
#include "messages/json_writer.h"

namespace mapping {

// Thrown by the reader for text that cannot be read. Derives from the standard
// hierarchy so callers that catch std::exception treat it like any failure.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    template <class T>
    void readRoot(T& obj)
    {
        skipBlanks();
        if (p_ == end_ || *p_ != '{')
            fail();
        readStruct(obj);
        // Whatever follows the root's closing brace is not read.
    }

    template <class T>
    void readStruct(T& obj)
    {
        expect('{');
        skipBlanks();
        if (peek() == '}') {
            ++p_;
            return;
        }
        const detail::MemberTable* table = detail::registryOf<T>.table();
        const std::size_t count = table ? table->size : 0;
        // Keys mostly come in registration order: try the one after the last
        // match first.
        std::size_t expected = 0;
        for (;;) {
            skipBlanks();
            const std::string_view key = readString();
            skipBlanks();
            expect(':');
            skipBlanks();
            const detail::MemberBase* found = nullptr;
            if (expected < count && table->items[expected]->is(key)) {
                found = table->items[expected++];
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    if (table->items[i]->is(key)) {
                        found = table->items[i];
                        expected = i + 1;
                        break;
                    }
                }
            }
            if (found)
                found->read(*this, &obj);
            else
                skipValue();
            skipBlanks();
            const char c = next();
            if (c == ',')
                continue;
            if (c == '}')
                return;
            fail();
        }
    }

    // Reads one value into v. The reader stands at the value's first character.
    template <class V>
    void readValue(V& v)
    {
        if (takeNull())
            return;  // null leaves a member as it was
        if constexpr (std::is_arithmetic_v<V>) {
            v = readScalar<V>();
        } else if constexpr (std::is_same_v<V, std::string>) {
            const std::string_view s = readString();
            v.assign(s.data(), s.size());
        } else if constexpr (detail::IsOptional<V>::value) {
            if (peek() != '{')
                fail();
            if (!v.has_value())
                v.emplace();
            readStruct(*v);
        } else if constexpr (detail::IsVector<V>::value) {
            readArray(v);
        } else {
            static_assert(detail::isStruct<V>, "member type not supported by the JSON mapping");
            if (peek() != '{')
                fail();
            readStruct(v);
        }
    }

private:
    [[noreturn]] static void fail() { throw ReadError("unreadable JSON text"); }

    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    char next()
    {
        if (p_ == end_)
            fail();
        return *p_++;
    }
    void expect(char c)
    {
        if (next() != c)
            fail();
    }
    void skipBlanks()
    {
        static constexpr struct Blanks {
            bool is[256] = {};
            constexpr Blanks() { is[' '] = is['\n'] = is['\t'] = is['\r'] = true; }
        } kBlanks;
        while (p_ < end_ && kBlanks.is[static_cast<unsigned char>(*p_)])
            ++p_;
    }

    bool takeLiteral(const char* lit, std::size_t len)
    {
        if (static_cast<std::size_t>(end_ - p_) >= len && std::memcmp(p_, lit, len) == 0) {
            p_ += len;
            return true;
        }
        return false;
    }
    bool takeNull()
    {
        if (p_ == end_ || *p_ != 'n')
            return false;
        if (!takeLiteral("null", 4))
            fail();  // no other value starts with n
        return true;
    }

    // Strings have no escapes: everything up to the next double quote.
    std::string_view readString()
    {
        expect('"');
        const char* start = p_;
        const void* q = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
        if (!q)
            fail();
        p_ = static_cast<const char*>(q) + 1;
        return std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
    }

    number::Number readNumber()
    {
        number::Number n;
        const char* after = number::parseNumber(p_, end_, n);
        if (!after)
            fail();
        p_ = after;
        return n;
    }

    // An int takes integers of its range; a double any number; a float any
    // number within the range of float.
    template <class V>
    V readScalar()
    {
        const number::Number n = readNumber();
        if constexpr (std::is_same_v<V, int>) {
            if (n.isFloat || n.i < INT32_MIN || n.i > INT32_MAX)
                fail();
            return static_cast<int>(n.i);
        } else if constexpr (std::is_same_v<V, double>) {
            return n.isFloat ? n.d : static_cast<double>(n.i);
        } else {
            static_assert(std::is_same_v<V, float>, "member type not supported by the JSON mapping");
            if (!n.isFloat)
                return static_cast<float>(n.i);
            if (std::fabs(n.d) > FLT_MAX)
                fail();
            return static_cast<float>(n.d);
        }
    }

    template <class V>
    void readArray(std::vector<V>& vec)
    {
        expect('[');
        skipBlanks();
        if (peek() == ']') {
            ++p_;
            return;
        }
        if constexpr (std::is_arithmetic_v<V>) {
            // Numbers gather in a small batch, so a vector grows once per
            // batch rather than by doubling.
            constexpr std::size_t kBatch = 16;
            V batch[kBatch];
            std::size_t n = 0;
            for (;;) {
                skipBlanks();
                if (!takeNull()) {  // a null element adds nothing
                    if (n == kBatch) {
                        vec.insert(vec.end(), batch, batch + n);
                        n = 0;
                    }
                    batch[n++] = readScalar<V>();
                }
                skipBlanks();
                const char c = next();
                if (c == ',')
                    continue;
                if (c == ']')
                    break;
                fail();
            }
            if (vec.empty())
                vec.assign(batch, batch + n);
            else
                vec.insert(vec.end(), batch, batch + n);
        } else {
            for (;;) {
                skipBlanks();
                if (!takeNull()) {
                    if constexpr (detail::IsVector<V>::value) {
                        if (peek() != '[')
                            fail();
                        V element;
                        readArray(element);
                        vec.push_back(std::move(element));
                    } else if constexpr (detail::isStruct<V>) {
                        if (peek() != '{')
                            fail();
                        vec.emplace_back();
                        readStruct(vec.back());
                    } else {
                        V element{};
                        readValue(element);
                        vec.push_back(std::move(element));
                    }
                }
                skipBlanks();
                const char c = next();
                if (c == ',')
                    continue;
                if (c == ']')
                    return;
                fail();
            }
        }
    }

    // Skips one value of any kind, checking its grammar. Iterative, so nesting
    // depth is bounded by memory, not by the stack.
    void skipValue()
    {
        std::string stack;  // '{' or '[' per open container
        for (;;) {
            // A value is expected here.
            skipBlanks();
            const char c = peek();
            bool closedOrScalar = true;
            if (c == '{' || c == '[') {
                ++p_;
                skipBlanks();
                const char close = c == '{' ? '}' : ']';
                if (peek() == close) {
                    ++p_;
                } else {
                    stack.push_back(c);
                    if (c == '{')
                        readKeyAndColon();
                    closedOrScalar = false;
                }
            } else if (c == '"') {
                readString();
            } else if (c == 't') {
                if (!takeLiteral("true", 4))
                    fail();
            } else if (c == 'f') {
                if (!takeLiteral("false", 5))
                    fail();
            } else if (c == 'n') {
                if (!takeLiteral("null", 4))
                    fail();
            } else {
                readNumber();
            }
            if (!closedOrScalar)
                continue;
            // After a complete value: close containers or move to the next item.
            for (;;) {
                if (stack.empty())
                    return;
                skipBlanks();
                const char d = next();
                if (d == ',') {
                    if (stack.back() == '{')
                        readKeyAndColon();
                    break;
                }
                if ((d == '}' && stack.back() == '{') || (d == ']' && stack.back() == '[')) {
                    stack.pop_back();
                    continue;
                }
                fail();
            }
        }
    }

    void readKeyAndColon()
    {
        skipBlanks();
        readString();
        skipBlanks();
        expect(':');
    }

    const char* p_;
    const char* end_;
};

}  // namespace mapping
