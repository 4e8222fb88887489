#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "error/error_manager.h"
#include "executor/backend_executor.h"
#include "server/shared_state.h"

// Handler of one user-interface WebSocket connection. Always owned by a std::shared_ptr;
// each pending asynchronous operation keeps it alive. At most one operation is pending at a
// time (handshake, then alternately one read and one write), so no lock is needed.
class WebSocketServer : public std::enable_shared_from_this<WebSocketServer> {
public:
    // The host has admitted the client in sharedState before it constructs the handler;
    // the handler gives that place back exactly once, whichever way the connection ends.
    WebSocketServer(boost::asio::ip::tcp::socket&& socket,
                    std::shared_ptr<ErrorManagerInterface> errorManager,
                    std::shared_ptr<SharedState> sharedState,
                    const std::string& addressFile = BackendExecutor::kDefaultAddressFile,
                    const std::string& recordingsFolder = BackendExecutor::kDefaultRecordingsFolder);
    // A handler dropped without a successful shutdown of its executor (for instance when the
    // host tears its event loop down) still stops the robot and joins the network thread.
    ~WebSocketServer();

    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Called once, right after construction, with the HTTP upgrade request read by the host.
    void run(boost::beast::http::request<boost::beast::http::string_body> request);

    // One terminate call with its result on the console; offered to the host.
    bool terminateExecutor_();

    // Host side, from any thread: shuts the socket down on the connection's own executor, so the
    // pending read fails and the connection ends through its usual path. The host accepts each
    // socket on its own strand when the loop has several threads.
    void shutdownConnection();

private:
    bool setup_();
    void onAccept_(boost::system::error_code ec);
    void read_();
    void onRead_(boost::system::error_code ec, std::size_t bytesRead);
    bool writePrep_(std::string request, std::string& reply);
    void write_(std::string reply);
    void onWrite_(boost::system::error_code ec, std::size_t bytesWritten);
    bool forceTerminate_();

    // Ends the connection: executor shut down, registry place given back.
    void end_();
    void releaseClient_();

    boost::beast::multi_buffer buffer_;
    boost::asio::streambuf writeBuffer_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    BackendExecutor executor_;
    std::shared_ptr<ErrorManagerInterface> errorManager_;
    std::shared_ptr<SharedState> sharedState_;

    // The executor's network thread was started and no terminate has succeeded since.
    bool linkRunning_ = false;
    bool released_ = false;
};
