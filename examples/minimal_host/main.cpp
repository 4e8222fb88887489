// minimal_host: the smallest host program around the backend libraries. It accepts one
// user-interface client on loopback, serves its WebSocket connection and exits when that
// connection has ended.
//   minimal_host [--port PORT] [--ip-file PATH] [--recordings DIR]
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "error/error_manager.h"
#include "server/shared_state.h"
#include "server/websocket_server.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

int main(int argc, char* argv[])
{
    unsigned long port = 9002;  // 0: any free port
    std::string ipFile = "/opt/kelvorn/cobot_backend/config/ip.csv";
    std::string recordings = "/opt/kelvorn/recorded_scripts/";
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value && name == "--port") {
            char* end = nullptr;
            port = std::strtoul(value, &end, 10);
            if (*value != '\0' && *end == '\0' && port <= 65535)
                continue;
        }
        if (value && name == "--ip-file") {
            ipFile = value;
            continue;
        }
        if (value && name == "--recordings" && *value) {
            recordings = value;
            // The store joins folder and label directly.
            if (recordings.back() != '/')
                recordings += '/';
            continue;
        }
        std::cerr << "usage: " << argv[0] << " [--port PORT] [--ip-file PATH] [--recordings DIR]\n";
        return 2;
    }

    try {
        // One connection served by one thread, so nothing calls the error manager from two
        // threads at once and it needs no lock. A host that serves several connections on
        // several I/O threads must serialise the calls on a shared manager.
        auto manager = std::make_shared<ErrorManager>();
        manager->setupErrorMap();
        std::shared_ptr<ErrorManagerInterface> errorManager = std::move(manager);
        auto registry = std::make_shared<SharedState>(1);

        net::io_context ioc{1};
        tcp::acceptor acceptor(
            ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        std::cout << "minimal_host listening on ws://127.0.0.1:" << acceptor.local_endpoint().port()
                  << std::endl;

        beast::tcp_stream stream(acceptor.accept());
        acceptor.close();
        // A client that connects and says nothing must not hold the program forever.
        stream.expires_after(std::chrono::seconds(10));
        // A WebSocket client sends nothing after its upgrade request until it has the
        // handshake response, so the buffer holds no bytes beyond the request.
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        int status = 0;
        http::async_read(stream, buffer, request, [&](beast::error_code ec, std::size_t) {
            if (ec || !beast::websocket::is_upgrade(request)) {
                std::cerr << "minimal_host: no WebSocket upgrade request"
                          << (ec ? ": " + ec.message() : std::string()) << "\n";
                status = 1;
                return;
            }
            stream.expires_never();
            if (!registry->addClient()) {
                status = 1;
                return;
            }
            // The handler keeps itself alive through its pending operations; the loop runs
            // until the connection has ended and the handler is gone.
            auto handler = std::make_shared<WebSocketServer>(stream.release_socket(), errorManager, registry,
                                                             ipFile, recordings);
            handler->run(std::move(request));
        });
        ioc.run();
        std::cout << "minimal_host: connection ended, " << registry->getNConnectedClients_()
                  << " client(s) still admitted" << std::endl;
        return status;
    } catch (const std::exception& e) {
        std::cerr << "minimal_host: " << e.what() << "\n";
        return 1;
    }
}
