#include "console_lines.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <vector>

namespace {

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // nowhere left to report it
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Per thread and descriptor; what a thread leaves unfinished is written when it ends.
struct PendingText {
    int fd;
    std::string text;
};

// Plain pointers, so that they can still be read while the thread's objects are destroyed:
// the streams are flushed once more at exit, after the main thread's objects are gone.
thread_local std::vector<PendingText>* tlPending = nullptr;
thread_local bool tlEnded = false;

struct PendingReaper {
    ~PendingReaper()
    {
        if (tlPending) {
            for (auto& p : *tlPending)
                if (!p.text.empty())
                    writeAll(p.fd, p.text.data(), p.text.size());
            delete tlPending;
            tlPending = nullptr;
        }
        tlEnded = true;
    }
};

}  // namespace

std::string* LineStreamBuf::pending_()
{
    if (tlEnded)
        return nullptr;
    thread_local PendingReaper reaper;
    (void)reaper;
    if (!tlPending)
        tlPending = new std::vector<PendingText>();
    for (auto& p : *tlPending)
        if (p.fd == fd_)
            return &p.text;
    tlPending->push_back(PendingText{fd_, std::string()});
    return &tlPending->back().text;
}

void LineStreamBuf::writeLines_(std::string& text)
{
    const auto end = text.rfind('\n');
    if (end == std::string::npos)
        return;
    writeAll(fd_, text.data(), end + 1);
    text.erase(0, end + 1);
}

LineStreamBuf::int_type LineStreamBuf::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    std::string* text = pending_();
    if (!text) {
        writeAll(fd_, &c, 1);
        return ch;
    }
    text->push_back(c);
    if (c == '\n')
        writeLines_(*text);
    return ch;
}

std::streamsize LineStreamBuf::xsputn(const char* s, std::streamsize n)
{
    std::string* text = pending_();
    if (!text) {
        writeAll(fd_, s, static_cast<std::size_t>(n));
        return n;
    }
    text->append(s, static_cast<std::size_t>(n));
    if (std::char_traits<char>::find(s, static_cast<std::size_t>(n), '\n') != nullptr)
        writeLines_(*text);
    return n;
}

int LineStreamBuf::sync()
{
    if (std::string* text = pending_())
        writeLines_(*text);
    return 0;
}

void installLineConsole()
{
    // Never destroyed: the standard streams are flushed at exit after static objects are gone.
    static LineStreamBuf* const out = new LineStreamBuf(STDOUT_FILENO);
    static LineStreamBuf* const err = new LineStreamBuf(STDERR_FILENO);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
}
