#pragma once

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "messages/json_mapping.h"

// The one gateway between JSON text and the message structs. A conversion
// never fails towards its caller: unreadable text yields the default struct.
class DataAdapter {
public:
    // Reads `in` into `out` without clearing it first (absent keys keep their
    // members, arrays append). Text that cannot be read leaves `out` equal to a
    // default-constructed T. Always returns true.
    template <class T>
    bool stringToStruct(std::string_view in, T& out)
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
        out.clear();  // keeps the caller's capacity for the next text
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

    // Appends the JSON text of `in` to `out`, a dynamic buffer over one
    // contiguous area (boost::beast::flat_buffer, for one), so that a text can
    // be written straight into the buffer that is then sent. Failures are
    // handled as by structToString; the console line shows what this call
    // appended. Always returns true.
    template <class T, class DynamicBuffer,
              class = std::enable_if_t<mapping::detail::IsDynamicBuffer<DynamicBuffer>::value>>
    bool structToBuffer(const T& in, DynamicBuffer& out)
    {
        const std::size_t start = out.size();
        try {
            mapping::writeJson(in, out);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            try {
                mapping::writeJson(T(), out);
            } catch (const std::exception&) {
            }
            const auto text = out.data();
            std::cout << "modified string : "
                      << std::string_view(static_cast<const char*>(text.data()) + start, out.size() - start)
                      << std::endl;
        }
        return true;
    }
};
