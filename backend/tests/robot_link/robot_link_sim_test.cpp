// The robot link against the simulated controller over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "loopback_peer.h"
#include "robot_link/data_handler.h"
#include "robot_link/network_manager.h"
#include "robot_sim.h"

using loopback::TempDir;
using namespace std::chrono_literals;

namespace {

// Forwards to loopback::waitUntil, with the timeout defaulting to loopback::kWait so that callers
// here can pass only the predicate.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = loopback::kWait)
{
    return loopback::waitUntil(pred, timeout);
}

// Each test starts with a simulator running at a rate of 200 and one DataHandler already connected
// to it through the address file.
class RobotLinkSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        robotsim::Options options;
        options.rate = 200.0;
        options.max_joint_speed = 4.0;
        sim_ = std::make_unique<robotsim::RobotSim>(options);
        // The simulator must start before its port exists, and the address file must be written
        // before setup and connect, because handler_ was built with only the file's path.
        ASSERT_TRUE(sim_->start()) << sim_->lastError();
        loopback::writeAddressFile(cfg_, sim_->port());
        // The capture only swallows the connection messages; the captured text is thrown away.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(handler_.setup());
        ASSERT_TRUE(handler_.connect());
        testing::internal::GetCapturedStdout();
        // Waits until the simulator has seen the client, so no test begins before the link is up.
        ASSERT_TRUE(sim_->waitForClients(1, loopback::kWait));
    }

    void TearDown() override
    {
        testing::internal::CaptureStdout();
        handler_.shutdown();
        testing::internal::GetCapturedStdout();
        sim_->stop();
    }

    // Each call first pulls in what the link last received with readData and then copies out the
    // state, so repeated calls follow the controller.
    RobotState state()
    {
        RobotState s{};
        handler_.readData();
        handler_.getState(s);
        return s;
    }

    // Polls state() until it equals `wanted` or loopback::kWait runs out.
    bool waitForState(int wanted)
    {
        return waitUntil([&] { return state() == wanted; });
    }

    // A failed write ends only this helper, because a fatal assertion in a void helper returns
    // from the helper, not from the test.
    void send(RobotAction action)
    {
        handler_.setAction(action);
        ASSERT_TRUE(handler_.writeData());
    }

    TempDir dir_;
    std::string cfg_ = dir_.file("ip.csv");
    std::unique_ptr<robotsim::RobotSim> sim_;
    DataHandler handler_{cfg_};
};

TEST_F(RobotLinkSimTest, StartAndStopAreAnsweredWithRunningAndIdle)
{
    send(robot_action_stop);
    EXPECT_TRUE(waitForState(robot_state_idle));
    send(robot_action_start);
    EXPECT_TRUE(waitForState(robot_state_running));
    // The action went out with that write and the next write carries action 0.
    EXPECT_TRUE(sim_->waitForFrame(
        [](const robotsim::ReceivedFrame& f) { return f.tx.interrupt.action == 2; }, loopback::kWait, true));
    // This write sets no new action.
    ASSERT_TRUE(handler_.writeData());
    EXPECT_TRUE(sim_->waitForFrame(
        [](const robotsim::ReceivedFrame& f) { return f.tx.interrupt.action == 0; }, loopback::kWait));
    // Stops the robot again so that the feedback below is read while it is idle.
    send(robot_action_stop);
    EXPECT_TRUE(waitForState(robot_state_idle));

    RobotFeedback feedback;
    EXPECT_TRUE(handler_.getRobotFeedback(feedback));
    EXPECT_EQ(feedback.jpos.size(), 6u);
    ASSERT_GE(feedback.ee_pos.size(), 3u);
    EXPECT_NEAR(feedback.ee_pos[0], 0.375, 0.05);
}

// Sends one target with start, then polls the feedback until joints 0 and 1 are within 1e-3 of the
// target.
TEST_F(RobotLinkSimTest, QueuedTargetMovesTheJoints)
{
    ControllerConfig config;
    config.controller = 1;
    config.target_pos = {0.5, -0.25, 0.25, 0, 0, 0};
    handler_.appendConfig(config);
    handler_.setUserConfig();
    send(robot_action_start);
    ASSERT_TRUE(waitForState(robot_state_running));
    RobotFeedback feedback;
    EXPECT_TRUE(waitUntil([&] {
        handler_.readData();
        handler_.getRobotFeedback(feedback);
        return feedback.jpos.size() == 6 && std::abs(feedback.jpos[0] - 0.5) < 1e-3 &&
               std::abs(feedback.jpos[1] + 0.25) < 1e-3;
    }));
    // Looks at the newest frame from the first client, so the configuration is checked late in the
    // run and not only in the first answer.
    const auto frames = sim_->received(0);
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(frames.back().tx.config.has_value());
    EXPECT_EQ(frames.back().tx.config->controller_config->target_pos, config.target_pos)
        << "the configuration is resent with every answer";
}

TEST_F(RobotLinkSimTest, ErrorStateCarriesTheRobotsCode)
{
    // The code set in the simulator must come back unchanged through getError, and clearing the
    // error must return the robot to idle.
    sim_->setErrorState(MivoErrors::robot_operation_failed);
    ASSERT_TRUE(waitForState(robot_state_error));
    MivoErrors::Code code{};
    handler_.getError(code);
    EXPECT_EQ(code, MivoErrors::robot_operation_failed);
    sim_->clearErrorState();
    EXPECT_TRUE(waitForState(robot_state_idle));
}

TEST_F(RobotLinkSimTest, UnreadableFrameReadsAsDefaultAndKeepsTheLink)
{
    // A frame that cannot be read gives state 0, not the last good state, and the link stays up.
    sim_->setFault(robotsim::Fault::garbage);
    EXPECT_TRUE(waitForState(0));
    EXPECT_TRUE(handler_.isConnected());
    sim_->setFault(robotsim::Fault::none);
    EXPECT_TRUE(waitForState(robot_state_idle));
}

TEST_F(RobotLinkSimTest, OversizedAndDoubleFramesKeepTheLink)
{
    sim_->setFault(robotsim::Fault::oversized);
    // Counting ten more frames after the fault proves that exchanges go on past oversized answers.
    const std::size_t before = sim_->frameCount();
    EXPECT_TRUE(sim_->waitForFrames(before + 10, loopback::kWait)) << "frames over 4096 bytes are assembled";
    EXPECT_EQ(state(), robot_state_idle);
    EXPECT_TRUE(handler_.isConnected());

    sim_->setFault(robotsim::Fault::double_frame);
    const std::size_t mid = sim_->frameCount();
    EXPECT_TRUE(sim_->waitForFrames(mid + 10, loopback::kWait));
    EXPECT_TRUE(handler_.isConnected());
    EXPECT_EQ(state(), robot_state_idle);
}

TEST_F(RobotLinkSimTest, ClosedConnectionIsNoticedAndReconnectWorks)
{
    ASSERT_TRUE(waitForState(robot_state_idle));
    // clearResources must run before the reconnect, and the old connection must be gone, so that
    // the second client the simulator counts is the new link.
    sim_->setFault(robotsim::Fault::close);
    ASSERT_TRUE(waitUntil([&] { return !handler_.isConnected(); }));
    handler_.clearResources();
    sim_->setFault(robotsim::Fault::none);
    ASSERT_TRUE(sim_->waitForNoOpenClients(loopback::kWait));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(handler_.connect());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sim_->waitForClients(2, loopback::kWait));
    send(robot_action_start);
    EXPECT_TRUE(waitForState(robot_state_running));
}

// Uses the manager directly, with no DataHandler in between.
TEST(RobotLinkSim, ManagerReadsOnlyTheFirstOfTwoFramesInOneChunk)
{
    robotsim::RobotSim sim;
    ASSERT_TRUE(sim.start());
    TempDir dir;
    loopback::writeAddressFile(dir.file("ip.csv"), sim.port());
    sim.setFault(robotsim::Fault::double_frame);

    NetworkManager<SocketClientCommWrapper, std::string, std::string, comm_client> manager(
        dir.file("ip.csv"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(manager.setup());
    ASSERT_TRUE(manager.connect());
    // Twenty frames give the double-frame fault many chunks to act on before the slot is read.
    ASSERT_TRUE(sim.waitForFrames(20, loopback::kWait));
    std::string text;
    manager.getData(text);
    SocketRx rx;
    DataAdapter().stringToStruct(text, rx);
    EXPECT_FALSE(text.empty());
    // The slot must not hold the second frame's action, so only the first frame of each chunk was
    // taken.
    EXPECT_NE(rx.interrupt.action, robotsim::kSecondFrameAction);
    manager.disconnect();
    manager.shutdown();
    testing::internal::GetCapturedStdout();
}

}  // namespace
