#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/data_parser.h"

class HostServer;

// Reads the HTTP request of one new TCP connection: a WebSocket upgrade from an admitted
// origin is handed to a new connection handler once the client is admitted; anything else is
// answered with the JSON status through DataParser, as long as the client keeps the
// connection alive. Until it upgrades or closes it counts as pending with the host, which
// bounds how many such connections there are.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket&& socket, HostServer& host);
    ~HttpSession();

    void run();
    // From any thread: the host needs the place for a newer connection.
    void evict();

private:
    void read_();
    void onRead_(boost::beast::error_code ec, std::size_t);
    void upgrade_();
    void reply_(boost::beast::http::status status, std::string body, bool keepAlive);
    void send_(bool keepAlive);
    void close_();
    void leavePending_();

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::string_body> request_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    DataParser parser_;
    HostServer& host_;
    std::uint64_t pendingId_ = 0;  // 0: not pending
};
