#include "server/websocket_server.h"

#include <iostream>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// One write per line keeps lines whole when several I/O threads print.
void printLine(const std::string& line, bool flush = false)
{
    std::cout << line;
    if (flush)
        std::cout.flush();
}

}  // namespace

WebSocketServer::WebSocketServer(boost::asio::ip::tcp::socket&& socket,
                                 std::shared_ptr<ErrorManagerInterface> errorManager,
                                 std::shared_ptr<SharedState> sharedState, const std::string& addressFile,
                                 const std::string& recordingsFolder)
    : ws_(std::move(socket)),
      executor_(addressFile, recordingsFolder),
      errorManager_(std::move(errorManager)),
      sharedState_(std::move(sharedState))
{
    // The recording store needs the error manager and the stored labels before the first request.
    executor_.setupStore(errorManager_);
}

WebSocketServer::~WebSocketServer()
{
    if (linkRunning_)
        forceTerminate_();
    releaseClient_();
}

void WebSocketServer::run(beast::http::request<beast::http::string_body> request)
{
    if (!setup_()) {
        printLine("sorry but I could not setup. I will exit now.\n");
        releaseClient_();
        return;
    }
    printLine("setup websocket server\n");
    // The handshake response is built from the request at once; it need not outlive run.
    ws_.async_accept(request, beast::bind_front_handler(&WebSocketServer::onAccept_, shared_from_this()));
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

void WebSocketServer::onAccept_(boost::system::error_code ec)
{
    if (ec) {
        printLine("failed to shake hands : " + ec.message() + "\n");
        end_();
        return;
    }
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
            printLine("gracefully closed by client\n");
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

    std::string reply;
    if (!writePrep_(beast::buffers_to_string(buffer_.data()), reply)) {
        printLine("failed to prepare response to write\n");
        end_();
        return;
    }
    buffer_.consume(buffer_.size());
    write_(std::move(reply));
}

bool WebSocketServer::writePrep_(std::string request, std::string& reply)
{
    ExecTaskStruct task;
    ExecDataStruct data;
    task.type = exec_handle_request;
    task.message = std::move(request);
    if (!executor_.execute(task, data)) {
        printLine("Failed to parse stream\n");
        return false;
    }
    task.type = exec_get_response;
    if (!executor_.execute(task, data)) {
        printLine("Failed to get response\n");
        return false;
    }
    reply = std::move(data.message);
    return true;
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
    if (ec) {
        printLine("failed to write : " + ec.message() + "\n", true);
        end_();
        return;
    }
    writeBuffer_.consume(bytesWritten);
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

void WebSocketServer::end_()
{
    forceTerminate_();
    // Given back whatever terminate returned: a place kept after a failed end would be lost
    // for good and the server would soon refuse everyone. A link that could not be shut down
    // is tried again by the destructor.
    releaseClient_();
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
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                             ignored);
    });
}
