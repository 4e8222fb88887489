// Round trip of one robot-link exchange on loopback (the bench plays the
// controller: it sends a state frame and waits for the answer, which the
// network thread sends from its send slot), beside a bare blocking TCP
// ping-pong of the same bytes measured in the same run. Also the CPU time that
// one idle network thread (set up, not connected) uses per second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "messages/data_adapter.h"
#include "robot_link/network_manager.h"
#include "robot_link/robot_link_messages.h"
#include "robot_link/socket_communication.h"

namespace {

using ClientManager = NetworkManager<SocketClientCommWrapper, std::string, std::string, comm_client>;

class TimedManager : public ClientManager {
public:
    using ClientManager::ClientManager;
    double threadCpuSeconds()
    {
        clockid_t clock;
        timespec ts{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) {
            return -1.0;
        }
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

// A controller frame with a full feedback, and a command frame with a motion
// configuration and a control input: the usual traffic of a running arm.
std::string stateFrameBody()
{
    SocketRx rx;
    rx.interrupt.state = robot_state_running;
    RobotFeedback fb;
    fb.jpos = {0.101, -0.202, 0.303, -0.404, 0.505, -0.606};
    fb.jvel = fb.jpos;
    fb.jacc = fb.jpos;
    fb.jtor = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
    fb.jerr = {0, 0, 0, 0, 0, 0};
    fb.jstatus = {1, 1, 1, 1, 1, 1};
    fb.ee_pos = {0.375, 0.01, 0.52, 0, 0, 0};
    fb.force_val = {0, 0, 0, 0, 0, 0};
    fb.force_dir = {0, 0, 0, 0, 0, 0};
    fb.time_stamp = 1234.5;
    rx.feedback = fb;
    std::string text;
    DataAdapter().structToString(rx, text);
    return text;
}

std::string commandFrameBody()
{
    SocketTx tx;
    UserConfig config;
    ControllerConfig motion;
    motion.controller = 3;
    motion.target_pos = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    motion.target_pos_seq = {motion.target_pos, motion.target_pos};
    config.controller_config = motion;
    tx.config = config;
    ControlInterrupt control;
    control.cart_jog = {0, 0, 0.01, 0, 0, 0};
    tx.control = control;
    std::string text;
    DataAdapter().structToString(tx, text);
    return text;
}

int listenLoopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void noDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool sendAll(int fd, const std::string& data)
{
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until one complete '#' frame is in; the same code on both peers of
// the baseline and on the controller side of the exchange.
bool recvFrame(int fd, std::string& buffer)
{
    buffer.clear();
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        const std::size_t start = buffer.find('#');
        if (start != std::string::npos && buffer.find('#', start + 1) != std::string::npos) {
            return true;
        }
    }
}

std::string addressFile(int port)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("robot-link-bench-" + std::to_string(::getpid()) + ".csv"))
            .string();
    std::ofstream(path) << "127.0.0.1\n" << port << "\n";
    return path;
}

void BM_LinkExchange(benchmark::State& state)
{
    const std::string rxFrame = "#" + stateFrameBody() + "#";
    int port = 0;
    const int listenFd = listenLoopback(port);
    const std::string cfg = addressFile(port);
    {
        ClientManager manager(cfg);
        std::streambuf* saved = std::cout.rdbuf(nullptr);  // keep the setup lines out of the report
        manager.setup();
        manager.setData(commandFrameBody());
        const bool connected = manager.connect();
        std::cout.rdbuf(saved);
        const int peer = connected ? ::accept(listenFd, nullptr, nullptr) : -1;
        if (peer < 0) {
            state.SkipWithError("connect failed");
        } else {
            noDelay(peer);
            std::string answer;
            for (auto _ : state) {
                if (!sendAll(peer, rxFrame) || !recvFrame(peer, answer)) {
                    state.SkipWithError("exchange failed");
                    break;
                }
            }
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                                    static_cast<int64_t>(rxFrame.size() + answer.size()));
            ::close(peer);  // the pending read fails at once, so shutdown does not wait
        }
        std::cout.rdbuf(nullptr);
        manager.shutdown();
        manager.clearResource();
        std::cout.rdbuf(saved);
    }
    ::close(listenFd);
    std::filesystem::remove(cfg);
}

void BM_BareTcpPingPong(benchmark::State& state)
{
    const std::string rxFrame = "#" + stateFrameBody() + "#";
    const std::string txFrame = "#" + commandFrameBody() + "#";
    int port = 0;
    const int listenFd = listenLoopback(port);
    std::thread responder([&] {
        // Plays the robot link's part with nothing but blocking socket calls.
        const int fd = connectLoopback(port);
        std::string frame;
        while (fd >= 0 && recvFrame(fd, frame) && sendAll(fd, txFrame)) {
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    const int peer = ::accept(listenFd, nullptr, nullptr);
    noDelay(peer);
    std::string answer;
    for (auto _ : state) {
        if (!sendAll(peer, rxFrame) || !recvFrame(peer, answer)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rxFrame.size() + txFrame.size()));
    ::close(peer);
    responder.join();
    ::close(listenFd);
}

void BM_IdleNetworkThreadCpu(benchmark::State& state)
{
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    TimedManager manager(std::filesystem::temp_directory_path() / "robot-link-bench-unused.csv");
    manager.setup();
    std::cout.rdbuf(saved);
    double cpuSeconds = 0.0;
    double wallSeconds = 0.0;
    for (auto _ : state) {
        const double cpu0 = manager.threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpuSeconds += manager.threadCpuSeconds() - cpu0;
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["cpu_s_per_s"] = cpuSeconds / wallSeconds;
    std::cout.rdbuf(nullptr);
    manager.shutdown();
    std::cout.rdbuf(saved);
}

BENCHMARK(BM_LinkExchange)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_BareTcpPingPong)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_IdleNetworkThreadCpu)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the ratio of the exchange to the baseline after the usual report: of the medians
// when the benchmarks are repeated. Repetitions taken in random interleaving
// (--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true) keep a shared,
// noisy machine from favouring one side.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double link = median("BM_LinkExchange");
        const double bare = median("BM_BareTcpPingPong");
        if (link > 0 && bare > 0) {
            std::printf("exchange / bare ping-pong round trip: %.2f\n", link / bare);
        }
    }

private:
    double median(const std::string& name)
    {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) {
            return 0;
        }
        std::vector<double>& v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }

    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
