#pragma once

// Writing structs as JSON text in the fixed layout: one item per line, one
// blank of indentation per nesting level, a blank after each colon, empty
// optionals as null, no line feed after the last brace.
//
// The writer fills a contiguous buffer through a raw pointer and asks its
// output for more room only when an item might not fit, so the text goes
// straight into the caller's buffer: a std::string, or any dynamic buffer with
// prepare/commit over contiguous memory (such as the one a WebSocket write
// sends from).

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "messages/json_number.h"
#include "messages/json_registry.h"

namespace mapping {

namespace detail {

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

// Where the writer's text goes: a contiguous buffer that can grow. The writer
// holds [pos, limit) of it; grow makes room for at least `need` bytes after
// the `pos` the writer has reached and hands back the new range.
class Output {
public:
    virtual void grow(char*& pos, char*& limit, std::size_t need) = 0;

protected:
    ~Output() = default;
};

class Writer {
public:
    Writer(Output& out, char* pos, char* limit) : out_(out), p_(pos), limit_(limit) {}

    // Where the text written so far ends.
    char* position() const { return p_; }

    template <class T>
    void writeStruct(const T& obj, int level)
    {
        const detail::MemberTable* table = detail::registryOf<T>.table();
        room(1);
        *p_++ = '{';
        if (table) {
            for (std::size_t i = 0; i < table->size; ++i) {
                const detail::MemberBase& m = *table->items[i];
                room(m.prefix.size() + static_cast<std::size_t>(level) + 3);
                if (i != 0)
                    *p_++ = ',';
                newline(level + 1);
                std::memcpy(p_, m.prefix.data(), m.prefix.size());
                p_ += m.prefix.size();
                m.write(*this, &obj, level + 1);
            }
        }
        room(static_cast<std::size_t>(level) + 2);
        newline(level);
        *p_++ = '}';
    }

    template <class V>
    void writeValue(const V& v, int level)
    {
        if constexpr (std::is_same_v<V, int>) {
            room(16);
            p_ = std::to_chars(p_, p_ + 16, v).ptr;
        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
            room(number::kMaxDoubleText);
            p_ = number::formatDouble(static_cast<double>(v), p_);
        } else if constexpr (std::is_same_v<V, std::string>) {
            room(v.size() + 2);
            *p_++ = '"';
            std::memcpy(p_, v.data(), v.size());
            p_ += v.size();
            *p_++ = '"';
        } else if constexpr (detail::IsOptional<V>::value) {
            if (v.has_value()) {
                writeValue(*v, level);
            } else {
                room(4);
                std::memcpy(p_, "null", 4);
                p_ += 4;
            }
        } else if constexpr (detail::IsVector<V>::value) {
            writeArray(v, level);
        } else {
            static_assert(detail::isStruct<V>, "member type not supported by the JSON mapping");
            writeStruct(v, level);
        }
    }

private:
    template <class E>
    void writeArray(const std::vector<E>& v, int level)
    {
        const std::size_t indent = static_cast<std::size_t>(level) + 1;
        room(1);
        *p_++ = '[';
        bool first = true;
        for (const E& e : v) {
            if constexpr (std::is_floating_point_v<E>) {
                // Separator, line and number in one check for room.
                room(indent + 2 + number::kMaxDoubleText);
                if (!first)
                    *p_++ = ',';
                first = false;
                newline(level + 1);
                p_ = number::formatDouble(static_cast<double>(e), p_);
            } else {
                room(indent + 2);
                if (!first)
                    *p_++ = ',';
                first = false;
                newline(level + 1);
                writeValue(e, level + 1);
            }
        }
        room(indent + 2);
        newline(level);
        *p_++ = ']';
    }

    // Room for n bytes and kSlack more, which lets short pieces be copied
    // whole and cut afterwards.
    static constexpr std::size_t kSlack = 16;
    void room(std::size_t n)
    {
        if (static_cast<std::size_t>(limit_ - p_) < n + kSlack)
            out_.grow(p_, limit_, n + kSlack);
    }

    // Needs level + 1 bytes of room.
    void newline(int level)
    {
        static constexpr char kBlanks[kSlack + 1] = "                ";
        *p_++ = '\n';
        if (static_cast<std::size_t>(level) <= kSlack)
            std::memcpy(p_, kBlanks, kSlack);
        else
            std::memset(p_, ' ', static_cast<std::size_t>(level));
        p_ += level;
    }

    Output& out_;
    char* p_;
    char* limit_;
};

namespace detail {

// Appends to a std::string. The string is sized ahead of the writer and cut
// back to the text when done, also when writing fails half-way.
class StringOutput final : public Output {
public:
    StringOutput(std::string& s, std::size_t expected) : s_(s), start_(s.size())
    {
        s_.resize(std::max(start_ + expected, s_.capacity()));
    }
    ~StringOutput() { s_.resize(end_); }

    char* begin() { return &s_[0] + start_; }
    char* limit() { return &s_[0] + s_.size(); }
    void finish(char* pos) { end_ = static_cast<std::size_t>(pos - s_.data()); }

    void grow(char*& pos, char*& limit, std::size_t need) override
    {
        const std::size_t used = static_cast<std::size_t>(pos - s_.data());
        end_ = used;  // kept if growing fails
        s_.resize(std::max({used + need, 2 * s_.size(), s_.capacity()}));
        pos = &s_[0] + used;
        limit = &s_[0] + s_.size();
    }

private:
    std::string& s_;
    std::size_t start_;
    std::size_t end_ = start_;
};

// Appends to a dynamic buffer whose prepare() hands out one contiguous area
// (for example boost::beast::flat_buffer). What the writer has written is
// committed before every new prepare, and by finish.
template <class Buffer>
class DynamicBufferOutput final : public Output {
public:
    DynamicBufferOutput(Buffer& b, std::size_t expected) : b_(b)
    {
        take(std::max<std::size_t>(expected, 64));
    }
    ~DynamicBufferOutput() { commitUpTo(committedEnd_); }

    char* begin() { return base_; }
    char* limit() { return limit_; }
    void finish(char* pos) { committedEnd_ = pos; }

    void grow(char*& pos, char*& limit, std::size_t need) override
    {
        const std::size_t next = std::max(need, 2 * static_cast<std::size_t>(limit_ - base_));
        committedEnd_ = pos;
        commitUpTo(pos);
        take(next);
        pos = base_;
        limit = limit_;
    }

private:
    void take(std::size_t n)
    {
        auto area = b_.prepare(n);
        base_ = static_cast<char*>(area.data());
        limit_ = base_ + area.size();
        committedEnd_ = base_;
    }
    void commitUpTo(char* pos)
    {
        if (base_) {
            b_.commit(static_cast<std::size_t>(pos - base_));
            base_ = limit_ = nullptr;
        }
    }

    Buffer& b_;
    char* base_ = nullptr;
    char* limit_ = nullptr;
    char* committedEnd_ = nullptr;
};

template <class Buffer, class = void>
struct IsDynamicBuffer : std::false_type {
};
template <class Buffer>
struct IsDynamicBuffer<Buffer, std::void_t<decltype(std::declval<Buffer&>().prepare(std::size_t{}).data()),
                                           decltype(std::declval<Buffer&>().commit(std::size_t{}))>>
    : std::true_type {
};

// The size of the last text written for T, capped: room to ask for up front,
// so that a fresh buffer is allocated once rather than grown step by step.
template <class T>
inline std::atomic<std::size_t> lastTextSize{0};

constexpr std::size_t kMaxSizeHint = 64 * 1024;
constexpr std::size_t kMinSizeHint = 256;

template <class T>
std::size_t sizeHint()
{
    const std::size_t last = lastTextSize<T>.load(std::memory_order_relaxed);
    return std::max(last + last / 4, kMinSizeHint);  // a margin for longer numbers
}

template <class T>
void noteTextSize(std::size_t n)
{
    n = std::min(n, kMaxSizeHint);
    if (lastTextSize<T>.load(std::memory_order_relaxed) != n)
        lastTextSize<T>.store(n, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace mapping
