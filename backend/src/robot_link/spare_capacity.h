#pragma once

#include <cstddef>
#include <string>

// Buffers of the robot link are reused from one exchange to the next, so steady
// traffic allocates nothing. One large frame must not hold its memory for the
// rest of the connection, though: a buffer whose spare room passes both this
// bound and what is in use gives its memory back.
namespace SpareCapacity {

constexpr std::size_t kept = std::size_t{64} << 10;

inline bool excessive(const std::string& buffer, std::size_t inUse)
{
    return buffer.capacity() > kept && buffer.capacity() / 2 > inUse;
}

// For a buffer whose content is no longer needed; `inUse` is the size the next
// use is expected to need.
inline void release(std::string& buffer, std::size_t inUse)
{
    if (excessive(buffer, inUse)) {
        std::string().swap(buffer);
    }
}

// For a buffer whose content is kept.
inline void shrink(std::string& buffer)
{
    if (excessive(buffer, buffer.size())) {
        buffer.shrink_to_fit();
    }
}

}  // namespace SpareCapacity
