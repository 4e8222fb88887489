/*
 * Runs a DataHandler against a loopback peer that plays the controller. The fixture writes an
 * address file naming the listener's port, runs setup, and connect opens the handler's client
 * connection, which the listener accepts as peer_. In each exchange the peer sends one frame
 * wrapped in '#' and reads back the frame the handler's network thread answers with, which is
 * parsed into a SocketTx. The tests check which queued parts a write puts in the send slot and
 * which the next write clears; how received frames reach the getters through readData; and how
 * waitForData, delivery, frameAnswers, disconnect and shutdown behave.
 */
#include "robot_link/data_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"

using loopback::Fd;
using loopback::Listener;
using loopback::TempDir;
using loopback::waitUntil;
using namespace std::chrono_literals;

namespace {

struct Answer {
    // The raw text serves exact and substring checks; tx serves field checks.
    std::string text;
    SocketTx tx;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class DataHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener_.valid());
        // The file is written before setup, although connect is the call that needs it (see
        // ConnectFailsWithoutAValidAddressFileUntilItIsFixed).
        loopback::writeAddressFile(cfg_, listener_.port());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(handler_.setup());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "communication pipeline setup - acting as client\n");
    }

    void TearDown() override
    {
        // A silent peer would hold the closing disconnect for a whole read limit.
        peer_.reset();
        testing::internal::CaptureStdout();
        // The shutdown's console lines are captured and thrown away here.
        // ShutdownClosesAnOpenLinkAndJoins checks them.
        handler_.shutdown();
        testing::internal::GetCapturedStdout();
    }

    void connectPeer()
    {
        testing::internal::CaptureStdout();
        // The handler connects as a client, so connect comes first and the listener then accepts
        // that connection.
        ASSERT_TRUE(handler_.connect());
        testing::internal::GetCapturedStdout();
        peer_ = listener_.accept();
        ASSERT_TRUE(peer_.valid());
    }

    // The controller's half of one exchange: sends a state frame and returns
    // the frame the network thread answered with.
    Answer exchange(const std::string& rx = "{}")
    {
        Answer a;
        // Each frame is sent with a '#' on both sides.
        loopback::sendAll(peer_.get(), "#" + rx + "#");
        bool ok = false;
        // Blocks until the handler's answer arrives. ok reports whether a whole frame was read.
        a.text = loopback::recvFrame(peer_.get(), ok);
        EXPECT_TRUE(ok);
        // The parse result is not checked; an unreadable answer would leave tx at its defaults and
        // fail the field checks.
        adapter_.stringToStruct(a.text, a.tx);
        return a;
    }

    // Reads until the receive slot holds a frame in the given state.
    bool readState(int state)
    {
        // Frames reach the receive slot on the network thread, so readData is polled until the
        // state shows up or waitUntil gives up.
        return waitUntil([&] {
            handler_.readData();
            RobotState s{};
            handler_.getState(s);
            return s == state;
        });
    }

    TempDir dir_;
    std::string cfg_ = dir_.file("ip.csv");
    Listener listener_;
    // Declared after cfg_ so that the path exists when the handler is constructed, since members
    // are built in declaration order.
    DataHandler handler_{cfg_};
    Fd peer_;
    DataAdapter adapter_;
};

PayloadConfig payload(double mass)
{
    PayloadConfig p;
    p.mass = mass;
    // com is filled, so a configuration carrying this payload is never the default.
    p.com = {0.1, 0.2, 0.3};
    return p;
}

ControllerConfig motion(int controller, double joint)
{
    ControllerConfig c;
    c.controller = controller;
    c.target_pos = {joint, 0, 0, 0, 0, 0};
    return c;
}

TEST_F(DataHandlerTest, EachWriteClearsActionErrorAndControlButKeepsConfigAndEvent)
{
    connectPeer();
    Answer a = exchange();
    // Before any write, the frame has action 0, error 0 and all three optionals null.
    EXPECT_EQ(a.tx.interrupt.action, robot_action_none) << "initial frame";
    EXPECT_EQ(a.text,
              "{\n \"interrupt\": {\n  \"action\": 0,\n  \"error\": 0\n },\n \"event_config\": null,\n"
              " \"config\": null,\n \"control_int\": null\n}");

    ControlInterrupt jog;
    jog.cart_jog = {1, 2, 3, 4, 5, 6};
    EventConfig event;
    event.event = 3;
    event.clamp_force = 2.5;
    handler_.setAction(robot_action_start);
    handler_.setError(MivoErrors::connection_lost);
    handler_.setUserInput(jog);
    handler_.setEventConfig(event);
    handler_.appendConfig(payload(1.5));
    // setUserConfig puts what appendConfig has gathered into the send slot.
    handler_.setUserConfig();
    ASSERT_TRUE(handler_.writeData());

    a = exchange();
    EXPECT_EQ(a.tx.interrupt.action, robot_action_start);
    EXPECT_EQ(a.tx.interrupt.error, MivoErrors::connection_lost);
    ASSERT_TRUE(a.tx.control.has_value());
    EXPECT_EQ(a.tx.control->cart_jog, jog.cart_jog);
    ASSERT_TRUE(a.tx.event_config.has_value());
    EXPECT_EQ(a.tx.event_config->event, 3);
    ASSERT_TRUE(a.tx.config.has_value() && a.tx.config->payload.has_value());
    EXPECT_EQ(a.tx.config->payload->mass, 1.5);
    EXPECT_EQ(exchange().text, a.text) << "the slot is resent until the next write";

    // A write with nothing new set clears action, error and control input, while the event and the
    // configuration stay.
    ASSERT_TRUE(handler_.writeData());
    const Answer second = exchange();
    EXPECT_EQ(second.tx.interrupt.action, 0);
    EXPECT_EQ(second.tx.interrupt.error, 0);
    EXPECT_TRUE(contains(second.text, "\"control_int\": null"));
    ASSERT_TRUE(second.tx.event_config.has_value());
    EXPECT_EQ(second.tx.event_config->clamp_force, 2.5);
    ASSERT_TRUE(second.tx.config.has_value() && second.tx.config->payload.has_value());
    EXPECT_EQ(second.tx.config->payload->mass, 1.5);

    // Clearing the configuration removes it from the next write. The event config is unaffected.
    handler_.clearData(ui_data_config);
    ASSERT_TRUE(handler_.writeData());
    a = exchange();
    EXPECT_TRUE(contains(a.text, "\"config\": null"));
    EXPECT_TRUE(a.tx.event_config.has_value());

    handler_.clearData(ui_data_event);
    ASSERT_TRUE(handler_.writeData());
    EXPECT_TRUE(contains(exchange().text, "\"event_config\": null"));
}

TEST_F(DataHandlerTest, ClearedControlIsSentOnceAsEmptyInput)
{
    connectPeer();
    // A cleared control is sent once as a present control with every array empty, and the next
    // write sends null.
    handler_.clearData(ui_data_control);
    ASSERT_TRUE(handler_.writeData());
    Answer a = exchange();
    ASSERT_TRUE(a.tx.control.has_value()) << a.text;
    EXPECT_TRUE(contains(a.text, "\"control_int\": {")) << a.text;
    for (const auto* v : {&a.tx.control->cart_jog, &a.tx.control->joint_jog, &a.tx.control->ext_ctrl,
                          &a.tx.control->ft_force, &a.tx.control->target_force}) {
        EXPECT_TRUE(v->empty());
    }
    // Empty arrays are written as arrays, not as null.
    EXPECT_TRUE(contains(a.text, "\"target_force\": ["));
    ASSERT_TRUE(handler_.writeData());
    EXPECT_TRUE(contains(exchange().text, "\"control_int\": null"));
}

TEST_F(DataHandlerTest, AWriteBeforeTheControllerSpeaksKeepsTheUnsentActionAndControl)
{
    connectPeer();
    exchange();  // the initial frame is taken

    // A start followed at once by a poll: the controller has not asked for a frame in
    // between, so the start must still reach it.
    handler_.setAction(robot_action_start);
    ASSERT_TRUE(handler_.writeData());
    // The second write comes before the controller has asked for a frame, so the unsent start is
    // kept.
    ASSERT_TRUE(handler_.writeData());
    EXPECT_EQ(exchange().tx.interrupt.action, robot_action_start);
    // Once sent, the next write clears it as usual.
    ASSERT_TRUE(handler_.writeData());
    EXPECT_EQ(exchange().tx.interrupt.action, robot_action_none);

    // A newer action replaces an unsent one.
    handler_.setAction(robot_action_start);
    ASSERT_TRUE(handler_.writeData());
    handler_.setAction(robot_action_stop);
    ASSERT_TRUE(handler_.writeData());
    // The stop replaced the unsent start, so only the stop goes out.
    EXPECT_EQ(exchange().tx.interrupt.action, robot_action_stop);

    // Control input likewise: kept until sent once, then cleared.
    ControlInterrupt jog;
    jog.joint_jog = {0.5, 0, 0, 0, 0, 0};
    handler_.setUserInput(jog);
    ASSERT_TRUE(handler_.writeData());
    // A poll that sets no control input still carries the unsent jog.
    ASSERT_TRUE(handler_.writeData());
    const Answer carried = exchange();
    ASSERT_TRUE(carried.tx.control.has_value()) << carried.text;
    EXPECT_EQ(carried.tx.control->joint_jog, jog.joint_jog);
    ASSERT_TRUE(handler_.writeData());
    EXPECT_TRUE(contains(exchange().text, "\"control_int\": null"));
}

// A controller may apply the control input whatever the action, so a stop must never carry a
// jog: neither one written with it nor an unsent one carried over. Other commands keep theirs.
TEST_F(DataHandlerTest, AStopFrameNeverCarriesAControlInput)
{
    struct Write {
        RobotAction action;
        bool jog;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;  // all before the controller speaks again
        int action;                 // of the frame that then goes out
        bool control;
    };
    const RobotAction none = robot_action_none, stop = robot_action_stop, start = robot_action_start;
    // Writing none after an unsent start keeps the start, and the jog with it
    // (UnsentStartThenJog). A jog written with a stop, or on a write just before or after one, is
    // dropped.
    const Case cases[] = {
        {"UnsentJogThenStop", {{none, true}, {stop, false}}, stop, false},
        {"StopWrittenWithAJog", {{stop, true}}, stop, false},
        {"UnsentStopThenJog", {{stop, false}, {none, true}}, stop, false},
        {"UnsentJogThenPoll", {{none, true}, {none, false}}, none, true},
        {"UnsentStartThenJog", {{start, false}, {none, true}}, start, true},
    };
    ControlInterrupt jog;
    jog.joint_jog = {0.1, 0, 0, 0, 0, 0};
    connectPeer();
    exchange();  // the initial frame is taken
    // The cases run in turn on one connection. Each ends with an exchange that takes its frame, so
    // the next case's first write starts from a slot that has been sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Write& w : c.writes) {
            handler_.setAction(w.action);
            if (w.jog) {
                handler_.setUserInput(jog);
            }
            ASSERT_TRUE(handler_.writeData());
        }
        const Answer a = exchange();
        EXPECT_EQ(a.tx.interrupt.action, c.action) << a.text;
        EXPECT_EQ(a.tx.control.has_value(), c.control) << a.text;
        if (c.control) {
            EXPECT_EQ(a.tx.control->joint_jog, jog.joint_jog);
        }
    }
}

// The controller answers a write with the first frame it sends after it was sent that write.
TEST_F(DataHandlerTest, AFrameAnswersTheStopOnlyOnceTheControllerHasTakenItIn)
{
    using Delivery = DataHandler::Delivery;
    // One controller frame taken end to end: the peer sends and gets its answer, the handler
    // signals new data, and readData parses it.
    const auto nextFrame = [&](const std::string& rx = "{}") {
        exchange(rx);
        EXPECT_TRUE(handler_.waitForData(std::chrono::steady_clock::now() + 30s));
        ASSERT_TRUE(handler_.readData());
    };
    connectPeer();
    nextFrame();
    handler_.setAction(robot_action_stop);
    ASSERT_TRUE(handler_.writeData());
    // writeCount identifies the stop write for frameAnswers.
    const std::uint64_t stop = handler_.writeCount();
    handler_.awaitTakenIn(stop);
    // The controller has not asked for a frame since the write, so the stop is still unsent.
    EXPECT_EQ(handler_.delivery(), Delivery::unsent);
    EXPECT_FALSE(handler_.frameAnswers(stop));
    // A count of 0 matches no write.
    EXPECT_FALSE(handler_.frameAnswers(0));

    // This frame is answered with the stop: it was sent before the controller had the stop.
    nextFrame();
    EXPECT_FALSE(handler_.frameAnswers(stop));
    // The frame just exchanged took the stop out, so delivery moves to takenIn.
    EXPECT_TRUE(waitUntil([&] { return handler_.delivery() == Delivery::takenIn; }));
    ASSERT_TRUE(handler_.writeData());
    const std::uint64_t poll = handler_.writeCount();
    EXPECT_GT(poll, stop);
    nextFrame();
    // This frame was sent after the controller had the stop, so it answers it.
    EXPECT_TRUE(handler_.frameAnswers(stop));
    // Only the write waited for is answered.
    nextFrame();
    EXPECT_TRUE(handler_.frameAnswers(stop));
    // The poll was never waited for, so no frame answers it.
    EXPECT_FALSE(handler_.frameAnswers(poll));

    // On a new connection nothing sent before is waited for or answered.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(handler_.disconnect());
    testing::internal::GetCapturedStdout();
    connectPeer();
    // The new connection starts with delivery unsent, and the old stop stays unanswered.
    EXPECT_EQ(handler_.delivery(), Delivery::unsent);
    nextFrame();
    EXPECT_FALSE(handler_.frameAnswers(stop));
}

TEST_F(DataHandlerTest, AnActionQueuedWhileDownNeverRidesOnTheInitialFrame)
{
    handler_.setAction(robot_action_start);
    ASSERT_TRUE(handler_.writeData());
    connectPeer();
    // The start was queued before any connection, yet the first frame carries action none.
    EXPECT_EQ(exchange().tx.interrupt.action, robot_action_none);
}

TEST_F(DataHandlerTest, UnknownClearTypesChangeNothing)
{
    connectPeer();
    EventConfig event;
    event.event = 7;
    handler_.setEventConfig(event);
    handler_.appendConfig(payload(2.0));
    handler_.setUserConfig();
    handler_.setUserInput(ControlInterrupt());
    ASSERT_TRUE(handler_.writeData());
    const std::string before = exchange().text;
    // The control input is set again because the first write's control was cleared once sent.
    // Without it, the second frame would differ from before for that reason alone.
    handler_.setUserInput(ControlInterrupt());
    handler_.clearData(static_cast<UIDataType>(0));
    // Values 0 and 4 pass no known clear type, and the frame stays byte for byte the same.
    handler_.clearData(static_cast<UIDataType>(4));
    ASSERT_TRUE(handler_.writeData());
    EXPECT_EQ(exchange().text, before);
}

TEST_F(DataHandlerTest, AccumulatorKeepsEarlierPartsUntilCleared)
{
    connectPeer();
    handler_.setUserConfig();  // empty accumulator: present, all parts null
    ASSERT_TRUE(handler_.writeData());
    Answer a = exchange();
    EXPECT_TRUE(contains(a.text,
                         "\"config\": {\n  \"payload\": null,\n  \"controller_config\": null,\n"
                         "  \"advanced_controller_config\": null\n }"))
        << a.text;

    handler_.appendConfig(payload(3.0));
    handler_.appendConfig(motion(1, 0.5));
    handler_.setUserConfig();
    ASSERT_TRUE(handler_.writeData());
    exchange();

    handler_.appendConfig(motion(2, 0.25));  // a later request brings only a motion
    handler_.setUserConfig();
    ASSERT_TRUE(handler_.writeData());
    a = exchange();
    ASSERT_TRUE(a.tx.config.has_value());
    ASSERT_TRUE(a.tx.config->payload.has_value());
    // The payload from the earlier setUserConfig is still in the accumulator. Only the controller
    // is replaced, by the newer motion.
    EXPECT_EQ(a.tx.config->payload->mass, 3.0);
    ASSERT_TRUE(a.tx.config->controller_config.has_value());
    EXPECT_EQ(a.tx.config->controller_config->controller, 2);
    EXPECT_EQ(a.tx.config->controller_config->target_pos[0], 0.25);

    // Clearing the configuration also empties the accumulator, so the later motion goes out
    // without the payload.
    handler_.clearData(ui_data_config);
    handler_.appendConfig(motion(3, 0.0));
    handler_.setUserConfig();
    ASSERT_TRUE(handler_.writeData());
    a = exchange();
    ASSERT_TRUE(a.tx.config.has_value());
    EXPECT_FALSE(a.tx.config->payload.has_value());
    EXPECT_EQ(a.tx.config->controller_config->controller, 3);
}

TEST_F(DataHandlerTest, InitialFrameCarriesQueuedConfigWithActionNone)
{
    handler_.appendConfig(payload(4.0));
    handler_.setUserConfig();
    handler_.setAction(robot_action_start);
    connectPeer();
    const Answer a = exchange();
    // The queued start does not ride on the initial frame, but the queued configuration does.
    EXPECT_EQ(a.tx.interrupt.action, robot_action_none);
    ASSERT_TRUE(a.tx.config.has_value() && a.tx.config->payload.has_value());
    EXPECT_EQ(a.tx.config->payload->mass, 4.0);
}

TEST_F(DataHandlerTest, ConnectWhileUpLeavesTheSendSlotAlone)
{
    connectPeer();
    handler_.setAction(robot_action_stop);
    ASSERT_TRUE(handler_.writeData());
    const std::string queued = exchange().text;
    testing::internal::CaptureStdout();
    // connect on a live link returns true, prints nothing and opens no second connection.
    EXPECT_TRUE(handler_.connect());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The frame in the send slot is sent again unchanged.
    EXPECT_EQ(exchange().text, queued);
    EXPECT_FALSE(listener_.accept(100).valid()) << "no second connection";
}

TEST_F(DataHandlerTest, GettersBeforeAnyFrameGiveDefaultsAndZeroFeedback)
{
    // readData succeeds even with no connection and no frame.
    ASSERT_TRUE(handler_.readData());
    RobotState state = robot_state_running;
    MivoErrors::Code code = MivoErrors::connection_lost;
    handler_.getState(state);
    handler_.getError(code);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(code, MivoErrors::no_error);

    RobotFeedback feedback;
    feedback.jpos = {1, 2, 3};
    feedback.time_stamp = 9.0;
    EventStatus status;
    status.event = 5;
    testing::internal::CaptureStdout();
    // With no live data, getRobotFeedback still returns true and overwrites the caller's values:
    // six zeros per vector and a time stamp of 0.
    EXPECT_TRUE(handler_.getRobotFeedback(feedback));
    handler_.getEventStatus(status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "got no live robot data so retruning default struct\n"
              "got no live event update so returning default struct\n");
    for (const auto* v : {&feedback.jpos, &feedback.jvel, &feedback.jacc, &feedback.jtor, &feedback.jerr,
                          &feedback.jstatus, &feedback.ee_pos, &feedback.force_val, &feedback.force_dir}) {
        EXPECT_EQ(*v, std::vector<double>(6, 0.0));
    }
    EXPECT_EQ(feedback.time_stamp, 0.0);
    EXPECT_EQ(status.event, 0);
    EXPECT_EQ(status.status, 0);
}

TEST_F(DataHandlerTest, ReadsTheControllersFramesAndUnreadableOnesAsDefault)
{
    connectPeer();
    exchange(
        "{\"interrupt\": {\"action\": 1, \"state\": 3, \"error\": 2506},"
        " \"event_status\": {\"event\": 2, \"status\": 1},"
        " \"feedback\": {\"joint_position\": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6], \"time_stamp\": 12.5}}");
    // State 3 arrives as robot_state_error.
    ASSERT_TRUE(readState(robot_state_error));
    MivoErrors::Code code{};
    handler_.getError(code);
    EXPECT_EQ(code, 2506);
    RobotFeedback feedback;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(handler_.getRobotFeedback(feedback));
    EventStatus status;
    handler_.getEventStatus(status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(feedback.jpos, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}));
    // Fields absent from the frame are passed on empty, not padded to six.
    EXPECT_TRUE(feedback.jvel.empty()) << "passed on as sent";
    EXPECT_EQ(feedback.time_stamp, 12.5);
    EXPECT_EQ(status.event, 2);

    exchange("this is not json");
    // An unreadable frame reads as a default one, state 0 and error 0, and the link stays up.
    ASSERT_TRUE(readState(0));
    handler_.getError(code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(handler_.isConnected());
}

TEST_F(DataHandlerTest, LostLinkIsSeenAndReconnectShowsTheOldFrameFirst)
{
    connectPeer();
    exchange("{\"interrupt\": {\"state\": 2}}");
    ASSERT_TRUE(readState(robot_state_running));
    // Closing the peer ends the link, and the handler notices it on its own.
    peer_.reset();
    ASSERT_TRUE(waitUntil([&] { return !handler_.isConnected(); }));
    // clearResources runs after the loss is seen and before the next connect.
    handler_.clearResources();

    connectPeer();
    ASSERT_TRUE(handler_.readData());
    RobotState state{};
    handler_.getState(state);
    // After the reconnect, readData still shows the state from before the loss.
    EXPECT_EQ(state, robot_state_running) << "the receive slot is never emptied";
    exchange("{\"interrupt\": {\"state\": 1}}");
    EXPECT_TRUE(readState(robot_state_idle));
}

TEST_F(DataHandlerTest, WaitForDataEndsAtANewFrameALostLinkOrTheDeadline)
{
    using Clock = std::chrono::steady_clock;
    connectPeer();
    exchange("{\"interrupt\": {\"state\": 2}}");
    ASSERT_TRUE(readState(robot_state_running));

    // Nothing new: the deadline ends the wait.
    auto t0 = Clock::now();
    // With no new frame, the wait ends only at the deadline.
    EXPECT_FALSE(handler_.waitForData(t0 + 200ms));
    EXPECT_GE(Clock::now() - t0, 200ms);

    // A frame that arrives during the wait ends it, and readData then sees that frame.
    auto sent = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(100ms);
        return exchange("{\"interrupt\": {\"state\": 1}}");
    });
    EXPECT_TRUE(handler_.waitForData(Clock::now() + 30s));
    sent.get();
    ASSERT_TRUE(handler_.readData());
    RobotState state{};
    handler_.getState(state);
    EXPECT_EQ(state, robot_state_idle);

    // A frame that arrived before the wait is not missed.
    exchange("{\"interrupt\": {\"state\": 3}}");
    EXPECT_TRUE(handler_.waitForData(Clock::now() + 30s));
    // waitForData compares against the frame readData last parsed, not against earlier waits.
    // Until readData runs, the same frame keeps ending the wait.
    EXPECT_TRUE(handler_.waitForData(Clock::now() + 30s)) << "still newer than what readData saw";
    ASSERT_TRUE(handler_.readData());
    handler_.getState(state);
    EXPECT_EQ(state, robot_state_error);

    // The link lost: the wait ends long before its deadline.
    peer_.reset();
    t0 = Clock::now();
    // A lost link ends the wait early and returns false.
    EXPECT_FALSE(handler_.waitForData(t0 + 30s));
    EXPECT_LT(Clock::now() - t0, 20s);
    EXPECT_FALSE(handler_.isConnected());
    // A frame is parsed once, and the parse is kept while nothing new arrives.
    ASSERT_TRUE(handler_.readData());
    handler_.getState(state);
    EXPECT_EQ(state, robot_state_error);
}

TEST_F(DataHandlerTest, ShutdownClosesAnOpenLinkAndJoins)
{
    connectPeer();
    exchange();
    // The controller's next frame ends the exchange that the shutdown waits for.
    auto next = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(100ms);
        loopback::sendAll(peer_.get(), "#{}#");
    });
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(handler_.shutdown());
    // Ended by that frame, not by the 5 s read limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
    next.get();
    // One line for closing the socket and one for stopping the network.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "socket connection closed\nshutdown network\n");
    EXPECT_FALSE(handler_.isConnected());
    // The peer sees the close.
    EXPECT_TRUE(loopback::waitForClose(peer_.get()));

    testing::internal::CaptureStdout();
    // With the link already down, shutdown still succeeds and prints only its network line.
    EXPECT_TRUE(handler_.shutdown());  // link down: only the thread part
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shutdown network\n");
}

TEST(DataHandlerSetup, SetupEmptiesQueuedConfigButKeepsEventConfig)
{
    TempDir dir;
    Listener listener;
    const std::string cfg = dir.file("ip.csv");
    loopback::writeAddressFile(cfg, listener.port());
    DataHandler handler(cfg);
    EventConfig event;
    event.event = 4;
    handler.setEventConfig(event);
    handler.appendConfig(payload(1.0));
    handler.setUserConfig();
    handler.setAction(robot_action_start);
    testing::internal::CaptureStdout();
    // setup drops the queued configuration but keeps the event config, as the frame below shows.
    ASSERT_TRUE(handler.setup());
    ASSERT_TRUE(handler.connect());
    testing::internal::GetCapturedStdout();
    Fd peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    loopback::sendAll(peer.get(), "#{}#");
    bool ok = false;
    const std::string text = loopback::recvFrame(peer.get(), ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(contains(text, "\"config\": null"));
    EXPECT_TRUE(contains(text, "\"event\": 4"));

    // The accumulator survives setup: the next configuration brings the payload back.
    handler.setUserConfig();
    handler.writeData();
    loopback::sendAll(peer.get(), "#{}#");
    // A mass of 1.0 is written as 1.
    EXPECT_TRUE(contains(loopback::recvFrame(peer.get(), ok), "\"mass\": 1"));
    // Destroyed while connected and running: must join, not terminate.
}

TEST(DataHandlerSetup, ConnectFailsWithoutAValidAddressFileUntilItIsFixed)
{
    TempDir dir;
    Listener listener;
    const std::string cfg = dir.file("ip.csv");
    DataHandler handler(cfg);  // no file yet
    // Console output is taken before the checks, so a failure's message is not captured away.
    testing::internal::CaptureStdout();
    // setup succeeds even without an address file.
    const bool setUp = handler.setup();
    testing::internal::CaptureStderr();
    // Without the file, connect fails and writes a complaint to stderr.
    const bool connectedWithoutFile = handler.connect();
    const std::string complaint = testing::internal::GetCapturedStderr();
    const bool linkWithoutFile = handler.isConnected();

    loopback::writeAddressFile(cfg, listener.port());
    // Once the file exists, the same handler connects without a second setup.
    const bool connectedWithFile = handler.connect();
    // Held open until the check: a closed peer would end the link.
    Fd peer = listener.accept();
    // The link is checked while peer is still open.
    const bool linkWithFile = handler.isConnected();
    handler.shutdown();
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(setUp);
    EXPECT_FALSE(connectedWithoutFile);
    EXPECT_FALSE(complaint.empty());
    EXPECT_FALSE(linkWithoutFile);
    EXPECT_TRUE(connectedWithFile);
    EXPECT_TRUE(peer.valid());
    EXPECT_TRUE(linkWithFile);
}

}  // namespace
