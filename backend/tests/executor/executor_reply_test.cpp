// Reply building against the simulated controller: jogging limits, pending actions, the
// robot's error state and link loss.

#include <array>
#include <cmath>

#include "executor_test_support.h"
#include "scripted_controller.h"

namespace exectest {
namespace {

// Each test drives the executor with numbered requests, waits with pollUntil until a reply shows
// the robot state it set up, then checks the parsed reply, the console output and the latest frame
// sent to the robot. The robot side is the simulator, which the test steers with overrides, error
// states and faults, or a ScriptedController that serves a fixed frame. eeIs is the wait condition
// for end-effector moves: it is true only when a reply carries feedback whose first three
// end-effector coordinates all match within 1e-9, so limits are checked only against the position
// just set.
bool eeIs(const Exchange& ex, const std::array<double, 3>& xyz)
{
    if (!ex.parsed.data || !ex.parsed.data->feedback)
        return false;
    const auto& ee = ex.parsed.data->feedback->ee_pos;
    return ee.size() >= 3 && std::fabs(ee[0] - xyz[0]) < 1e-9 && std::fabs(ee[1] - xyz[1]) < 1e-9 &&
           std::fabs(ee[2] - xyz[2]) < 1e-9;
}

// An end-effector position fed to the simulator, with the plane_id and proximity_scale the reply
// must give for it.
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

    // The bounds in the reply below are inner radius 0.3, outer 0.45, planes 0.46 and 0.58,
    // centred on the origin. So (0.2, 0, 0.5) lies inside the inner radius and gives plane 3, and
    // (0.5, 0, 0.5) lies past the outer one and gives 4. (0, 0.2, 0.5) also gives 3, so y counts
    // in the radius. (0.2, 0, 0.7) gives 3 although it is above the upper plane. (0.3, 0.3, 0.52)
    // has radius about 0.424, inside all bounds, and gives plane 0 with scale 0.
    const LimitCase cases[] = {
        {{0.2, 0, 0.5}, 3, 1.0},   {{0.5, 0, 0.5}, 4, 1.0},      {{0.35, 0, 0.6}, 1, 1.0},
        {{0.35, 0, 0.4}, 2, 1.0},  {{0.35, 0, 0.47}, 2, 0.75},   {{0.35, 0, 0.56}, 1, 0.5},
        {{0.35, 0, 0.52}, 0, 0.0}, {{0.301, 0, 0.52}, 3, 0.387}, {{0.449, 0, 0.52}, 4, 0.250},
        {{0.2, 0, 0.7}, 3, 1.0},   {{0, 0.2, 0.5}, 3, 1.0},      {{0.3, 0.3, 0.52}, 0, 0.0},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xyz[0] << ", " << c.xyz[1] << ", " << c.xyz[2]);
        sim_->setEndEffectorOverride(c.xyz);
        // The override reaches a reply only through later feedback, so the test polls until a
        // reply reports this exact position before reading its limits.
        const Exchange ex = pollUntil([&](const Exchange& e) { return eeIs(e, c.xyz); });
        ASSERT_TRUE(ex.parsed.data && ex.parsed.data->cart_jogging_limits) << ex.reply;
        const CartJoggingLimits& limits = *ex.parsed.data->cart_jogging_limits;
        EXPECT_EQ(limits.plane_id, c.plane);
        EXPECT_NEAR(limits.proximity_scale, c.scale, 1e-3);
    }
    // The last case left the end effector at (0.3, 0.3, 0.52), so this block shows plane 0 and
    // scale 0 alongside the fixed bounds.
    const Exchange ex = send(request(0));
    EXPECT_NE(
        ex.reply.find("\"cart_jogging_limits\": {\n   \"plane_id\": 0,\n   \"proximity_scale\": 0,\n"
                      "   \"inner_radius\": 0.3,\n   \"outer_radius\": 0.45,\n   \"lower_plane\": 0.46,\n"
                      "   \"upper_plane\": 0.58,\n   \"centre_x\": 0,\n   \"centre_y\": 0\n  }"),
        std::string::npos)
        << ex.reply;

    // Without feedback the zeros stand in: inside the inner radius.
    sim_->setSendFeedback(false);
    // With no feedback the reply reports zeros. Radius 0 is inside the inner radius 0.3, hence
    // plane 3 with scale 1.
    const Exchange zeros = pollUntil([](const Exchange& e) { return eeIs(e, {0, 0, 0}); });
    EXPECT_NE(zeros.out.find("got no live robot data so retruning default struct\n"), std::string::npos);
    ASSERT_TRUE(zeros.parsed.data->cart_jogging_limits);
    EXPECT_EQ(zeros.parsed.data->cart_jogging_limits->plane_id, 3);
    EXPECT_EQ(zeros.parsed.data->cart_jogging_limits->proximity_scale, 1.0f);
}

TEST_F(ExecutorFixture, ShortEndEffectorPositionCountsMissingCoordinatesAsZero)
{
    // Writing the scripted controller's port to the address file makes the executor connect to it,
    // and it answers with an end-effector list of any length.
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
        // Each frame differs in the length of its end-effector list, so the list size tells which
        // frame a reply reflects.
        const Exchange ex = pollUntil([&](const Exchange& e) {
            return e.parsed.data && e.parsed.data->feedback &&
                   e.parsed.data->feedback->ee_pos.size() == c.size;
        });
        ASSERT_TRUE(ex.parsed.data->cart_jogging_limits) << ex.reply;
        EXPECT_EQ(ex.parsed.data->cart_jogging_limits->plane_id, c.plane);
        EXPECT_EQ(ex.parsed.data->cart_jogging_limits->proximity_scale, 1.0f);
    }
}

TEST_F(ExecutorFixture, JoggingLimitsOnlyForTheCartesianJoggingControllers)
{
    startSim();
    makeExecutor();
    connectReady();
    // Only 12, 13, 15 and 16 are expected to carry jogging limits; the other controllers must
    // leave the field out.
    for (const int controller : {1, 11, 12, 13, 14, 15, 16, 17}) {
        std::string cfg = "{\"controller_config\": {\"controller\": " + std::to_string(controller);
        if (controller == 11)
            cfg += ", \"script_config\": {\"label\": \"none\", \"iterations\": 1}";
        cfg += "}}";
        const Exchange ex = send(request(2, cfg));
        const bool jogging = controller == 12 || controller == 13 || controller == 15 || controller == 16;
        ASSERT_TRUE(ex.parsed.data.has_value()) << ex.reply;
        EXPECT_EQ(ex.parsed.data->cart_jogging_limits.has_value(), jogging) << controller;
        // Clears on the error manager directly, so an error raised by one configuration does not
        // reach the next iteration's reply.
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
    // The start is answered with status 5 while the controller holds back. Once running, the next
    // frame sent must no longer repeat the configuration queued by set config.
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
    // Reset config sends interrupt action 1 and drops both the queued configuration and the saved
    // label. A start recording after it therefore tries an empty label.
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
    // An input-less request 3 raises the empty-input error, and status 6 holds across plain
    // requests. Without a robot connection, the clear error at 721 completes at once and returns
    // status 1.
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

    // With a robot connected, clear error sends interrupt action 1 and keeps status 6. It
    // completes, reaching status 2, only after the robot leaves its error state.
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
    // The simulator's code is looked up in the error table, so the description is that code's own
    // text rather than the generic internal error.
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
    // The simulator closes the link; the first reply after that must report 2001 and still carry
    // jogging limits, though feedback is gone.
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
    // The loss is found by a reply before terminate, so finish runs no abrupt stop robot.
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
    // Takes the simulator's port and then stops it, so the address file points at a port where
    // nothing listens.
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

}  // namespace
}  // namespace exectest
