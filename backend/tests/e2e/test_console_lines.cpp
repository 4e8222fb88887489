/*
 * Checks LineStreamBuf, which writes the text of an ostream to a file descriptor, here the write
 * end of a nonblocking pipe whose read end the tests drain after each step. The tests expect a
 * line to reach the pipe only once its newline is written, flushing included; whole lines from
 * several threads sharing one buffer to arrive unmixed and each thread's lines in its own order;
 * and a line a thread leaves unfinished to be written when that thread ends.
 */
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console_lines.h"

namespace {

// Everything written to the pipe so far, without waiting.
std::string drain(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        // On the nonblocking read end an empty pipe gives -1 (EAGAIN) rather than waiting, so the
        // loop stops at whatever has been written so far; 0 would mean every write end is closed.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

class ConsoleLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        // O_NONBLOCK lets drain return at once on an empty pipe; without it the tests that expect
        // nothing written would hang.
        ASSERT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
        // Large enough for everything the test writes, so no writer ever waits on the reader.
        ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    }
    void TearDown() override
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(ConsoleLines, ALineIsOutAsSoonAsItEndsAndNotBefore)
{
    LineStreamBuf buf(fds_[1]);
    std::ostream out(&buf);
    out << "requested to connect"
        << " to robot";
    out.flush();  // half a line stays back, even when flushed
    EXPECT_EQ(drain(fds_[0]), "");
    out << "\n"
        << "connected\nsocket";
    EXPECT_EQ(drain(fds_[0]), "requested to connect to robot\nconnected\n");
    out << " not connected" << std::endl;
    EXPECT_EQ(drain(fds_[0]), "socket not connected\n");
}

TEST_F(ConsoleLines, LinesOfManyThreadsNeverInterleave)
{
    LineStreamBuf buf(fds_[1]);
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&buf, t] {
            std::ostream out(&buf);
            for (int i = 0; i < kLines; ++i)
                out << "thread " << t << " line " << i << " of many pieces" << '\n';
        });
    for (auto& th : threads)
        th.join();
    std::istringstream text(drain(fds_[0]));
    const std::regex whole("thread ([0-9]+) line ([0-9]+) of many pieces");
    // Each thread's expected next line number starts at 0 through the map's default value.
    std::map<int, int> next;
    std::string line;
    int lines = 0;
    while (std::getline(text, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[1]);
        // Lines must come in each thread's own order 0..499, so a lost, repeated or reordered line
        // fails as well as a mixed one.
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << line;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(ConsoleLines, AThreadsUnfinishedLineIsWrittenWhenItEnds)
{
    LineStreamBuf buf(fds_[1]);
    // The stream is dropped and the thread ends with the line still open; the expected text has no
    // newline.
    std::thread([&buf] {
        std::ostream out(&buf);
        out << "no line end";
    }).join();
    EXPECT_EQ(drain(fds_[0]), "no line end");
}

}  // namespace
