#include "robot_link/network_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    using ClientManager::clientComm_;
    using ClientManager::ClientManager;

    // Whether the network thread is inside an exchange step: it holds the exchange lock from
    // before its read until after its answer.
    bool stepUnderWay()
    {
        if (!exchangeMutex_.try_lock()) {
            return true;
        }
        exchangeMutex_.unlock();
        return false;
    }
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
    // Closing waits for the step under way only, never for a fresh read (which would last the
    // whole 5 s read limit).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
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
    EXPECT_TRUE(waitUntil([&] { return !manager.isPeerConnected(); }));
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
    // Taken before the exchange: the read that runs into the limit starts after its answer.
    const auto t0 = std::chrono::steady_clock::now();
    exchange(peer_, "only frame");
    ASSERT_TRUE(waitUntil([&] { return !manager.isPeerConnected(); }, 30000ms));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 12000ms);
    EXPECT_EQ(slot(manager), "only frame");
    manager.clearResource();
    EXPECT_TRUE(loopback::waitForClose(peer_.get()));
    manager.shutdown();
}

TEST_F(NetworkManagerTest, FrameWhoseAnswerFailsIsDropped)
{
    // Drives the exchange step directly (no thread), once the peer's reset has
    // arrived, so that the answer is certain to fail.
    ManagerProbe manager(cfg_);
    manager.setData("answer");
    connectPeer(manager);
    loopback::sendAll(peer_.get(), "#kept#");
    manager.clientComm_();
    bool ok = false;
    loopback::recvFrame(peer_.get(), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(slot(manager), "kept");

    const int managerEnd = loopback::localPeerOf(peer_.get());
    ASSERT_GE(managerEnd, 0);
    loopback::sendAll(peer_.get(), "#dropped#");
    loopback::closeWithReset(peer_);
    ASSERT_TRUE(loopback::waitForReset(managerEnd));
    manager.clientComm_();
    EXPECT_FALSE(manager.isPeerConnected());
    EXPECT_EQ(slot(manager), "kept");
    manager.clearResource();
}

TEST_F(NetworkManagerTest, DisconnectWaitsForTheExchangeUnderWay)
{
    ManagerProbe manager(cfg_);
    ASSERT_TRUE(manager.setup());
    manager.setData("answer");
    connectPeer(manager);
    // The network thread is now waiting for a frame.
    ASSERT_TRUE(waitUntil([&] { return manager.stepUnderWay(); }));

    // Taken before the frame is sent: the disconnect cannot end before the late answer.
    const auto t0 = std::chrono::steady_clock::now();
    auto late = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(400ms);
        loopback::sendAll(peer_.get(), "#late#");
        bool ok = false;
        const std::string answer = loopback::recvFrame(peer_.get(), ok);
        return ok ? answer : std::string("<no answer>");
    });
    testing::internal::CaptureStdout();
    EXPECT_TRUE(manager.disconnect());
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    testing::internal::GetCapturedStdout();
    EXPECT_GE(elapsed, 400ms);
    // Not a fresh read after the late frame either: that one would last the 5 s read limit.
    EXPECT_LT(elapsed, 4500ms);
    EXPECT_FALSE(manager.isPeerConnected());
    EXPECT_EQ(late.get(), "answer") << "the step under way finished before the socket closed";
    EXPECT_EQ(slot(manager), "late");
    EXPECT_TRUE(loopback::waitForClose(peer_.get()));
    manager.shutdown();
}

TEST_F(NetworkManagerTest, ThreadSleepsUntilSomethingWakesIt)
{
    ClientManager manager(cfg_);
    ASSERT_TRUE(manager.setup());
    std::vector<pid_t> threads;
    ASSERT_TRUE(waitUntil([&] {
        threads = loopback::threadsNamed("robot-link");
        return threads.size() == 1;
    }));
    const pid_t tid = threads.front();

    // Nothing may wake the thread within these windows, however long they are; they are kept
    // short. First while no controller is connected, then while the controller is between frames.
    ASSERT_TRUE(waitUntil([&] { return loopback::threadSleeping(tid); }));
    long before = loopback::contextSwitches(tid);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(loopback::contextSwitches(tid), before) << "woke up while not connected";

    manager.setData("answer");
    connectPeer(manager);
    EXPECT_EQ(exchange(peer_, "frame"), "answer") << "connect woke the thread";
    ASSERT_TRUE(waitUntil([&] { return loopback::threadSleeping(tid); }));
    before = loopback::contextSwitches(tid);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(loopback::contextSwitches(tid), before) << "woke up between the controller's frames";

    peer_.reset();
    ASSERT_TRUE(waitUntil([&] { return !manager.isPeerConnected(); }));
    manager.clearResource();
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(manager.shutdown());
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms) << "shutdown woke the thread";
}

// After a bulk answer the controller may take up to 300 s for its next frame. A close waits for
// it past the short limit, so a controller within its limits still gets the answer in the slot
// (the stop, at a connection's end).
TEST_F(NetworkManagerTest, ClosingAfterABulkAnswerWaitsForTheControllersSlowFrame)
{
    const std::string bulk(5000, 'b');
    const auto slowFrame = ClientManager::kCloseWait + 1500ms;
    auto manager = std::make_unique<ManagerProbe>(cfg_);
    ASSERT_TRUE(manager->setup());
    std::vector<pid_t> threads;
    ASSERT_TRUE(waitUntil([&] {
        threads = loopback::threadsNamed("robot-link");
        return threads.size() == 1;
    }));
    // The step that answered may still be ending; the next one sleeps in its read.
    const auto waitingForTheController = [&] {
        return waitUntil(
            [&] { return manager->stepUnderWay() && loopback::threadSleeping(threads.front()); });
    };
    const auto closeAnswersTheSlowFrame = [&](const std::function<void()>& close) {
        manager->setData(bulk);
        connectPeer(*manager);
        EXPECT_EQ(exchange(peer_, "frame"), bulk);
        ASSERT_TRUE(waitingForTheController());
        manager->setData("stop");
        // Taken before the frame's delay begins: the close cannot end before the frame.
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(slowFrame);
            return exchange(peer_, "slow");
        });
        close();
        const auto elapsed = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(elapsed, slowFrame) << "closed before the controller's frame";
        EXPECT_LT(elapsed, slowFrame + 2500ms);
        EXPECT_EQ(answer.get(), "stop");
        EXPECT_TRUE(loopback::waitForClose(peer_.get()));
    };

    closeAnswersTheSlowFrame([&] {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(manager->disconnect());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "socket connection closed\n");
        EXPECT_FALSE(manager->isPeerConnected());
    });
    // Destroyed while connected and waiting: the same.
    closeAnswersTheSlowFrame([&] { manager.reset(); });
}

TEST_F(NetworkManagerTest, DestroyingARunningManagerJoinsItsThread)
{
    std::future<void> next;
    std::chrono::steady_clock::time_point t0;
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
        t0 = std::chrono::steady_clock::now();
    }
    // Ended by that frame, not by the 5 s read limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
    next.get();
    EXPECT_TRUE(loopback::waitForClose(peer_.get()));
    {
        ClientManager idle(cfg_);
        ASSERT_TRUE(idle.setup());
    }
}

}  // namespace
