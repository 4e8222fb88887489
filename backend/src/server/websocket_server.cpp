// The connection's course: setup, handshake, then one request read and answered at a time.

#include "server/websocket_server.h"

#include <iterator>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "robot_link/spare_capacity.h"
#include "server/connection_console.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using connection_console::printLine;

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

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
    readSome_();
}

// One message is read piece by piece: each piece counts as the client being there when it
// arrives, and no piece takes the I/O thread for long (unmasking and checking a piece of the
// size a loopback socket may hold would take it for tens of milliseconds).
void WebSocketServer::readSome_()
{
    reading_ = true;
    ws_.async_read_some(buffer_, kReadPiece,
                        beast::bind_front_handler(&WebSocketServer::onReadSome_, ref_()));
}

void WebSocketServer::onReadSome_(boost::system::error_code ec, std::size_t bytesRead)
{
    reading_ = false;
    if (!ec) {
        heard_();
        // Once the connection has ended nothing more is read: a piece that was already on
        // its way when the end came is the last one (onRead_ lets it go).
        if (!ws_.is_message_done() && !ended_) {
            readSome_();
            return;
        }
    }
    onRead_(ec, bytesRead);
}

void WebSocketServer::onRead_(boost::system::error_code ec, std::size_t /*bytesRead*/)
{
    if (ec && readCancelled_)
        return;  // cancelled by the end, which has told why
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
    if (readAhead_) {
        parked_ = true;  // answered once the large request before it has been
        return;
    }
    if (options_.blockingPool && buffer_.size() >= kLargeRequest) {
        answerLarge_();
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
    replied_ = true;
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
    readAhead_ = false;
    if (ended_)
        return;  // ended by the host's shutdown meanwhile; its close reads what is left
    if (parked_) {
        parked_ = false;
        onRead_({}, 0);
    } else if (!reading_) {
        read_();
    }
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
            handler.waitingTurn_ = false;
            if (handler.finishAfterWork_) {
                handler.finish_();  // ended while the work ran
                return;
            }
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
