#include "server/websocket_server.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A handler over one end of a loopback TCP connection, admitted in a registry of one place.
class HandlerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/cobot_ws_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ioc_.emplace();
        tcp::acceptor acceptor(*ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        client_.emplace(*ioc_);
        client_->connect(acceptor.local_endpoint());
        tcp::socket server(*ioc_);
        acceptor.accept(server);

        manager_ = std::make_shared<ErrorManager>();
        manager_->setupErrorMap();
        state_ = std::make_shared<SharedState>(1);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(state_->addClient());
        handler_ = std::make_shared<WebSocketServer>(std::move(server), manager_, state_,
                                                     (dir_ / "ip.csv").string(), dir_.string() + "/");
    }

    void TearDown() override
    {
        handler_.reset();
        client_.reset();
        ioc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string output() { return testing::internal::GetCapturedStdout(); }

    std::filesystem::path dir_;
    std::optional<net::io_context> ioc_;
    std::optional<tcp::socket> client_;
    std::shared_ptr<ErrorManager> manager_;
    std::shared_ptr<SharedState> state_;
    std::shared_ptr<WebSocketServer> handler_;
};

TEST_F(HandlerFixture, TerminateExecutorPrintsItsResult)
{
    const bool result = handler_->terminateExecutor_();
    const std::string text = output();
    const std::string line = std::string("termination status of server : ") + (result ? "1" : "0") + "\n";
    ASSERT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(text.size() - line.size()), line) << text;
    EXPECT_NE(text.find("called terminate from backend_executor\n"), std::string::npos) << text;
}

TEST_F(HandlerFixture, HandlerDroppedWithAPendingHandshakeStillShutsItsLinkDown)
{
    http::request<http::string_body> upgrade{http::verb::get, "/", 11};
    upgrade.set(http::field::host, "127.0.0.1");
    upgrade.set(http::field::upgrade, "websocket");
    upgrade.set(http::field::connection, "upgrade");
    upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    upgrade.set(http::field::sec_websocket_version, "13");
    handler_->run(upgrade);
    // Only the pending handshake keeps the handler now; tearing the loop down destroys it,
    // as the host does when it stops.
    handler_.reset();
    client_.reset();
    ioc_.reset();
    const std::string text = output();
    EXPECT_NE(text.find("setup websocket server\n"), std::string::npos) << text;
    EXPECT_NE(text.find("called terminate from backend_executor\n"), std::string::npos) << text;
    EXPECT_NE(text.find("removed client\n"), std::string::npos) << text;
    EXPECT_EQ(state_->getNConnectedClients_(), 0);
}

TEST_F(HandlerFixture, PlaceIsGivenBackOnceEvenIfRunIsNeverCalled)
{
    handler_.reset();
    const std::string text = output();
    EXPECT_EQ(state_->getNConnectedClients_(), 0);
    EXPECT_EQ(text.find("removed client\n"), text.rfind("removed client\n")) << text;
}

// Notes the thread that destroys it: the connection handler holds the last reference.
class NotingErrorManager : public ErrorManager {
public:
    explicit NotingErrorManager(std::atomic<bool>& destroyed, std::thread::id& on)
        : destroyed_(destroyed), on_(on)
    {
    }
    ~NotingErrorManager() override
    {
        on_ = std::this_thread::get_id();
        destroyed_ = true;
    }

private:
    std::atomic<bool>& destroyed_;
    std::thread::id& on_;
};

// The host shuts a connection down while its client takes its time to answer the close: the
// end (run on the pool) is done first, and the close that completes later on the I/O thread
// holds the last reference. The handler, with its executor and store, still goes on the pool.
TEST(HandlerEnd, LastReferenceIsLetGoOffTheIOThread)
{
    char pattern[] = "/tmp/cobot_ws_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    net::io_context ioc;                          // run by this thread only: it is the I/O thread
    const auto busy = net::make_work_guard(ioc);  // while the pool works, nothing else is pending
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));

    std::atomic<bool> handshaken{false};
    std::promise<void> answerClose;
    std::future<void> closeAnswered = answerClose.get_future();
    std::thread client([&, endpoint = acceptor.local_endpoint()] {
        net::io_context clientIoc;
        websocket::stream<tcp::socket> ws(clientIoc);
        beast::error_code ec;
        ws.next_layer().connect(endpoint, ec);
        ws.async_handshake("127.0.0.1", "/", [&](beast::error_code e) { handshaken = !e; });
        clientIoc.run_for(std::chrono::seconds(30));
        closeAnswered.wait_for(std::chrono::seconds(30));
        beast::flat_buffer buffer;
        ws.async_read(buffer, [](beast::error_code, std::size_t) {});  // answers the close
        clientIoc.restart();
        clientIoc.run_for(std::chrono::seconds(30));
    });

    // Whatever fails below, the client is let go and joined.
    struct Joiner {
        std::promise<void>& answer;
        std::thread& thread;
        ~Joiner()
        {
            try {
                answer.set_value();
            } catch (const std::future_error&) {
            }
            thread.join();
        }
    } joiner{answerClose, client};
    tcp::socket server(ioc);
    acceptor.accept(server);
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    http::read(server, buffer, upgrade);

    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn;
    std::shared_ptr<ErrorManagerInterface> manager =
        std::make_shared<NotingErrorManager>(destroyed, destroyedOn);
    auto state = std::make_shared<SharedState>(1);
    ASSERT_TRUE(state->addClient());
    ConnectionOptions options;
    options.clientTimeout = std::chrono::seconds(20);
    options.blockingPool = std::make_shared<BlockingWorkPool>();
    testing::internal::CaptureStdout();
    auto handler = std::make_shared<WebSocketServer>(std::move(server), manager, state,
                                                     (dir / "ip.csv").string(), dir.string() + "/", options);
    manager.reset();
    handler->run(upgrade);
    const auto bounded = [&ioc](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            ioc.run_one_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(bounded([&] { return handshaken.load(); }));

    std::weak_ptr<WebSocketServer> watched = handler;
    handler->shutdownConnection();
    handler.reset();
    // The end runs on the pool and gives the place back; the close waits for the client.
    ASSERT_TRUE(bounded([&] { return state->getNConnectedClients_() == 0; }));
    // Until the ending job has let go of its reference, only the pending operations hold one.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    long held = watched.use_count();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = watched.use_count();
        if (now == held || std::chrono::steady_clock::now() > settle)
            break;
        held = now;
    }
    ASSERT_FALSE(destroyed);

    answerClose.set_value();
    EXPECT_TRUE(bounded([&] { return watched.expired(); }));
    options.blockingPool->stop();  // runs what was handed to it
    EXPECT_TRUE(destroyed);
    EXPECT_NE(destroyedOn, std::this_thread::get_id());
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("removed client\n"), std::string::npos) << text;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
