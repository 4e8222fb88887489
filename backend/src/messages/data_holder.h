#pragma once

#include <cstdint>
#include <string>

// Controller numbers as the user interface sends them (1 to 21 are known).
enum UIVisAPI : std::int32_t {};

// The executor's note of the last configuration it took on. Never exchanged.
struct DataHolder {
    int mode = 0;
    std::string label;
    int iterations = 0;
    UIVisAPI controller = UIVisAPI{};

    void reset()
    {
        mode = 0;
        label.clear();
        iterations = 0;
        controller = UIVisAPI{};
    }
};
