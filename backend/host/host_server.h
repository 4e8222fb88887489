#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "error/error_manager.h"
#include "host_options.h"
#include "origin_policy.h"
#include "server/blocking_pool.h"
#include "server/shared_state.h"
#include "server/websocket_server.h"

class HttpSession;

// The program around the libraries: one error manager and one client registry shared by all
// connections, an accept loop that reads each HTTP request, admits WebSocket upgrades and
// answers plain HTTP requests with a JSON status, and a pool of threads for the connections'
// blocking work, so that the I/O threads only do I/O.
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
    const OriginPolicy& originPolicy() const { return originPolicy_; }
    ConnectionOptions connectionOptions() const;

    // Used by the HTTP sessions.
    std::string statusJson() const;
    // A handler for an admitted client, counted until it is destroyed so that stop() can wait
    // for the last one without polling.
    std::shared_ptr<WebSocketServer> makeHandler(boost::asio::ip::tcp::socket&& socket);
    // Remembers a running handler so that stop() can end its connection.
    void track(const std::shared_ptr<WebSocketServer>& handler);
    bool stopping() const;
    // A connection that has not finished its HTTP request yet; returns its ticket. When there
    // are already as many as allowed the oldest is dropped: a flood of stalled connections
    // then costs each of them its place long before it costs a real client its upgrade.
    std::uint64_t addPending(const std::shared_ptr<HttpSession>& session);
    void removePending(std::uint64_t ticket);
    std::size_t pendingCount() const;

private:
    void accept_();

    HostOptions options_;
    OriginPolicy originPolicy_;
    std::shared_ptr<ErrorManagerInterface> errorManager_;
    std::shared_ptr<SharedState> sharedState_;
    std::shared_ptr<BlockingWorkPool> pool_;

    std::unique_ptr<boost::asio::io_context> ioc_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::steady_timer> acceptRetry_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    std::string lastError_;
    bool started_ = false;
    bool stopped_ = false;
    mutable std::mutex stateMutex_;
    bool stopping_ = false;

    std::mutex liveMutex_;
    std::vector<std::weak_ptr<WebSocketServer>> live_;
    // Handlers not yet destroyed; shared with their deleters, which may run after stop().
    struct HandlerCount {
        std::mutex mutex;
        std::condition_variable gone;
        std::size_t alive = 0;
    };
    std::shared_ptr<HandlerCount> handlers_ = std::make_shared<HandlerCount>();

    mutable std::mutex pendingMutex_;
    std::map<std::uint64_t, std::weak_ptr<HttpSession>> pending_;  // oldest first
    std::uint64_t nextTicket_ = 1;
};
