// The cobot_sim program as the run command uses it: options, the address file,
// commands on standard input and a clean stop on SIGTERM and SIGINT.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "robot_sim.h"
#include "sim_test_client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using simtest::RawClient;

class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        args.insert(args.begin(), COBOT_SIM_PATH);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, COBOT_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~SimProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0)
            ::close(stdin_);
        if (stdout_ >= 0)
            ::close(stdout_);
    }

    bool started() const { return pid_ > 0; }

    // The next line of standard output, without its line feed; empty on timeout or EOF.
    std::string readLine(std::chrono::milliseconds timeout = simtest::kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto eol = out_.find('\n');
            if (eol != std::string::npos) {
                std::string line = out_.substr(0, eol);
                out_.erase(0, eol + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return {};
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                return {};
            char buf[1024];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0)
                return {};
            out_.append(buf, static_cast<std::size_t>(n));
        }
    }

    bool command(const std::string& line)
    {
        const std::string text = line + "\n";
        return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The exit status after `sig`, or -1 when the process did not end within the timeout.
    int signalAndWait(int sig, std::chrono::milliseconds timeout = simtest::kWait)
    {
        ::kill(pid_, sig);
        return waitExit(timeout);
    }

    int waitExit(std::chrono::milliseconds timeout = simtest::kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string out_;
};

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cobot_sim_test_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Answers every frame with `answer` until one satisfies pred; bounded in frames.
template <class Pred>
bool exchangeUntil(RawClient& c, const std::string& answer, Pred pred, int maxFrames = 2000)
{
    for (int i = 0; i < maxFrames; ++i) {
        auto body = c.readFrame();
        if (!body || !c.sendFrame(answer))
            return false;
        if (pred(simtest::parseRx(*body)))
            return true;
    }
    return false;
}

}  // namespace

TEST(CobotSimProgram, ServesWritesTheAddressFileTakesCommandsAndStopsOnSigterm)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto addressFile = dir.path() / "ip.csv";
    SimProcess sim({"--port", "0", "--rate", "1000", "--write-address-file", addressFile.string()});
    ASSERT_TRUE(sim.started());

    const std::string line = sim.readLine();
    const std::string prefix = "cobot_sim listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const int port = std::atoi(line.c_str() + prefix.size());
    ASSERT_GT(port, 0);
    EXPECT_EQ(readFile(addressFile), "127.0.0.1\n" + std::to_string(port) + "\n");
    EXPECT_FALSE(std::filesystem::exists(addressFile.string() + ".tmp"));

    RawClient c(static_cast<std::uint16_t>(port));
    const std::string start = simtest::actionText(robotsim::kActionStart);
    EXPECT_TRUE(exchangeUntil(c, start, [](const SocketRx& rx) { return rx.interrupt.state == 2; }));

    ASSERT_TRUE(sim.command("error 2506"));
    EXPECT_EQ(sim.readLine(), "ok");
    EXPECT_TRUE(exchangeUntil(c, simtest::actionText(0), [](const SocketRx& rx) {
        return rx.interrupt.state == 3 && rx.interrupt.error == 2506;
    }));
    ASSERT_TRUE(sim.command("clear"));
    EXPECT_EQ(sim.readLine(), "ok");
    EXPECT_TRUE(
        exchangeUntil(c, simtest::actionText(0), [](const SocketRx& rx) { return rx.interrupt.state == 1; }));
    ASSERT_TRUE(sim.command("bogus"));
    EXPECT_EQ(sim.readLine(), "unknown command: bogus");
    ASSERT_TRUE(sim.command("garbage"));
    EXPECT_EQ(sim.readLine(), "ok");
    bool sawGarbage = false;
    for (int i = 0; i < 50 && !sawGarbage; ++i) {
        auto body = c.readFrame();
        ASSERT_TRUE(body.has_value());
        sawGarbage = *body == robotsim::kGarbageBody;
        ASSERT_TRUE(c.sendFrame(simtest::actionText(0)));
    }
    EXPECT_TRUE(sawGarbage);

    // SIGTERM ends it cleanly even with a client connected.
    EXPECT_EQ(sim.signalAndWait(SIGTERM), 0);
    EXPECT_EQ(sim.readLine(), "cobot_sim stopped");
    EXPECT_TRUE(c.waitClosed());
}

TEST(CobotSimProgram, SigintAndQuitStopIt)
{
    {
        SimProcess sim({"--rate", "1000"});
        ASSERT_TRUE(sim.started());
        ASSERT_FALSE(sim.readLine().empty());
        EXPECT_EQ(sim.signalAndWait(SIGINT), 0);
    }
    {
        SimProcess sim({});
        ASSERT_TRUE(sim.started());
        ASSERT_FALSE(sim.readLine().empty());
        ASSERT_TRUE(sim.command("quit"));
        EXPECT_EQ(sim.waitExit(), 0);
    }
}

TEST(CobotSimProgram, RejectsBadOptions)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "80x"},
        {"--address", "localhost"},
        {"--rate", "0"},
        {"--rate", "fast"},
        {"--port"},
        {"--frobnicate", "1"},
        {"--write-address-file", "/nonexistent-dir/ip.csv"},
    };
    for (const auto& args : cases) {
        SimProcess sim(args);
        ASSERT_TRUE(sim.started());
        const int status = sim.waitExit();
        EXPECT_NE(status, 0) << args[0];
        EXPECT_NE(status, -1) << args[0];
    }
}
