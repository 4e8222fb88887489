// The end of a connection, and the host's shutdown of it.

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "server/connection_console.h"
#include "server/websocket_server.h"

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using connection_console::printLine;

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
    if (ended_)
        return;
    ended_ = true;
    gone_ = true;
    // A large request of this connection still waiting for its turn is dropped unread: the
    // end, and the robot's stop, do not wait behind other connections' ones.
    if (waitingTurn_.load())
        wakeWaitingLarge_();
    // No pings to a client that is being let go; the host's close still has the watch.
    if (!closing_) {
        liveness_.cancel();
        // Nothing more is read from the client. A read left pending behind a large request
        // would read on while the client sends and, like a ping the client does not take in,
        // keep the handler and its socket while it sends nothing. A cancel misses a read whose
        // piece is already on its way and the further socket reads of one under way (a frame
        // header, a ping it answers); a closed socket gives them nothing more.
        if (reading_ || pinging_) {
            readCancelled_ = reading_;
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        }
    }
    // The executor is the work's until it returns; the work's continuation finishes the end.
    if (busy_) {
        finishAfterWork_ = true;
        return;
    }
    finish_();
}

void WebSocketServer::finish_()
{
    finishAfterWork_ = false;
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
    // Requests still waiting are dropped: a large one is woken from its wait for its turn.
    if (waitingTurn_.load())
        wakeWaitingLarge_();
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
    // The client hears why (1001, going away). The close waits for a reply under way; the
    // liveness watch cuts the connection when the client timeout has passed from now,
    // however steadily the client takes the reply in. The robot is not kept waiting for
    // that: the end starts now, or as soon as the blocking work under way is done.
    closeBy_ = std::chrono::steady_clock::now() + options_.clientTimeout;
    ws_.async_close(websocket::close_code::going_away, [self = ref_()](boost::system::error_code) {
        self->closeDone_ = true;
        self->liveness_.cancel();
    });
    end_();
}
