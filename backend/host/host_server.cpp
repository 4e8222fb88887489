#include "host_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "locked_error_manager.h"
#include "server/data_parser.h"
#include "server/websocket_server.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Reads the HTTP request of one new TCP connection: a WebSocket upgrade is handed to a new
// connection handler once the client is admitted; anything else is answered with the JSON
// status through DataParser, as long as the client keeps the connection alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, HostServer& host) : stream_(std::move(socket)), host_(host)
    {
        std::shared_ptr<ErrorManagerInterface> em = host_.errorManager();
        parser_.setup(em);
    }

    void run() { read_(); }

private:
    void read_()
    {
        request_ = {};
        stream_.expires_after(host_.options().requestTimeout);
        http::async_read(stream_, buffer_, request_,
                         beast::bind_front_handler(&HttpSession::onRead_, shared_from_this()));
    }

    void onRead_(beast::error_code ec, std::size_t)
    {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted) {
            close_();
            return;
        }
        if (ec) {
            // Not HTTP, or a request Beast cannot read: say so and hang up.
            if (ec.category() == http::make_error_code(http::error::bad_method).category())
                reply_(http::status::bad_request, "{\n \"error\": \"bad request\"\n}", false);
            else
                close_();
            return;
        }
        stream_.expires_never();

        if (beast::websocket::is_upgrade(request_)) {
            upgrade_();
            return;
        }

        std::string body;
        parser_.parseRequest(request_, body);
        response_ = {};
        parser_.formulateResponse(host_.statusJson(), response_);
        send_(response_.keep_alive());
    }

    void upgrade_()
    {
        if (host_.stopping() || !host_.sharedState()->addClient()) {
            // Refused clients hear why instead of seeing a silent drop.
            reply_(http::status::service_unavailable,
                   "{\n \"error\": \"server full\",\n \"capacity\": " +
                       std::to_string(host_.options().capacity) + "\n}",
                   false);
            return;
        }
        std::shared_ptr<WebSocketServer> handler;
        try {
            handler = std::make_shared<WebSocketServer>(stream_.release_socket(), host_.errorManager(),
                                                        host_.sharedState(), host_.options().ipFile,
                                                        host_.options().recordings);
        } catch (const std::exception& e) {
            std::cerr << "failed to create the connection handler: " << e.what() << "\n";
            host_.sharedState()->removeClient();
            return;
        }
        host_.track(handler);
        handler->run(std::move(request_));
    }

    void reply_(http::status status, std::string body, bool keepAlive)
    {
        response_ = {status, request_.version() ? request_.version() : 11u};
        response_.set(http::field::server, "Boost.Beast/300");
        response_.set(http::field::content_type, "application/json");
        response_.keep_alive(keepAlive);
        response_.body() = std::move(body);
        response_.prepare_payload();
        send_(keepAlive);
    }

    void send_(bool keepAlive)
    {
        stream_.expires_after(host_.options().requestTimeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                              if (ec || !keepAlive) {
                                  self->close_();
                                  return;
                              }
                              self->read_();
                          });
    }

    void close_()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
    DataParser parser_;
    HostServer& host_;
};

bool parseInt(const std::string& text, long min, long max, long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

}  // namespace

std::string hostUsage(const std::string& program)
{
    HostOptions d;
    std::ostringstream out;
    out << "Usage: " << program << " [options]\n"
        << "Serves the robot's user interface over WebSocket.\n\n"
        << "  --address ADDR     listening IPv4/IPv6 address (default " << d.address << ")\n"
        << "  --port PORT        listening port, 0 for any free one (default " << d.port << ")\n"
        << "  --capacity N       most clients connected at once (default " << d.capacity << ")\n"
        << "  --threads N        I/O threads (default " << d.threads << ")\n"
        << "  --ip-file PATH     robot controller address file (default " << d.ipFile << ")\n"
        << "  --recordings DIR   recordings folder, ending in '/' (default " << d.recordings << ")\n"
        << "  --help             show this text\n";
    return out.str();
}

bool parseHostOptions(int argc, const char* const argv[], HostOptions& options, bool& help,
                      std::string& error)
{
    help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        std::string name = arg, value;
        const auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = "missing value for " + arg;
            return false;
        }
        long n = 0;
        if (name == "--address") {
            options.address = value;
        } else if (name == "--port") {
            if (!parseInt(value, 0, 65535, n)) {
                error = "bad port: " + value;
                return false;
            }
            options.port = static_cast<std::uint16_t>(n);
        } else if (name == "--capacity") {
            if (!parseInt(value, 0, 100000, n)) {
                error = "bad capacity: " + value;
                return false;
            }
            options.capacity = static_cast<int>(n);
        } else if (name == "--threads") {
            if (!parseInt(value, 1, 256, n)) {
                error = "bad thread count: " + value;
                return false;
            }
            options.threads = static_cast<int>(n);
        } else if (name == "--ip-file") {
            options.ipFile = value;
        } else if (name == "--recordings") {
            if (value.empty()) {
                error = "empty recordings folder";
                return false;
            }
            // The store joins folder and label directly.
            if (value.back() != '/')
                value += '/';
            options.recordings = value;
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    return true;
}

HostServer::HostServer(HostOptions options)
    : options_(std::move(options)), sharedState_(std::make_shared<SharedState>(options_.capacity))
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
            // Out of descriptors and the like: do not spin on a listener that keeps failing.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            // Small request/reply exchanges would otherwise wait on delayed acknowledgements.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpSession>(std::move(socket), *this)->run();
        }
        accept_();
    });
}

std::string HostServer::statusJson() const
{
    return "{\n \"connected_clients\": " + std::to_string(sharedState_->getNConnectedClients_()) +
           ",\n \"capacity\": " + std::to_string(options_.capacity) + "\n}";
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
            closed.set_value();
        });
        if (!threads_.empty())
            closed.get_future().wait();
    }

    // End every connection through its own read-error path: the handler stops the robot,
    // shuts the robot link down and gives its place back, exactly as on a disconnect.
    {
        std::lock_guard<std::mutex> lock(liveMutex_);
        for (const auto& l : live_)
            if (auto handler = l.lock())
                handler->shutdownConnection();
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.drainTimeout;
    for (;;) {
        bool anyAlive = false;
        {
            std::lock_guard<std::mutex> lock(liveMutex_);
            for (const auto& l : live_)
                anyAlive = anyAlive || !l.expired();
        }
        if (!anyAlive || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    keepRunning.reset();
    ioc_->stop();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    acceptor_.reset();
    // Whatever is still pending (HTTP sessions, a handler made during the stop) is destroyed
    // with the loop; a handler's destructor still shuts its robot link down.
    ioc_.reset();
    std::lock_guard<std::mutex> lock(liveMutex_);
    live_.clear();
}
