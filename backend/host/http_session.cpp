/*
 * Carries one accepted TCP connection through its HTTP phase. run registers the session as pending
 * with the host and starts read_. onRead_ closes the connection, answers a plain request with the
 * status JSON and reads again while keep-alive holds, or passes an upgrade to upgrade_. upgrade_
 * checks the origin, reserves a client place and hands the raw socket and buffered bytes to a new
 * handler. Each asynchronous step captures a shared_ptr to the session, so the session lives until
 * its last completion handler returns.
 */
#include "http_session.h"

#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "host_server.h"
#include "server/websocket_server.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

HttpSession::HttpSession(tcp::socket&& socket, HostServer& host) : stream_(std::move(socket)), host_(host)
{
    std::shared_ptr<ErrorManagerInterface> em = host_.errorManager();
    parser_.setup(em);
}

HttpSession::~HttpSession()
{
    // The ticket is returned here as well, so a session that closes without upgrading does not
    // stay counted as pending.
    leavePending_();
}

void HttpSession::run()
{
    // The session is registered before the first read, so a connection that stalls in its request
    // already counts toward the pending limit.
    pendingId_ = host_.addPending(shared_from_this());
    read_();
}

void HttpSession::evict()
{
    // Closing is posted to the stream's executor because evict may come from another thread. The
    // captured pointer keeps the session alive until close_ runs.
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close_(); });
}

void HttpSession::leavePending_()
{
    // Ticket 0 means not pending, so a second call (after upgrade_, from the destructor) does
    // nothing.
    if (pendingId_ != 0)
        host_.removePending(pendingId_);
    pendingId_ = 0;
}

void HttpSession::read_()
{
    // The request is reset before each read because a keep-alive connection reuses the same
    // message object.
    request_ = {};
    // The timer covers the whole request; when it expires, onRead_ receives beast::error::timeout
    // and closes.
    stream_.expires_after(host_.options().requestTimeout);
    http::async_read(stream_, buffer_, request_,
                     beast::bind_front_handler(&HttpSession::onRead_, shared_from_this()));
}

void HttpSession::onRead_(beast::error_code ec, std::size_t)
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
    // A complete request clears the timer; send_ arms it again for the reply.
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

void HttpSession::upgrade_()
{
    // The pending place is given up first, so an upgrade that is refused or admitted no longer
    // counts against other connections.
    leavePending_();

    // Checked before admission: a refused page takes no place in the registry.
    std::optional<std::string_view> origin;
    const auto field = request_.find(http::field::origin);
    if (field != request_.end())
        origin = std::string_view(field->value().data(), field->value().size());
    // A missing Host header gives an empty view, which splitHostPort rejects, so the policy
    // answers foreignHost.
    const auto hostField = request_[http::field::host];
    const std::string_view host(hostField.data(), hostField.size());
    const auto verdict = host_.originPolicy().check(origin, host);
    if (verdict != OriginPolicy::Verdict::admitted) {
        // origin is dereferenced only for foreignOrigin, a verdict check returns only when an
        // origin is present.
        std::cout << (verdict == OriginPolicy::Verdict::foreignHost
                          ? "refused connection for host " + std::string(host) + "\n"
                          : "refused connection from origin " + std::string(*origin) + "\n");
        reply_(http::status::forbidden, "{\n \"error\": \"origin not allowed\"\n}", false);
        return;
    }

    // addClient reserves a place in the shared count; if the handler cannot be made below,
    // removeClient gives that place back.
    if (host_.stopping() || !host_.sharedState()->addClient()) {
        // Refused clients hear why instead of seeing a silent drop.
        reply_(http::status::service_unavailable,
               "{\n \"error\": \"server full\",\n \"capacity\": " + std::to_string(host_.options().capacity) +
                   "\n}",
               false);
        return;
    }
    std::shared_ptr<WebSocketServer> handler;
    try {
        // After release_socket the stream no longer owns the connection, and the handler takes it
        // over.
        handler = host_.makeHandler(stream_.release_socket());
    } catch (const std::exception& e) {
        std::cerr << "failed to create the connection handler: " << e.what() << "\n";
        host_.sharedState()->removeClient();
        return;
    }
    host_.track(handler);
    // Bytes read past the request (a client that did not wait for the handshake's answer) are
    // the first frames of the WebSocket stream.
    handler->run(std::move(request_), buffer_.data());
}

void HttpSession::reply_(http::status status, std::string body, bool keepAlive)
{
    // A zero version is replaced by 11, that is HTTP/1.1.
    response_ = {status, request_.version() ? request_.version() : 11u};
    response_.set(http::field::server, "Boost.Beast/300");
    response_.set(http::field::content_type, "application/json");
    response_.keep_alive(keepAlive);
    response_.body() = std::move(body);
    // prepare_payload sets Content-Length from the body just assigned.
    response_.prepare_payload();
    send_(keepAlive);
}

void HttpSession::send_(bool keepAlive)
{
    // The write is bounded by the same timeout as the read, so a client that never reads its
    // answer is dropped.
    stream_.expires_after(host_.options().requestTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                          // A write error, or a reply that ends the connection, closes the socket;
                          // otherwise the session reads the next request on the same connection.
                          if (ec || !keepAlive) {
                              self->close_();
                              return;
                          }
                          self->read_();
                      });
}

void HttpSession::close_()
{
    beast::error_code ignored;
    // Shutting down the sending side first lets the peer see the end of the reply. Errors are
    // ignored because the socket may already be closed.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
}
