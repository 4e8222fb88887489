// Memory of the host program under maximum-size requests: starts cobot_host as a child
// process, lets N clients each send one request just under the WebSocket message limit at
// once, and prints the host's resident size before, at its peak and after the replies, and
// after the clients have gone. Also times a small poll of another client sent meanwhile.
//   server_memory_bench PATH_TO_COBOT_HOST [--clients N] [--kind jog|sequence|text]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "load_support.h"
#include "process_support.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLimit = 16 * 1024 * 1024;  // the WebSocket library's default message limit

// One request of nearly kLimit bytes. jog: a joint-jog vector of millions of values;
// sequence: a motion configuration with millions of one-value targets (each its own vector);
// text: a request that is one long string.
std::string bigRequest(const std::string& kind)
{
    std::string head, tail, item;
    if (kind == "jog") {
        head = "{\"meta\": {\"action\": 3}, \"data\": {\"control_input\": {\"jog_joint\": [";
        tail = "0]}}}";
        item = "0,";
    } else if (kind == "sequence") {
        head =
            "{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": {\"controller\": 21, "
            "\"target_time_seq\": [1], \"target_position_seq\": [";
        tail = "[0]]}}}";
        item = "[0],";
    } else {
        head = "{\"meta\": {\"action\": 0}, \"unknown\": \"";
        tail = "\"}";
        item = "x";
    }
    std::string text = head;
    text.reserve(kLimit);
    while (text.size() + item.size() + tail.size() < kLimit - 64)
        text += item;
    return text + tail;
}

long statusKb(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
}

// The "connected_clients" of the host's status page; -1 when it cannot be read.
int connectedClients(std::uint16_t port)
{
    try {
        net::io_context ioc;
        tcp::socket socket(ioc);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        net::write(socket, net::buffer(request));
        std::string reply;
        beast::error_code ec;
        char chunk[1024];
        for (;;) {
            const std::size_t n = socket.read_some(net::buffer(chunk), ec);
            reply.append(chunk, n);
            if (ec)
                break;
        }
        const auto at = reply.find("\"connected_clients\": ");
        return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 21);
    } catch (const std::exception&) {
        return -1;
    }
}

using Client = loadbench::LoadClient;

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " PATH_TO_COBOT_HOST [--clients N] [--kind jog|sequence|text]\n";
        return 2;
    }
    int clients = 4;
    std::string kind = "sequence";
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--clients")
            clients = std::atoi(argv[i + 1]);
        else if (a == "--kind")
            kind = argv[i + 1];
    }

    char pattern[] = "/tmp/cobot_mem_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directories(dir / "rec");
    const std::filesystem::path log = dir / "host.log";
    std::vector<std::string> args = {argv[1],
                                     "--port",
                                     "0",
                                     "--capacity",
                                     std::to_string(clients + 1),
                                     "--ip-file",
                                     (dir / "ip.csv").string(),
                                     "--recordings",
                                     (dir / "rec").string()};
    const pid_t pid = benchproc::spawnLogged(std::move(args), log);
    const std::uint16_t port = benchproc::waitForPort(
        pid, log, std::regex("listening on ws://127\\.0\\.0\\.1:([0-9]+) "), std::chrono::seconds(10));
    if (port == 0) {
        std::cerr << "cannot start " << argv[1] << "\n";
        benchproc::killAndReap(pid);
        return 1;
    }

    const std::string request = bigRequest(kind);
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < clients; ++i) {
        cs.push_back(std::make_unique<Client>());
        cs.back()->open(port);
        cs.back()->send("{\"meta\": {\"action\": 0}}");
    }
    Client observer;
    observer.open(port);
    observer.send("{\"meta\": {\"action\": 0}}");
    const long idleKb = statusKb(pid, "VmRSS:");

    // The same polls with nothing else going on, for as long as the large requests take below.
    auto pollFor = [&observer](const std::function<bool()>& goOn) {
        std::vector<double> ms;
        while (goOn()) {
            const auto t0 = Clock::now();
            observer.send("{\"meta\": {\"action\": 0}}");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::sort(ms.begin(), ms.end());
        return ms;
    };
    auto describe = [](const std::vector<double>& ms) {
        char line[160];
        if (ms.empty())
            return std::string("none");
        std::snprintf(line, sizeof line, "%zu polls, p50 %.2f ms, p99 %.2f ms, slowest %.1f ms", ms.size(),
                      ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
        return std::string(line);
    };

    std::vector<std::thread> senders;
    for (auto& c : cs)
        senders.emplace_back([&c, &request] { c->send(request); });
    // Polls of another client while the large requests are read and run.
    std::atomic<int> left{static_cast<int>(senders.size())};
    const auto begin = Clock::now();
    std::thread counter([&] {
        for (auto& t : senders)
            t.join();
        left = 0;
    });
    const std::vector<double> busy = pollFor([&left] { return left.load() > 0; });
    counter.join();
    const auto busyFor = Clock::now() - begin;
    const long afterKb = statusKb(pid, "VmRSS:");
    const long hwmKb = statusKb(pid, "VmHWM:");
    for (auto& c : cs) {
        beast::error_code ec;
        c->ws.close(websocket::close_code::normal, ec);
    }
    cs.clear();
    // Gone once the host's status page counts only the observer and its size has settled (a
    // connection gives its place back just before its handler goes).
    for (int i = 0; i < 3000 && connectedClients(port) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long goneKb = statusKb(pid, "VmRSS:");
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = statusKb(pid, "VmRSS:");
        if (now == goneKb)
            break;
        goneKb = now;
    }

    const auto quietUntil = Clock::now() + busyFor;
    const std::vector<double> quiet = pollFor([&quietUntil] { return Clock::now() < quietUntil; });

    std::printf("%d clients, %s requests of %zu bytes\n", clients, kind.c_str(), request.size());
    std::printf(
        "host RSS: idle %ld MB, peak %ld MB (high-water mark), after the replies %ld MB, "
        "after the clients left %ld MB\n",
        idleKb / 1024, hwmKb / 1024, afterKb / 1024, goneKb / 1024);
    std::printf("another client polling meanwhile: %s\n", describe(busy).c_str());
    std::printf("the same client polling a quiet host for as long: %s\n", describe(quiet).c_str());

    beast::error_code ec;
    observer.ws.close(websocket::close_code::normal, ec);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code rm;
    std::filesystem::remove_all(dir, rm);
    return 0;
}
