// Request dispatch and the actions, request text in and reply text out.

#include <cmath>

#include "executor_test_support.h"

namespace exectest {
namespace {

// Sentinel for robotAction that skips the frame check. It is used only by the rows that never
// connect, where there is no robot frame to inspect.
constexpr int kAny = -1;

// One row of the table below. The test applies the fields in declaration order: it sets up the
// connection and running state, sends request, checks status, error and console, then checks the
// robot frame and polling.
struct ActionCase {
    const char* name;
    bool connected;  // connect and wait for ready first (status 2)
    bool running;    // then start the robot and wait for running (status 4)
    std::string request;
    int status;              // status of the reply to the request
    int error;               // error code in that reply, 0 for none
    int robotAction;         // action in the frames sent afterwards, kAny to skip
    const char* console;     // expected within the console output, or nullptr
    const char* notConsole;  // must not appear in it, or nullptr
    int statusAfterPolls;    // status that polling reaches afterwards, 0 to skip
};

// googletest finds this overload by argument-dependent lookup and uses it in failure messages. It
// prints only the row name instead of a byte dump of the whole struct.
void PrintTo(const ActionCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each ActionCase row runs on its own fresh ExecutorFixture, so state left by one row cannot leak
// into the next.
class ActionTable : public ExecutorFixture, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionTable, RequestGivesItsReplyAndRobotAction)
{
    const ActionCase& c = GetParam();
    startSim();
    makeExecutor();
    // Every row that sets running also sets connected, because the start request below only
    // reaches running after connectReady.
    if (c.connected) {
        connectReady();
    }
    if (c.running) {
        sendDelivered(request(ui_action_start_robot));
        pollUntilStatus(task_status_running);
    }
    // The Exchange carries the accepted and replied flags, the raw reply with its parsed status
    // and error code, and the console output in out. The assertions below rely on all of these.
    const Exchange ex = sendWhileControllerWaits(c.request);
    // Every row expects a reply, so a refused request stops the row here. Out-of-range actions
    // that get no reply are covered by their own test further down.
    ASSERT_TRUE(ex.accepted);
    ASSERT_TRUE(ex.replied);
    EXPECT_EQ(ex.status(), c.status) << ex.reply;
    EXPECT_EQ(ex.errorCode(), c.error) << ex.reply;
    if (c.console) {
        EXPECT_NE(ex.out.find(c.console), std::string::npos) << ex.out;
    }
    if (c.notConsole) {
        EXPECT_EQ(ex.out.find(c.notConsole), std::string::npos) << ex.out;
    }
    // The robot-side action number differs from the request action. Start (4) goes out as 2, while
    // stop (5), reset (6), connect (1) and clear error (11) all go out as 1. Requests that queue
    // nothing write 0.
    if (c.robotAction != kAny) {
        EXPECT_EQ(latestFrame().tx.interrupt.action, c.robotAction);
    }
    // Polling checks that the robot side follows. Start ends at 4 (running), and stop, reset,
    // reconnect and clear error fall back to 2 (ready).
    if (c.statusAfterPolls != 0) {
        pollUntilStatus(c.statusAfterPolls);
    }
}

// A Cartesian jog with six values, first 0.1. It is reused by the one-write test and by the
// jogging record-point test.
const std::string kControl = R"({"control_input": {"jog_cartesian": [0.1, 0, 0, 0, 0, 0]}})";

// The lambda turns each row name into its test name, so names must be unique and valid
// identifiers. Missing data gives status 6 with 2532. Unreadable text, a string action and
// 4294967301 are all plain polls. That last value is 2^32 + 5, which would read as stop if it were
// truncated to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Summary, ActionTable,
    ::testing::Values(
        ActionCase{"poll", true, false, request(0), 2, 0, 0, nullptr, nullptr, 0},
        ActionCase{"no_op", true, false, request(10), 2, 0, 0, nullptr, nullptr, 0},
        ActionCase{"connect_again", true, true, request(1), 5, 0, 1,
                   "requested to connect to robot\nconnected\n", nullptr, 2},
        ActionCase{"set_config_without_data", true, false, request(2), 6, 2532, 0,
                   "got action to set config but don't have any config\n", nullptr, 0},
        ActionCase{"set_config_without_controller", true, false, request(2, R"({"payload": {"mass": 1}})"), 6,
                   2532, 0, "got action to set config but don't have any config\n", nullptr, 0},
        ActionCase{"set_config_accepted", true, false,
                   request(2, R"({"controller_config": {"controller": 1}})"), 3, 0, 0, nullptr, nullptr, 0},
        ActionCase{"control_without_data", true, false, request(3), 6, 2532, 0, nullptr, "control input", 0},
        ActionCase{"control_without_input", true, false, request(3, "{}"), 6, 2532, 0,
                   "got action to set control input but don't have any input\n", nullptr, 0},
        ActionCase{"control_queued", true, false, request(3, kControl), 2, 0, 0, nullptr, nullptr, 0},
        ActionCase{"start", true, false, request(4), 5, 0, 2, nullptr, nullptr, 4},
        ActionCase{"stop", true, true, request(5), 5, 0, 1, nullptr, nullptr, 2},
        ActionCase{"reset_config", true, true, request(6), 5, 0, 1, nullptr, nullptr, 2},
        ActionCase{"start_recording_without_label", true, false, request(7), 2, 0, 0,
                   "failed to create bucket with ID : \n", nullptr, 0},
        ActionCase{"stop_recording_none_open", true, false, request(8), 4, 0, 0, nullptr, nullptr, 0},
        ActionCase{"record_point_without_data", true, false, request(9), 6, 2532, 0, nullptr, nullptr, 0},
        ActionCase{"record_point_without_entry", true, false, request(9, "{}"), 2, 0, 0, nullptr, nullptr, 0},
        ActionCase{"clear_error_connected", true, true, request(11), 5, 0, 1,
                   "recvd error clearing request\n", nullptr, 2},
        ActionCase{"clear_error_not_connected", false, false, request(11), 1, 0, kAny, nullptr, nullptr, 0},
        ActionCase{"start_not_connected", false, false, request(4), 5, 0, kAny, nullptr, nullptr, 0},
        ActionCase{"get_stored_ids", true, false, request(12), 2, 0, 0, nullptr, nullptr, 0},
        ActionCase{"unreadable_text_is_a_poll", true, false, "this is not json", 2, 0, 0, nullptr, nullptr,
                   0},
        ActionCase{"action_as_string_is_a_poll", true, false, R"({"meta": {"action": "5"}})", 2, 0, 0,
                   nullptr, nullptr, 0},
        ActionCase{"action_beyond_int_is_a_poll", true, false, R"({"meta": {"action": 4294967301}})", 2, 0, 0,
                   nullptr, nullptr, 0}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

// No simulator is started, so the reply comes straight from the initial state. Status is 1 and
// both error and data are null, in the exact one-space-indented layout.
TEST_F(ExecutorFixture, ReplyBeforeAnyConnectIsStatusOneWithNulls)
{
    makeExecutor();
    const Exchange ex = send(request(0));
    ASSERT_TRUE(ex.replied);
    EXPECT_EQ(ex.reply, "{\n \"meta\": {\n  \"status\": 1\n },\n \"error\": null,\n \"data\": null\n}");
}

TEST_F(ExecutorFixture, StartWithoutConnectStaysPendingAndQueuesNothingOnTheWire)
{
    makeExecutor();
    // Start without a connection is accepted with status 5. Status 5 then persists on every later
    // poll because nothing can move it on.
    EXPECT_EQ(send(request(4)).status(), 5);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(request(0)).status(), 5);
    }
}

// Valid actions run from 0 to 12. Anything else gets neither an accepted flag nor a reply, and
// must not overwrite the queued frame.
TEST_F(ExecutorFixture, ActionsOutsideTheRangeAreRefusedWithoutWrite)
{
    startSim();
    makeExecutor();
    connectReady();
    // The start action stays in the send slot until the next write.
    ASSERT_EQ(sendWhileControllerWaits(request(4)).status(), 5);
    // 13 is the first value past the range. INT_MIN is written as -2147483647 - 1 because the
    // literal 2147483648 does not fit in an int.
    for (const int action : {13, -1, 2147483647, -2147483647 - 1}) {
        const Exchange ex = send(request(action));
        EXPECT_FALSE(ex.accepted) << action;
        EXPECT_FALSE(ex.replied);
        // The slot still holds 2, the start queued above, which proves that the refused action
        // triggered no write.
        EXPECT_EQ(latestFrame().tx.interrupt.action, 2) << "the slot was rewritten by action " << action;
    }
    // A valid poll does write, and since it queues no robot action it replaces the start with 0.
    send(request(0));
    EXPECT_EQ(latestFrame().tx.interrupt.action, 0);
}

// Requests that queue no robot action still end with a write, which replaces the start
// left in the send slot by the request before.
TEST_F(ExecutorFixture, RequestsWithoutARobotActionStillRewriteTheSlot)
{
    startSim();
    makeExecutor();
    connectReady();
    // None of these texts queues a robot action: a no-op, a payload without a controller config,
    // unparseable text and a record point without data.
    const std::string texts[] = {request(10), request(2, R"({"payload": {"mass": 1}})"), "this is not json",
                                 request(9)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The start is queued again on each pass so that the slot holds 2 before the text under
        // test is sent.
        ASSERT_TRUE(send(request(4)).accepted);
        ASSERT_EQ(latestFrame().tx.interrupt.action, 2);
        const Exchange ex = send(text);
        EXPECT_TRUE(ex.accepted);
        EXPECT_EQ(latestFrame().tx.interrupt.action, 0);
        // The payload-only config and the dataless record point raise 2532 in the action table.
        // Clearing it keeps that error from carrying into the next pass.
        errors_->clearError();
    }
}

TEST_F(ExecutorFixture, ControlInputGoesOutWithOneWriteOnly)
{
    startSim();
    makeExecutor();
    connectReady();
    // Error 0 means the control input was taken. The frame written by this request must carry it.
    ASSERT_EQ(send(request(3, kControl)).errorCode(), 0);
    auto frame = latestFrame();
    ASSERT_TRUE(frame.tx.control.has_value()) << frame.text;
    ASSERT_EQ(frame.tx.control->cart_jog.size(), 6u);
    EXPECT_DOUBLE_EQ(frame.tx.control->cart_jog[0], 0.1);
    // The next write, a plain poll, must not repeat the control input. It goes out in exactly one
    // frame.
    send(request(0));
    EXPECT_FALSE(latestFrame().tx.control.has_value());
}

TEST_F(ExecutorFixture, GetStoredIdsListsTheLabelsBesideTheFeedback)
{
    startSim();
    makeExecutor();
    connectReady();
    // Two recordings through controller 8.
    for (const char* label : {"first", "second"}) {
        // Controller 8 with a one-point sequence and a script label records that label. Each
        // config must succeed with status 3 for the label to be listed.
        const std::string config = std::string(R"({"controller_config": {"controller": 8, )") +
                                   R"("target_position_seq": [[0,0,0,0,0,0]], "target_time_seq": [1], )" +
                                   R"("script_config": {"label": ")" + label +
                                   R"(", "iterations": 1, "mode": 0}}})";
        ASSERT_EQ(send(request(2, config)).status(), 3);
    }
    const Exchange ex = send(request(12));
    ASSERT_TRUE(ex.parsed.data.has_value()) << ex.reply;
    ASSERT_TRUE(ex.parsed.data->config.has_value());
    // Labels come back in recording order, and the feedback part is sent alongside them.
    EXPECT_EQ(ex.parsed.data->config->scripts, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(ex.parsed.data->feedback.has_value());
    // The list goes out with that reply only.
    EXPECT_FALSE(send(request(0)).parsed.data->config.has_value());
}

TEST_F(ExecutorFixture, LiveRecordingStoresConvertedFeedbackAtFixedTimes)
{
    startSim();
    makeExecutor();
    connectReady();
    // Move every joint to 90 degrees (1.57 rad) and wait until the arm is there.
    ASSERT_EQ(
        send(request(2, R"({"controller_config": {"controller": 18, "target_position": [90,90,90,90,90,90], )"
                        R"("target_time": 0.1}})"))
            .status(),
        3);
    // The start must be delivered and the status must reach running before the arm can move
    // towards the target.
    sendDelivered(request(4));
    pollUntilStatus(task_status_running);
    // Waits on arm 0 until every joint is within 1e-12 of 1.57, or until kWait runs out.
    ASSERT_TRUE(sim_->waitForArm(
        0,
        [](const robotsim::ArmSnapshot& arm) {
            for (double q : arm.jpos) {
                if (std::fabs(q - 1.57) > 1e-12)
                    return false;
            }
            return true;
        },
        kWait));
    // Any controller outside the jogging ones, in live mode.
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 1, "script_config": )"
                              R"({"label": "live", "iterations": 1, "mode": 1}}})"))
                  .status(),
              3);
    // Status 7 shows that a recording bucket opened under the label "live" saved by the previous
    // config.
    ASSERT_EQ(send(request(7)).status(), 7);
    // Recording only makes sense once the reply feedback shows the arm at 1.57, so this polls
    // until jpos[0] matches within 1e-9.
    pollUntil([](const Exchange& ex) {
        return ex.parsed.data && ex.parsed.data->feedback && !ex.parsed.data->feedback->jpos.empty() &&
               std::fabs(ex.parsed.data->feedback->jpos[0] - 1.57) < 1e-9;
    });
    // In live mode an empty data object is enough. Each of these three requests stores the current
    // feedback as one point.
    for (int i = 0; i < 3; ++i) {
        const Exchange ex = send(request(9, "{}"));
        EXPECT_EQ(ex.errorCode(), 0) << ex.reply;
    }
    // Without data even the live mode raises empty_input and stores nothing.
    EXPECT_EQ(send(request(9)).errorCode(), 2532);
    // The 2532 raised by the dataless request is cleared so that the stop-recording reply below
    // shows its own status 4.
    errors_->clearError();
    EXPECT_EQ(send(request(8)).status(), 4);

    RecordedDataSet stored;
    DataAdapter().stringToStruct(readFile(recordings_ + "live.csv"), stored);
    ASSERT_EQ(stored.getSize(), 3);
    // Times are fixed steps of 0.05 per stored point, not clock readings. Positions are converted
    // back to degrees, 1.57 × 180 / 3.14 = 90.
    const double times[] = {0.05, 0.1, 0.15};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(stored.dataset[i].desired_time, times[i], 1e-12);
        ASSERT_EQ(stored.dataset[i].desired_pos.size(), 6u);
        for (double q : stored.dataset[i].desired_pos) {
            EXPECT_DOUBLE_EQ(q, 90.0);
        }
    }
}

TEST_F(ExecutorFixture, UserPointsAreCheckedAndStoredInDegrees)
{
    // Manual mode 2 needs no simulator or connection. Points come from the request instead of
    // feedback.
    makeExecutor();
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 1, "script_config": )"
                              R"({"label": "manual", "iterations": 1, "mode": 2}}})"))
                  .status(),
              3);
    ASSERT_EQ(send(request(7)).status(), 7);
    // A five-value point is rejected only through the console line. The reply error stays 0 and
    // nothing is stored.
    const Exchange five = send(request(
        9, R"({"additional_input": {"data_entry": {"desired_pos": [1,2,3,4,5], "desired_time": 1}}})"));
    EXPECT_EQ(five.errorCode(), 0);
    EXPECT_NE(five.out.find("size of Target pos is less than N_DOF\n"), std::string::npos) << five.out;
    const Exchange zeroTime = send(request(
        9, R"({"additional_input": {"data_entry": {"desired_pos": [1,2,3,4,5,6], "desired_time": 0}}})"));
    EXPECT_NE(zeroTime.out.find("time is zero or negative\n"), std::string::npos);
    // additional_input without data_entry stores nothing either. The file below ends up with only
    // the one good point.
    send(request(9, R"({"additional_input": {}})"));
    const Exchange good = send(request(
        9,
        R"({"additional_input": {"data_entry": {"desired_pos": [10,20,30,40,50,60], "desired_time": 2.5}}})"));
    EXPECT_EQ(good.errorCode(), 0);
    ASSERT_EQ(send(request(8)).status(), 4);

    // The exact file text shows the point kept as sent, in degrees and without conversion, as a
    // single dataset entry.
    EXPECT_EQ(readFile(recordings_ + "manual.csv"),
              "{\n \"dataset\": [\n  {\n   \"desired_pos\": [\n    10,\n    20,\n    30,\n    40,\n    50,\n"
              "    60\n   ],\n   \"desired_time\": 2.5\n  }\n ]\n}\n");
}

TEST_F(ExecutorFixture, RecordPointForAJoggingControllerForwardsItsControlInput)
{
    startSim();
    makeExecutor();
    connectReady();
    // Controller 12 is a jogging controller. Recording a point with it forwards the request's
    // control input to the robot.
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 12, "script_config": )"
                              R"({"label": "jog", "iterations": 1, "mode": 1}}})"))
                  .status(),
              3);
    const Exchange forwarded = send(request(9, kControl));
    EXPECT_EQ(forwarded.errorCode(), 0);
    auto frame = latestFrame();
    ASSERT_TRUE(frame.tx.control.has_value());
    EXPECT_EQ(frame.tx.control->cart_jog.size(), 6u);
    // Without control input, the same missing-input error and console line appear as for action 3.
    const Exchange missing = send(request(9, "{}"));
    EXPECT_EQ(missing.errorCode(), 2532);
    EXPECT_NE(missing.out.find("got action to set control input but don't have any input\n"),
              std::string::npos);
}

TEST_F(ExecutorFixture, StopClosesAnOpenRecordingAndResetsTheSavedLabel)
{
    makeExecutor();
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 1, "script_config": )"
                              R"({"label": "closing", "iterations": 1, "mode": 2}}})"))
                  .status(),
              3);
    ASSERT_EQ(send(request(7)).status(), 7);
    // One valid point is recorded so that closing the bucket writes a non-empty file.
    send(request(
        9, R"({"additional_input": {"data_entry": {"desired_pos": [1,2,3,4,5,6], "desired_time": 1}}})"));
    // Stopping the robot while a recording is open closes the bucket and writes closing.csv.
    const Exchange stop = send(request(5));
    EXPECT_NE(stop.out.find("storage bucket with ID closing closed."), std::string::npos) << stop.out;
    RecordedDataSet stored;
    DataAdapter().stringToStruct(readFile(recordings_ + "closing.csv"), stored);
    EXPECT_EQ(stored.getSize(), 1);
    // The saved label is gone: a new recording has no label to open.
    const Exchange again = send(request(7));
    EXPECT_NE(again.out.find("failed to create bucket with ID : \n"), std::string::npos) << again.out;
}

// What a caller must keep off its I/O thread: waits on the network or the disk, judged from
// the request and the executor's state.
TEST_F(ExecutorFixture, TellsWhichRequestsMayBlock)
{
    makeExecutor();
    // Each text is parsed first and the parsed request is judged. parseRequest is expected to
    // succeed even for "not JSON".
    auto mayBlock = [this](const std::string& text) {
        RequestJSON parsed;
        EXPECT_TRUE(executor_->parseRequest(text, parsed));
        return executor_->mayBlock(parsed);
    };
    // The % placeholder is replaced with a controller number, so that every case shares the same
    // mode-2 script config.
    const std::string config = R"({"controller_config": {"controller": %, "script_config": )"
                               R"({"label": "blocking", "iterations": 1, "mode": 2}}})";
    auto withController = [&config](int controller) {
        std::string data = config;
        data.replace(data.find('%'), 1, std::to_string(controller));
        return request(2, data);
    };
    struct Case {
        std::string text;
        bool blocks;
    };
    // Judged with no recording open and no connection. Only the connect action, the controllers 8
    // and 11 and the recording start/stop actions are expected to block.
    const Case idle[] = {
        {request(0), false},
        {"not JSON", false},
        {request(1), true},  // a TCP connect to the controller
        {withController(18), false},
        {withController(8), true},   // records the sequence into a file
        {withController(11), true},  // reads the recording to play back
        {request(2), false},
        {request(3, R"({"control_input": {"jog_joint": [1, 0, 0, 0, 0, 0]}})"), false},
        {request(4), false},
        {request(5), false},
        {request(6), false},
        {request(7), true},
        {request(8), true},  // writes the label list even with nothing recorded
        {request(9, "{}"), false},
        {request(10), false},
        {request(11), false},
        {request(12), false},
        {request(13), false},
    };
    for (const auto& k : idle)
        EXPECT_EQ(mayBlock(k.text), k.blocks) << k.text;

    // With a recording open, stopping the robot writes it, and each recorded point is synced.
    ASSERT_EQ(send(withController(1)).status(), 3);
    ASSERT_EQ(send(request(7)).status(), 7);
    EXPECT_TRUE(mayBlock(request(5)));
    EXPECT_FALSE(mayBlock(request(11)));  // clears at once while no robot is connected
    EXPECT_TRUE(mayBlock(request(9, "{}")));
    EXPECT_FALSE(mayBlock(request(0)));
}

TEST_F(ExecutorFixture, BadInputNeverCrashesOrHangs)
{
    makeExecutor();
    // The payload sits under an unknown key and is nested 100000 levels deep in alternating
    // objects and arrays. The action itself is a plain poll.
    std::string nested = "{\"meta\": {\"action\": 0}, \"unknown\": ";
    for (int i = 0; i < 100000; ++i)
        nested += "{\"k\": [";
    nested += "1";
    for (int i = 0; i < 100000; ++i)
        nested += "]}";
    nested += "}";
    // Empty and truncated text, a non-object root, nan, 1e999 (beyond double range), empty and
    // oversized points, empty payload vectors and an empty data_entry. Each must still get a
    // non-empty reply.
    const std::string texts[] = {
        "",
        "{",
        "{}",
        "[1, 2]",
        "{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": {\"controller\": 18, "
        "\"target_position\": [nan, 1, 2, 3, 4, 5], \"target_time\": 1}}}",
        "{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": {\"controller\": 18, "
        "\"target_position\": [1e999, 1, 2, 3, 4, 5], \"target_time\": 1}}}",
        "{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": {\"controller\": 18, "
        "\"target_position\": [], \"target_time\": 1}}}",
        "{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": {\"controller\": 21, "
        "\"target_position_seq\": [[], [1,2,3,4,5,6,7]], \"target_time_seq\": [1, 1]}}}",
        "{\"meta\": {\"action\": 2}, \"data\": {\"payload\": {\"mass\": 1, \"com\": [], \"moi\": []}, "
        "\"controller_config\": {\"controller\": 1}}}",
        "{\"meta\": {\"action\": 9}, \"data\": {\"additional_input\": {\"data_entry\": {}}}}",
        nested,
    };
    for (const std::string& text : texts) {
        const Exchange ex = send(text);
        EXPECT_TRUE(ex.accepted) << text.substr(0, 200);
        EXPECT_TRUE(ex.replied);
        EXPECT_FALSE(ex.reply.empty());
    }
}

}  // namespace
}  // namespace exectest
