// Load driver: N WebSocket clients on loopback, each sending poll requests back to back,
// against (a) the host with every client's robot link connected to the simulated controller
// (or, with --robot 0, with no robot connected) and (b) a bare Beast WebSocket echo server
// that answers each message with a reply-sized text. Prints replies per second, latency
// percentiles and the ratios of (a) to (b).
//   server_load_bench [--duration SECONDS] [--clients 1,8,32] [--threads 1,4] [--robot 1|0]
//                     [--client-timeout SECONDS] [--slices N]
// Each row drives the host and the echo in N alternating slices of SECONDS / N each.
// --client-timeout 0 runs the host without its liveness pings, to show what they cost.
// "link cores" is the CPU that the robot links' network threads used during the row (host and
// echo slices alike, since the host's clients stay connected meanwhile), in cores; the
// simulator's threads, in the same process, use about as much again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_server.h"
#include "load_support.h"
#include "process_support.h"
#include "robot_sim.h"

using namespace loadbench;
using namespace benchproc;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPoll = "{\"meta\": {\"action\": 0}}";

struct Result {
    double perSecond = 0;
    double p50 = 0, p90 = 0, p99 = 0;  // microseconds
    double linkCores = 0;              // CPU of the robot links' network threads meanwhile, in cores
};

// Latencies (microseconds) of the round trips made by the clients in `seconds`, appended to
// `lat`; returns the seconds that the clients were driven.
double drive(std::vector<std::unique_ptr<LoadClient>>& clients, double seconds, std::vector<double>& all)
{
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::vector<double>> lat(clients.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i)
        threads.emplace_back([&, i] {
            auto& c = *clients[i];
            lat[i].reserve(200000);
            beast::flat_buffer b;
            while (!go.load())
                std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                c.ws.write(net::buffer(kPoll));
                c.ws.read(b);
                b.consume(b.size());
                lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& v : lat)
        all.insert(all.end(), v.begin(), v.end());
    return elapsed;
}

Result summarise(std::vector<double>& all, double elapsed)
{
    std::sort(all.begin(), all.end());
    Result r;
    if (all.empty())
        return r;
    r.perSecond = all.size() / elapsed;
    auto pct = [&](double p) {
        return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    r.p50 = pct(0.50);
    r.p90 = pct(0.90);
    r.p99 = pct(0.99);
    return r;
}

// CPU seconds used so far by this process's robot-link network threads (scheduler statistics).
double robotLinkCpuSeconds()
{
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "robot-link")
            continue;
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (stat >> ns)
            total += static_cast<double>(ns) * 1e-9;
    }
    return total;
}

// The host's and the echo's clients driven in alternating slices, so that whatever else the
// machine does weighs on both alike.
std::pair<Result, Result> driveInterleaved(std::vector<std::unique_ptr<LoadClient>>& host,
                                           std::vector<std::unique_ptr<LoadClient>>& echo, double seconds,
                                           int slices)
{
    std::vector<double> h, e;
    double th = 0, te = 0;
    double linkCpu = 0;
    for (int i = 0; i < slices; ++i) {
        const double cpu0 = robotLinkCpuSeconds();
        th += drive(host, seconds / slices, h);
        const double cpu1 = robotLinkCpuSeconds();
        te += drive(echo, seconds / slices, e);
        linkCpu += robotLinkCpuSeconds() - cpu1 + (cpu1 - cpu0);
    }
    Result rh = summarise(h, th);
    Result re = summarise(e, te);
    rh.linkCores = re.linkCores = linkCpu / (th + te);
    return {rh, re};
}

}  // namespace

int main(int argc, char* argv[])
{
    double duration = 2.0;
    std::vector<int> clientCounts{1, 8, 32};
    std::vector<int> threadCounts{1, 4};
    bool withRobot = true;
    int slices = 4;
    double clientTimeout = std::chrono::duration<double>(HostOptions().clientTimeout).count();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--duration")
            duration = std::stod(argv[i + 1]);
        else if (a == "--clients")
            clientCounts = parseList(argv[i + 1]);
        else if (a == "--threads")
            threadCounts = parseList(argv[i + 1]);
        else if (a == "--robot")
            withRobot = std::stoi(argv[i + 1]) != 0;
        else if (a == "--client-timeout")
            clientTimeout = std::stod(argv[i + 1]);
        else if (a == "--slices")
            slices = std::max(1, std::stoi(argv[i + 1]));
    }
    const int maxClients = *std::max_element(clientCounts.begin(), clientCounts.end());

    // Everything the handlers print goes to /dev/null; the results go to the terminal.
    std::ostream report(std::cout.rdbuf());
    std::ofstream devnull("/dev/null");
    std::cout.rdbuf(devnull.rdbuf());

    robotsim::RobotSim sim;
    if (!sim.start()) {
        std::cerr << "simulator: " << sim.lastError() << "\n";
        return 1;
    }
    char pattern[] = "/tmp/cobot_bench_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directories(dir / "rec");
    std::ofstream(dir / "ip.csv") << "127.0.0.1\n" << sim.port() << "\n";

    report << "poll round trips over loopback WebSocket, " << duration << " s per row and server, in "
           << slices << " alternating slices\n"
           << "host: full request-to-reply path, "
           << (withRobot ? "robot connected to the simulator" : "no robot connected") << ", client timeout "
           << clientTimeout << " s (0: no liveness pings); echo: bare Beast echo of a reply-sized text\n\n";
    report << "threads clients |    host/s    p50us   p90us   p99us |    echo/s    p50us   p90us   p99us | "
              "thru ratio  p50 ratio | link cores\n";

    for (int threads : threadCounts) {
        HostOptions o;
        o.port = 0;
        // Places are given back just after a row's clients have gone.
        o.capacity = 2 * maxClients;
        o.threads = threads;
        o.ipFile = (dir / "ip.csv").string();
        o.recordings = (dir / "rec").string() + "/";
        o.clientTimeout = std::chrono::milliseconds(static_cast<long>(clientTimeout * 1000));
        HostServer host(o);
        if (!host.start()) {
            std::cerr << host.lastError() << "\n";
            return 1;
        }
        // A client whose robot link is connected and ready; `reply` gets its last reply.
        auto robotClient = [&host, withRobot](std::string& reply) {
            auto c = std::make_unique<LoadClient>();
            c->open(host.port());
            if (withRobot) {
                c->send("{\"meta\": {\"action\": 1}}");
                for (int k = 0; k < 500 && statusOf(reply = c->send(kPoll)) != 2; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                reply = c->send(kPoll);
            }
            return c;
        };
        auto closeAll = [](std::vector<std::unique_ptr<LoadClient>>& cs) {
            for (auto& c : cs) {
                beast::error_code ec;
                c->ws.close(websocket::close_code::normal, ec);
            }
            cs.clear();
        };
        std::string sampleReply;
        {
            std::vector<std::unique_ptr<LoadClient>> one;
            one.push_back(robotClient(sampleReply));
            closeAll(one);
        }
        EchoServer echo(threads, sampleReply);

        for (int n : clientCounts) {
            // Fresh clients for every row: these clients read only while they wait for a reply,
            // so one left idle answers no ping, and the host rightly drops it after its timeout.
            for (int k = 0; k < 2000 && host.sharedState()->getNConnectedClients_() > 0; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::vector<std::unique_ptr<LoadClient>> h, e;
            std::string ignored;
            for (int i = 0; i < n; ++i) {
                h.push_back(robotClient(ignored));
                e.push_back(std::make_unique<LoadClient>());
                e.back()->open(echo.port());
            }
            const auto [rh, re] = driveInterleaved(h, e, duration, slices);
            closeAll(h);
            closeAll(e);
            char line[256];
            std::snprintf(
                line, sizeof line,
                "%7d %7d | %9.0f %8.0f %7.0f %7.0f | %9.0f %8.0f %7.0f %7.0f | %10.2f %10.2f | %10.2f\n",
                threads, n, rh.perSecond, rh.p50, rh.p90, rh.p99, re.perSecond, re.p50, re.p90, re.p99,
                re.perSecond > 0 ? rh.perSecond / re.perSecond : 0.0, re.p50 > 0 ? rh.p50 / re.p50 : 0.0,
                rh.linkCores);
            report << line << std::flush;
        }
        if (threads == threadCounts.front())
            report << "(reply size " << sampleReply.size() << " bytes)\n";
        host.stop();
    }
    std::cout.rdbuf(report.rdbuf());
    sim.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
