/*
 * Provides both ends used by the load drivers: an asynchronous Beast WebSocket server that answers
 * every message with one fixed string, and a synchronous client. EchoServer owns the io_context,
 * an acceptor on a free loopback port, and a pool of threads that run it. Each accepted socket
 * becomes an EchoSession, kept alive only by the shared_ptr held in its pending handler, and it
 * loops through accept, read, write, read. LoadClient has its own io_context and blocks through
 * connect, handshake and each write-then-read, so one client never has more than one request in
 * flight.
 */
#pragma once

// Shared by the load drivers: a bare Beast WebSocket echo server, the baseline that answers
// each message with a fixed reply-sized text, and a blocking WebSocket client.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace loadbench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
    // The reply is held by reference into the EchoServer's reply_, so that string must outlive
    // every session.
    EchoSession(tcp::socket&& s, const std::string& reply) : ws_(std::move(s)), reply_(reply) {}
    void run() { ws_.async_accept(beast::bind_front_handler(&EchoSession::onAccept, shared_from_this())); }

private:
    void onAccept(beast::error_code ec)
    {
        if (!ec)
            read();
    }
    void read()
    {
        ws_.async_read(buffer_, beast::bind_front_handler(&EchoSession::onRead, shared_from_this()));
    }
    void onRead(beast::error_code ec, std::size_t)
    {
        if (ec)
            return;
        // Same work shape as the handler: take the message as text, answer a reply-sized text.
        std::string request = beast::buffers_to_string(buffer_.data());
        // The request is copied out only to do the same work as the real handler. The whole buffer
        // is consumed so that the next read starts empty.
        buffer_.consume(buffer_.size());
        // The reply is copied into out_ because async_write only refers to the buffer, and out_
        // stays unchanged until onWrite runs.
        out_ = reply_;
        ws_.async_write(net::buffer(out_),
                        beast::bind_front_handler(&EchoSession::onWrite, shared_from_this()));
    }
    // On any error no new operation is started, so the last handler holding the session's
    // shared_ptr is dropped and the session is freed.
    void onWrite(beast::error_code ec, std::size_t)
    {
        if (!ec)
            read();
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::multi_buffer buffer_;
    const std::string& reply_;
    std::string out_;
};

class EchoServer {
public:
    EchoServer(int threads, std::string reply)
        : ioc_(threads), acceptor_(net::make_strand(ioc_)), reply_(std::move(reply))
    {
        // Port 0 lets the system pick a free port, and port() reads it back from the acceptor.
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        accept();
        // The first accept is queued before the threads start, so run() has pending work and does
        // not return at once.
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { ioc_.run(); });
    }
    ~EchoServer()
    {
        // stop() makes every run() return even while accepts and reads are pending, so the joins
        // below cannot hang.
        ioc_.stop();
        for (auto& t : threads_)
            t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept()
    {
        acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
            if (ec)
                return;
            s.set_option(tcp::no_delay(true));
            std::make_shared<EchoSession>(std::move(s), reply_)->run();
            // The accept is re-armed after each success. After an error it is not, and the server
            // accepts no more connections.
            accept();
        });
    }

    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::string reply_;
    std::vector<std::thread> threads_;
};

struct LoadClient {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};

    // open must be called once before send.
    void open(std::uint16_t port)
    {
        ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/");
    }
    // Blocks until one whole message arrives, so each write must be answered by exactly one
    // message.
    std::string send(const std::string& text)
    {
        ws.write(net::buffer(text));
        beast::flat_buffer b;
        ws.read(b);
        return beast::buffers_to_string(b.data());
    }
};

}  // namespace loadbench
