#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/error_manager.h"
#include "server/shared_state.h"

class WebSocketServer;

struct HostOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 9002;  // 0: any free port
    int capacity = 16;
    // Several, so one client's blocking connect or stop does not freeze the others.
    int threads = 4;
    std::string ipFile = "/opt/kelvorn/cobot_backend/config/ip.csv";
    std::string recordings = "/opt/kelvorn/recorded_scripts/";
    // How long a new TCP connection may take to send its HTTP request.
    std::chrono::milliseconds requestTimeout{10000};
    // How long stop() waits for the connections to end before it tears the loop down.
    std::chrono::milliseconds drainTimeout{30000};
};

// Parses the command line into options. Returns false with a message in `error` on a bad
// option; sets `help` when --help was given.
bool parseHostOptions(int argc, const char* const argv[], HostOptions& options, bool& help,
                      std::string& error);
std::string hostUsage(const std::string& program);

// The program around the libraries: one error manager and one client registry shared by all
// connections, an accept loop that reads each HTTP request, admits WebSocket upgrades and
// answers plain HTTP requests with a JSON status.
class HostServer {
public:
    explicit HostServer(HostOptions options);
    ~HostServer();  // stop()

    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Binds, listens and starts the I/O threads. False (with lastError()) when it cannot listen.
    bool start();
    // Ends every connection as on a disconnect (robot stopped, robot link shut down), then
    // joins the I/O threads. Idempotent.
    void stop();

    std::uint16_t port() const { return port_; }
    const std::string& lastError() const { return lastError_; }
    std::shared_ptr<SharedState> sharedState() const { return sharedState_; }
    std::shared_ptr<ErrorManagerInterface> errorManager() const { return errorManager_; }
    const HostOptions& options() const { return options_; }

    // Used by the HTTP sessions.
    std::string statusJson() const;
    // Remembers a running handler and its socket so that stop() can end its connection.
    void track(const std::shared_ptr<WebSocketServer>& handler);
    bool stopping() const;

private:
    void accept_();

    HostOptions options_;
    std::shared_ptr<ErrorManagerInterface> errorManager_;
    std::shared_ptr<SharedState> sharedState_;

    std::unique_ptr<boost::asio::io_context> ioc_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    std::string lastError_;
    bool started_ = false;
    bool stopped_ = false;
    mutable std::mutex stateMutex_;
    bool stopping_ = false;

    std::mutex liveMutex_;
    std::vector<std::weak_ptr<WebSocketServer>> live_;
};
