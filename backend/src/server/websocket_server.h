#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "error/error_manager.h"
#include "executor/backend_executor.h"
#include "server/blocking_pool.h"
#include "server/shared_state.h"

// How a connection watches its client and where its blocking work runs.
struct ConnectionOptions {
    // A client from which nothing (no message or piece of one, no pong, no progress in taking
    // in a reply) arrives for this long while the connection waits on it is taken as gone: it
    // is pinged when quiet for half the limit and dropped when quiet for the whole limit,
    // counted from the last sign as it arrived (checked every eighth of it). From the host's
    // shutdown on, the connection gets this long in all, progress or not. The same limit
    // bounds the handshake and the close handshake. Zero: no limit.
    std::chrono::milliseconds clientTimeout{0};
    // Where executor calls that may block run (a connect, file work, the end of the
    // connection). Without a pool they run on the I/O thread.
    std::shared_ptr<BlockingWorkPool> blockingPool;
};

// Handler of one user-interface WebSocket connection. Always owned by a std::shared_ptr;
// each pending asynchronous operation keeps it alive. At most one executor call is under way
// at a time, and while one runs no read is pending: the handshake, then alternately one read
// and one reply, so replies and the end stay in order without a lock.
class WebSocketServer : public std::enable_shared_from_this<WebSocketServer> {
public:
    // The host has admitted the client in sharedState before it constructs the handler;
    // the handler gives that place back exactly once, whichever way the connection ends.
    WebSocketServer(boost::asio::ip::tcp::socket&& socket,
                    std::shared_ptr<ErrorManagerInterface> errorManager,
                    std::shared_ptr<SharedState> sharedState,
                    const std::string& addressFile = BackendExecutor::kDefaultAddressFile,
                    const std::string& recordingsFolder = BackendExecutor::kDefaultRecordingsFolder,
                    ConnectionOptions options = {});
    // A handler dropped without a successful shutdown of its executor (for instance when the
    // host tears its event loop down) still stops the robot and joins the network thread.
    ~WebSocketServer();

    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Called once, right after construction, with the HTTP upgrade request read by the host
    // and the bytes that arrived after it on the same connection (the client's first frames).
    void run(boost::beast::http::request<boost::beast::http::string_body> request,
             boost::asio::const_buffer following = {});

    // One terminate call with its result on the console; offered to the host.
    bool terminateExecutor_();

    // Host side, from any thread, when the host shuts down: a connection past its handshake
    // gets a close with code 1001 (going away) and ends when the close handshake does (or
    // fails); one still in its handshake has its socket shut down. Either way it ends through
    // its usual path: robot stopped, link shut down, place given back.
    void shutdownConnection();

    // Requests at least this long are read, run and answered off the I/O thread: reading
    // one of up to the message limit costs far more than a poll.
    static constexpr std::size_t kLargeRequest = 64 * 1024;

private:
    // Outcome of one request: whether it gets a reply, and the reply.
    struct Answer {
        bool ok = false;
        bool dropped = false;  // left unread at the end of the connection or the host
        std::string reply;
    };

    bool setup_();
    void start_();
    void onAccept_(boost::system::error_code ec);
    void read_();
    void readSome_();
    void onReadSome_(boost::system::error_code ec, std::size_t bytesRead);
    void onRead_(boost::system::error_code ec, std::size_t bytesRead);
    // A request of kLargeRequest bytes or more: read, run and answered on the pool. It waits
    // for its turn with a read pending, so that the client's pongs and its going away are
    // heard meanwhile; a message that arrives before the reply waits for it.
    void answerLarge_();
    // Wakes the large requests waiting for their turn, so that those of connections that
    // have ended, or of a host that shuts down, are dropped unread.
    static void wakeWaitingLarge_();
    bool writePrep_(std::string request, std::string& reply);
    bool respond_(const RequestJSON& request, std::string& reply);
    void answer_(Answer answer);
    void write_(std::string reply);
    void onWrite_(boost::system::error_code ec, std::size_t bytesWritten);
    bool forceTerminate_();

    // A reference to the handler held by a pending I/O operation. Once the connection has
    // ended it is let go on the pool: whichever goes last destroys the executor, whose store
    // closes an open recording with its syncs, and that must not happen on an I/O thread.
    class Ref {
    public:
        explicit Ref(std::shared_ptr<WebSocketServer> handler) : handler_(std::move(handler)) {}
        Ref(const Ref&) = default;
        Ref(Ref&&) = default;
        Ref& operator=(const Ref&) = delete;
        Ref& operator=(Ref&&) = delete;
        ~Ref();
        WebSocketServer& operator*() const { return *handler_; }
        WebSocketServer* operator->() const { return handler_.get(); }

    private:
        std::shared_ptr<WebSocketServer> handler_;
    };
    Ref ref_() { return Ref(shared_from_this()); }

    // Runs work where it may block, then `then` on this connection's executor. Work for a
    // request is left out once the host shuts down; `then` runs either way.
    enum class Work { setup, request };
    void offload_(Work kind, std::function<void()> work, std::function<void()> then);
    // Liveness: the time of the last sign of the client, and a watch that pings it when it
    // has been quiet for half the limit and drops it when quiet for the whole limit, also
    // while the host's close waits for a reply that the client does not take in.
    void heard_();
    void heardAt_(std::chrono::steady_clock::time_point when);
    void watchClient_();
    void onWatch_(boost::system::error_code ec);

    // Ends the connection: executor shut down (off the I/O thread), registry place given back.
    // While blocking work of the connection is under way, that waits for the work to return.
    void end_();
    void finish_();
    void releaseClient_();
    void closeForShutdown_();

    // Declared first, so destroyed last: once the executor has gone with its copies of a
    // large request, their pages are handed back to the system.
    struct PagesBack {
        bool large = false;
        ~PagesBack();
    } pagesBack_;

    boost::beast::multi_buffer buffer_;
    // The reply text, written by the executor straight into this storage and sent from it;
    // it keeps its capacity from one reply to the next.
    std::string writeBuffer_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    BackendExecutor executor_;
    std::shared_ptr<ErrorManagerInterface> errorManager_;
    std::shared_ptr<SharedState> sharedState_;
    ConnectionOptions options_;
    boost::asio::steady_timer liveness_;
    std::chrono::steady_clock::time_point quietSince_{};
    std::chrono::steady_clock::time_point pingSentAt_{};
    // From the host's shutdown: when the connection is cut, whatever the client does.
    std::chrono::steady_clock::time_point closeBy_{};

    // The upgrade request, kept from run until the handshake starts.
    boost::beast::http::request<boost::beast::http::string_body> upgrade_;
    std::string following_;

    // The executor's network thread was started and no terminate has succeeded since.
    bool linkRunning_ = false;
    bool released_ = false;
    bool open_ = false;        // the handshake is done
    bool ended_ = false;       // the end procedure has started
    bool closing_ = false;     // the host has started its close
    bool closeDone_ = false;   // that close has ended, one way or the other
    bool busy_ = false;        // blocking work of this connection is under way
    bool timedOut_ = false;    // closed for the client's silence
    bool writing_ = false;     // a reply is being sent
    bool unsent_ = false;      // the last reply may still wait in the socket's send buffer
    bool replied_ = false;     // a reply was sent since the watch last looked
    bool reading_ = false;     // a read is pending
    bool pinging_ = false;     // a ping is on its way out
    bool readAhead_ = false;   // a large request is on its way to its reply; reads go on
    bool parked_ = false;      // a whole message read ahead waits for that reply
    bool finishAfterWork_ = false;  // ended while blocking work was under way
    bool readCancelled_ = false;    // the end cut short a read left pending
    std::uint64_t acked_ = 0;       // bytes the client had taken in, as last seen by the watch
    // Set from any thread: the host shuts down (request work not yet begun is left out), and
    // the connection has ended (references are let go on the pool).
    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> gone_{false};
    // A large request of this connection waits for its turn to be read: the client is
    // watched as at any other time, since the host has not begun on it.
    std::atomic<bool> waitingTurn_{false};
};
