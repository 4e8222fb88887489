#pragma once

#include <exception>
#include <iostream>
#include <string>

#include "messages/json_mapping.h"

// The one gateway between JSON text and the message structs. A conversion
// never fails towards its caller: unreadable text yields the default struct.
class DataAdapter {
public:
    // Reads `in` into `out` without clearing it first (absent keys keep their
    // members, arrays append). Text that cannot be read leaves `out` equal to a
    // default-constructed T. Always returns true.
    template <class T>
    bool stringToStruct(const std::string& in, T& out)
    {
        try {
            mapping::readJson(in, out);
        } catch (const std::exception&) {
            out = T();
        }
        return true;
    }

    // Replaces `out` with the JSON text of `in`. Always returns true.
    template <class T>
    bool structToString(const T& in, std::string& out)
    {
        out.clear();  // keeps the caller's capacity for the next reply
        try {
            mapping::writeJson(in, out);
        } catch (const std::exception& e) {
            // In practice only an exhausted memory gets here.
            std::cerr << e.what() << "\n";
            try {
                mapping::writeJson(T(), out);
            } catch (const std::exception&) {
            }
            std::cout << "modified string : " << out << std::endl;
        }
        return true;
    }
};
