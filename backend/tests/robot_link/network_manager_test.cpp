#include "robot_link/network_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "loopback_peer.h"
#include "robot_link/socket_communication.h"

using loopback::Fd;
using loopback::Listener;
using loopback::TempDir;
using loopback::waitUntil;
using namespace std::chrono_literals;

namespace {

using ClientManager = NetworkManager<SocketClientCommWrapper, std::string, std::string, comm_client>;

class ManagerProbe : public ClientManager {
public:
    using ClientManager::ClientManager;
    using ClientManager::clientComm_;
};

std::string slot(ClientManager& manager)
{
    std::string text;
    manager.getData(text);
    return text;
}

// The peer's half of one exchange: send a frame, return the answer's body.
std::string exchange(const Fd& peer, const std::string& body)
{
    loopback::sendAll(peer.get(), "#" + body + "#");
    bool ok = false;
    std::string answer = loopback::recvFrame(peer.get(), ok);
    EXPECT_TRUE(ok) << "no answer to " << body;
    return answer;
}

class NetworkManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener_.valid());
        loopback::writeAddressFile(cfg_, listener_.port());
    }

    void connectPeer(ClientManager& manager)
    {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(manager.connect());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connection established with peer.\n");
        peer_ = listener_.accept();
        ASSERT_TRUE(peer_.valid());
        EXPECT_TRUE(manager.isPeerConnected());
    }

    TempDir dir_;
    std::string cfg_ = dir_.file("ip.csv");
    Listener listener_;
    Fd peer_;
};

TEST_F(NetworkManagerTest, SetupAndShutdownWithoutConnecting)
{
    ClientManager manager(cfg_);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(manager.setup());
    EXPECT_FALSE(manager.isPeerConnected());
    EXPECT_TRUE(manager.shutdown());
    EXPECT_TRUE(manager.shutdown());
    EXPECT_TRUE(manager.setup());  // may follow a shutdown again
    EXPECT_TRUE(manager.shutdown());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "communication pipeline setup - acting as client\n"
              "shutdown network\n"
              "shutdown network\n"
              "communication pipeline setup - acting as client\n"
              "shutdown network\n");
}

TEST_F(NetworkManagerTest, UnknownRoleStartsNoThread)
{
    NetworkManager<SocketClientCommWrapper, std::string, std::string, static_cast<CommType>(3)> manager(cfg_);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.setup());
    EXPECT_TRUE(manager.shutdown());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No know type of communication\nshutdown network\n");
}

TEST_F(NetworkManagerTest, AnswersEachFrameWithTheSendSlotUntilReplaced)
{
    ClientManager manager(cfg_);
    ASSERT_TRUE(manager.setup());
    manager.setData("first");  // while not connected nothing is sent
    connectPeer(manager);
    EXPECT_EQ(loopback::recvSome(peer_.get(), 100), "") << "the controller speaks first";
    EXPECT_EQ(slot(manager), "");

    EXPECT_EQ(exchange(peer_, "rx-1"), "first");
    EXPECT_TRUE(waitUntil([&] { return slot(manager) == "rx-1"; }));
    EXPECT_EQ(exchange(peer_, "rx-2"), "first");
    manager.setData("second");
    EXPECT_EQ(exchange(peer_, "rx-3"), "second");
    EXPECT_EQ(exchange(peer_, "rx-4"), "second");
    EXPECT_TRUE(waitUntil([&] { return slot(manager) == "rx-4"; }));
    EXPECT_TRUE(manager.isPeerConnected());

    auto next = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(50ms);
        loopback::sendAll(peer_.get(), "#rx-5#");
    });
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.disconnect());
    // Closing waits for the step under way only, never for a fresh read.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    next.get();
    EXPECT_TRUE(manager.shutdown());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "socket connection closed\nshutdown network\n");
    EXPECT_FALSE(manager.isPeerConnected());
    EXPECT_TRUE(loopback::waitForClose(peer_.get()));
}

TEST_F(NetworkManagerTest, ClosedPeerDropsTheLinkAndReconnectKeepsTheLastFrame)
{
    ClientManager manager(cfg_);
    ASSERT_TRUE(manager.setup());
    manager.setData("answer");
    connectPeer(manager);
    exchange(peer_, "last of the first link");
    peer_.reset();
    EXPECT_TRUE(waitUntil([&] { return !manager.isPeerConnected(); }, 2000ms));
    manager.clearResource();
    EXPECT_FALSE(manager.isPeerConnected());

    connectPeer(manager);
    EXPECT_EQ(slot(manager), "last of the first link");
    EXPECT_EQ(exchange(peer_, "first of the second link"), "answer");
    EXPECT_TRUE(waitUntil([&] { return slot(manager) == "first of the second link"; }));
    peer_.reset();
    EXPECT_TRUE(manager.shutdown());
    manager.clearResource();
}

TEST_F(NetworkManagerTest, SilentPeerDropsTheLinkAfterFiveSeconds)
{
    ClientManager manager(cfg_);
    ASSERT_TRUE(manager.setup());
    connectPeer(manager);
    exchange(peer_, "only frame");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return !manager.isPeerConnected(); }, 9000ms));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 8000ms);
    EXPECT_EQ(slot(manager), "only frame");
    manager.clearResource();
    EXPECT_TRUE(loopback::waitForClose(peer_.get()));
    manager.shutdown();
}

TEST_F(NetworkManagerTest, FrameWhoseAnswerFailsIsDropped)
{
    // Drives the exchange step directly (no thread) so the peer's reset is
    // certain to have arrived before the answer is sent.
    ManagerProbe manager(cfg_);
    manager.setData("answer");
    connectPeer(manager);
    loopback::sendAll(peer_.get(), "#kept#");
    manager.clientComm_();
    bool ok = false;
    loopback::recvFrame(peer_.get(), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(slot(manager), "kept");

    loopback::sendAll(peer_.get(), "#dropped#");
    loopback::closeWithReset(peer_);
    std::this_thread::sleep_for(100ms);
    manager.clientComm_();
    EXPECT_FALSE(manager.isPeerConnected());
    EXPECT_EQ(slot(manager), "kept");
    manager.clearResource();
}

TEST_F(NetworkManagerTest, DisconnectWaitsForTheExchangeUnderWay)
{
    ClientManager manager(cfg_);
    ASSERT_TRUE(manager.setup());
    manager.setData("answer");
    connectPeer(manager);
    std::this_thread::sleep_for(100ms);  // the network thread is now waiting for a frame

    auto late = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(400ms);
        loopback::sendAll(peer_.get(), "#late#");
        bool ok = false;
        const std::string answer = loopback::recvFrame(peer_.get(), ok);
        return ok ? answer : std::string("<no answer>");
    });
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.disconnect());
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    testing::internal::GetCapturedStdout();
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_FALSE(manager.isPeerConnected());
    EXPECT_EQ(late.get(), "answer") << "the step under way finished before the socket closed";
    EXPECT_EQ(slot(manager), "late");
    EXPECT_TRUE(loopback::waitForClose(peer_.get()));
    manager.shutdown();
}

TEST_F(NetworkManagerTest, DestroyingARunningManagerJoinsItsThread)
{
    std::future<void> next;
    const auto t0 = std::chrono::steady_clock::now();
    {
        ClientManager manager(cfg_);
        ASSERT_TRUE(manager.setup());
        connectPeer(manager);
        exchange(peer_, "frame");
        // Destroyed here while connected and running; the controller's next
        // frame ends the exchange under way.
        next = std::async(std::launch::async, [this] {
            std::this_thread::sleep_for(100ms);
            loopback::sendAll(peer_.get(), "#frame#");
        });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    next.get();
    EXPECT_TRUE(loopback::waitForClose(peer_.get()));
    {
        ClientManager idle(cfg_);
        ASSERT_TRUE(idle.setup());
    }
}

}  // namespace
