// Reply building against the simulated controller: jogging limits, pending actions, the
// robot's error state, link loss, and the end of a connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "executor_test_support.h"

namespace exectest {
namespace {

bool eeIs(const Exchange& ex, const std::array<double, 3>& xyz)
{
    if (!ex.parsed.data || !ex.parsed.data->feedback)
        return false;
    const auto& ee = ex.parsed.data->feedback->ee_pos;
    return ee.size() >= 3 && std::fabs(ee[0] - xyz[0]) < 1e-9 && std::fabs(ee[1] - xyz[1]) < 1e-9 &&
           std::fabs(ee[2] - xyz[2]) < 1e-9;
}

struct LimitCase {
    std::array<double, 3> xyz;
    int plane;
    double scale;
};

TEST_F(ExecutorFixture, JoggingLimitsFollowTheEndEffector)
{
    startSim();
    makeExecutor();
    connectReady();
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 12}})")).status(), 3);

    const LimitCase cases[] = {
        {{0.2, 0, 0.5}, 3, 1.0},   {{0.5, 0, 0.5}, 4, 1.0},      {{0.35, 0, 0.6}, 1, 1.0},
        {{0.35, 0, 0.4}, 2, 1.0},  {{0.35, 0, 0.47}, 2, 0.75},   {{0.35, 0, 0.56}, 1, 0.5},
        {{0.35, 0, 0.52}, 0, 0.0}, {{0.301, 0, 0.52}, 3, 0.387}, {{0.449, 0, 0.52}, 4, 0.250},
        {{0.2, 0, 0.7}, 3, 1.0},   {{0, 0.2, 0.5}, 3, 1.0},      {{0.3, 0.3, 0.52}, 0, 0.0},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xyz[0] << ", " << c.xyz[1] << ", " << c.xyz[2]);
        sim_->setEndEffectorOverride(c.xyz);
        const Exchange ex = pollUntil([&](const Exchange& e) { return eeIs(e, c.xyz); });
        ASSERT_TRUE(ex.parsed.data && ex.parsed.data->cart_jogging_limits) << ex.reply;
        const CartJoggingLimits& limits = *ex.parsed.data->cart_jogging_limits;
        EXPECT_EQ(limits.plane_id, c.plane);
        EXPECT_NEAR(limits.proximity_scale, c.scale, 1e-3);
    }
    const Exchange ex = send(request(0));
    EXPECT_NE(
        ex.reply.find("\"cart_jogging_limits\": {\n   \"plane_id\": 0,\n   \"proximity_scale\": 0,\n"
                      "   \"inner_radius\": 0.3,\n   \"outer_radius\": 0.45,\n   \"lower_plane\": 0.46,\n"
                      "   \"upper_plane\": 0.58,\n   \"centre_x\": 0,\n   \"centre_y\": 0\n  }"),
        std::string::npos)
        << ex.reply;

    // Without feedback the zeros stand in: inside the inner radius.
    sim_->setSendFeedback(false);
    const Exchange zeros = pollUntil([](const Exchange& e) { return eeIs(e, {0, 0, 0}); });
    EXPECT_NE(zeros.out.find("got no live robot data so retruning default struct\n"), std::string::npos);
    ASSERT_TRUE(zeros.parsed.data->cart_jogging_limits);
    EXPECT_EQ(zeros.parsed.data->cart_jogging_limits->plane_id, 3);
    EXPECT_EQ(zeros.parsed.data->cart_jogging_limits->proximity_scale, 1.0f);
}

// A bare controller on loopback that answers in lock-step with a frame the test sets, for
// feedback the simulator never sends.
class ScriptedController {
public:
    explicit ScriptedController(std::string frame) : frame_(std::move(frame))
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listenFd_, 1) == 0 &&
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
        thread_ = std::thread([this] { run_(); });
    }
    ~ScriptedController()
    {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    std::uint16_t port() const { return port_; }
    void setFrame(std::string frame)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame_ = std::move(frame);
    }
    // Takes in what it is sent at about 25 MB/s, as a controller on a slow link would.
    void setSlowReader(bool slow) { slow_ = slow; }
    // Bytes taken in so far.
    std::size_t bytesReceived() const { return bytes_; }
    // The robot action of each whole frame taken in so far.
    std::vector<int> actions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return actions_;
    }

private:
    bool waitReadable_(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) == 1;
    }
    void run_()
    {
        int fd = -1;
        while (!stop_ && fd < 0) {
            if (waitReadable_(listenFd_))
                fd = ::accept(listenFd_, nullptr, nullptr);
        }
        int delimiters = 0;  // of the answer awaited
        bool awaiting = false;
        while (!stop_ && fd >= 0) {
            if (!awaiting) {
                std::string text;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    text = "#" + frame_ + "#";
                }
                if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
                    break;
                awaiting = true;
                delimiters = 0;
            }
            if (!waitReadable_(fd))
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            bytes_ += static_cast<std::size_t>(n);
            if (slow_ && bytes_ / kSlowPiece != (bytes_ - static_cast<std::size_t>(n)) / kSlowPiece)
                std::this_thread::sleep_for(10ms);
            for (ssize_t i = 0; i < n; ++i) {
                delimiters += buf[i] == '#';
                if (buf[i] == '#' && delimiters == 2)
                    noteAction_();
                else if (delimiters == 1 && buf[i] != '#' && head_.size() < 64)
                    head_ += buf[i];
            }
            if (delimiters >= 2) {
                awaiting = false;
                std::this_thread::sleep_for(1ms);
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    // The frame starts with its robot action: {"interrupt": {"action": N, ...
    void noteAction_()
    {
        const auto at = head_.find("\"action\": ");
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back(at == std::string::npos ? -1 : std::atoi(head_.c_str() + at + 10));
        head_.clear();
    }

    static constexpr std::size_t kSlowPiece = 256 * 1024;
    std::mutex mutex_;
    std::string frame_;
    std::string head_;  // the start of the frame being taken in
    std::vector<int> actions_;
    std::atomic<bool> slow_{false};
    std::atomic<std::size_t> bytes_{0};
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string idleFrameWithEndEffector(const std::string& ee)
{
    return R"({"interrupt": {"action": 0, "state": 1, "error": 0}, "event_status": null, )"
           R"("feedback": {"end_effector_position": )" +
           ee + "}}";
}

TEST_F(ExecutorFixture, ShortEndEffectorPositionCountsMissingCoordinatesAsZero)
{
    ScriptedController controller(idleFrameWithEndEffector("[0.5]"));
    ASSERT_NE(controller.port(), 0);
    std::ofstream(addressFile_) << "127.0.0.1\n" << controller.port() << "\n";
    makeExecutor();
    connectReady();
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 16}})")).status(), 3);
    struct Case {
        const char* ee;
        std::size_t size;
        int plane;
    };
    // (0.5, 0, 0) lies beyond the outer radius; (0.35, 0, 0) below the lower plane; no
    // coordinate at all is the origin, inside the inner radius.
    for (const Case& c : {Case{"[0.5]", 1, 4}, Case{"[0.35, 0]", 2, 2}, Case{"[]", 0, 3}}) {
        SCOPED_TRACE(c.ee);
        controller.setFrame(idleFrameWithEndEffector(c.ee));
        const Exchange ex = pollUntil([&](const Exchange& e) {
            return e.parsed.data && e.parsed.data->feedback &&
                   e.parsed.data->feedback->ee_pos.size() == c.size;
        });
        ASSERT_TRUE(ex.parsed.data->cart_jogging_limits) << ex.reply;
        EXPECT_EQ(ex.parsed.data->cart_jogging_limits->plane_id, c.plane);
        EXPECT_EQ(ex.parsed.data->cart_jogging_limits->proximity_scale, 1.0f);
    }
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
    std::string values = "0";
    for (int i = 1; i < 4000000; ++i)
        values += ",0";
    const std::size_t before = controller.bytesReceived();
    ASSERT_TRUE(send(request(3, "{\"control_input\": {\"jog_joint\": [" + values + "]}}")).replied);
    // Well under way: the network thread has taken the jog for its answer.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (controller.bytesReceived() < before + (8u << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(controller.bytesReceived(), before + (8u << 20));
    bool ok = false;
    const std::string out = finish(&ok);
    EXPECT_TRUE(ok);
    const std::vector<int> actions = controller.actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back(), static_cast<int>(robot_action_stop)) << out;
}

TEST_F(ExecutorFixture, JoggingLimitsOnlyForTheCartesianJoggingControllers)
{
    startSim();
    makeExecutor();
    connectReady();
    for (const int controller : {1, 11, 12, 13, 14, 15, 16, 17}) {
        std::string cfg = "{\"controller_config\": {\"controller\": " + std::to_string(controller);
        if (controller == 11)
            cfg += ", \"script_config\": {\"label\": \"none\", \"iterations\": 1}";
        cfg += "}}";
        const Exchange ex = send(request(2, cfg));
        const bool jogging = controller == 12 || controller == 13 || controller == 15 || controller == 16;
        ASSERT_TRUE(ex.parsed.data.has_value()) << ex.reply;
        EXPECT_EQ(ex.parsed.data->cart_jogging_limits.has_value(), jogging) << controller;
        errors_->clearError();
    }
}

TEST_F(ExecutorFixture, CompletedStartDropsTheQueuedConfiguration)
{
    startSim();
    makeExecutor();
    connectReady();
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 1}})")).status(), 3);
    EXPECT_TRUE(latestFrame().tx.config.has_value());
    EXPECT_EQ(sendWhileControllerWaits(request(4)).status(), 5);
    latestFrame();
    pollUntilStatus(task_status_running);
    send(request(0));
    EXPECT_FALSE(latestFrame().tx.config.has_value());
}

TEST_F(ExecutorFixture, ResetConfigDropsTheQueuedConfigurationAndTheSavedLabel)
{
    startSim();
    makeExecutor();
    connectReady();
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 1, "script_config": )"
                              R"({"label": "kept", "iterations": 1, "mode": 2}}})"))
                  .status(),
              3);
    EXPECT_TRUE(latestFrame().tx.config.has_value());
    send(request(6));
    const auto frame = latestFrame();
    EXPECT_FALSE(frame.tx.config.has_value());
    EXPECT_EQ(frame.tx.interrupt.action, 1);
    const Exchange open = send(request(7));
    EXPECT_NE(open.out.find("failed to create bucket with ID : \n"), std::string::npos) << open.out;
}

TEST_F(ExecutorFixture, ClearErrorWhileNotConnectedClearsInTheSameReply)
{
    makeExecutor();
    const Exchange raised = send(request(3));
    EXPECT_EQ(raised.status(), 6);
    EXPECT_EQ(raised.parsed.error->desc,
              "Empty input received. Please click on 'Clear Error' to proceed further.");
    EXPECT_EQ(send(request(0)).status(), 6);
    const Exchange cleared = send(request(11));
    EXPECT_EQ(cleared.status(), 1);
    EXPECT_FALSE(cleared.parsed.error.has_value());
}

TEST_F(ExecutorFixture, RobotErrorStateIsReportedUntilAClearErrorCompletes)
{
    startSim();
    makeExecutor();
    connectReady();
    sim_->setErrorState(2600);
    const Exchange first = pollUntil([](const Exchange& ex) { return ex.errorCode() == 2600; });
    EXPECT_EQ(first.status(), 6);
    EXPECT_EQ(first.parsed.error->desc, "System Internal Error.");
    EXPECT_NE(first.out.find("getting error from here\n"), std::string::npos);

    const Exchange clearing = send(request(11));
    EXPECT_NE(clearing.out.find("recvd error clearing request\n"), std::string::npos);
    EXPECT_EQ(clearing.status(), 6);
    EXPECT_EQ(latestFrame().tx.interrupt.action, 1);
    // While the robot stays in its error state the clear does not complete.
    for (int i = 0; i < 5; ++i) {
        const Exchange ex = send(request(0));
        EXPECT_EQ(ex.errorCode(), 2600);
        std::this_thread::sleep_for(2ms);
    }
    sim_->clearErrorState();
    const Exchange done = pollUntil([](const Exchange& ex) { return ex.status() == 2; });
    EXPECT_FALSE(done.parsed.error.has_value()) << done.reply;
    EXPECT_NE(done.out.find("calling clear error\n"), std::string::npos);
    EXPECT_TRUE(errors_->isErrorFree());

    // A code the table knows reads its own text.
    sim_->setErrorState(2506);
    const Exchange known = pollUntil([](const Exchange& ex) { return ex.errorCode() == 2506; });
    EXPECT_EQ(
        known.parsed.error->desc,
        "Incorrect configuration data for configuring the robot. Please click on 'Clear Error' to proceed "
        "further.");
    // The stop loop at the end waits for the idle state, which a robot in its error state never reports.
    sim_->clearErrorState();
}

TEST_F(ExecutorFixture, LinkLossRaises2001AndKeepsTheJoggingLimitsInThatReply)
{
    startSim();
    makeExecutor();
    connectReady();
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 12}})")).status(), 3);
    sim_->setFault(robotsim::Fault::close);
    const Exchange lost = pollUntil([](const Exchange& ex) { return ex.errorCode() == 2001; });
    EXPECT_EQ(lost.status(), 6);
    EXPECT_EQ(lost.parsed.error->desc,
              "Abrupt loss of connection. Please click on 'Clear Error' to proceed further.");
    EXPECT_NE(lost.out.find("lost connection\n"), std::string::npos);
    ASSERT_TRUE(lost.parsed.data.has_value()) << lost.reply;
    EXPECT_FALSE(lost.parsed.data->feedback.has_value());
    EXPECT_TRUE(lost.parsed.data->cart_jogging_limits.has_value());

    // The executor no longer holds the robot: no data, the error stays.
    const Exchange after = send(request(0));
    EXPECT_EQ(after.errorCode(), 2001);
    EXPECT_FALSE(after.parsed.data.has_value());
    EXPECT_EQ(after.out.find("lost connection"), std::string::npos);

    // A new connect and a clear error recover.
    sim_->setFault(robotsim::Fault::none);
    const Exchange reconnect = send(request(1));
    EXPECT_NE(reconnect.out.find("connected\n"), std::string::npos) << reconnect.out;
    send(request(11));
    const Exchange ready = pollUntilStatus(task_status_ready);
    EXPECT_FALSE(ready.parsed.error.has_value());

    // terminate after a loss found by a reply runs no stop loop.
    sim_->setFault(robotsim::Fault::close);
    pollUntil([](const Exchange& ex) { return ex.errorCode() == 2001; });
    bool ok = false;
    const std::string out = finish(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.rfind("called terminate from backend_executor\n", 0), 0u) << out;
    EXPECT_EQ(out.find("in abrupt stop robot"), std::string::npos) << out;
}

TEST_F(ExecutorFixture, ConnectFailureRaises2003)
{
    // No controller listens on the address the file gives.
    startSim();
    const std::uint16_t port = sim_->port();
    sim_->stop();
    std::ofstream(addressFile_) << "127.0.0.1\n" << port << "\n";
    makeExecutor();
    const Exchange ex = send(request(1));
    EXPECT_EQ(ex.errorCode(), 2003);
    EXPECT_EQ(ex.status(), 6);
    EXPECT_NE(ex.out.find("requested to connect to robot\n"), std::string::npos);
    EXPECT_NE(ex.out.find("socket not connected\n"), std::string::npos);
    // Not held as connected: no stop loop at the end.
    EXPECT_EQ(finish().find("in abrupt stop robot"), std::string::npos);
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
