#pragma once

#include <string>

// Constants of the robot link.
namespace CommConfig {
constexpr int max_read_attempts = 10;
constexpr int quick_transfer_limit = 4096;  // a sent frame longer than this is a bulk transfer
constexpr int read_buffer_size = 4096;      // one read asks for one byte less
constexpr int file_transfer_timeout = 300;  // seconds per wait while a bulk transfer is outstanding
constexpr int data_transfer_timeout = 5;    // seconds per wait otherwise
inline const std::string start_delim = "#";
inline const std::string end_delim = "#";
}  // namespace CommConfig
