// Requests of kLargeRequest bytes or more: read, run and answered off the I/O thread.

#include <malloc.h>

#include <mutex>

#include <boost/asio/buffer.hpp>

#include "server/connection_console.h"
#include "server/websocket_server.h"

namespace beast = boost::beast;
namespace net = boost::asio;
using connection_console::printLine;

namespace {

// Reading a large request can take many times its size in memory; one read at a time in the
// process keeps the peak to one such request beside the messages being received. Only the
// reading: what the request then asks for may block, and runs as any other request.
std::mutex largeRequests;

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
        malloc_trim(0);
}

void WebSocketServer::answerLarge_()
{
    pagesBack_.large = true;
    // The message goes to the worker as it is: even copying it out of its pieces would take
    // the I/O thread for tens of milliseconds.
    auto message = std::make_shared<beast::multi_buffer>(std::move(buffer_));
    buffer_ = beast::multi_buffer();
    auto answer = std::make_shared<Answer>();
    offload_(
        Work::request,
        [this, answer, message] {
            RequestJSON request;
            bool parsed = false;
            {
                std::lock_guard<std::mutex> oneAtATime(largeRequests);
                parsed = executor_.parseRequest(takeText(*message), request);
            }
            if (!parsed)
                printLine("Failed to parse stream\n");
            else
                answer->ok = respond_(request, answer->reply);
            request = RequestJSON();
            // Reading the request may have taken many times its size; give that back now
            // rather than keep it for the life of the process.
            malloc_trim(0);
        },
        [this, answer] { answer_(std::move(*answer)); });
}
