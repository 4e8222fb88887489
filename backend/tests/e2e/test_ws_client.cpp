// The bundled ws_client program driven by hand: requests on its standard input, one per line,
// against the host and the simulated controller.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"

extern char** environ;

namespace e2e {
namespace {

// ws_client as a child process with its standard input and output on pipes (its errors go
// to the same pipe as its output).
class ClientProcess {
public:
    explicit ClientProcess(std::vector<std::string> args)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        args.insert(args.begin(), COBOT_WS_CLIENT_EXE);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ClientProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeInput();
        if (stdout_ >= 0)
            ::close(stdout_);
    }

    bool started() const { return pid_ > 0; }

    bool writeLine(const std::string& line)
    {
        const std::string text = line + "\n";
        return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void closeInput()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    // The next line of output without its line feed; nothing on timeout or at the end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto eol = out_.find('\n');
            if (eol != std::string::npos) {
                std::string line = out_.substr(0, eol);
                out_.erase(0, eol + 1);
                all_ += line + "\n";
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            out_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The exit status, or -1 when the process has not ended within the timeout.
    int waitExit(std::chrono::milliseconds timeout = kWait)
    {
        int status = 0;
        if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout))
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Every line read so far, for failure messages.
    const std::string& transcript() const { return all_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string out_, all_;
};

using WsClientProgram = HostFixture;

// A session typed line by line: each request goes out once the previous reply is printed, the
// connection stays open while nothing is typed for longer than the host's client timeout, and
// the end of the input closes it normally.
TEST_F(WsClientProgram, DrivesTheRobotFromItsStandardInput)
{
    stopAll();
    clientTimeout_ = 2s;  // half of it for each pong to come back, however loaded the machine
    startAll();
    StdoutCapture out;
    ClientProcess client({"--port", std::to_string(port()), "--stdin"});
    ASSERT_TRUE(client.started());
    ASSERT_EQ(client.readLine(), "connected to ws://127.0.0.1:" + std::to_string(port()));

    // One request, then its echo and its reply, before the next line is written.
    const auto send = [&](const std::string& line, const std::string& request) {
        EXPECT_TRUE(client.writeLine(line));
        EXPECT_EQ(client.readLine(), ">>> " + request) << client.transcript();
        const auto reply = client.readLine();
        EXPECT_TRUE(reply && reply->rfind("<<< {", 0) == 0) << client.transcript();
        return statusOf(reply.value_or(""));
    };
    const auto pollUntil = [&](int wanted) {
        int status = -1;
        for (int i = 0; i < 500 && status != wanted && status != 6; ++i) {
            // Each command frame goes out at the controller's pace; a poll before it would
            // replace the action just queued.
            std::this_thread::sleep_for(10ms);
            status = send("0", action(0));
        }
        return status;
    };

    const int connecting = send("1", action(1));
    EXPECT_TRUE(connecting == 5 || connecting == 2) << client.transcript();
    ASSERT_EQ(pollUntil(2), 2) << client.transcript();
    const std::string start = "{\"meta\": {\"action\": 4}}";
    EXPECT_EQ(send("  " + start, start), 5);
    ASSERT_EQ(pollUntil(4), 4) << client.transcript();
    ASSERT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateRunning; }, kWait));

    // Nobody types: the client answers the host's pings meanwhile.
    std::this_thread::sleep_for(clientTimeout_ * 5 / 2);
    EXPECT_TRUE(client.writeLine(""));  // skipped
    EXPECT_EQ(send("0", action(0)), 4) << client.transcript();
    EXPECT_EQ(clients(), 1);

    EXPECT_EQ(send("5", action(5)), 5);
    ASSERT_EQ(pollUntil(2), 2) << client.transcript();
    EXPECT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateIdle; }, kWait));

    client.closeInput();
    EXPECT_EQ(client.readLine(), "closed the WebSocket connection") << client.transcript();
    EXPECT_EQ(client.waitExit(), 0) << client.transcript();
    ASSERT_TRUE(waitForClients(0));
    const std::string text = out.take();
    EXPECT_TRUE(inOrder(text, {"handshaking with client done\n", "requested to connect to robot\n",
                               "gracefully closed by client\n", "removed client\n"}))
        << text;
    EXPECT_EQ(text.find("failed to read"), std::string::npos) << text;
}

}  // namespace
}  // namespace e2e
