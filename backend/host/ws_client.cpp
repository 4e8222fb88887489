// ws_client: a small WebSocket client for the cobot host. Without requests it runs a short
// scripted session over the main road (connect, configure, start, feedback, record, list,
// stop, disconnect) and prints every reply; with --request it sends the given texts in order;
// with --stdin it sends the lines of its standard input, one request each, as they come.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The replies put one item per line; on a terminal one line per reply reads better.
std::string compact(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            while (i + 1 < text.size() && text[i + 1] == ' ')
                ++i;
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Client {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    bool raw = false;

    std::string show(const std::string& reply) const { return raw ? reply : compact(reply); }

    void open(const std::string& host, const std::string& port)
    {
        tcp::resolver resolver(ioc);
        net::connect(ws.next_layer(), resolver.resolve(host, port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake(host + ":" + port, "/");
    }

    std::string send(const std::string& request, bool print = true)
    {
        if (print)
            std::cout << ">>> " << request << "\n";
        ws.write(net::buffer(request));
        beast::flat_buffer buffer;
        ws.read(buffer);
        std::string reply = beast::buffers_to_string(buffer.data());
        if (print)
            std::cout << "<<< " << show(reply) << "\n" << std::endl;
        return reply;
    }

    void close() { ws.close(websocket::close_code::normal); }
};

int statusOf(const std::string& reply)
{
    static const std::regex status("\"status\": *([0-9]+)");
    std::smatch m;
    return std::regex_search(reply, m, status) ? std::stoi(m[1]) : -1;
}

std::string action(int a)
{
    return "{\"meta\": {\"action\": " + std::to_string(a) + "}}";
}

// Polls until the reply shows the wanted status (or an error); prints the last reply.
std::string pollUntil(Client& c, int wanted, const char* what)
{
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int polls = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The command frame goes out at the controller's pace (100 frames a second by default):
        // a request sent before the next exchange would replace the action just queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply = c.send(action(0), false);
        ++polls;
        const int s = statusOf(reply);
        if (s == wanted || s == 6)
            break;
    }
    std::cout << "--- " << what << ": status " << statusOf(reply) << " after " << polls << " poll(s)\n";
    std::cout << "<<< " << c.show(reply) << "\n" << std::endl;
    return reply;
}

int scriptedSession(Client& c)
{
    const std::string label =
        "demo_" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    std::cout
        << "=== poll, and clear an error left over from an earlier session (the error state is shared)\n";
    if (statusOf(c.send(action(0))) == 6)
        c.send(action(11));

    std::cout << "=== connect to the robot controller\n";
    c.send(action(1));
    if (statusOf(pollUntil(c, 2, "robot ready")) != 2) {
        std::cout << "the robot did not become ready; is the controller address file right?\n";
        return 1;
    }

    std::cout << "=== motion configuration: controller 18, one joint target in degrees, recording label "
              << label << " (live mode)\n";
    c.send(
        "{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": {\"controller\": 18, "
        "\"target_position\": [10, 20, 30, 0, 15, 0], \"target_time\": 2.0, \"flexibility_factor\": 0.5, "
        "\"safety_mode\": 0, \"script_config\": {\"label\": \"" +
        label + "\", \"iterations\": 1, \"mode\": 1}}}}");

    std::cout << "=== start the robot\n";
    c.send(action(4));
    pollUntil(c, 4, "robot running (live feedback in \"feedback\")");

    std::cout << "=== record three points from the live feedback\n";
    c.send(action(7));
    for (int i = 0; i < 3; ++i) {  // the arm moves between the points
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.send("{\"meta\": {\"action\": 9}, \"data\": {}}", false);
    }
    std::cout << "(three record-point requests sent)\n";
    c.send(action(8));

    std::cout << "=== list the stored recordings\n";
    c.send(action(12));

    std::cout << "=== stop the robot\n";
    c.send(action(5));
    pollUntil(c, 2, "robot stopped");

    std::cout << "=== disconnect\n";
    c.close();
    std::cout << "closed the WebSocket connection\n";
    return 0;
}

// A line of standard input as a request: a bare number stands for that action alone.
std::string requestOf(std::string line)
{
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    line.erase(0, first == std::string::npos ? line.size() : first);
    const bool number =
        !line.empty() && line.size() < 4 && line.find_first_not_of("0123456789") == std::string::npos;
    return number ? action(std::stoi(line)) : line;
}

// Requests from standard input, one per line, each sent once the previous reply has come; the
// connection is held until the input ends and then closed normally. A read stays pending all
// along on a thread of its own, so the host's pings are answered while nobody types.
int linesSession(Client& c)
{
    const bool echo = ::isatty(STDIN_FILENO) == 0;  // a terminal shows what was typed
    std::mutex mutex;
    std::condition_variable changed;
    bool replied = false, closed = false;
    bool closing = false;  // on the I/O thread only
    beast::flat_buffer buffer;
    // The end of the connection that this side did not ask for ends the program, whatever
    // the input is waiting for.
    const auto lost = [&c](const char* what, beast::error_code ec) {
        std::cout.flush();
        std::cerr << "ws_client: " << what << ": " << ec.message();
        if (ec == websocket::error::closed)
            std::cerr << " (close code " << c.ws.reason().code << ")";
        std::cerr << std::endl;
        ::_exit(1);
    };
    std::function<void()> readNext = [&] {
        c.ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            if (ec && !closing)
                lost("the connection ended", ec);
            if (ec)
                return;
            std::cout << "<<< " << c.show(beast::buffers_to_string(buffer.data())) << std::endl;
            buffer.consume(buffer.size());
            {
                std::lock_guard<std::mutex> lock(mutex);
                replied = true;
            }
            changed.notify_one();
            readNext();
        });
    };
    readNext();
    std::thread io([&c] { c.ioc.run(); });

    std::string line, request;
    while (std::getline(std::cin, line)) {
        request = requestOf(line);
        if (request.empty())
            continue;
        if (echo)
            std::cout << ">>> " << request << std::endl;
        std::unique_lock<std::mutex> lock(mutex);
        replied = false;
        net::post(c.ioc, [&] {
            c.ws.async_write(net::buffer(request), [&](beast::error_code ec, std::size_t) {
                if (ec)
                    lost("failed to send", ec);
            });
        });
        changed.wait(lock, [&] { return replied; });
    }
    net::post(c.ioc, [&] {
        closing = true;
        c.ws.async_close(websocket::close_code::normal, [&](beast::error_code ec) {
            if (ec)
                lost("failed to close", ec);
            {
                std::lock_guard<std::mutex> lock(mutex);
                closed = true;
            }
            changed.notify_one();
        });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return closed; });
    }
    io.join();  // the pending read ends with the close
    std::cout << "closed the WebSocket connection" << std::endl;
    return 0;
}

void usage(const char* program)
{
    std::cout << "Usage: " << program
              << " [--host HOST] [--port PORT] [--raw] [--request JSON... | --stdin]\n"
              << "Without --request or --stdin runs a short scripted session and prints the replies\n"
              << "(one line each; --raw prints them as sent).\n"
              << "--request JSON  sends JSON, waits for its reply; repeatable; then closes.\n"
              << "--stdin         sends each line of standard input once the previous reply has\n"
              << "                come (a bare number N stands for {\"meta\": {\"action\": N}}), prints\n"
              << "                each reply as it comes, and closes when the input ends.\n";
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string host = "127.0.0.1", port = "9002";
    std::vector<std::string> requests;
    bool raw = false, lines = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(argv[0]);
            return 0;
        }
        if (arg == "--raw") {
            raw = true;
            continue;
        }
        if (arg == "--stdin") {
            lines = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--host")
            host = value;
        else if (arg == "--port")
            port = value;
        else if (arg == "--request")
            requests.push_back(value);
        else {
            usage(argv[0]);
            return 2;
        }
    }
    if (lines && !requests.empty()) {
        usage(argv[0]);
        return 2;
    }

    try {
        Client c;
        c.raw = raw;
        c.open(host, port);
        std::cout << "connected to ws://" << host << ":" << port << "\n" << (lines ? "" : "\n") << std::flush;
        if (lines)
            return linesSession(c);
        if (requests.empty())
            return scriptedSession(c);
        for (const auto& r : requests)
            c.send(r);
        c.close();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ws_client: " << e.what() << "\n";
        return 1;
    }
}
