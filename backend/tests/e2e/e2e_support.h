#pragma once
// Support for end-to-end tests: an in-process host on a free loopback port with a temporary
// data folder, an in-process simulated robot controller, and a bounded Beast client.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "host_server.h"
#include "robot_sim.h"

namespace e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Upper bound of every wait for something that is expected to happen. Waits end as soon as it
// does, so the bound only matters on failure; it is generous because CI runs these tests under
// the sanitizers on a loaded machine.
constexpr std::chrono::milliseconds kWait = 30s;

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits until bytes wait unread on the socket and no more have come for `still`: the sender's
// write has stalled on full socket buffers. Whether that happened within kWait.
inline bool waitUntilStalled(tcp::socket& socket, std::chrono::milliseconds still = 300ms)
{
    int received = -1;
    auto since = std::chrono::steady_clock::now();
    return waitFor([&] {
        int queued = 0;
        ::ioctl(socket.native_handle(), FIONREAD, &queued);
        if (queued != received) {
            received = queued;
            since = std::chrono::steady_clock::now();
        }
        return received > 0 && std::chrono::steady_clock::now() - since >= still;
    });
}

// Whether the pieces stand in text in this order.
inline bool inOrder(const std::string& text, const std::vector<std::string>& pieces)
{
    std::size_t at = 0;
    for (const auto& p : pieces) {
        at = text.find(p, at);
        if (at == std::string::npos)
            return false;
        at += p.size();
    }
    return true;
}

inline int statusOf(const std::string& reply)
{
    static const std::regex status("\"status\": ([0-9]+)");
    std::smatch m;
    return std::regex_search(reply, m, status) ? std::stoi(m[1]) : -1;
}

inline std::string action(int a)
{
    return "{\"meta\": {\"action\": " + std::to_string(a) + "}}";
}

// A WebSocket client whose every operation is bounded in time.
class Client {
public:
    explicit Client(std::uint16_t port) : port_(port) {}

    beast::error_code connect(std::chrono::milliseconds timeout = kWait)
    {
        auto ec = tcpConnect(timeout);
        if (ec)
            return ec;
        return run_([&](auto done) { ws_.async_handshake(response_, "127.0.0.1", "/", done); }, timeout);
    }

    // The handshake as a browser page would make it: with this Host header and Origin.
    beast::error_code connectAs(const std::string& host, const std::optional<std::string>& origin,
                                std::chrono::milliseconds timeout = kWait)
    {
        if (origin)
            ws_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& req) { req.set(http::field::origin, *origin); }));
        auto ec = tcpConnect(timeout);
        if (ec)
            return ec;
        return run_([&](auto done) { ws_.async_handshake(response_, host, "/", done); }, timeout);
    }

    beast::error_code tcpConnect(std::chrono::milliseconds timeout = kWait)
    {
        const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port_);
        auto ec =
            run_([&](auto done) { beast::get_lowest_layer(ws_).socket().async_connect(ep, done); }, timeout);
        if (!ec)
            beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
        return ec;
    }

    beast::error_code write(const std::string& text, bool binary = false,
                            std::chrono::milliseconds timeout = kWait)
    {
        ws_.binary(binary);
        return run_([&](auto done) { ws_.async_write(net::buffer(text), done); }, timeout);
    }

    // The next message, or nothing on an error (kept in lastError()).
    std::optional<std::string> read(std::chrono::milliseconds timeout = kWait)
    {
        beast::flat_buffer buffer;
        lastError_ = run_([&](auto done) { ws_.async_read(buffer, done); }, timeout);
        if (lastError_)
            return std::nullopt;
        lastWasText_ = ws_.got_text();
        return beast::buffers_to_string(buffer.data());
    }

    std::string request(const std::string& text)
    {
        auto ec = write(text);
        EXPECT_FALSE(ec) << ec.message();
        auto reply = read();
        EXPECT_TRUE(reply.has_value()) << lastError_.message();
        return reply.value_or("");
    }

    // Polls until the status is `wanted` (or the error status); returns the last reply.
    std::string pollUntil(int wanted, std::chrono::milliseconds timeout = kWait)
    {
        std::string reply;
        waitFor(
            [&] {
                // The robot link sends the last command frame at the controller's pace; a request
                // that comes before the next exchange replaces the action of the previous one.
                std::this_thread::sleep_for(10ms);
                reply = request(action(0));
                const int s = statusOf(reply);
                return s == wanted || s == 6 || s < 0;
            },
            timeout);
        return reply;
    }

    beast::error_code close(std::chrono::milliseconds timeout = kWait)
    {
        return run_([&](auto done) { ws_.async_close(websocket::close_code::normal, done); }, timeout);
    }

    // Drops the TCP connection without a close handshake.
    void drop()
    {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Sends raw bytes on the TCP connection.
    beast::error_code sendRaw(const std::string& bytes)
    {
        beast::error_code ec;
        net::write(beast::get_lowest_layer(ws_).socket(), net::buffer(bytes), ec);
        return ec;
    }

    // Runs the client's loop (which answers pings and the close handshake while a read is
    // pending) until pred holds; false when it did not within the timeout.
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        ioc_.restart();
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline || ioc_.stopped())
                return pred();
            ioc_.run_one_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    const http::response<http::string_body>& handshakeResponse() const { return response_; }
    beast::error_code lastError() const { return lastError_; }
    bool lastWasText() const { return lastWasText_; }
    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

private:
    template <class Start>
    beast::error_code run_(Start start, std::chrono::milliseconds timeout)
    {
        std::optional<beast::error_code> result;
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        ioc_.restart();
        ioc_.run_for(timeout);
        if (!result) {
            beast::get_lowest_layer(ws_).socket().cancel();
            ioc_.restart();
            ioc_.run_for(2s);
            return net::error::timed_out;
        }
        return *result;
    }

    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
    http::response<http::string_body> response_;
    std::uint16_t port_;
    beast::error_code lastError_;
    bool lastWasText_ = false;
};

// A plain HTTP exchange with the host over one TCP connection; every wait is bounded.
class HttpClient {
public:
    explicit HttpClient(std::uint16_t port) : socket_(ioc_)
    {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }

    http::response<http::string_body> exchange(const std::string& rawRequest, beast::error_code& ec)
    {
        net::write(socket_, net::buffer(rawRequest), ec);
        http::response<http::string_body> res;
        if (!ec)
            ec = run_([&](auto done) { http::async_read(socket_, buffer_, res, done); });
        return res;
    }

    // The next n bytes after the last response (some may have come with it); bounded in time.
    std::string readBytes(std::size_t n, beast::error_code& ec)
    {
        std::string out = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (out.size() < n)
            ec = run_([&](auto done) {
                net::async_read(socket_, net::dynamic_buffer(out), net::transfer_at_least(n - out.size()),
                                done);
            });
        return out;
    }

    // True when the host closed the connection (read sees end of stream).
    bool closedByPeer()
    {
        char c;
        const auto ec = run_([&](auto done) { socket_.async_read_some(net::buffer(&c, 1), done); });
        return ec == net::error::eof || ec == net::error::connection_reset;
    }

    tcp::socket& socket() { return socket_; }

private:
    template <class Start>
    beast::error_code run_(Start start)
    {
        std::optional<beast::error_code> result;
        start([&result](beast::error_code ec, std::size_t) { result = ec; });
        ioc_.restart();
        ioc_.run_for(kWait);
        if (!result) {
            socket_.cancel();
            ioc_.restart();
            ioc_.run_for(2s);
            return net::error::timed_out;
        }
        return *result;
    }

    net::io_context ioc_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// Connects the client's robot and opens a recording under `label`, for points recorded live.
inline void startRecording(Client& c, const std::string& label)
{
    c.request(action(1));
    ASSERT_EQ(statusOf(c.pollUntil(2)), 2);
    ASSERT_EQ(statusOf(c.request("{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": "
                                 "{\"controller\": 1, \"script_config\": {\"label\": \"" +
                                 label + "\", \"iterations\": 1, \"mode\": 1}}}}")),
              3);
    ASSERT_EQ(statusOf(c.request(action(7))), 7);
}

// n clients, each connected and sent `request`, whose replies are not read.
inline std::vector<std::unique_ptr<Client>> clientsSending(std::uint16_t port, int n, const std::string& request)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        EXPECT_FALSE(clients.back()->connect());
        EXPECT_FALSE(clients.back()->write(request));
    }
    return clients;
}

// A loopback listener whose accept queue is full: a TCP connect to it hangs in SYN_SENT, as
// to a controller that does not answer, until the listener closes (refused at the next
// retransmission of the SYN).
class Blackhole {
public:
    Blackhole() : listener_(ioc_), filler_(ioc_)
    {
        const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        listener_.open(ep.protocol());
        listener_.bind(ep);
        listener_.listen(0);
        filler_.connect(listener_.local_endpoint());
    }
    std::uint16_t port() const { return listener_.local_endpoint().port(); }
    // Connections to it waiting for an answer to their SYN.
    int waiting() const
    {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        char remote[16];
        std::snprintf(remote, sizeof remote, ":%04X 02", static_cast<unsigned>(port()));
        int n = 0;
        while (std::getline(in, line))
            n += line.find(remote) != std::string::npos ? 1 : 0;
        return n;
    }
    void close()
    {
        beast::error_code ignored;
        listener_.close(ignored);
        filler_.close(ignored);
    }

private:
    net::io_context ioc_;
    tcp::acceptor listener_;
    tcp::socket filler_;
};

// The request with at least `bytes` more of a key nobody reads: large enough to be read and
// parsed as a large request, as anyone may pad one.
inline std::string padded(const std::string& request, std::size_t bytes = 70000)
{
    return "{\"padding\": \"" + std::string(bytes, ' ') + "\", " + request.substr(1);
}

// The simulator, a temporary data folder whose address file points at it, and the host.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override { startAll(); }
    void TearDown() override { stopAll(); }

    void startAll(int capacity = 8, int threads = 4)
    {
        robotsim::Options simOptions;
        simOptions.rate = 500;
        sim_ = std::make_unique<robotsim::RobotSim>(simOptions);
        ASSERT_TRUE(sim_->start()) << sim_->lastError();

        char pattern[] = "/tmp/cobot_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        recordings_ = dir_ / "recorded_scripts";
        std::filesystem::create_directories(recordings_);
        ipFile_ = dir_ / "ip.csv";
        std::ofstream(ipFile_) << "127.0.0.1\n" << sim_->port() << "\n";

        HostOptions options;
        options.port = 0;
        options.capacity = capacity;
        options.threads = threads;
        options.ipFile = ipFile_.string();
        options.recordings = recordings_.string() + "/";
        options.requestTimeout = requestTimeout_;
        options.clientTimeout = clientTimeout_;
        options.allowedOrigins = allowedOrigins_;
        options.maxPendingRequests = maxPending_;
        host_ = std::make_unique<HostServer>(options);
        ASSERT_TRUE(host_->start()) << host_->lastError();
    }

    void stopAll()
    {
        if (host_) {
            // Every connection ends within moments of the stop; only a stop that lost track of
            // one waits for the whole drain limit and then tears it down with the loop.
            const auto begin = std::chrono::steady_clock::now();
            host_->stop();
            EXPECT_LT(std::chrono::steady_clock::now() - begin, host_->options().drainTimeout)
                << "stop() had to give up on a connection";
        }
        host_.reset();
        if (sim_)
            sim_->stop();
        sim_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    int clients() const { return host_->sharedState()->getNConnectedClients_(); }
    bool waitForClients(int n, std::chrono::milliseconds timeout = kWait)
    {
        return waitFor([&] { return clients() == n; }, timeout);
    }
    std::uint16_t port() const { return host_->port(); }

    // A request sent while the controller holds back its frames: the reply is built before the
    // robot could have answered it, so a pending action replies pending however loaded the machine.
    std::string requestWhileControllerWaits(Client& c, const std::string& text)
    {
        sim_->setFault(robotsim::Fault::silent);
        std::string reply = c.request(text);
        sim_->setFault(robotsim::Fault::none);
        return reply;
    }

    std::chrono::milliseconds requestTimeout_{10000};
    std::chrono::milliseconds clientTimeout_{HostOptions().clientTimeout};
    std::vector<std::string> allowedOrigins_;
    int maxPending_ = HostOptions().maxPendingRequests;
    std::unique_ptr<robotsim::RobotSim> sim_;
    std::unique_ptr<HostServer> host_;
    std::filesystem::path dir_, recordings_, ipFile_;
};

// Captures standard output of the whole process (the handlers print from the I/O threads).
// Failures reported while capturing land in the capture, so a failed test shows it whole.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() { take(); }
    std::string take()
    {
        if (!taken_) {
            taken_ = true;
            std::fflush(stdout);
            text_ = testing::internal::GetCapturedStdout();
            if (::testing::Test::HasFailure())
                std::cout << "---- captured output ----\n" << text_ << "\n---- end ----\n";
        }
        return text_;
    }

private:
    bool taken_ = false;
    std::string text_;
};

// Sends standard output nowhere meanwhile: for a host that prints megabytes (the store prints
// every label it loads), which a capture would take long to hand back. Check nothing inside:
// a failure printed meanwhile would go nowhere too.
class StdoutDiscarded {
public:
    StdoutDiscarded()
    {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~StdoutDiscarded()
    {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutDiscarded(const StdoutDiscarded&) = delete;
    StdoutDiscarded& operator=(const StdoutDiscarded&) = delete;

private:
    int saved_ = -1;
};

}  // namespace e2e
