// The cobot_sim program as the run command uses it: options, the address file,
// commands on standard input and a clean stop on SIGTERM and SIGINT.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "robot_sim.h"
#include "sim_test_client.h"

namespace {

using namespace std::chrono_literals;
using simtest::RawClient;

// cobot_sim as a child process; its errors stay on the test's own.
class SimProcess : public testproc::ChildProcess {
public:
    // Runs the program at COBOT_SIM_PATH with the given arguments passed as they are.
    explicit SimProcess(std::vector<std::string> args) : ChildProcess(COBOT_SIM_PATH, std::move(args)) {}

    // The next line of standard output; empty on timeout or at the end.
    std::string readLine(std::chrono::milliseconds timeout = simtest::kWait)
    {
        // A missing line, from a timeout or the end of output, becomes empty, so callers can
        // compare strings or test for emptiness.
        return ChildProcess::readLine(timeout).value_or("");
    }
    // Sends one line on the program's standard input; returns false if the write fails.
    bool command(const std::string& line) { return writeLine(line); }
};

class TempDir {
public:
    // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty, which the test checks
    // and the destructor skips.
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cobot_sim_test_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~TempDir()
    {
        // Errors go into ec so removal never throws from the destructor.
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A missing or unreadable file gives an empty string, which fails the later comparison instead of
// throwing.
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
    // Each frame is answered before pred is checked, so the exchange with the simulator keeps
    // going; a failed read or send ends the loop with false.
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
    // Port 0 lets the system pick a free port, which the program reports on its first line.
    SimProcess sim({"--port", "0", "--rate", "1000", "--write-address-file", addressFile.string()});
    ASSERT_TRUE(sim.started());

    const std::string line = sim.readLine();
    const std::string prefix = "cobot_sim listening on 127.0.0.1:";
    // rfind at position 0 checks that the line starts with the prefix; atoi then reads the port
    // from the text that follows.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const int port = std::atoi(line.c_str() + prefix.size());
    ASSERT_GT(port, 0);
    // The address file holds the address and the port on two lines, with no leftover .tmp file
    // beside it.
    EXPECT_EQ(readFile(addressFile), "127.0.0.1\n" + std::to_string(port) + "\n");
    EXPECT_FALSE(std::filesystem::exists(addressFile.string() + ".tmp"));

    RawClient c(static_cast<std::uint16_t>(port));
    const std::string start = simtest::actionText(robotsim::kActionStart);
    // Answers with the start action until a frame reports interrupt state 2.
    EXPECT_TRUE(exchangeUntil(c, start, [](const SocketRx& rx) { return rx.interrupt.state == 2; }));

    // Each command is acknowledged with ok on standard output, and its effect is then looked for
    // in the frames: state 3 with error 2506, then state 1 after clear.
    ASSERT_TRUE(sim.command("error 2506"));
    EXPECT_EQ(sim.readLine(), "ok");
    EXPECT_TRUE(exchangeUntil(c, simtest::actionText(0), [](const SocketRx& rx) {
        return rx.interrupt.state == 3 && rx.interrupt.error == 2506;
    }));
    ASSERT_TRUE(sim.command("clear"));
    EXPECT_EQ(sim.readLine(), "ok");
    EXPECT_TRUE(
        exchangeUntil(c, simtest::actionText(0), [](const SocketRx& rx) { return rx.interrupt.state == 1; }));
    // An unknown command is echoed back in a message instead of ok.
    ASSERT_TRUE(sim.command("bogus"));
    EXPECT_EQ(sim.readLine(), "unknown command: bogus");
    ASSERT_TRUE(sim.command("garbage"));
    EXPECT_EQ(sim.readLine(), "ok");
    bool sawGarbage = false;
    // The garbage body is looked for within 50 frames, each still answered so the exchange
    // continues.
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
        // Waiting for the first line makes sure the program is ready before it is signalled.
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
    // Out-of-range, malformed or missing values, an unknown option and an unwritable address file
    // must each end the program with a nonzero status other than -1.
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
