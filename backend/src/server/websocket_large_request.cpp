// Requests of kLargeRequest bytes or more: read, run and answered off the I/O thread.

#include <condition_variable>
#include <mutex>

#include <boost/asio/buffer.hpp>

#include "server/connection_console.h"
#include "server/memory_return.h"
#include "server/websocket_server.h"

namespace beast = boost::beast;
namespace net = boost::asio;
using connection_console::printLine;

namespace {

// Reading a large request can take many times its size in memory; one read at a time in the
// process keeps the peak to one such request beside the messages being received. Only the
// reading: what the request then asks for may block, and runs as any other request.
struct Turn {
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;
};
Turn largeRequests;

// Holds the turn while it lives; gives it up when it does not get it because `drop` came
// first.
class TurnTaken {
public:
    template <class Drop>
    explicit TurnTaken(Drop drop)
    {
        std::unique_lock<std::mutex> lock(largeRequests.mutex);
        largeRequests.changed.wait(lock, [&] { return !largeRequests.taken || drop(); });
        held_ = !drop();
        largeRequests.taken = largeRequests.taken || held_;
    }
    ~TurnTaken()
    {
        if (!held_)
            return;
        {
            std::lock_guard<std::mutex> lock(largeRequests.mutex);
            largeRequests.taken = false;
        }
        largeRequests.changed.notify_all();
    }
    TurnTaken(const TurnTaken&) = delete;
    TurnTaken& operator=(const TurnTaken&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_ = false;
};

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

}  // namespace

WebSocketServer::PagesBack::~PagesBack()
{
    if (large)
        returnFreedMemory();
}

void WebSocketServer::answerLarge_()
{
    pagesBack_.large = true;
    // The message goes to the worker as it is: even copying it out of its pieces would take
    // the I/O thread for tens of milliseconds.
    auto message = std::make_shared<beast::multi_buffer>(std::move(buffer_));
    buffer_ = beast::multi_buffer();
    auto answer = std::make_shared<Answer>();
    readAhead_ = true;
    waitingTurn_ = true;
    offload_(
        Work::request,
        [this, answer, message] {
            RequestJSON request;
            bool parsed = false;
            {
                // Not read at all once its connection has ended or the host shuts down.
                const TurnTaken oneAtATime([this] { return shuttingDown_.load() || gone_.load(); });
                waitingTurn_ = false;
                if (!oneAtATime) {
                    answer->dropped = true;
                    return;
                }
                parsed = executor_.parseRequest(takeText(*message), request);
            }
            if (!parsed)
                printLine("Failed to parse stream\n");
            else
                answer->ok = respond_(request, answer->reply);
            request = RequestJSON();
            returnFreedMemory();
        },
        [this, answer] {
            if (answer->dropped) {
                readAhead_ = false;
                if (closing_)
                    end_();
                return;
            }
            answer_(std::move(*answer));
        });
    // Meanwhile the client's pongs, a close or a drop are heard, so that a client that goes
    // away while its request waits is not kept for as long as others' requests take.
    if (!reading_)
        readSome_();
}

void WebSocketServer::wakeWaitingLarge_()
{
    {
        std::lock_guard<std::mutex> lock(largeRequests.mutex);
    }
    largeRequests.changed.notify_all();
}
