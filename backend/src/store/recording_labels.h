#pragma once

// What a recording label may hold. A label becomes a file name, a line of the label list
// and a string in replies that are written without escaping, so it must not carry anything
// that leaves the folder, splits a line, breaks the reply's JSON or makes the reply a text
// message that is not valid UTF-8.

#include <string>
#include <vector>

// Not empty, valid UTF-8, and none of '/', a control character (below 0x20, and 0x7F), '"'
// or '\\'.
bool isValidRecordingLabel(const std::string& label);

// The label can stand in a reply string as it is: valid UTF-8 without a control character,
// '"' or '\\'.
bool isListableLabel(const std::string& label);

// The label on one console line: control characters and bytes that are not UTF-8 as \xHH,
// a backslash doubled.
std::string printableLabel(const std::string& label);

// Removes the labels that would break a reply (a list file edited by hand can hold them),
// printing one line naming each; the others keep their order.
void dropUnlistableLabels(std::vector<std::string>& labels);
