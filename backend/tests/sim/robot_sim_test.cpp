/*
 * Drives a RobotSim over loopback TCP with RawClient and checks its lock-step protocol: the sim
 * sends one '#'-framed state frame, then waits for the client's answer before it sends the next.
 * Each SimTest starts a sim at 1000 frames a second with a 50 rad/s joint cap, so one frame moves
 * a joint at most 0.05 rad. The helpers exchange (read one frame, answer it) and exchangeUntil
 * (repeat until a predicate holds) keep the client in step, and configTx and singleTarget build
 * the command frames. The tests set states, faults and overrides on the sim, then read the results
 * back from the frames and from the sim's record of received answers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "robot_sim.h"
#include "sim_test_client.h"

using namespace std::chrono_literals;
using robotsim::Fault;
using robotsim::RobotSim;
using simtest::actionText;
using simtest::parseRx;
using simtest::RawClient;
using simtest::txText;

namespace {

// Speeds the sim up so motion tests finish in a few frames: at rate 1000 a frame spans 1 ms, so
// max_joint_speed 50 caps each frame's step at 50 × 0.001 = 0.05 rad, the figure the jog test
// checks.
robotsim::Options fastOptions()
{
    robotsim::Options o;
    o.rate = 1000.0;
    o.max_joint_speed = 50.0;  // 0.05 rad per frame
    return o;
}

class SimTest : public ::testing::Test {
protected:
    // Every fixture test needs a listening sim; a failed start aborts the test with the sim's own
    // error text instead of letting later waits run into their timeouts.
    void SetUp() override { ASSERT_TRUE(sim.start()) << sim.lastError(); }

    // Reads one state frame and answers it; the parsed frame, or a default one on failure.
    SocketRx exchange(RawClient& c, const std::string& answer)
    {
        auto body = c.readFrame();
        EXPECT_TRUE(body.has_value());
        if (!body)
            return SocketRx();
        // The answer goes out before parsing so the sim can build its next frame; a failed send is
        // only recorded as a failure, and the parsed frame is still returned.
        EXPECT_TRUE(c.sendFrame(answer));
        return parseRx(*body);
    }

    // Answers every frame with `answer` until one satisfies pred (answered too); bounded in frames.
    template <class Pred>
    std::optional<SocketRx> exchangeUntil(RawClient& c, const std::string& answer, Pred pred,
                                          int maxFrames = 400)
    {
        // The bound is in frames, not time; each readFrame also waits up to kWait, so a sim that
        // stops sending ends the loop with nullopt at the first timeout.
        for (int i = 0; i < maxFrames; ++i) {
            auto body = c.readFrame();
            if (!body)
                return std::nullopt;
            SocketRx rx = parseRx(*body);
            // The matching frame is answered too, so after a hit the client is in step again and
            // its next readFrame gets a fresh frame.
            if (!c.sendFrame(answer))
                return std::nullopt;
            if (pred(rx))
                return rx;
        }
        return std::nullopt;
    }

    // A fixture member, so each test gets a fresh sim built with fastOptions.
    RobotSim sim{fastOptions()};
};

// Builds a command frame that carries both an action and a full configuration; with action 0 the
// configuration travels alone.
SocketTx configTx(int action, const UserConfig& config)
{
    SocketTx tx;
    tx.interrupt.action = action;
    tx.config = config;
    return tx;
}

// Controller 1 with a single target position; the motion test expects the joints to step toward it
// only while the arm is running.
UserConfig singleTarget(std::vector<double> target)
{
    UserConfig uc;
    ControllerConfig cc;
    cc.controller = 1;
    cc.target_pos = std::move(target);
    uc.controller_config = cc;
    return uc;
}

// Compares only the first b.size() entries of a, so a longer a can still match and a shorter one
// never does; for example a = {0.5, 0.1, 9} is near b = {0.5, 0.1}.
bool near(const std::vector<double>& a, const std::vector<double>& b, double tol = 1e-4)
{
    if (a.size() < b.size())
        return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (std::fabs(a[i] - b[i]) > tol)
            return false;
    return true;
}

}  // namespace

TEST_F(SimTest, SendsOneFrameThenWaitsForTheAnswer)
{
    EXPECT_NE(sim.port(), 0);
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    auto first = c.readFrame();
    ASSERT_TRUE(first.has_value());
    SocketRx rx = parseRx(*first);
    EXPECT_EQ(rx.interrupt.state, robotsim::kStateIdle);
    ASSERT_TRUE(rx.feedback.has_value());
    EXPECT_EQ(rx.feedback->jpos.size(), 6u);
    EXPECT_EQ(rx.feedback->ee_pos.size(), 6u);

    // At 1000 frames a second, many ticks pass; none may bring a frame before the answer.
    EXPECT_FALSE(c.readFrame(100ms).has_value());
    // frameCount counts answers received, so it must still be 0 while the first frame is
    // unanswered.
    EXPECT_EQ(sim.frameCount(), 0u);

    const std::string answer = actionText(0);
    ASSERT_TRUE(c.sendFrame(answer));
    // Reading the next frame shows the answer released the following tick; waitForFrames then
    // waits for the sim's record of that answer before the record is read.
    ASSERT_TRUE(c.readFrame().has_value());
    ASSERT_TRUE(sim.waitForFrames(1, simtest::kWait));
    auto got = sim.received();
    ASSERT_EQ(got.size(), 1u);
    // The first client gets index 0, and its first answer gets sequence number 0.
    EXPECT_EQ(got[0].client, 0);
    EXPECT_EQ(got[0].seq, 0u);
    EXPECT_EQ(got[0].text, answer);
    EXPECT_EQ(got[0].tx.interrupt.action, 0);
}

TEST_F(SimTest, StartAndStopSetRunningAndIdle)
{
    RawClient c(sim.port());
    struct Step {
        int action;
        int expectedState;
    };
    // The action in a frame is applied before the next state frame is built;
    // action 0 (and a repeated action) leaves the state as it is.
    const Step steps[] = {
        {robotsim::kActionStart, robotsim::kStateRunning}, {robotsim::kActionNone, robotsim::kStateRunning},
        {robotsim::kActionStart, robotsim::kStateRunning}, {robotsim::kActionStop, robotsim::kStateIdle},
        {robotsim::kActionNone, robotsim::kStateIdle},     {robotsim::kActionStart, robotsim::kStateRunning},
        {robotsim::kActionStop, robotsim::kStateIdle}};
    // The first frame is read before the loop, so each iteration sends one answer and reads the
    // frame that reflects it.
    ASSERT_TRUE(c.readFrame().has_value());
    for (const Step& s : steps) {
        ASSERT_TRUE(c.sendFrame(actionText(s.action)));
        auto body = c.readFrame();
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(parseRx(*body).interrupt.state, s.expectedState) << "after action " << s.action;
    }
}

TEST_F(SimTest, UnreadableAnswerIsRecordedAsDefaultCommand)
{
    RawClient c(sim.port());
    // Three answers: a start, a body that DataAdapter cannot parse, then action 0; the third reply
    // shows whether the unreadable answer stopped the arm.
    exchange(c, actionText(robotsim::kActionStart));
    exchange(c, "not json at all");
    auto rx = exchange(c, actionText(0));
    EXPECT_EQ(rx.interrupt.state, robotsim::kStateRunning);  // nothing was stopped
    ASSERT_TRUE(sim.waitForFrames(3, simtest::kWait));
    auto got = sim.received();
    // The raw text is kept although parsing failed, while tx holds a default command: action 0 and
    // no config.
    EXPECT_EQ(got[1].text, "not json at all");
    EXPECT_EQ(got[1].tx.interrupt.action, 0);
    EXPECT_FALSE(got[1].tx.config.has_value());
}

TEST_F(SimTest, JointsMoveToASingleTargetOnlyWhileRunning)
{
    RawClient c(sim.port());
    const std::vector<double> target = {0.5, -0.3, 0.2, 0.1, -0.1, 0.4};
    // The same text, action 0 plus the config, is reused as the answer for every idle and running
    // frame.
    const std::string withConfig = txText(configTx(0, singleTarget(target)));

    // Idle: the target is loaded but nothing moves.
    for (int i = 0; i < 5; ++i)
        exchange(c, withConfig);
    // After six idle frames with the target loaded, jpos must still be the all-zero home pose.
    auto idle = exchange(c, withConfig);
    ASSERT_TRUE(idle.feedback.has_value());
    EXPECT_TRUE(near(idle.feedback->jpos, {0, 0, 0, 0, 0, 0}));

    exchange(c, txText(configTx(robotsim::kActionStart, singleTarget(target))));
    // The system resends the same configuration with every answer; the motion
    // must still complete, monotonically, at no more than the joint speed.
    double lastDistance = 1e9;
    bool reached = false;
    // 100 frames leave ample room over the 10 the largest gap needs.
    for (int i = 0; i < 100 && !reached; ++i) {
        auto rx = exchange(c, withConfig);
        ASSERT_TRUE(rx.feedback.has_value());
        double distance = 0;
        for (int j = 0; j < 6; ++j) {
            distance = std::max(distance, std::fabs(rx.feedback->jpos[j] - target[j]));
            // The small slack lets a velocity exactly at the 50 rad/s cap pass despite rounding.
            EXPECT_LE(std::fabs(rx.feedback->jvel[j]), 50.0 + 1e-6);
        }
        EXPECT_LE(distance, lastDistance);
        lastDistance = distance;
        reached = distance < 1e-5;
    }
    EXPECT_TRUE(reached);
    // The arm's own snapshot is polled until targets_left reaches 0, so the check covers the sim's
    // state and not only the reported joint positions.
    EXPECT_TRUE(sim.waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.targets_left == 0; }, simtest::kWait));

    // Stopped: a new target is not followed.
    exchange(c, txText(configTx(robotsim::kActionStop, singleTarget({0, 0, 0, 0, 0, 0}))));
    for (int i = 0; i < 5; ++i)
        exchange(c, actionText(0));
    auto rx = exchange(c, actionText(0));
    EXPECT_EQ(rx.interrupt.state, robotsim::kStateIdle);
    EXPECT_TRUE(near(rx.feedback->jpos, target, 1e-4));
}

TEST_F(SimTest, SequenceAndPlaybackVisitEveryPointInOrder)
{
    const std::vector<std::vector<double>> points = {
        {0.3, 0, 0, 0, 0, 0}, {0.3, 0.3, 0, 0, 0, 0}, {0, 0.3, 0, 0, 0, 0}};
    UserConfig seq;
    {
        ControllerConfig cc;
        cc.target_pos_seq = points;
        // Times 1, 2 and 3 pair with the three points.
        cc.target_time_seq = {1, 2, 3};
        seq.controller_config = cc;
    }
    UserConfig playback;
    {
        RecordedDataSet ds;
        for (std::size_t i = 0; i < points.size(); ++i) {
            RecordedDataEntry e;
            e.desired_pos = points[i];
            // Playback entries are timed 0, 1 and 2.
            e.desired_time = static_cast<double>(i);
            ds.addEntry(e);
        }
        AdvancedControllerConfig acc;
        acc.dataset = ds;
        playback.advanced_controller_config = acc;
        playback.controller_config = ControllerConfig();  // a playback also carries its controller
    }
    // Each config runs on its own fresh connection to the same sim and gets its own trace label.
    for (const UserConfig* config : {&seq, &playback}) {
        SCOPED_TRACE(config == &seq ? "sequence" : "playback");
        RawClient c(sim.port());
        exchange(c, txText(configTx(robotsim::kActionStart, *config)));
        const std::string again = txText(configTx(0, *config));
        // next counts points reached in order: a point counts only after all earlier ones were
        // hit, so a skipped or reordered point leaves next below 3.
        std::size_t next = 0;
        // Each leg changes one joint by 0.3 rad, 6 frames at 0.05 rad, so the 18 frames of the
        // path fit well within 200.
        for (int i = 0; i < 200 && next < points.size(); ++i) {
            auto rx = exchange(c, again);
            ASSERT_TRUE(rx.feedback.has_value());
            // The 1e-6 tolerance requires the pose to land exactly on the point, not merely pass
            // near it.
            if (near(rx.feedback->jpos, points[next], 1e-6))
                ++next;
        }
        EXPECT_EQ(next, points.size());
    }
}

TEST_F(SimTest, EndEffectorStaysInAPlausibleWorkspace)
{
    // forwardKinematics is static, so the workspace is checked without any connection; the zero
    // pose lies at x 0.375, y 0, z 0.52.
    const auto home = RobotSim::forwardKinematics({0, 0, 0, 0, 0, 0});
    EXPECT_NEAR(home[0], 0.375, 1e-12);
    EXPECT_NEAR(home[1], 0.0, 1e-12);
    EXPECT_NEAR(home[2], 0.52, 1e-12);
    // Nine angles for each of the first four joints give 9^4 = 6561 poses, including ±π and ±2π;
    // joints 5 and 6 stay at 0.
    const double vals[] = {-6.28, -3.14, -1.57, -0.5, 0, 0.5, 1.57, 3.14, 6.28};
    for (double a : vals)
        for (double b : vals)
            for (double d : vals)
                for (double e : vals) {
                    const auto p = RobotSim::forwardKinematics({a, b, d, e, 0, 0});
                    // r is the horizontal distance from the base axis; it must stay between 0.02
                    // and 0.9, and the height between 0 and 1.
                    const double r = std::hypot(p[0], p[1]);
                    EXPECT_GE(r, 0.02);
                    EXPECT_LE(r, 0.9);
                    EXPECT_GE(p[2], 0.0);
                    EXPECT_LE(p[2], 1.0);
                }

    RawClient c(sim.port());
    // Frames built before the override was seen may still carry the computed pose, so
    // exchangeUntil waits for one reporting x = 0.2.
    sim.setEndEffectorOverride(std::array<double, 3>{0.2, 0.0, 0.5});
    auto rx = exchangeUntil(c, actionText(0), [](const SocketRx& r) {
        return r.feedback && std::fabs(r.feedback->ee_pos[0] - 0.2) < 1e-9;
    });
    ASSERT_TRUE(rx.has_value());
    EXPECT_DOUBLE_EQ(rx->feedback->ee_pos[2], 0.5);
    // With feedback off, frames still arrive but without a feedback block; waiting for such a
    // frame shows the switch has taken effect.
    sim.setSendFeedback(false);
    EXPECT_TRUE(exchangeUntil(c, actionText(0), [](const SocketRx& r) { return !r.feedback.has_value(); }));
}

TEST_F(SimTest, ErrorStateReportsCodeUntilClearedThenIdle)
{
    RawClient c(sim.port());
    exchange(c, actionText(robotsim::kActionStart));
    // A frame may already be in flight when the error is set, so the state is polled until it
    // reads 3 instead of being read once.
    sim.setErrorState(2506);
    auto err = exchangeUntil(c, actionText(0), [](const SocketRx& r) { return r.interrupt.state == 3; });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->interrupt.error, 2506);
    // A start does not leave the error state, nor does a stop: only clearing does.
    auto rx = exchange(c, actionText(robotsim::kActionStart));
    rx = exchange(c, actionText(robotsim::kActionStop));
    EXPECT_EQ(rx.interrupt.state, 3);
    EXPECT_EQ(exchange(c, actionText(0)).interrupt.state, 3);
    sim.clearErrorState();
    // Clearing is polled for the same reason; the error must also be reset to 0 in the frame that
    // follows.
    auto cleared = exchangeUntil(c, actionText(0), [](const SocketRx& r) { return r.interrupt.state != 3; });
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->interrupt.state, robotsim::kStateIdle);  // the error halted the arm
    EXPECT_EQ(cleared->interrupt.error, 0);
}

TEST_F(SimTest, IgnoredActionsKeepTheState)
{
    RawClient c(sim.port());
    exchange(c, actionText(robotsim::kActionStart));
    ASSERT_EQ(exchange(c, actionText(0)).interrupt.state, robotsim::kStateRunning);  // start applied
    // While actions are ignored, four stop answers in a row must leave the arm running.
    sim.setIgnoreActions(true);
    for (int i = 0; i < 3; ++i)
        exchange(c, actionText(robotsim::kActionStop));
    EXPECT_EQ(exchange(c, actionText(robotsim::kActionStop)).interrupt.state, robotsim::kStateRunning);
    sim.setIgnoreActions(false);
    // Once the flag clears, a stop answer shows its effect in the next frame read.
    exchange(c, actionText(robotsim::kActionStop));
    EXPECT_EQ(exchange(c, actionText(0)).interrupt.state, robotsim::kStateIdle);
}

TEST_F(SimTest, SilentSendsNothingUntilResumedAndEndsWhenThePeerCloses)
{
    {
        RawClient c(sim.port());
        exchange(c, actionText(0));
        // A frame may already be built when the fault takes hold; the answer sent next lets the
        // sim finish that tick.
        sim.setFault(Fault::silent);
        ASSERT_TRUE(c.sendFrame(actionText(0)));  // answer to a frame that may already be in flight
        // Once that answer is recorded, the frame built before the fault was seen, if any, has gone out.
        ASSERT_TRUE(sim.waitForClientFrames(0, 2, simtest::kWait));
        // arm 0 has sent 1 or 2 frames: 2 when a frame built before the fault was seen went out,
        // which is then read so that only silence is left.
        const std::size_t sent = sim.arm(0).frames_sent;
        ASSERT_GE(sent, 1u);
        ASSERT_LE(sent, 2u);
        if (sent == 2) {
            ASSERT_TRUE(c.readFrame().has_value());
        }
        // 200 ms at 1000 frames a second spans about 200 ticks, none of which may send a frame or
        // raise frames_sent.
        EXPECT_FALSE(c.readFrame(200ms).has_value());
        EXPECT_EQ(sim.arm(0).frames_sent, sent);
        sim.setFault(Fault::none);
        EXPECT_TRUE(c.readFrame().has_value());
    }
    // With the fault set before connecting, the new connection, the second one the sim has seen,
    // gets no frame at all; closing it must still let the sim drop that client.
    sim.setFault(Fault::silent);
    {
        RawClient c(sim.port());
        ASSERT_TRUE(sim.waitForClients(2, simtest::kWait));
        EXPECT_FALSE(c.readFrame(100ms).has_value());
    }
    EXPECT_TRUE(sim.waitForNoOpenClients(simtest::kWait));
}

TEST_F(SimTest, CloseFaultClosesOpenAndNewConnections)
{
    RawClient c(sim.port());
    exchange(c, actionText(0));
    sim.setFault(Fault::close);
    // The result is not checked, since the sim may close the socket before the answer arrives.
    c.sendFrame(actionText(0));
    EXPECT_TRUE(c.waitClosed());
    // Connections made while the fault is set are closed too, not only those already open.
    RawClient late(sim.port());
    EXPECT_TRUE(late.waitClosed());
    sim.setFault(Fault::none);
    // Once the fault is cleared, a new connection gets a normal first frame.
    RawClient again(sim.port());
    EXPECT_TRUE(again.readFrame().has_value());
}

TEST_F(SimTest, DisconnectAllClosesEveryConnection)
{
    RawClient a(sim.port());
    RawClient b(sim.port());
    ASSERT_TRUE(a.readFrame().has_value());
    ASSERT_TRUE(b.readFrame().has_value());
    sim.disconnectAll();
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
    EXPECT_TRUE(sim.waitForNoOpenClients(simtest::kWait));
    // Besides closing the sockets, disconnecting marks arm 0 as not connected.
    EXPECT_FALSE(sim.arm(0).connected);
}

TEST_F(SimTest, GarbageFrameIsNotJson)
{
    RawClient c(sim.port());
    exchange(c, actionText(0));
    sim.setFault(Fault::garbage);
    std::optional<std::string> body;
    // Up to three frames are read, each one answered, until the body equals kGarbageBody; frames
    // built before the fault was seen are skipped.
    for (int i = 0; i < 3 && (!body || *body != robotsim::kGarbageBody); ++i) {
        body = c.readFrame();
        ASSERT_TRUE(body.has_value());
        c.sendFrame(actionText(0));
    }
    EXPECT_EQ(*body, robotsim::kGarbageBody);
    // Without a '{' the body cannot hold a JSON object.
    EXPECT_EQ(body->find('{'), std::string::npos);
}

TEST_F(SimTest, DoubleFrameSendsTwoFramesInOneChunk)
{
    RawClient c(sim.port());
    exchange(c, actionText(0));
    sim.setFault(Fault::double_frame);
    // Skip a frame built before the fault was seen; lock-step keeps one tick per chunk.
    std::string chunk;
    for (int i = 0; i < 3; ++i) {
        chunk = c.readChunk();
        // Two frames in one chunk give four '#' marks, while a single frame gives two.
        if (std::count(chunk.begin(), chunk.end(), '#') == 4)
            break;
        c.sendFrame(actionText(0));
    }
    ASSERT_EQ(std::count(chunk.begin(), chunk.end(), '#'), 4) << chunk;
    // "##" is where the first frame's closing mark meets the second frame's opening one; for the
    // chunk "#A##B#", mid is 2, substr(1, 1) is "A" and substr(4, 6 − 2 − 3 = 1) is "B".
    const auto mid = chunk.find("##");
    ASSERT_NE(mid, std::string::npos);
    const SocketRx first = parseRx(chunk.substr(1, mid - 1));
    const SocketRx second = parseRx(chunk.substr(mid + 2, chunk.size() - mid - 3));
    // Only the second frame carries kSecondFrameAction, and it copies the first frame's state.
    EXPECT_NE(first.interrupt.action, robotsim::kSecondFrameAction);
    EXPECT_EQ(second.interrupt.action, robotsim::kSecondFrameAction);
    EXPECT_EQ(second.interrupt.state, first.interrupt.state);
    // One answer is enough for the next tick: the sim does not expect two.
    sim.setFault(Fault::none);
    ASSERT_TRUE(c.sendFrame(actionText(0)));
    EXPECT_TRUE(c.readFrame().has_value());
}

TEST_F(SimTest, OversizedFrameIsValidJsonPastTheReadBuffer)
{
    RawClient c(sim.port());
    exchange(c, actionText(robotsim::kActionStart));
    sim.setFault(Fault::oversized);
    std::optional<std::string> body;
    for (int i = 0; i < 3; ++i) {
        body = c.readFrame();
        ASSERT_TRUE(body.has_value());
        // Frames built before the fault was seen are answered and skipped until one exceeds 4096
        // bytes.
        if (body->size() > 4096)
            break;
        c.sendFrame(actionText(0));
    }
    // The body plus its two '#' marks is larger than 4096 bytes.
    EXPECT_GT(body->size() + 2, 4096u);
    const SocketRx rx = parseRx(*body);
    EXPECT_EQ(rx.interrupt.state, robotsim::kStateRunning);  // readable, not a default frame
    EXPECT_TRUE(rx.feedback.has_value());
}

TEST_F(SimTest, RecordsFramesPerClientWhateverTheirChunking)
{
    RawClient a(sim.port());
    RawClient b(sim.port());
    // Both connections must be accepted before any frame is read, so that indices 0 and 1 exist
    // for the checks below.
    ASSERT_TRUE(sim.waitForClients(2, simtest::kWait));
    ASSERT_TRUE(a.readFrame().has_value());
    ASSERT_TRUE(b.readFrame().has_value());

    // Client a: noise before the frame, then a frame delivered byte by byte.
    const std::string first = actionText(robotsim::kActionStart);
    // The bytes before the first '#' lie outside any frame and must be skipped; the frame itself
    // then arrives one byte per send.
    ASSERT_TRUE(a.sendRaw("noise"));
    for (char ch : "#" + first + "#")
        ASSERT_TRUE(a.sendRaw(std::string(1, ch)));
    // Client b: a command frame longer than 4096 bytes (a played-back recording).
    UserConfig big;
    RecordedDataSet ds;
    // 60 entries push the serialized command past 4096 bytes, as the assertion below checks.
    for (int i = 0; i < 60; ++i) {
        RecordedDataEntry e;
        e.desired_pos = {0.01 * i, 0.02, 0.03, 0.04, 0.05, 0.06};
        e.desired_time = i;
        ds.addEntry(e);
    }
    big.advanced_controller_config = AdvancedControllerConfig();
    big.advanced_controller_config->dataset = ds;
    const std::string bigText = txText(configTx(0, big));
    ASSERT_GT(bigText.size(), 4096u);
    ASSERT_TRUE(b.sendFrame(bigText));

    // Each client's answer releases its next frame; a's second answer, a stop, makes a second
    // record for client 0.
    ASSERT_TRUE(a.readFrame().has_value());
    ASSERT_TRUE(b.readFrame().has_value());
    ASSERT_TRUE(a.sendFrame(actionText(robotsim::kActionStop)));
    ASSERT_TRUE(sim.waitForClientFrames(0, 2, simtest::kWait));
    ASSERT_TRUE(sim.waitForClientFrames(1, 1, simtest::kWait));

    const auto fromA = sim.received(0);
    ASSERT_EQ(fromA.size(), 2u);
    EXPECT_EQ(fromA[0].text, first);
    EXPECT_EQ(fromA[0].tx.interrupt.action, robotsim::kActionStart);
    EXPECT_EQ(fromA[1].tx.interrupt.action, robotsim::kActionStop);
    // seq counts per client, so a's second answer gets 1 whatever b sent in between.
    EXPECT_EQ(fromA[1].seq, 1u);
    const auto fromB = sim.received(1);
    ASSERT_EQ(fromB.size(), 1u);
    EXPECT_EQ(fromB[0].text, bigText);
    ASSERT_TRUE(fromB[0].tx.config && fromB[0].tx.config->advanced_controller_config);
    EXPECT_EQ(fromB[0].tx.config->advanced_controller_config->dataset->getSize(), 60);
    // Called without a client, received returns the frames of all clients: 2 from a plus 1 from b.
    EXPECT_EQ(sim.received().size(), 3u);

    // waitForFrame looks at frames arriving after the call unless told otherwise.
    auto retained = sim.waitForFrame(
        [](const robotsim::ReceivedFrame& f) { return f.tx.interrupt.action == 1; }, 10ms, true);
    ASSERT_TRUE(retained.has_value());
    EXPECT_EQ(retained->client, 0);
    EXPECT_FALSE(
        sim.waitForFrame([](const robotsim::ReceivedFrame& f) { return f.tx.interrupt.action == 1; }, 50ms));
    ASSERT_TRUE(b.sendFrame(actionText(robotsim::kActionStop)));
    auto fresh = sim.waitForFrame(
        [](const robotsim::ReceivedFrame& f) { return f.client == 1 && f.tx.interrupt.action == 1; },
        simtest::kWait, true);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->client, 1);

    // clearReceived empties the record, but frameCount keeps the total of four answers, two from
    // each client.
    sim.clearReceived();
    EXPECT_TRUE(sim.received().empty());
    EXPECT_EQ(sim.frameCount(), 4u);
}

TEST_F(SimTest, AClientThatSpeaksFirstIsStillServed)
{
    RawClient c(sim.port());
    // The client answers before reading anything; the sim must still send its frame and treat the
    // early start as an answer, as the second reply shows.
    ASSERT_TRUE(c.sendFrame(actionText(robotsim::kActionStart)));  // e.g. an initial frame at connect
    ASSERT_TRUE(c.readFrame().has_value());
    ASSERT_TRUE(c.sendFrame(actionText(0)));
    auto body = c.readFrame();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(parseRx(*body).interrupt.state, robotsim::kStateRunning);
}

TEST_F(SimTest, JointJogMovesWhileRunningAndEventConfigIsEchoed)
{
    RawClient c(sim.port());
    SocketTx jog;
    jog.control = ControlInterrupt();
    jog.control->joint_jog = {100.0, -0.5, 0, 0, 0, 0};  // the first one beyond the joint speed
    EventConfig event;
    event.event = 7;
    jog.event_config = event;
    const std::string jogText = txText(jog);

    // The idle arm ignores the jog but still echoes the event config: event 7 comes back with
    // status 1.
    auto rx = exchange(c, jogText);
    rx = exchange(c, jogText);
    EXPECT_TRUE(near(rx.feedback->jpos, {0, 0, 0, 0, 0, 0}));  // idle: no motion
    ASSERT_TRUE(rx.event_status.has_value());
    EXPECT_EQ(rx.event_status->event, 7);
    EXPECT_EQ(rx.event_status->status, 1);

    // Start and jog go in the same answer; jogText was built before this change, so it still
    // carries action 0.
    jog.interrupt.action = robotsim::kActionStart;
    exchange(c, txText(jog));
    rx = exchange(c, jogText);                      // one frame of motion at 1000 frames a second
    EXPECT_NEAR(rx.feedback->jvel[0], 50.0, 1e-9);  // capped at the joint speed
    EXPECT_NEAR(rx.feedback->jvel[1], -0.5, 1e-9);
    // 0.05 = 50 rad/s × 1 ms, exactly one frame of capped jog.
    EXPECT_NEAR(rx.feedback->jpos[0], 0.05, 1e-9);
    // Without control input the jog ends.
    exchange(c, actionText(0));
    rx = exchange(c, actionText(0));
    EXPECT_NEAR(rx.feedback->jvel[0], 0.0, 1e-12);
}

TEST(SimRecording, KeepsTheNewestFramesWithinTheLimit)
{
    robotsim::Options o = fastOptions();
    // With a limit of 3, only the newest three of five answers are kept.
    o.record_limit = 3;
    RobotSim sim(o);
    ASSERT_TRUE(sim.start());
    RawClient c(sim.port());
    // The answers get sequence numbers 0 to 4, so the kept ones are seq 2 (action 2), 3 and 4
    // (action 1).
    for (int action : {0, 0, 2, 0, 1}) {
        ASSERT_TRUE(c.readFrame().has_value());
        ASSERT_TRUE(c.sendFrame(actionText(action)));
    }
    ASSERT_TRUE(sim.waitForFrames(5, simtest::kWait));
    const auto kept = sim.received();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].seq, 2u);
    EXPECT_EQ(kept[0].tx.interrupt.action, 2);
    EXPECT_EQ(kept[2].seq, 4u);
    // frameCount still counts all five answers, including the two dropped from the record.
    EXPECT_EQ(sim.frameCount(), 5u);
    auto stop = sim.waitForFrame([](const robotsim::ReceivedFrame& f) { return f.tx.interrupt.action == 1; },
                                 10ms, true);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->seq, 4u);
}

TEST(SimLifecycle, StopReturnsPromptlyWithBlockedClientsAndIsIdempotent)
{
    RobotSim sim(fastOptions());
    ASSERT_TRUE(sim.start());
    // A second start on a running sim reports success.
    EXPECT_TRUE(sim.start());          // already running
    RawClient waiting(sim.port());     // never answers: the sim waits for it
    // Neither client answers the sim after this point.
    RawClient silentPeer(sim.port());  // never even reads
    ASSERT_TRUE(sim.waitForClients(2, simtest::kWait));
    ASSERT_TRUE(waiting.readFrame().has_value());
    const auto t0 = std::chrono::steady_clock::now();
    sim.stop();
    // Neither client will ever answer: a stop that waited for one would not return at all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(waiting.waitClosed());
    // A second stop returns and leaves no open clients.
    sim.stop();
    EXPECT_EQ(sim.openClientCount(), 0);
}

TEST(SimLifecycle, InvalidSettingsFailToStart)
{
    robotsim::Options badAddress;
    // The trailing space makes the address invalid, and lastError names the address.
    badAddress.address = "127.0.0.1 ";
    RobotSim a(badAddress);
    EXPECT_FALSE(a.start());
    EXPECT_NE(a.lastError().find("address"), std::string::npos);

    robotsim::Options badRate;
    // A rate of 0 is refused at start.
    badRate.rate = 0;
    RobotSim b(badRate);
    EXPECT_FALSE(b.start());

    RobotSim first;
    ASSERT_TRUE(first.start());
    robotsim::Options taken;
    // Default options give the first sim a port; a second sim asked for that same port fails to
    // start and reports port 0.
    taken.port = first.port();
    RobotSim second(taken);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.port(), 0);
}
