// The host program itself: started as a process, stopped by a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e_support.h"

extern char** environ;

namespace e2e {
namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class HostProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/cobot_host_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "rec");
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts cobot_host on a free port; returns the port once it listens, 0 on failure.
    std::uint16_t start()
    {
        log_ = dir_ / "host.log";
        const std::string ipFile = (dir_ / "ip.csv").string(), rec = (dir_ / "rec").string();
        std::vector<std::string> args = {COBOT_HOST_EXE, "--port",       "0", "--ip-file",
                                         ipFile,         "--recordings", rec};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return 0;
        }
        // Up to the text after the port, so that a line still being written is not read short.
        static const std::regex listening("listening on ws://127\\.0\\.0\\.1:([0-9]+) ");
        std::smatch m;
        std::string text;
        waitFor([&] {
            text = readFile(log_);
            return std::regex_search(text, m, listening);
        });
        return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
    }

    // The exit status once the process has ended, or -1 if it is still running after kWait.
    int waitExit()
    {
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::filesystem::path dir_, log_;
    pid_t pid_ = -1;
};

TEST_F(HostProcess, HelpListsTheOptions)
{
    log_ = dir_ / "help.log";
    std::vector<std::string> args = {COBOT_HOST_EXE, "--help"};
    char* argv[] = {args[0].data(), args[1].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(waitExit(), 0);
    const std::string text = readFile(log_);
    for (const char* name : {"--address", "--port", "--capacity", "--threads", "--ip-file", "--recordings"})
        EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
}

// SIGINT and SIGTERM end every connection as on a disconnect and let the program exit.
TEST_F(HostProcess, SignalStopsItCleanly)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::uint16_t port = start();
        ASSERT_NE(port, 0) << readFile(log_);
        Client c(port);
        ASSERT_FALSE(c.connect());
        ASSERT_EQ(c.request(action(0)),
                  "{\n \"meta\": {\n  \"status\": 1\n },\n \"error\": null,\n \"data\": null\n}");

        ASSERT_EQ(::kill(pid_, sig), 0);
        EXPECT_EQ(waitExit(), 0) << readFile(log_);
        // The connection was ended by the host, not left open.
        EXPECT_FALSE(c.read());
        EXPECT_NE(c.lastError(), net::error::timed_out);
        const std::string text = readFile(log_);
        EXPECT_TRUE(
            inOrder(text, {"Added client.\n", "setup websocket server\n", "handshaking with client done\n",
                           "ending 1 connection(s)", "called terminate from backend_executor\n",
                           "removed client\n", "cobot_host stopped"}))
            << text;
    }
}

}  // namespace
}  // namespace e2e
