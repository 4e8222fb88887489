#include "host_server.h"

#include <algorithm>
#include <future>
#include <iostream>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "http_session.h"
#include "locked_error_manager.h"

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

HostServer::HostServer(HostOptions options)
    : options_(std::move(options)),
      originPolicy_(options_.address, options_.allowedOrigins),
      sharedState_(std::make_shared<SharedState>(options_.capacity)),
      pool_(std::make_shared<BlockingWorkPool>())
{
    auto manager = std::make_shared<ErrorManager>();
    manager->setupErrorMap();
    errorManager_ = std::make_shared<LockedErrorManager>(std::move(manager));
}

HostServer::~HostServer()
{
    stop();
}

bool HostServer::start()
{
    if (started_)
        return !stopped_;
    started_ = true;
    ioc_ = std::make_unique<net::io_context>(options_.threads);
    beast::error_code ec;
    const auto address = net::ip::make_address(options_.address, ec);
    if (ec) {
        lastError_ = "bad address " + options_.address + ": " + ec.message();
        return false;
    }
    acceptor_ = std::make_unique<tcp::acceptor>(net::make_strand(*ioc_));
    const tcp::endpoint endpoint(address, options_.port);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor_->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_->bind(endpoint, ec);
    if (!ec)
        acceptor_->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        lastError_ = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
                     ec.message();
        acceptor_.reset();
        return false;
    }
    port_ = acceptor_->local_endpoint().port();
    acceptRetry_ = std::make_unique<net::steady_timer>(acceptor_->get_executor());
    accept_();
    for (int i = 0; i < options_.threads; ++i)
        threads_.emplace_back([this] { ioc_->run(); });
    return true;
}

void HostServer::accept_()
{
    // Each connection gets its own strand, so its timers and I/O never run at once.
    acceptor_->async_accept(net::make_strand(*ioc_), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == net::error::operation_aborted || !acceptor_->is_open())
                return;
            std::cerr << "accept failed: " << ec.message() << "\n";
            // Out of descriptors and the like: the listener stays ready, so accepting again at
            // once would spin. Wait on a timer, never on the I/O thread itself.
            acceptRetry_->expires_after(std::chrono::milliseconds(50));
            acceptRetry_->async_wait([this](beast::error_code waitEc) {
                if (!waitEc && acceptor_->is_open())
                    accept_();
            });
            return;
        }
        // Small request/reply exchanges would otherwise wait on delayed acknowledgements.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), *this)->run();
        accept_();
    });
}

ConnectionOptions HostServer::connectionOptions() const
{
    ConnectionOptions o;
    o.clientTimeout = options_.clientTimeout;
    o.blockingPool = pool_;
    return o;
}

std::uint64_t HostServer::addPending(const std::shared_ptr<HttpSession>& session)
{
    std::shared_ptr<HttpSession> oldest;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        const std::size_t limit = static_cast<std::size_t>(std::max(1, options_.maxPendingRequests));
        if (pending_.size() >= limit) {
            oldest = pending_.begin()->second.lock();
            pending_.erase(pending_.begin());
        }
        ticket = nextTicket_++;
        pending_.emplace(ticket, session);
    }
    if (oldest)
        oldest->evict();
    return ticket;
}

void HostServer::removePending(std::uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.erase(ticket);
}

std::size_t HostServer::pendingCount() const
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_.size();
}

std::string HostServer::statusJson() const
{
    return "{\n \"connected_clients\": " + std::to_string(sharedState_->getNConnectedClients_()) +
           ",\n \"capacity\": " + std::to_string(options_.capacity) + "\n}";
}

std::shared_ptr<WebSocketServer> HostServer::makeHandler(boost::asio::ip::tcp::socket&& socket)
{
    auto* handler = new WebSocketServer(std::move(socket), errorManager_, sharedState_, options_.ipFile,
                                        options_.recordings, connectionOptions());
    {
        std::lock_guard<std::mutex> lock(handlers_->mutex);
        ++handlers_->alive;
    }
    return std::shared_ptr<WebSocketServer>(handler, [count = handlers_](WebSocketServer* h) {
        delete h;
        {
            std::lock_guard<std::mutex> lock(count->mutex);
            --count->alive;
        }
        count->gone.notify_all();
    });
}

void HostServer::track(const std::shared_ptr<WebSocketServer>& handler)
{
    std::lock_guard<std::mutex> lock(liveMutex_);
    live_.erase(std::remove_if(live_.begin(), live_.end(),
                               [](const std::weak_ptr<WebSocketServer>& l) { return l.expired(); }),
                live_.end());
    live_.push_back(handler);
    // Admitted while stop() was already ending the others: stop() set the flag before it took
    // this lock to end them, so one of the two always ends this connection too.
    if (stopping())
        handler->shutdownConnection();
}

bool HostServer::stopping() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return stopping_;
}

void HostServer::stop()
{
    if (!started_ || stopped_)
        return;
    stopped_ = true;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        stopping_ = true;
    }
    // Once the acceptor is closed the loop may run out of work between two connections' ends;
    // its threads would then return and the shutdowns posted below would never run.
    auto keepRunning = net::make_work_guard(*ioc_);
    if (acceptor_) {
        std::promise<void> closed;
        net::post(acceptor_->get_executor(), [this, &closed] {
            beast::error_code ignored;
            acceptor_->close(ignored);
            acceptRetry_->cancel();
            closed.set_value();
        });
        if (!threads_.empty())
            closed.get_future().wait();
    }

    // Every client is told the server is going away (close 1001); each connection then ends
    // through its usual path: the handler stops the robot, shuts the robot link down and
    // gives its place back, exactly as on a disconnect.
    {
        // Told outside the lock: a reference taken here may turn out to be the last one, and
        // the handler's end (its robot's stop included) must not run under it.
        std::vector<std::shared_ptr<WebSocketServer>> handlers;
        {
            std::lock_guard<std::mutex> lock(liveMutex_);
            for (const auto& l : live_)
                if (auto handler = l.lock())
                    handlers.push_back(std::move(handler));
        }
        for (const auto& handler : handlers)
            handler->shutdownConnection();
    }
    {
        std::unique_lock<std::mutex> lock(handlers_->mutex);
        handlers_->gone.wait_for(lock, options_.drainTimeout, [this] { return handlers_->alive == 0; });
    }

    keepRunning.reset();
    ioc_->stop();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    // Blocking work still under way (only after the drain limit) finishes first; what it
    // posts back to the stopped loop is destroyed with it.
    pool_->stop();
    acceptRetry_.reset();
    acceptor_.reset();
    // Whatever is still pending (HTTP sessions, a handler made during the stop) is destroyed
    // with the loop; a handler's destructor still shuts its robot link down.
    ioc_.reset();
    std::lock_guard<std::mutex> lock(liveMutex_);
    live_.clear();
}
