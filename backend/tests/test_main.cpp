// Test entry point shared by every test program.
//
// Many tests capture standard output, where GoogleTest also prints a failure's message. A failure
// raised while a capture is running would reach the log only as the test's name, so failures are
// also written to the output the program started with whenever standard output is redirected.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

class UncapturedFailures : public testing::EmptyTestEventListener {
public:
    UncapturedFailures() : fd_(::dup(STDOUT_FILENO)) {}
    ~UncapturedFailures() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (fd_ < 0 || !result.failed() || !captured_())
            return;
        std::string text = "[captured output hid this failure] ";
        text += result.file_name() ? result.file_name() : "unknown file";
        text += ":" + std::to_string(result.line_number()) + ": Failure\n";
        text += result.message();
        text += "\n";
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    // Standard output no longer points where it did at start: a capture is running.
    bool captured_() const
    {
        struct stat now {
        }, start{};
        if (::fstat(STDOUT_FILENO, &now) != 0 || ::fstat(fd_, &start) != 0)
            return true;
        return now.st_dev != start.st_dev || now.st_ino != start.st_ino;
    }

    int fd_;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new UncapturedFailures);
    return RUN_ALL_TESTS();
}
