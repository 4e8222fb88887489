#include "server/websocket_server.h"

#include <malloc.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// Reading a large request can take many times its size in memory; one at a time in the
// process keeps the peak to one such request beside the messages being received.
std::mutex largeRequests;

// One write per line keeps lines whole when several threads print.
void printLine(const std::string& line, bool flush = false)
{
    std::cout << line;
    if (flush)
        std::cout.flush();
}

// The upgrade request as text, cut down to what the handshake reads. Bytes that came after
// the request follow it into the stream's own read buffer, which is small, so headers the
// handshake ignores (cookies, say) are left out and the target is not repeated.
std::string handshakeText(const http::request<http::string_body>& request)
{
    std::string text(request.method_string());
    text += " / HTTP/";
    text += std::to_string(request.version() / 10);
    text += '.';
    text += std::to_string(request.version() % 10);
    text += "\r\n";
    for (const http::field f : {http::field::host, http::field::upgrade, http::field::connection,
                                http::field::sec_websocket_key, http::field::sec_websocket_version}) {
        const auto it = request.find(f);
        if (it == request.end())
            continue;
        text += std::string(it->name_string());
        text += ": ";
        text += std::string(it->value());
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

}  // namespace

WebSocketServer::WebSocketServer(boost::asio::ip::tcp::socket&& socket,
                                 std::shared_ptr<ErrorManagerInterface> errorManager,
                                 std::shared_ptr<SharedState> sharedState, const std::string& addressFile,
                                 const std::string& recordingsFolder, ConnectionOptions options)
    : ws_(std::move(socket)),
      executor_(addressFile, recordingsFolder),
      errorManager_(std::move(errorManager)),
      sharedState_(std::move(sharedState)),
      options_(std::move(options))
{
}

WebSocketServer::PagesBack::~PagesBack()
{
    if (large)
        malloc_trim(0);
}

WebSocketServer::~WebSocketServer()
{
    if (linkRunning_)
        forceTerminate_();
    releaseClient_();
}

void WebSocketServer::run(beast::http::request<beast::http::string_body> request, net::const_buffer following)
{
    upgrade_ = std::move(request);
    following_.assign(static_cast<const char*>(following.data()), following.size());
    // The store reads its label list from disk; both are done before the first request.
    auto ready = std::make_shared<bool>(false);
    offload_(
        [this, ready] {
            executor_.setupStore(errorManager_);
            *ready = setup_();
        },
        [this, ready] {
            if (!*ready) {
                printLine("sorry but I could not setup. I will exit now.\n");
                releaseClient_();
                return;
            }
            printLine("setup websocket server\n");
            start_();
        });
}

bool WebSocketServer::setup_()
{
    if (!executor_.setup(errorManager_)) {
        printLine("failed to setup the websocket-server\n");
        return false;
    }
    linkRunning_ = true;
    return true;
}

void WebSocketServer::start_()
{
    if (options_.clientTimeout.count() > 0) {
        websocket::stream_base::timeout limits;
        limits.handshake_timeout = options_.clientTimeout;
        limits.idle_timeout = options_.clientTimeout;
        limits.keep_alive_pings = true;
        ws_.set_option(limits);
    }
    // Either way the handshake takes what it needs at once; neither needs to outlive this call.
    if (following_.empty()) {
        ws_.async_accept(upgrade_,
                         beast::bind_front_handler(&WebSocketServer::onAccept_, shared_from_this()));
    } else {
        const std::string text = handshakeText(upgrade_) + following_;
        ws_.async_accept(net::buffer(text),
                         beast::bind_front_handler(&WebSocketServer::onAccept_, shared_from_this()));
    }
    upgrade_ = {};
    std::string().swap(following_);
}

void WebSocketServer::onAccept_(boost::system::error_code ec)
{
    if (ec) {
        printLine("failed to shake hands : " + ec.message() + "\n");
        end_();
        return;
    }
    open_ = true;
    printLine("handshaking with client done\n");
    read_();
}

void WebSocketServer::read_()
{
    ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketServer::onRead_, shared_from_this()));
}

void WebSocketServer::onRead_(boost::system::error_code ec, std::size_t /*bytesRead*/)
{
    if (ec) {
        if (ec == websocket::error::closed) {
            printLine(closing_ ? "closed for server shutdown\n" : "gracefully closed by client\n");
        } else if (ec == boost::asio::error::not_connected) {
            printLine("abrupt termination of connection\n");
        } else {
            std::ostringstream line;
            line << "failed to read : " << ec.message() << " and reported error code : " << ec << "\n";
            printLine(line.str());
        }
        end_();
        return;
    }

    if (ended_) {
        buffer_.consume(buffer_.size());
        return;
    }
    std::string text;
    if (buffer_.size() < kLargeRequest) {
        text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
    } else {
        // Piece by piece, so that a large message is never held twice.
        text.reserve(buffer_.size());
        while (buffer_.size() > 0) {
            const net::const_buffer piece = *net::buffer_sequence_begin(buffer_.data());
            text.append(static_cast<const char*>(piece.data()), piece.size());
            buffer_.consume(piece.size());
        }
    }

    if (options_.blockingPool && text.size() >= kLargeRequest) {
        pagesBack_.large = true;
        auto answer = std::make_shared<Answer>();
        auto request = std::make_shared<std::string>(std::move(text));
        offload_(
            [this, answer, request] {
                std::lock_guard<std::mutex> oneAtATime(largeRequests);
                answer->ok = writePrep_(std::move(*request), answer->reply);
                // Reading the request may have taken many times its size; give that back now
                // rather than keep it for the life of the process.
                malloc_trim(0);
            },
            [this, answer] { answer_(std::move(*answer)); });
        return;
    }

    RequestJSON request;
    if (!executor_.parseRequest(text, request)) {
        printLine("Failed to parse stream\n");
        answer_(Answer{});
        return;
    }
    if (options_.blockingPool && executor_.mayBlock(request)) {
        auto work = std::make_shared<std::pair<RequestJSON, Answer>>(std::move(request), Answer{});
        offload_([this, work] { work->second.ok = respond_(work->first, work->second.reply); },
                 [this, work] { answer_(std::move(work->second)); });
        return;
    }
    Answer answer;
    answer.ok = respond_(request, answer.reply);
    answer_(std::move(answer));
}

bool WebSocketServer::writePrep_(std::string request, std::string& reply)
{
    RequestJSON parsed;
    if (!executor_.parseRequest(request, parsed)) {
        printLine("Failed to parse stream\n");
        return false;
    }
    std::string().swap(request);
    return respond_(parsed, reply);
}

bool WebSocketServer::respond_(const RequestJSON& request, std::string& reply)
{
    if (!executor_.runRequest(request)) {
        printLine("Failed to parse stream\n");
        return false;
    }
    ExecTaskStruct task;
    ExecDataStruct data;
    task.type = exec_get_response;
    if (!executor_.execute(task, data)) {
        printLine("Failed to get response\n");
        return false;
    }
    reply = std::move(data.message);
    return true;
}

void WebSocketServer::answer_(Answer answer)
{
    if (closing_) {
        end_();  // the host is shutting down: no more replies
        return;
    }
    if (!answer.ok) {
        printLine("failed to prepare response to write\n");
        end_();
        return;
    }
    resumeLiveness_();
    write_(std::move(answer.reply));
}

void WebSocketServer::write_(std::string reply)
{
    // The bytes stay in writeBuffer_ until onWrite_: the write refers to them.
    auto space = writeBuffer_.prepare(reply.size());
    writeBuffer_.commit(boost::asio::buffer_copy(space, boost::asio::buffer(reply)));
    ws_.async_write(writeBuffer_.data(),
                    beast::bind_front_handler(&WebSocketServer::onWrite_, shared_from_this()));
}

void WebSocketServer::onWrite_(boost::system::error_code ec, std::size_t bytesWritten)
{
    if (writeGuarded_) {
        writeGuarded_ = false;
        beast::get_lowest_layer(ws_).expires_never();
    }
    if (ec) {
        printLine("failed to write : " + ec.message() + "\n", true);
        end_();
        return;
    }
    writeBuffer_.consume(bytesWritten);
    if (ended_)
        return;  // ended by the host's shutdown meanwhile; its close reads what is left
    read_();
}

bool WebSocketServer::forceTerminate_()
{
    bool terminated = false;
    for (int attempt = 0; attempt < 6 && !terminated; ++attempt)
        terminated = executor_.terminate();
    if (terminated)
        linkRunning_ = false;
    return terminated;
}

void WebSocketServer::offload_(std::function<void()> work, std::function<void()> then)
{
    const auto& pool = options_.blockingPool;
    if (!pool) {
        work();
        then();
        return;
    }
    std::function<void()> job = [self = shared_from_this(), executor = ws_.get_executor(),
                                 work = std::move(work), then = std::move(then)]() mutable {
        work();
        net::post(executor, [self, then = std::move(then)] {
            self->busy_ = false;
            then();
        });
    };
    if (pool->post(std::move(job))) {
        // The continuation runs on this connection's executor, so not before this returns.
        busy_ = true;
        pauseLiveness_();
        return;
    }
    job();
}

void WebSocketServer::pauseLiveness_()
{
    if (!open_ || options_.clientTimeout.count() <= 0)
        return;
    // The idle check stops at its next tick; a close handshake started meanwhile keeps its limit.
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = options_.clientTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    paused_ = true;
}

void WebSocketServer::resumeLiveness_()
{
    if (!paused_)
        return;
    paused_ = false;
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = options_.clientTimeout;
    limits.idle_timeout = options_.clientTimeout;
    limits.keep_alive_pings = true;
    ws_.set_option(limits);
    // The idle check starts again with the next read; until then the reply's write has its own
    // limit, so a client that stopped reading cannot hold the connection.
    beast::get_lowest_layer(ws_).expires_after(options_.clientTimeout);
    writeGuarded_ = true;
}

void WebSocketServer::end_()
{
    if (ended_)
        return;
    ended_ = true;
    if (writeGuarded_) {
        writeGuarded_ = false;
        beast::get_lowest_layer(ws_).expires_never();
    }
    if (open_ && !closing_ && options_.clientTimeout.count() > 0) {
        // No pings to a client that is being let go.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
    }
    // Terminate waits for the robot to stop and for the network thread. Place given back
    // whatever terminate returned: a place kept after a failed end would be lost for good and
    // the server would soon refuse everyone. A link that could not be shut down is tried again
    // by the destructor, which this job usually runs, off the I/O thread.
    std::function<void()> ending = [self = shared_from_this()] {
        self->forceTerminate_();
        self->releaseClient_();
    };
    if (options_.blockingPool && options_.blockingPool->post(std::move(ending)))
        return;
    ending();
}

void WebSocketServer::releaseClient_()
{
    if (released_)
        return;
    released_ = true;
    if (sharedState_)
        sharedState_->removeClient();
}

bool WebSocketServer::terminateExecutor_()
{
    const bool terminated = executor_.terminate();
    if (terminated)
        linkRunning_ = false;
    printLine(std::string("termination status of server : ") + (terminated ? "1" : "0") + "\n", true);
    return terminated;
}

void WebSocketServer::shutdownConnection()
{
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeForShutdown_(); });
}

void WebSocketServer::closeForShutdown_()
{
    if (ended_ || closing_)
        return;
    if (!open_) {
        // Still in its handshake: the handshake fails and ends the connection.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        return;
    }
    closing_ = true;
    // The client hears why (1001, going away); a client that does not answer is cut off at the
    // close's time limit. The robot is not kept waiting for that: the end starts now, or as
    // soon as the blocking work under way is done.
    ws_.async_close(websocket::close_code::going_away,
                    [self = shared_from_this()](boost::system::error_code) {});
    if (!busy_)
        end_();
}
