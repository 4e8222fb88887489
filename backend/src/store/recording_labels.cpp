/*
 * Decides which recording labels may be stored and which may appear in a list, and renders any
 * label for one console line. isValidRecordingLabel adds the non-empty and no-'/' rules to
 * isListableLabel, and dropUnlistableLabels filters a loaded list with isListableLabel, logging
 * each dropped label through printableLabel.
 */
#include "store/recording_labels.h"

#include <algorithm>
#include <iostream>

#include "messages/utf8.h"

namespace {

bool isUnsafeChar(unsigned char c)
{
    return c < 0x20 || c == 0x7F || c == '"' || c == '\\';
}

}  // namespace

bool isListableLabel(const std::string& label)
{
    return std::none_of(label.begin(), label.end(), [](char c) { return isUnsafeChar(c); }) &&
           utf8::isValid(label.data(), label.size());
}

bool isValidRecordingLabel(const std::string& label)
{
    return !label.empty() && label.find('/') == std::string::npos && isListableLabel(label);
}

std::string printableLabel(const std::string& label)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(label.size());
    const char* const end = label.data() + label.size();
    for (const char* p = label.data(); p < end;) {
        const auto c = static_cast<unsigned char>(*p);
        // A length of 0 marks a byte where no valid UTF-8 sequence starts. That byte alone becomes
        // \xHH and the scan resumes at the next byte; for example, 0x1B gives \x1b.
        const std::size_t n = utf8::sequenceLength(p, end);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F || n == 0) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            // A valid sequence is copied whole and skipped at once, which is why this branch
            // bypasses the single-byte step below.
            out.append(p, n);
            p += n;
            continue;
        }
        ++p;
    }
    return out;
}

void dropUnlistableLabels(std::vector<std::string>& labels)
{
    // remove_if keeps the relative order of the labels it keeps, and the erase then drops the
    // moved-out tail.
    const auto kept = std::remove_if(labels.begin(), labels.end(), [](const std::string& label) {
        if (isListableLabel(label)) {
            return false;
        }
        std::cout << "label left out of the list, invalid characters : " << printableLabel(label)
                  << std::endl;
        return true;
    });
    labels.erase(kept, labels.end());
}
