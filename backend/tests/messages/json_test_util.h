#pragma once

#include <initializer_list>
#include <string>

#include "messages/data_adapter.h"

namespace msgtest {

template <class T>
std::string toJson(const T& value)
{
    std::string text;
    DataAdapter().structToString(value, text);
    return text;
}

template <class T>
T fromJson(const std::string& text)
{
    T value;
    DataAdapter().stringToStruct(text, value);
    return value;
}

// Joins lines with a line feed and no final line feed, like the writer.
inline std::string lines(std::initializer_list<const char*> ls)
{
    std::string out;
    bool first = true;
    for (const char* l : ls) {
        if (!first)
            out.push_back('\n');
        first = false;
        out += l;
    }
    return out;
}

}  // namespace msgtest
