#include "server/websocket_server.h"

#include <malloc.h>

#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "robot_link/spare_capacity.h"
#include "server/socket_progress.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// Reading a large request can take many times its size in memory; one read at a time in the
// process keeps the peak to one such request beside the messages being received. Only the
// reading: what the request then asks for may block, and runs as any other request.
std::mutex largeRequests;

constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

// One write per line keeps lines whole when several threads print.
void printLine(const std::string& line, bool flush = false)
{
    std::cout << line;
    if (flush)
        std::cout.flush();
}

// The message as one text, taken piece by piece so that it is never held twice.
std::string takeText(beast::multi_buffer& message)
{
    std::string text;
    text.reserve(message.size());
    while (message.size() > 0) {
        const net::const_buffer piece = *net::buffer_sequence_begin(message.data());
        text.append(static_cast<const char*>(piece.data()), piece.size());
        message.consume(piece.size());
    }
    return text;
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
      options_(std::move(options)),
      liveness_(ws_.get_executor())
{
}

WebSocketServer::PagesBack::~PagesBack()
{
    if (large)
        malloc_trim(0);
}

WebSocketServer::Ref::~Ref()
{
    if (!handler_ || !handler_->gone_.load(std::memory_order_acquire))
        return;
    // Copied: the job may destroy the handler, and its options with it, before post returns.
    const std::shared_ptr<BlockingWorkPool> pool = handler_->options_.blockingPool;
    std::function<void()> letGo = [handler = std::move(handler_)]() mutable { handler.reset(); };
    if (pool)
        pool->post(std::move(letGo));
    // Not taken (no pool, or it has stopped): let go here.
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
        Work::setup,
        [this, ready] {
            executor_.setupStore(errorManager_);
            *ready = setup_();
        },
        [this, ready] {
            if (!*ready) {
                printLine("sorry but I could not setup. I will exit now.\n");
                gone_ = true;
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
        // The handshake and the close handshake wait at most this long; silence between
        // messages is watched by the handler itself (watchClient_).
        websocket::stream_base::timeout limits;
        limits.handshake_timeout = options_.clientTimeout;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
    }
    // Either way the handshake takes what it needs at once; neither needs to outlive this call.
    if (following_.empty()) {
        ws_.async_accept(upgrade_, beast::bind_front_handler(&WebSocketServer::onAccept_, ref_()));
    } else {
        const std::string text = handshakeText(upgrade_) + following_;
        ws_.async_accept(net::buffer(text), beast::bind_front_handler(&WebSocketServer::onAccept_, ref_()));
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
    watchClient_();
    read_();
}

void WebSocketServer::read_()
{
    heard_();
    readSome_();
}

// One message is read piece by piece: a long message that is still arriving counts as the
// client being there, and no piece takes the I/O thread for long (unmasking and checking a
// piece of the size a loopback socket may hold would take it for tens of milliseconds).
void WebSocketServer::readSome_()
{
    ws_.async_read_some(buffer_, kReadPiece,
                        beast::bind_front_handler(&WebSocketServer::onReadSome_, ref_()));
}

void WebSocketServer::onReadSome_(boost::system::error_code ec, std::size_t bytesRead)
{
    if (!ec && !ws_.is_message_done()) {
        heard_();
        readSome_();
        return;
    }
    onRead_(ec, bytesRead);
}

void WebSocketServer::onRead_(boost::system::error_code ec, std::size_t /*bytesRead*/)
{
    if (ec && timedOut_)
        ec = beast::error::timeout;  // the socket was closed for the client's silence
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
    if (options_.blockingPool && buffer_.size() >= kLargeRequest) {
        pagesBack_.large = true;
        // The message goes to the worker as it is: even copying it out of its pieces would take
        // the I/O thread for tens of milliseconds.
        auto message = std::make_shared<beast::multi_buffer>(std::move(buffer_));
        buffer_ = beast::multi_buffer();
        auto answer = std::make_shared<Answer>();
        offload_(
            Work::request,
            [this, answer, message] {
                RequestJSON request;
                bool parsed = false;
                {
                    std::lock_guard<std::mutex> oneAtATime(largeRequests);
                    parsed = executor_.parseRequest(takeText(*message), request);
                }
                if (!parsed)
                    printLine("Failed to parse stream\n");
                else
                    answer->ok = respond_(request, answer->reply);
                request = RequestJSON();
                // Reading the request may have taken many times its size; give that back now
                // rather than keep it for the life of the process.
                malloc_trim(0);
            },
            [this, answer] { answer_(std::move(*answer)); });
        return;
    }

    RequestJSON request;
    bool parsed = false;
    {
        // A message that arrived in one piece is read where it lies; only one in several
        // pieces is joined first.
        const auto pieces = buffer_.data();
        const auto first = net::buffer_sequence_begin(pieces);
        const auto last = net::buffer_sequence_end(pieces);
        if (first != last && std::next(first) == last) {
            const net::const_buffer piece = *first;
            parsed = executor_.parseRequest(
                std::string_view(static_cast<const char*>(piece.data()), piece.size()), request);
        } else {
            parsed = executor_.parseRequest(beast::buffers_to_string(pieces), request);
        }
    }
    buffer_.consume(buffer_.size());
    if (!parsed) {
        printLine("Failed to parse stream\n");
        answer_(Answer{});
        return;
    }
    if (options_.blockingPool && executor_.mayBlock(request)) {
        // The worker writes into the reply buffer's storage, which is idle until the reply.
        auto work = std::make_shared<std::pair<RequestJSON, Answer>>(std::move(request), Answer{});
        work->second.reply.swap(writeBuffer_);
        offload_(
            Work::request, [this, work] { work->second.ok = respond_(work->first, work->second.reply); },
            [this, work] { answer_(std::move(work->second)); });
        return;
    }
    // The reply is written straight into the buffer that the write sends.
    Answer answer;
    answer.reply.swap(writeBuffer_);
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
    // The reply text goes into the caller's storage, which keeps its capacity.
    data.message.swap(reply);
    const bool answered = executor_.execute(task, data);
    reply.swap(data.message);
    if (!answered) {
        printLine("Failed to get response\n");
        return false;
    }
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
    write_(std::move(answer.reply));
}

void WebSocketServer::write_(std::string reply)
{
    // Taken over, not copied: the reply was written into writeBuffer_'s own storage. The
    // bytes stay there until onWrite_: the write refers to them.
    writeBuffer_.swap(reply);
    writing_ = true;
    if (!unsent_)
        acked_ = kUnknown;
    ws_.async_write(net::buffer(writeBuffer_), beast::bind_front_handler(&WebSocketServer::onWrite_, ref_()));
}

void WebSocketServer::onWrite_(boost::system::error_code ec, std::size_t bytesWritten)
{
    writing_ = false;
    unsent_ = true;  // the watch looks
    if (ec && timedOut_)
        ec = beast::error::timeout;
    if (ec) {
        printLine("failed to write : " + ec.message() + "\n", true);
        end_();
        return;
    }
    writeBuffer_.erase(0, bytesWritten);
    // One unusually large reply (a long list of recordings) must not hold its memory for
    // the rest of the connection; the usual ones reuse the storage.
    SpareCapacity::release(writeBuffer_, 0);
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

void WebSocketServer::offload_(Work kind, std::function<void()> work, std::function<void()> then)
{
    const auto& pool = options_.blockingPool;
    if (!pool) {
        work();
        then();
        return;
    }
    std::function<void()> job = [self = shared_from_this(), executor = ws_.get_executor(), kind,
                                 work = std::move(work), then = std::move(then)]() mutable {
        // A request still waiting when the host shuts down is not worth the wait: the client
        // is being told the server goes away, and the end of the connection comes next.
        const bool skipped = kind == Work::request && self->shuttingDown_.load();
        if (!skipped)
            work();
        net::post(executor, [ref = Ref(self), skipped, then = std::move(then)] {
            WebSocketServer& handler = *ref;
            handler.busy_ = false;
            handler.heard_();  // the client waited for this work, not the other way round
            if (!skipped)
                then();
            else if (handler.closing_)
                handler.end_();  // otherwise the close on its way ends it
        });
    };
    if (pool->post(std::move(job))) {
        // The continuation runs on this connection's executor, so not before this returns.
        busy_ = true;
        return;
    }
    job();
}

void WebSocketServer::heard_()
{
    if (options_.clientTimeout.count() > 0)
        quietSince_ = std::chrono::steady_clock::now();
}

void WebSocketServer::watchClient_()
{
    if (options_.clientTimeout.count() <= 0)
        return;
    // Pongs (and pings) arrive inside a pending read.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_(); });
    heard_();
    liveness_.expires_after(options_.clientTimeout / 8);
    liveness_.async_wait(beast::bind_front_handler(&WebSocketServer::onWatch_, ref_()));
}

// A coarse clock beside the reads rather than a timer armed for every message: checking a
// time stamp a few times per limit costs nothing on the request path.
void WebSocketServer::onWatch_(boost::system::error_code ec)
{
    if (ec || ended_)
        return;
    const auto limit = options_.clientTimeout;
    const auto now = std::chrono::steady_clock::now();
    if (writing_ || unsent_) {
        // A client that takes in a long reply slowly is there, however long the reply takes,
        // until the reply's last byte has reached it. Not counted otherwise: the system of a
        // client that hangs takes in pings for it.
        const SendProgress progress = sendProgress(beast::get_lowest_layer(ws_).socket().native_handle());
        if (acked_ != kUnknown && progress.acked > acked_)
            heard_();
        acked_ = progress.acked;
        unsent_ = !writing_ && progress.queued > 0;
    }
    // While the connection's own blocking work runs nothing is read, and the client waits
    // for its reply; a close under way has its own limit.
    if (!busy_ && !closing_) {
        const auto quiet = now - quietSince_;
        if (quiet >= limit) {
            // As on a read error: the pending read (or write) fails, and the connection ends.
            timedOut_ = true;
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            return;
        }
        if (quiet >= limit / 2 && pingSentAt_ < quietSince_) {
            pingSentAt_ = now;
            ws_.async_ping({}, [self = ref_()](boost::system::error_code) {});
        }
    }
    liveness_.expires_after(limit / 8);
    liveness_.async_wait(beast::bind_front_handler(&WebSocketServer::onWatch_, ref_()));
}

void WebSocketServer::end_()
{
    if (ended_)
        return;
    ended_ = true;
    gone_ = true;
    // No pings to a client that is being let go.
    liveness_.cancel();
    // Terminate waits for the robot to stop and for the network thread. Place given back
    // whatever terminate returned: a place kept after a failed end would be lost for good and
    // the server would soon refuse everyone. A link that could not be shut down is tried again
    // by the destructor, which runs on the pool too: every reference still held by an I/O
    // operation is let go there from now on (Ref).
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
    shuttingDown_ = true;
    boost::asio::post(ws_.get_executor(), [self = ref_()] { self->closeForShutdown_(); });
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
    ws_.async_close(websocket::close_code::going_away, [self = ref_()](boost::system::error_code) {});
    if (!busy_)
        end_();
}
