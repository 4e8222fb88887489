#pragma once

#include <streambuf>
#include <string>

// A stream buffer that writes to a file descriptor one whole line at a time: every thread
// assembles its own line and hands each completed line to the descriptor with one write().
// Lines therefore appear as soon as they end, whether the descriptor is a terminal, a file or
// a pipe, and lines of different threads never interleave. A flush writes the completed
// lines only; the rest of a line waits for its end (or for its thread to end).
class LineStreamBuf : public std::streambuf {
public:
    explicit LineStreamBuf(int fd) : fd_(fd) {}

    LineStreamBuf(const LineStreamBuf&) = delete;
    LineStreamBuf& operator=(const LineStreamBuf&) = delete;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    // This thread's unfinished text for this buffer's descriptor; null once the thread's
    // objects are being destroyed, when text goes straight to the descriptor.
    std::string* pending_();
    // Writes the completed lines of `text` and keeps the rest.
    void writeLines_(std::string& text);

    int fd_;
};

// Puts std::cout and std::cerr on line buffers over descriptors 1 and 2, for the life of the
// process.
void installLineConsole();
