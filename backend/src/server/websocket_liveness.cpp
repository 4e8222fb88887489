// The liveness watch: a client from which nothing comes for the client timeout is taken as
// gone, and so is one that takes in nothing of a reply for as long.

#include <algorithm>

#include <boost/beast/core/bind_handler.hpp>

#include "server/socket_progress.h"
#include "server/websocket_server.h"

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

void WebSocketServer::heard_()
{
    if (options_.clientTimeout.count() > 0)
        quietSince_ = std::chrono::steady_clock::now();
}

void WebSocketServer::heardAt_(std::chrono::steady_clock::time_point when)
{
    quietSince_ = std::max(quietSince_, when);
}

void WebSocketServer::watchClient_()
{
    if (options_.clientTimeout.count() <= 0)
        return;
    // Pongs (and pings) arrive inside a pending read.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_(); });
    heard_();
    acked_ = sendProgress(beast::get_lowest_layer(ws_).socket().native_handle()).acked;
    liveness_.expires_after(options_.clientTimeout / 8);
    liveness_.async_wait(beast::bind_front_handler(&WebSocketServer::onWatch_, ref_()));
}

// A coarse clock beside the reads rather than a timer armed for every message: checking a
// time stamp a few times per limit costs nothing on the request path.
void WebSocketServer::onWatch_(boost::system::error_code ec)
{
    // The watch ends with the connection, except while the host's close is on its way: that
    // close waits for a reply under way, which only the watch can cut short.
    if (ec || closeDone_ || (ended_ && !closing_))
        return;
    const auto limit = options_.clientTimeout;
    const auto now = std::chrono::steady_clock::now();
    auto cut = [this] {
        // As on a read error: the pending read (or write, or the close waiting for it)
        // fails, and the connection ends.
        timedOut_ = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    };
    // From the shutdown on the client has the limit in all, however steadily it reads.
    if (closing_ && now >= closeBy_) {
        cut();
        return;
    }
    // A client that takes in a reply is there, however long the reply takes, until its last
    // byte has reached it; counted from when that was taken in. Not counted without a reply
    // on its way: the system of a client that hangs takes in pings for it.
    const SendProgress progress = sendProgress(beast::get_lowest_layer(ws_).socket().native_handle());
    if ((writing_ || unsent_ || replied_) && progress.acked > acked_)
        heardAt_(now - progress.lastAck);
    acked_ = progress.acked;
    replied_ = false;
    unsent_ = !writing_ && progress.queued > 0;

    std::chrono::steady_clock::duration next = limit / 8;
    // While the connection's own blocking work runs nothing is read, and the client waits
    // for its reply; a large request still waiting for its turn has not been begun on, unless
    // the client's next message is already held: then nothing more is read, its pongs included.
    if (!busy_ || (waitingTurn_.load() && !parked_)) {
        const auto quiet = now - quietSince_;
        if (quiet >= limit) {
            cut();
            return;
        }
        if (!closing_ && quiet >= limit / 2 && pingSentAt_ < quietSince_) {
            pingSentAt_ = now;
            pinging_ = true;
            ws_.async_ping({}, [self = ref_()](boost::system::error_code) { self->pinging_ = false; });
        }
        // Looked at again when the limit is reached, not up to an eighth later.
        next = std::min(next, limit - quiet);
    }
    if (closing_)
        next = std::min(next, closeBy_ - now);
    liveness_.expires_after(next);
    liveness_.async_wait(beast::bind_front_handler(&WebSocketServer::onWatch_, ref_()));
}
