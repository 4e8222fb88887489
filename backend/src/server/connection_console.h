#pragma once

// Console lines of the connection handler, shared by its source files.

#include <iostream>
#include <string>

namespace connection_console {

// One write per line keeps lines whole when several threads print.
inline void printLine(const std::string& line, bool flush = false)
{
    std::cout << line;
    if (flush)
        std::cout.flush();
}

}  // namespace connection_console
