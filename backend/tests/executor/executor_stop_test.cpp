// The end of a connection: the stop loop and the close of the robot link, against the
// simulated controller and against controllers it does not imitate.

#include <time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "executor_test_support.h"
#include "loopback_peer.h"
#include "robot_link/comm_config.h"
#include "scripted_controller.h"

namespace exectest {
namespace {

// A jog request whose frame takes at least two bytes per value.
std::string longJog(int values)
{
    std::string list = "0";
    for (int i = 1; i < values; ++i)
        list += ",0";
    return request(3, "{\"control_input\": {\"jog_joint\": [" + list + "]}}");
}

// Waits until the controller has taken in at least `bytes` (bounded); whether it has.
bool waitForBytes(ScriptedController& controller, std::size_t bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (controller.bytesReceived() < bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return controller.bytesReceived() >= bytes;
}

TEST_F(ExecutorFixture, StopFollowsACommandStillOnItsWayWhenTheRobotLastSaidIdle)
{
    // The robot's last frame said idle, and it is still taking in a long jog frame: that idle
    // is older than the jog, so the end must send a stop behind it before it closes.
    ScriptedController controller(idleFrameWithEndEffector("[0, 0, 0]"));
    ASSERT_NE(controller.port(), 0);
    std::ofstream(addressFile_) << "127.0.0.1\n" << controller.port() << "\n";
    makeExecutor();
    connectReady();
    controller.setSlowReader(true);
    // Far more than the socket buffers hold, so the frame is still going out at the end.
    const std::size_t before = controller.bytesReceived();
    ASSERT_TRUE(send(longJog(4000000)).replied);
    // Well under way: the network thread has taken the jog for its answer.
    ASSERT_TRUE(waitForBytes(controller, before + (8u << 20), 10s));
    bool ok = false;
    const std::string out = finish(&ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(controller.endedInOrder(kWait)) << "the host's end came after all it sent";
    const std::vector<int> actions = controller.actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back(), static_cast<int>(robot_action_stop)) << out;
}

// A controller that sends its state every 50 ms whatever it has taken in, and takes in
// slowly: the stop must reach it behind the jog frames still on their way, the frames it sends
// meanwhile are no answer to a stop it has not taken in, and the close must not drop what is
// still on its way to it.
struct FreeRunningCase {
    const char* name;
    bool running;
    int values;                         // of the client's last jog
    std::size_t rate;                   // bytes a second the controller takes in
    int receiveBuffer;                  // of the controller
    std::chrono::milliseconds jogging;  // before the client leaves
};

class FreeRunningSlowReader : public ExecutorFixture,
                              public ::testing::WithParamInterface<FreeRunningCase> {};

TEST_P(FreeRunningSlowReader, StopReachesItAndTheLinkEndsInOrder)
{
    const FreeRunningCase c = GetParam();
    ScriptedController controller(idleFrameWithEndEffector("[0, 0, 0]"), true, c.receiveBuffer);
    ASSERT_NE(controller.port(), 0);
    controller.playRobot();
    std::ofstream(addressFile_) << "127.0.0.1\n" << controller.port() << "\n";
    makeExecutor();
    connectReady();
    if (c.running) {
        ASSERT_TRUE(send(request(ui_action_start_robot)).replied);
        pollUntilStatus(task_status_running);
    }
    controller.setReadRate(c.rate);
    const std::size_t before = controller.bytesReceived();
    ASSERT_TRUE(send(longJog(c.values)).replied);
    // Jog frames are on their way, the controller taking them in at its pace.
    ASSERT_TRUE(waitForBytes(controller, before + 2 * static_cast<std::size_t>(c.values), kWait));
    std::this_thread::sleep_for(c.jogging);
    const auto left = std::chrono::steady_clock::now();
    const std::size_t framesBefore = controller.actions().size();
    const std::string out = finish();
    const auto closed = std::chrono::steady_clock::now();

    EXPECT_NE(out.find("in abrupt stop robot\nstopped robot\nsocket connection closed\n"), std::string::npos)
        << out;
    ASSERT_TRUE(controller.endedInOrder(kWait)) << "the link ended with a reset or not at all\n" << out;
    EXPECT_FALSE(controller.wasReset());
    // Once the first stop is in, everything after it is a stop, and none carries a jog.
    const auto taken = controller.taken();
    std::size_t first = framesBefore;
    while (first < taken.size() && taken[first].action != static_cast<int>(robot_action_stop))
        ++first;
    ASSERT_LT(first, taken.size()) << "no stop reached the controller\n" << out;
    for (std::size_t i = first; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].action, static_cast<int>(robot_action_stop)) << "frame " << i;
        EXPECT_FALSE(taken[i].control) << "stop frame " << i << " carries a control input";
    }
    // The stop went out behind at most the jog frame under way and what the controller's
    // window held; taking that in at its rate is all the end waited for, well within the
    // 300 s that a bulk frame ahead of the stop allows.
    const double took = std::chrono::duration<double>(closed - left).count();
    const double frameSeconds = 10.0 * c.values / static_cast<double>(c.rate);
    EXPECT_LT(took, 2 * frameSeconds + 10.0) << out;
    std::cout << c.name << ": the link closed " << took << " s after the client left, the controller "
              << "took in " << taken.size() - framesBefore << " frames meanwhile\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FreeRunningSlowReader,
    ::testing::Values(FreeRunningCase{"running_1500_values_20kBps", true, 1500, 20000, 64 * 1024, 5s},
                      FreeRunningCase{"running_20000_values_50kBps", true, 20000, 50000, 64 * 1024, 0s},
                      FreeRunningCase{"idle_20000_values_20kBps", false, 20000, 20000, 16 * 1024, 0s},
                      FreeRunningCase{"idle_200000_values_600kBps", false, 200000, 600000, 64 * 1024, 0s},
                      FreeRunningCase{"running_2000000_values_6MBps", true, 2000000, 6400000, 64 * 1024, 0s}),
    [](const ::testing::TestParamInfo<FreeRunningCase>& info) { return std::string(info.param.name); });

TEST_F(ExecutorFixture, CloseAfterALongFrameAnsweredLongAgoWaitsTheShortLimit)
{
    // A long jog was answered at once and small exchanges followed; then the controller stops
    // taking anything in and goes on sending. Only what is still outstanding sets the close's
    // wait: a small frame, so the short limit, not the long one of the jog answered before.
    ScriptedController controller(idleFrameWithEndEffector("[0, 0, 0]"), true, 2048);
    ASSERT_NE(controller.port(), 0);
    std::ofstream(addressFile_) << "127.0.0.1\n" << controller.port() << "\n";
    makeExecutor();
    connectReady();
    const std::size_t before = controller.bytesReceived();
    ASSERT_TRUE(send(longJog(2000)).replied);
    ASSERT_TRUE(waitForBytes(controller, before + 2 * CommConfig::quick_transfer_limit, kWait));
    ASSERT_TRUE(send(request(ui_action_poll)).replied);
    // Small frames answer the controller's frames that came after the jog.
    const std::size_t frames = controller.actions().size();
    ASSERT_TRUE(loopback::waitUntil([&] { return controller.actions().size() >= frames + 5; }, kWait));
    controller.stopReading();
    // Its window has shut: the host's answers wait unsent, and so will the end of its sending.
    ASSERT_TRUE(loopback::waitUntil([&] { return controller.windowShut(); }, kWait));

    const auto limit = std::chrono::seconds(CommConfig::data_transfer_timeout);
    const auto t0 = std::chrono::steady_clock::now();
    auto ending = std::async(std::launch::async, [this] { return finish(); });
    const bool inTime = ending.wait_for(limit + 2500ms) == std::future_status::ready;
    if (!inTime) {
        controller.hangUp();  // a reset ends the wait at once
    }
    const std::string out = ending.get();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(inTime) << "the link closed after " << std::chrono::duration<double>(took).count() << " s";
    // The controller never took the stop in: the console says so, or that the link was lost
    // when the send it waited behind ran out of its limit first.
    EXPECT_TRUE(
        out.find("in abrupt stop robot\ngave up stopping robot: it did not take in the stop in time.\n") !=
            std::string::npos ||
        out.find("in abrupt stop robot\nbroke out of stopping robot because connection was broken.\n") !=
            std::string::npos)
        << out;
}

TEST_F(ExecutorFixture, TerminateWithoutConnect)
{
    makeExecutor();
    bool ok = false;
    const std::string out = finish(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.rfind("called terminate from backend_executor\n", 0), 0u) << out;
    EXPECT_EQ(out.find("in abrupt stop robot"), std::string::npos) << out;
}

TEST_F(ExecutorFixture, TerminateWithTheRobotIdleStopsAtOnce)
{
    startSim();
    makeExecutor();
    connectReady();
    testing::internal::CaptureStdout();
    const bool first = executor_->terminate();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(first);
    EXPECT_EQ(out.rfind("called terminate from backend_executor\nin abrupt stop robot\nstopped robot\n", 0),
              0u)
        << out;
    EXPECT_TRUE(sim_->waitForNoOpenClients(kWait));
    // Still held as connected: a second terminate runs the loop again on the last frame.
    bool second = false;
    const std::string again = finish(&second);
    EXPECT_NE(again.find("in abrupt stop robot\nstopped robot\n"), std::string::npos) << again;
}

TEST_F(ExecutorFixture, TerminateStopsARunningRobot)
{
    startSim();
    makeExecutor();
    connectReady();
    sendDelivered(request(4));
    pollUntilStatus(task_status_running);
    sim_->clearReceived();
    bool ok = false;
    const std::string out = finish(&ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("in abrupt stop robot\nstopped robot\n"), std::string::npos) << out;
    bool stopSeen = false;
    for (const auto& frame : sim_->received()) {
        stopSeen = stopSeen || frame.tx.interrupt.action == 1;
    }
    EXPECT_TRUE(stopSeen);
    EXPECT_TRUE(sim_->waitForNoOpenClients(kWait));
}

TEST_F(ExecutorFixture, TerminateWithASilentControllerEndsAfterTheReadTimeout)
{
    startSim();
    makeExecutor();
    connectReady();
    sendDelivered(request(4));
    pollUntilStatus(task_status_running);
    sim_->setFault(robotsim::Fault::silent);
    const auto started = std::chrono::steady_clock::now();
    bool ok = false;
    const std::string out = finish(&ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("in abrupt stop robot\nbroke out of stopping robot because connection was broken.\n"),
              std::string::npos)
        << out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(ExecutorFixture, TerminateGivesUpOnARobotThatNeverReportsIdle)
{
    // A robot left in its error state answers every stop with state 3; the end of the
    // connection must not spin on it forever.
    startSim();
    makeExecutor(300ms);
    connectReady();
    sim_->setErrorState(2600);
    pollUntil([](const Exchange& ex) { return ex.errorCode() == 2600; });
    const auto started = std::chrono::steady_clock::now();
    bool ok = false;
    const std::string out = finish(&ok);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("in abrupt stop robot\ngave up stopping robot: it did not report idle in time.\n"),
              std::string::npos)
        << out;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 8s) << "the limit given, not the 10 s default";
    EXPECT_TRUE(sim_->waitForNoOpenClients(kWait));
}

TEST_F(ExecutorFixture, StopLoopSleepsWhileTheControllerIsQuiet)
{
    // The controller stays connected but sends nothing: the stop loop has nothing new to read
    // until the link's read limit cuts it off, and must sleep through it rather than spin on
    // the same frame.
    startSim();
    makeExecutor(1000ms);
    connectReady();
    sendDelivered(request(4));
    pollUntilStatus(task_status_running);
    sim_->setFault(robotsim::Fault::silent);
    timespec cpu0{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    testing::internal::CaptureStdout();
    const bool ok = executor_->terminate();
    const std::string out = testing::internal::GetCapturedStdout();
    timespec cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const double cpuSeconds = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("in abrupt stop robot\nbroke out of stopping robot because connection was broken.\n"),
              std::string::npos)
        << out;
    // Spinning until the 5 s read limit would take seconds of this thread's time even on a
    // loaded machine; a loop that waits takes a few passes.
    EXPECT_LT(cpuSeconds, 0.25);
    sim_->setFault(robotsim::Fault::none);
}

TEST_F(ExecutorFixture, DestroyingAConnectedExecutorJoinsItsLink)
{
    startSim();
    makeExecutor();
    connectReady();
    testing::internal::CaptureStdout();
    executor_.reset();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sim_->waitForNoOpenClients(kWait));
}

}  // namespace
}  // namespace exectest
