#pragma once

// Shared by the benchmarks that run a server as a child process: starting it with its output
// in a log, finding the port it reports, and the small text helpers of their command lines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchproc {

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "1,8,32" as numbers.
inline std::vector<int> parseList(const std::string& s)
{
    std::vector<int> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::stoi(item));
    return out;
}

// The status of a reply, or -1.
inline int statusOf(const std::string& reply)
{
    const auto at = reply.find("\"status\": ");
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 10);
}

// Starts args[0] (looked up in PATH) with standard output and error in `log`; -1 on failure.
inline pid_t spawnLogged(std::vector<std::string> args, const std::filesystem::path& log)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The port in the first match of `listening` (its first group) in the log, once it appears;
// 0 when the process could not start or the limit passed.
inline std::uint16_t waitForPort(pid_t pid, const std::filesystem::path& log, const std::regex& listening,
                                 std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::smatch m;
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string text = readFile(log);
        if (std::regex_search(text, m, listening))
            return static_cast<std::uint16_t>(std::stoi(m[1]));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

inline void killAndReap(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace benchproc
