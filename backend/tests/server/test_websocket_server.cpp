#include "server/websocket_server.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net = boost::asio;
namespace http = boost::beast::http;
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

}  // namespace
