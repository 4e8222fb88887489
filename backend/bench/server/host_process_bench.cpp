// The real cobot_host process with idle clients and no robot: the CPU it uses while nothing
// happens (the baseline is zero), and how long opening many WebSocket connections takes beside
// a bare Beast echo server measured in the same run.
//   host_process_bench [--host PATH] [--clients 16,100] [--seconds 5] [--open 1000] [--threads 4]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "process_support.h"

using namespace loadbench;
using namespace benchproc;
using Clock = std::chrono::steady_clock;

namespace {

// The poll text. Each idle client sends it once before the CPU window, and the opening test never
// sends it.
const std::string kPoll = "{\"meta\": {\"action\": 0}}";

// CPU time of every thread of a process so far, in seconds (scheduler statistics, in ns).
double processCpuSeconds(pid_t pid)
{
    // Adds up the first schedstat field of each thread, which is its time on the CPU in
    // nanoseconds. Because the iterator takes an error_code, a pid with no /proc entry yields an
    // empty loop and 0 instead of throwing.
    double total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (stat >> ns)
            total += static_cast<double>(ns) * 1e-9;
    }
    return total;
}

// Owns one host child process. The constructor writes the host's input files, spawns it with its
// output in host.log, and blocks until the log shows its port. The destructor kills and reaps the
// child unless stop() has already reaped it. Copying is deleted so that two objects never kill and
// wait on the same pid.
class HostProcess {
public:
    HostProcess(const std::string& exe, const std::filesystem::path& dir, int capacity, int threads)
    {
        log_ = dir / "host.log";
        // No controller listens at this address: the clients never connect a robot.
        std::ofstream(dir / "ip.csv") << "127.0.0.1\n1\n";
        std::filesystem::create_directories(dir / "rec");
        // With --port 0 the host picks its own port, which the constructor then reads back from
        // the log line matched below.
        std::vector<std::string> args = {exe,
                                         "--port",
                                         "0",
                                         "--capacity",
                                         std::to_string(capacity),
                                         "--threads",
                                         std::to_string(threads),
                                         "--ip-file",
                                         (dir / "ip.csv").string(),
                                         "--recordings",
                                         (dir / "rec").string() + "/"};
        // port_ stays 0 if the spawn failed or no listening line appeared within 30 s, and main
        // checks for that before it uses the port.
        pid_ = spawnLogged(std::move(args), log_);
        port_ = waitForPort(pid_, log_, std::regex("listening on ws://127\\.0\\.0\\.1:([0-9]+) "),
                            std::chrono::seconds(30));
    }
    // killAndReap skips a pid of -1 or less. After a successful stop() has reset pid_, nothing is
    // killed twice.
    ~HostProcess() { killAndReap(pid_); }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

    // SIGTERM; the seconds until the process has ended, or -1 after 60 s.
    double stop()
    {
        // waitpid is polled without blocking every 5 ms, so the result is about 5 ms coarse. For
        // example, an exit 0.12 s after SIGTERM reads as roughly 0.12 to 0.125. On timeout pid_ is
        // kept, so the destructor still sends SIGKILL and reaps the process.
        const auto t0 = Clock::now();
        ::kill(pid_, SIGTERM);
        while (Clock::now() - t0 < std::chrono::seconds(60)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return std::chrono::duration<double>(Clock::now() - t0).count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Opens n clients one after another; the seconds it took (each handshake completed).
double openClients(std::uint16_t port, int n, std::vector<std::unique_ptr<LoadClient>>& clients)
{
    // Each open blocks through the TCP connect and the WebSocket handshake before the next one
    // starts, so the time is the sum of n handshakes done in sequence. The clients stay open in
    // the caller's vector.
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<LoadClient>();
        c->open(port);
        clients.push_back(std::move(c));
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void closeClients(std::vector<std::unique_ptr<LoadClient>>& clients)
{
    // Errors from a close, such as a peer that is already gone, are ignored so that every client
    // is still closed and destroyed.
    for (auto& c : clients) {
        beast::error_code ec;
        c->ws.close(websocket::close_code::normal, ec);
    }
    clients.clear();
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string exe = COBOT_HOST_EXE;
    std::vector<int> clientCounts{16, 100};
    double seconds = 5.0;
    int openCount = 1000;
    int threads = 4;
    // Options are read in pairs. An unknown name is skipped together with its value, and a final
    // name with no value is ignored. Non-numeric values make stoi or stod throw.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--host")
            exe = argv[i + 1];
        else if (a == "--clients")
            clientCounts = parseList(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::stod(argv[i + 1]);
        else if (a == "--open")
            openCount = std::stoi(argv[i + 1]);
        else if (a == "--threads")
            threads = std::stoi(argv[i + 1]);
    }
    // Every client and every host connection takes a descriptor.
    rlimit files{};
    // Best effort only: the soft limit is raised to the hard limit. Each host spawned afterwards
    // inherits the raised limit.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    char pattern[] = "/tmp/cobot_host_bench_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the path of the directory it
    // created.
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;

    std::printf("cobot_host, %d I/O threads, clients connected and idle, no robot\n", threads);
    std::printf("idle cost: host CPU-seconds per second over %.1f s (baseline: 0)\n", seconds);
    for (int n : clientCounts) {
        // Each count gets a fresh host with --capacity equal to that count. ip.csv and host.log
        // are rewritten each time, so after a failed start the log printed belongs to that host.
        HostProcess host(exe, dir, n, threads);
        if (host.port() == 0) {
            std::cerr << "host did not start:\n" << readFile(dir / "host.log");
            return 1;
        }
        std::vector<std::unique_ptr<LoadClient>> clients;
        openClients(host.port(), n, clients);
        for (auto& c : clients)
            c->send(kPoll);  // every connection fully set up and answered once
        // The pause keeps any work that follows the first replies out of the measured window.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpu0 = processCpuSeconds(host.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = processCpuSeconds(host.pid()) - cpu0;
        // Wall time is measured rather than taken from seconds. For example, 0.02 CPU-seconds over
        // 5.01 s prints 0.0040.
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("  %4d clients: %.4f CPU-s/s\n", n, cpu / wall);
        closeClients(clients);
        // The stop time is not used here. The host's destructor then does nothing, or kills a host
        // that hung for 60 s.
        host.stop();
    }

    if (openCount > 0) {
        std::printf("opening %d WebSocket connections one after another (host --capacity %d)\n", openCount,
                    openCount);
        double hostOpen = 0, echoOpen = 0, stopSeconds = 0;
        {
            HostProcess host(exe, dir, openCount, threads);
            if (host.port() == 0) {
                std::cerr << "host did not start:\n" << readFile(dir / "host.log");
                return 1;
            }
            std::vector<std::unique_ptr<LoadClient>> clients;
            hostOpen = openClients(host.port(), openCount, clients);
            // The host is stopped while all openCount clients are still connected, so stopSeconds
            // includes its handling of those idle connections. The clients are destroyed only
            // afterwards.
            stopSeconds = host.stop();
            clients.clear();
        }
        {
            // Same thread count, measured after the host has gone. Its reply is never used because
            // these clients only open and close.
            EchoServer echo(threads, "{}");
            std::vector<std::unique_ptr<LoadClient>> clients;
            echoOpen = openClients(echo.port(), openCount, clients);
            closeClients(clients);
        }
        // The ratio is 0 when echoOpen is 0, which avoids a division by zero. For example, 0.84 s
        // and 0.42 s give 2.00.
        std::printf("  host %.3f s, bare echo %.3f s, ratio %.2f\n", hostOpen, echoOpen,
                    echoOpen > 0 ? hostOpen / echoOpen : 0.0);
        std::printf("  host stop (SIGTERM) with %d idle connections: %.3f s\n", openCount, stopSeconds);
    }
    std::error_code ec;
    // The error_code keeps a failed delete from throwing. The early returns above leave the
    // directory in place.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
