#pragma once

#include <cstddef>
#include <string>

// Constants of the robot link.
namespace CommConfig {
constexpr int max_read_attempts = 10;
constexpr int quick_transfer_limit = 4096;  // a sent frame longer than this is a bulk transfer
constexpr int read_buffer_size = 4096;      // one read asks for one byte less
constexpr int file_transfer_timeout = 300;  // seconds per wait while a bulk transfer is outstanding
constexpr int data_transfer_timeout = 5;    // seconds per wait otherwise
// A received frame body longer than this fails the read and drops the link: the
// same bound as the controller's own input buffer. Without it a peer that
// never ends a frame would grow the reader's memory without limit.
constexpr std::size_t max_frame_size = std::size_t{64} << 20;
inline const std::string start_delim = "#";
inline const std::string end_delim = "#";
}  // namespace CommConfig
