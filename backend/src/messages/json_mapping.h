#pragma once

// Mapping of the plain message structs to and from JSON text.
//
// A struct makes itself mappable by registering each member from its default
// member initialiser:
//
//     struct RequestMeta {
//       int action = mapping::reg(&RequestMeta::action, "action");
//     };
//
// The first default construction of a struct type registers its members, in
// declaration order, which is the order they are written in. Registration is
// thread-safe and lock-free once a type is known. A conversion keeps all of its
// state in the call, so conversions may run on several threads at once.
//
// Text layout and reading rules are fixed by the protocol the user interface,
// the robot controller and the stored recordings speak: see writeJson and
// readJson below.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mapping {

class Writer;
class Reader;

// Thrown by the reader for text that cannot be read. Derives from the standard
// hierarchy so callers that catch std::exception treat it like any failure.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

struct MemberBase {
    const char* key;
    std::size_t keyLen;
    explicit MemberBase(const char* k) : key(k), keyLen(std::strlen(k)) {}
    virtual ~MemberBase() = default;
    virtual void write(Writer& w, const void* obj, int level) const = 0;
    virtual void read(Reader& r, void* obj) const = 0;

    bool is(const char* k) const { return k == key || std::strcmp(k, key) == 0; }
    bool is(std::string_view k) const
    {
        return k.size() == keyLen && std::memcmp(k.data(), key, keyLen) == 0;
    }
};

using MemberList = std::vector<const MemberBase*>;

// Per-type member list. Readers take an immutable snapshot through an atomic
// pointer; registration (rare: once per member per process) publishes a new
// snapshot under a mutex. Old snapshots are kept alive because a reader on
// another thread may still walk one. The registry is never destroyed, so a
// struct built during static destruction still finds it.
template <class T>
class Registry {
public:
    static Registry& instance()
    {
        static Registry* r = new Registry;
        return *r;
    }

    const MemberList& members() const { return *current_.load(std::memory_order_acquire); }

    bool has(const char* key) const
    {
        for (const MemberBase* m : members())
            if (m->is(key))
                return true;
        return false;
    }

    void add(std::unique_ptr<MemberBase> member)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (has(member->key))
            return;  // another thread got there first
        auto next = std::make_unique<MemberList>(members());
        next->push_back(member.get());
        owned_.push_back(std::move(member));
        current_.store(next.get(), std::memory_order_release);
        snapshots_.push_back(std::move(next));
    }

private:
    Registry() : current_(&empty_) {}

    std::mutex mutex_;
    MemberList empty_;
    std::atomic<const MemberList*> current_;
    std::vector<std::unique_ptr<MemberBase>> owned_;
    std::vector<std::unique_ptr<MemberList>> snapshots_;
};

template <class T>
struct IsVector : std::false_type {
};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
};
template <class T>
struct IsOptional : std::false_type {
};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
};

// A mappable struct: any class type that is not one of the container types
// the mapping knows.
template <class T>
constexpr bool isStruct =
    std::is_class_v<T> && !IsVector<T>::value && !IsOptional<T>::value && !std::is_same_v<T, std::string>;

}  // namespace detail

// ---------------------------------------------------------------------------
// Writing

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    template <class T>
    void writeStruct(const T& obj, int level)
    {
        const detail::MemberList& members = detail::Registry<T>::instance().members();
        out_.push_back('{');
        bool first = true;
        for (const detail::MemberBase* m : members) {
            if (!first)
                out_.push_back(',');
            first = false;
            newline(level + 1);
            out_.push_back('"');
            out_.append(m->key, m->keyLen);
            out_.append("\": ", 3);
            m->write(*this, &obj, level + 1);
        }
        newline(level);
        out_.push_back('}');
    }

    template <class V>
    void writeValue(const V& v, int level)
    {
        if constexpr (std::is_same_v<V, int>) {
            char buf[16];
            auto res = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, res.ptr);
        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
            writeNumber(static_cast<double>(v));
        } else if constexpr (std::is_same_v<V, std::string>) {
            out_.push_back('"');
            out_.append(v);
            out_.push_back('"');
        } else if constexpr (detail::IsOptional<V>::value) {
            if (v.has_value())
                writeValue(*v, level);
            else
                out_.append("null", 4);
        } else if constexpr (detail::IsVector<V>::value) {
            out_.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first)
                    out_.push_back(',');
                first = false;
                newline(level + 1);
                writeValue(e, level + 1);
            }
            newline(level);
            out_.push_back(']');
        } else {
            static_assert(detail::isStruct<V>, "member type not supported by the JSON mapping");
            writeStruct(v, level);
        }
    }

    // The format of a default output stream: %g with six significant digits.
    void writeNumber(double d)
    {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 6);
        out_.append(buf, res.ptr);
    }

private:
    void newline(int level)
    {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(level), ' ');
    }

    std::string& out_;
};

// ---------------------------------------------------------------------------
// Reading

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
        const detail::MemberList& members = detail::Registry<T>::instance().members();
        for (;;) {
            skipBlanks();
            std::string_view key = readString();
            skipBlanks();
            expect(':');
            skipBlanks();
            const detail::MemberBase* found = nullptr;
            for (const detail::MemberBase* m : members)
                if (m->is(key)) {
                    found = m;
                    break;
                }
            if (found)
                found->read(*this, &obj);
            else
                skipValue();
            skipBlanks();
            char c = next();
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
        if constexpr (std::is_same_v<V, int>) {
            Number n = readNumber();
            if (n.isFloat || n.i < INT32_MIN || n.i > INT32_MAX)
                fail();
            v = static_cast<int>(n.i);
        } else if constexpr (std::is_same_v<V, double>) {
            Number n = readNumber();
            v = n.isFloat ? n.d : static_cast<double>(n.i);
        } else if constexpr (std::is_same_v<V, float>) {
            Number n = readNumber();
            if (n.isFloat) {
                if (std::fabs(n.d) > FLT_MAX)
                    fail();
                v = static_cast<float>(n.d);
            } else {
                v = static_cast<float>(n.i);
            }
        } else if constexpr (std::is_same_v<V, std::string>) {
            std::string_view s = readString();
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
    struct Number {
        bool isFloat = false;
        std::int64_t i = 0;
        double d = 0.0;
    };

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
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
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
    bool takeNull() { return peek() == 'n' && takeLiteral("null", 4); }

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

    // A JSON number: integers in the signed 64-bit range, numbers with a fraction
    // or exponent in the range of double.
    Number readNumber()
    {
        const char* start = p_;
        bool neg = false;
        if (peek() == '-') {
            neg = true;
            ++p_;
        }
        if (p_ == end_ || !isDigit(*p_))
            fail();
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        const char* intEnd = p_;
        bool isFloat = false;
        if (peek() == '.') {
            isFloat = true;
            ++p_;
            if (p_ == end_ || !isDigit(*p_))
                fail();
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        if (peek() == 'e' || peek() == 'E') {
            isFloat = true;
            ++p_;
            if (peek() == '+' || peek() == '-')
                ++p_;
            if (p_ == end_ || !isDigit(*p_))
                fail();
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        Number n;
        n.isFloat = isFloat;
        if (!isFloat) {
            // Accumulate towards the negative side so INT64_MIN fits.
            std::int64_t acc = 0;
            for (const char* d = start + (neg ? 1 : 0); d < intEnd; ++d) {
                int digit = *d - '0';
                if (acc < (INT64_MIN + digit) / 10)
                    fail();
                acc = acc * 10 - digit;
            }
            if (!neg) {
                if (acc == INT64_MIN)
                    fail();
                acc = -acc;
            }
            n.i = acc;
            return n;
        }
        auto res = std::from_chars(start, p_, n.d);
        if (res.ec == std::errc::result_out_of_range) {
            // from_chars does not tell overflow from underflow; strtod does.
            std::string tmp(start, p_);
            errno = 0;
            n.d = std::strtod(tmp.c_str(), nullptr);
            if (std::isinf(n.d))
                fail();
        } else if (res.ec != std::errc() || res.ptr != p_) {
            fail();
        }
        return n;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    template <class V>
    void readArray(std::vector<V>& vec)
    {
        expect('[');
        skipBlanks();
        if (peek() == ']') {
            ++p_;
            return;
        }
        for (;;) {
            skipBlanks();
            if (!takeNull()) {  // a null element adds nothing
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
            char c = next();
            if (c == ',')
                continue;
            if (c == ']')
                return;
            fail();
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
            char c = peek();
            bool closedOrScalar = true;
            if (c == '{' || c == '[') {
                ++p_;
                skipBlanks();
                char close = c == '{' ? '}' : ']';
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
                char d = next();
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

namespace detail {

template <class T, class M>
struct Member final : MemberBase {
    M T::*ptr;
    Member(M T::*p, const char* k) : MemberBase(k), ptr(p) {}
    void write(Writer& w, const void* obj, int level) const override
    {
        w.writeValue(static_cast<const T*>(obj)->*ptr, level);
    }
    void read(Reader& r, void* obj) const override { r.readValue(static_cast<T*>(obj)->*ptr); }
};

}  // namespace detail

// Registers member `ptr` of T under `key` (the first time only) and returns the
// member's default value, for use in a default member initialiser.
template <class T, class M>
M reg(M T::*ptr, const char* key)
{
    detail::Registry<T>& registry = detail::Registry<T>::instance();
    if (!registry.has(key))
        registry.add(std::make_unique<detail::Member<T, M>>(ptr, key));
    return M{};
}

// Writes obj into out (appending) in the fixed layout: one item per line, one
// blank of indentation per level, empty optionals as null, no final line feed.
template <class T>
void writeJson(const T& obj, std::string& out)
{
    Writer w(out);
    w.writeStruct(obj, 0);
}

// Reads text into obj without clearing it first. Throws ReadError (a
// std::exception) when the text cannot be read; obj is then partly filled.
template <class T>
void readJson(std::string_view text, T& obj)
{
    Reader r(text);
    r.readRoot(obj);
}

}  // namespace mapping
