// The set-config path: checks with their console lines and errors, conversions, payload
// adjustment, recording and playback, as the robot controller receives them.

#include <cmath>

#include "executor_test_support.h"

namespace exectest {
namespace {

// Builds an action 2 request whose data object holds controller_config, with the optional extra
// members placed before it. For example, config("{\"controller\": 1}") gives request(2,
// "{\"controller_config\": {\"controller\": 1}}").
std::string config(const std::string& controllerConfig, const std::string& extra = "")
{
    return request(
        2, "{" + extra + (extra.empty() ? "" : ", ") + "\"controller_config\": " + controllerConfig + "}");
}

// One refused configuration with the error code it must raise.
struct RefusalCase {
    const char* name;
    std::string controllerConfig;
    int error;
    // An empty string is not the same as nullptr. It asserts that the request printed nothing at
    // all.
    const char* console;  // exact console output of the request, or nullptr
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each refusal runs on a fresh fixture without a simulator, so the labels and files set up in the
// test start the same for every row.
class ConfigRefusals : public ExecutorFixture, public ::testing::WithParamInterface<RefusalCase> {};

// A refused configuration raises one code, prints its lines and hands nothing to the robot.
TEST_P(ConfigRefusals, RefusedWithItsErrorAndNothingQueued)
{
    const RefusalCase& c = GetParam();
    // A recording from an earlier connection whose point has five values.
    std::ofstream(recordings_ + "bad.csv")
        << R"({"dataset": [{"desired_pos": [1, 2, 3, 4, 5], "desired_time": 1}]})"
        << "\n";
    // The label list names "bad" alongside its five-value recording. Both are written before
    // makeExecutor, which lets the playback_bad_recording row reach the data check.
    std::ofstream(recordings_ + "bucket_list.txt") << "bad\n";
    makeExecutor();
    // Recording "taken" gives the rows a label that already exists, which is what
    // record_label_taken and playback_zero_iterations need.
    ASSERT_EQ(send(config(R"({"controller": 8, "target_position_seq": [[1,2,3,4,5,6]], "target_time_seq": [1],
        "script_config": {"label": "taken", "iterations": 1, "mode": 0}})"))
                  .status(),
              3);
    send(request(11));  // not connected: clears at once, status 1
    // The label list is captured before the refused request so it can be compared after it.
    const std::vector<std::string> labelsBefore = [&] {
        return send(request(12)).parsed.data->config->scripts;
    }();

    const Exchange ex = send(config(c.controllerConfig));
    EXPECT_TRUE(ex.accepted);
    // Every refusal replies with status 6, whatever its code.
    EXPECT_EQ(ex.status(), 6);
    EXPECT_EQ(ex.errorCode(), c.error) << ex.reply;
    if (c.console) {
        EXPECT_EQ(ex.out, c.console);
    }
    // Nothing recorded.
    EXPECT_EQ(send(request(12)).parsed.data->config->scripts, labelsBefore);
}

// 2506 covers failed checks, 2532 a missing script_config and 2508 a controller without a robot
// number (absent, or 22). A seven-value point prints the same N_DOF line as a five-value one. The
// flexibility factor must lie in [0, 1], and both 0 and 1.0 pass in the wire test.
INSTANTIATE_TEST_SUITE_P(
    SetConfig, ConfigRefusals,
    ::testing::Values(
        RefusalCase{"single_point_five_values",
                    R"({"controller": 18, "target_position": [1,2,3,4,5], "target_time": 1})", 2506,
                    "size of Target pos is less than N_DOF\n"},
        RefusalCase{"single_point_seven_values",
                    R"({"controller": 18, "target_position": [1,2,3,4,5,6,7], "target_time": 1})", 2506,
                    "size of Target pos is less than N_DOF\n"},
        RefusalCase{"single_point_zero_time", R"({"controller": 18, "target_position": [1,2,3,4,5,6]})", 2506,
                    "time is zero or negative\n"},
        RefusalCase{"flex_zero_time",
                    R"({"controller": 19, "target_position": [1,2,3,4,5,6], "target_time": 0,
                    "flexibility_factor": 0.5})",
                    2506, "time is zero or negative\n"},
        RefusalCase{"flex_above_one",
                    R"({"controller": 19, "target_position": [1,2,3,4,5,6], "target_time": 1,
                    "flexibility_factor": 1.0000001})",
                    2506, ""},
        RefusalCase{"flex_below_zero",
                    R"({"controller": 19, "target_position": [1,2,3,4,5,6], "target_time": 1,
                    "flexibility_factor": -0.1})",
                    2506, ""},
        RefusalCase{
            "sequence_bad_point",
            R"({"controller": 21, "target_position_seq": [[1,2,3,4,5,6], [1,2,3]], "target_time_seq": [1, 2]})",
            2506, "size of Target pos is less than N_DOF\n"},
        RefusalCase{
            "sequence_short_times",
            R"({"controller": 21, "target_position_seq": [[1,2,3,4,5,6], [1,2,3,4,5,6]], "target_time_seq": [1]})",
            2506, ""},
        RefusalCase{
            "record_short_times",
            R"({"controller": 8, "target_position_seq": [[1,2,3,4,5,6], [1,2,3,4,5,6]], "target_time_seq": [1],
                    "script_config": {"label": "short", "iterations": 1, "mode": 0}})",
            2506, ""},
        RefusalCase{"record_without_script", R"({"controller": 8, "target_position_seq": []})", 2532, ""},
        RefusalCase{"record_empty_label",
                    R"({"controller": 8, "script_config": {"label": "", "iterations": 1, "mode": 0}})", 2506,
                    "empty label to play\n"},
        RefusalCase{"record_label_taken",
                    R"({"controller": 8, "script_config": {"label": "taken", "iterations": 1, "mode": 0}})",
                    2506, ""},
        RefusalCase{"label_with_frame_delimiter",
                    R"({"controller": 8, "script_config": {"label": "a#b", "iterations": 1, "mode": 0}})",
                    2506, "invalid character in label\n"},
        RefusalCase{"playback_label_with_frame_delimiter",
                    R"({"controller": 11, "script_config": {"label": "#", "iterations": 1, "mode": 0}})",
                    2506, "invalid character in label\n"},
        RefusalCase{"playback_without_script", R"({"controller": 11})", 2532, ""},
        RefusalCase{"playback_empty_label",
                    R"({"controller": 11, "script_config": {"label": "", "iterations": 1}})", 2506,
                    "empty label\n"},
        RefusalCase{"playback_zero_iterations",
                    R"({"controller": 11, "script_config": {"label": "taken", "iterations": 0}})", 2506,
                    "iterations cannot be negative\n"},
        RefusalCase{"playback_unknown_label",
                    R"({"controller": 11, "script_config": {"label": "nobody", "iterations": 1}})", 2506,
                    "ID not in store\n"},
        RefusalCase{"playback_bad_recording",
                    R"({"controller": 11, "script_config": {"label": "bad", "iterations": 1}})", 2506,
                    "size of Target pos is less than N_DOF\ninvalid data entry\ninvalid data\n"},
        RefusalCase{"controller_zero", R"({"target_position": [1,2,3,4,5,6]})", 2508, ""},
        RefusalCase{"controller_22", R"({"controller": 22})", 2508, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The settings of a configuration that passed its checks are kept even when its controller
// has no robot number: the saved label opens the next recording.
TEST_F(ExecutorFixture, SettingsAreSavedAlsoWhenTheControllerLookupFails)
{
    makeExecutor();
    const Exchange refused =
        send(config(R"({"controller": 22, "script_config": {"label": "kept", "iterations": 1, "mode": 2}})"));
    // Even though the lookup fails with 2508, the label "kept" from this config is saved.
    EXPECT_EQ(refused.errorCode(), 2508);
    // Without a connection, clear error returns status 1 immediately, so the next request is not
    // blocked by the error.
    ASSERT_EQ(send(request(11)).status(), 1);
    // The bucket opens with the saved label, proving the settings outlived the refusal.
    const Exchange opened = send(request(7));
    EXPECT_EQ(opened.status(), 7) << opened.reply;
    EXPECT_NE(opened.out.find("created new bucket in store with ID : kept\n"), std::string::npos)
        << opened.out;
}

// Each test starts connected to the simulator, so every accepted config shows up in the latest
// robot frame.
class ConfigOnTheWire : public ExecutorFixture {
protected:
    void SetUp() override
    {
        ExecutorFixture::SetUp();
        startSim();
        makeExecutor();
        connectReady();
    }

    // The configuration part of the frames sent after the last request.
    UserConfig sentConfig()
    {
        const auto frame = latestFrame();
        EXPECT_TRUE(frame.tx.config.has_value()) << frame.text;
        // value_or hands back an empty UserConfig when no config was sent, so the test can go on
        // after the EXPECT above fails.
        return frame.tx.config.value_or(UserConfig());
    }
};

TEST_F(ConfigOnTheWire, RefusedConfigurationLeavesTheQueuedOneAlone)
{
    // Controller 1 is queued first, mapped to robot controller 1.
    ASSERT_EQ(send(config(R"({"controller": 1})")).status(), 3);
    ASSERT_EQ(
        send(config(R"({"controller": 18, "target_position": [1,2,3,4,5], "target_time": 1})")).errorCode(),
        2506);
    // The refused config queued nothing, so the frame still holds controller 1 from before.
    const UserConfig sent = sentConfig();
    ASSERT_TRUE(sent.controller_config.has_value());
    EXPECT_EQ(sent.controller_config->controller, 1);
}

TEST_F(ConfigOnTheWire, JointTargetsGoOutInRadiansWithPiAs314)
{
    // Degrees become radians using pi as 3.14: 90 → 1.57, 180 → 3.14, 45 → 0.785, -30 → -0.523333
    // and 360 → 6.28. Controller 18 maps to 7.
    const Exchange ex = send(config(
        R"({"controller": 18, "target_position": [90, 180, 45, -30, 0, 360], "target_time": 2, "safety_mode": 3})"));
    ASSERT_EQ(ex.status(), 3) << ex.reply;
    const auto frame = latestFrame();
    ASSERT_TRUE(frame.tx.config && frame.tx.config->controller_config) << frame.text;
    const ControllerConfig& sent = *frame.tx.config->controller_config;
    EXPECT_EQ(sent.controller, 7);
    EXPECT_EQ(sent.safety_mode, 3);
    EXPECT_DOUBLE_EQ(sent.target_time, 2);
    // The printed frame text is checked, so the values are compared as printed with six
    // significant digits.
    EXPECT_NE(frame.text.find("\"target_position\": [\n    1.57,\n    3.14,\n    0.785,\n    -0.523333,\n"
                              "    0,\n    6.28\n   ]"),
              std::string::npos)
        << frame.text;
}

TEST_F(ConfigOnTheWire, ControllerNumbersAreMappedForTheRobot)
{
    // Indexed by UI controller number. Entry 0 is never sent because a missing controller is
    // refused with 2508.
    const int expected[22] = {0, 1, 3, 5, 2, 4, 6, 9, 10, 11, 12, 17, 1, 3, 5, 2, 4, 6, 7, 8, 9, 10};
    // 8, 11, 18, 19 and 21 are left out because they need targets or scripts. Their numbers 10,
    // 17, 7, 8 and 10 are checked with full configs.
    for (const int ui : {1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 14, 15, 16, 17, 20}) {
        ASSERT_EQ(send(config("{\"controller\": " + std::to_string(ui) + "}")).status(), 3) << ui;
        const UserConfig sent = sentConfig();
        ASSERT_TRUE(sent.controller_config.has_value());
        EXPECT_EQ(sent.controller_config->controller, expected[ui]) << ui;
    }
    // A flexibility factor of exactly 1.0 passes the range check, and controller 19 maps to 8.
    ASSERT_EQ(send(config(R"({"controller": 19, "target_position": [0,0,0,0,0,0], "target_time": 1,
        "flexibility_factor": 1.0})"))
                  .status(),
              3);
    EXPECT_EQ(sentConfig().controller_config->controller, 8);
    // 0 is the lower bound and is accepted as well.
    ASSERT_EQ(send(config(R"({"controller": 19, "target_position": [0,0,0,0,0,0], "target_time": 1,
        "flexibility_factor": 0})"))
                  .status(),
              3);
    // Controller 21 with empty sequences is accepted, maps to 10 and sends an empty sequence.
    ASSERT_EQ(
        send(config(R"({"controller": 21, "target_position_seq": [], "target_time_seq": []})")).status(), 3);
    const UserConfig empty = sentConfig();
    EXPECT_EQ(empty.controller_config->controller, 10);
    EXPECT_TRUE(empty.controller_config->target_pos_seq.empty());
}

TEST_F(ConfigOnTheWire, PayloadIsPrintedAsReceivedAndAdjustedOnTheWire)
{
    const Exchange ex = send(config(R"({"controller": 1})",
                                    R"("payload": {"mass": 0, "com": [1, 2, 3, 4], "moi": [5], )"
                                    R"("ft_config": {"ft_type": 2, "ft_rotation_matrix": [1, 0, 0]}, )"
                                    R"("gripper_config": {"gripper_type": 4}})"));
    ASSERT_EQ(ex.status(), 3) << ex.reply;
    // The console shows the payload before adjustment, each vector value followed by a tab, then
    // the line "modified payload".
    EXPECT_EQ(ex.out,
              "before modification \npayload details \nmass : 0\ncom : 1\t2\t3\t\nmoi : 5\t\n"
              "ft type : 2\nft rotation matrix : 1\t0\t0\t\ngripper type : 4\nmodified payload\n");
    const auto frame = latestFrame();
    ASSERT_TRUE(frame.tx.config && frame.tx.config->payload) << frame.text;
    const PayloadConfig& sent = *frame.tx.config->payload;
    // A mass of 0 is sent as 2.22045e-10, which is the double epsilon (about 2.22e-16) times 1e6.
    EXPECT_NE(frame.text.find("\"mass\": 2.22045e-10"), std::string::npos) << frame.text;
    ASSERT_EQ(sent.com.size(), 4u);
    // The adjustment touches only the first three com values, so the fourth is sent as received.
    EXPECT_EQ(sent.com[3], 4.0);  // beyond the three adjusted values
    ASSERT_EQ(sent.moi.size(), 1u);
    ASSERT_TRUE(sent.ft_config && sent.gripper_config);
    EXPECT_EQ(sent.gripper_config->gripper_type, 4);

    // A later configuration without payload still sends the earlier one.
    ASSERT_EQ(send(config(R"({"controller": 2})")).status(), 3);
    EXPECT_TRUE(sentConfig().payload.has_value());
}

// Zeros show the adjustment on the wire: mass, com[0..2] and moi[0..5] get epsilon x 1e6,
// the values beyond them are left alone.
TEST_F(ConfigOnTheWire, PayloadAdjustmentCoversMassThreeComAndSixMoiValues)
{
    ASSERT_EQ(send(config(R"({"controller": 1})",
                          R"("payload": {"mass": 0, "com": [0, 0, 0, 0], "moi": [0, 0, 0, 0, 0, 0, 0]})"))
                  .status(),
              3);
    const auto frame = latestFrame();
    ASSERT_TRUE(frame.tx.config && frame.tx.config->payload) << frame.text;
    const PayloadConfig& sent = *frame.tx.config->payload;
    constexpr double kEps = 2.22045e-10;  // as written with six significant digits
    EXPECT_EQ(sent.mass, kEps);
    ASSERT_EQ(sent.com.size(), 4u);
    ASSERT_EQ(sent.moi.size(), 7u);
    for (std::size_t i = 0; i < sent.com.size(); ++i) {
        EXPECT_EQ(sent.com[i], i < 3 ? kEps : 0.0) << "com " << i;
    }
    for (std::size_t i = 0; i < sent.moi.size(); ++i) {
        EXPECT_EQ(sent.moi[i], i < 6 ? kEps : 0.0) << "moi " << i;
    }
}

TEST_F(ConfigOnTheWire, SequenceIsRecordedInDegreesAndSentInRadians)
{
    // Controller 8 both records the sequence under "seq" and sends it to the robot as controller
    // 10.
    const std::string seq8 = R"({"controller": 8, "target_position_seq": [[90,0,0,0,0,0], [180,0,0,0,0,-90]],
        "target_time_seq": [0.5, 1.5], "script_config": {"label": "seq", "iterations": 1, "mode": 0}})";
    ASSERT_EQ(send(config(seq8)).status(), 3);
    const UserConfig sent = sentConfig();
    ASSERT_TRUE(sent.controller_config.has_value());
    EXPECT_EQ(sent.controller_config->controller, 10);
    ASSERT_EQ(sent.controller_config->target_pos_seq.size(), 2u);
    // 90 degrees is sent as 1.57 and -90 as -1.57.
    EXPECT_DOUBLE_EQ(sent.controller_config->target_pos_seq[0][0], 1.57);
    EXPECT_DOUBLE_EQ(sent.controller_config->target_pos_seq[1][5], -1.57);
    ASSERT_TRUE(sent.controller_config->script_config.has_value());
    EXPECT_EQ(sent.controller_config->script_config->label, "seq");

    RecordedDataSet stored;
    // The file keeps the sequence in degrees with its times, unlike the frame.
    DataAdapter().stringToStruct(readFile(recordings_ + "seq.csv"), stored);
    ASSERT_EQ(stored.getSize(), 2);
    EXPECT_EQ(stored.dataset[1].desired_pos, (std::vector<double>{180, 0, 0, 0, 0, -90}));
    EXPECT_EQ(stored.dataset[1].desired_time, 1.5);

    // The same configuration again finds its label taken.
    EXPECT_EQ(send(config(seq8)).errorCode(), 2506);
}

TEST_F(ConfigOnTheWire, PlaybackHandsTheRecordingOverInRadians)
{
    // The recording "play" is stored in degrees and then read back for playback.
    ASSERT_EQ(send(config(R"({"controller": 8, "target_position_seq": [[90,0,0,0,0,0], [0,45,0,0,0,0]],
        "target_time_seq": [0.5, 1.5], "script_config": {"label": "play", "iterations": 1, "mode": 0}})"))
                  .status(),
              3);
    // Playback with three iterations and a payload. Controller 11 goes out as 17.
    const Exchange ex =
        send(config(R"({"controller": 11, "script_config": {"label": "play", "iterations": 3}})",
                    R"("payload": {"mass": 2})"));
    ASSERT_EQ(ex.status(), 3) << ex.reply;
    const UserConfig sent = sentConfig();
    ASSERT_TRUE(sent.advanced_controller_config && sent.advanced_controller_config->dataset);
    const RecordedDataSet& played = *sent.advanced_controller_config->dataset;
    ASSERT_EQ(played.getSize(), 2);
    // The stored 90 and 45 degrees reach the robot as 1.57 and 0.785. The times are passed on
    // unchanged.
    EXPECT_DOUBLE_EQ(played.dataset[0].desired_pos[0], 1.57);
    EXPECT_DOUBLE_EQ(played.dataset[1].desired_pos[1], 0.785);
    EXPECT_EQ(played.dataset[1].desired_time, 1.5);
    ASSERT_TRUE(sent.controller_config.has_value());
    EXPECT_EQ(sent.controller_config->controller, 17);
    ASSERT_TRUE(sent.controller_config->script_config.has_value());
    EXPECT_EQ(sent.controller_config->script_config->iterations, 3);
    ASSERT_TRUE(sent.payload.has_value());
}

TEST_F(ConfigOnTheWire, HugeSequenceIsHandledWithoutHanging)
{
    // 100,000 points refused at the last one: nothing is sent.
    std::string positions;
    std::string times;
    // Each point takes at most 14 characters including its comma, so 16 per point covers the whole
    // string.
    positions.reserve(100000 * 16);
    for (int i = 0; i < 100000; ++i) {
        positions += (i ? "," : "");
        // Only the last of the 100000 points has five values, which forces the check through the
        // whole sequence before refusing it.
        positions += (i == 99999) ? "[1,2,3,4,5]" : "[1,2,3,4,5,6]";
        times += (i ? ",1" : "1");
    }
    // The time limit asserts that the full scan and refusal finish within 60 s.
    const auto started = std::chrono::steady_clock::now();
    const Exchange refused = send(config("{\"controller\": 21, \"target_position_seq\": [" + positions +
                                         "], \"target_time_seq\": [" + times + "]}"));
    EXPECT_EQ(refused.errorCode(), 2506);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    // The connect frame carried no config, and the refused sequence added none, so no config is
    // present.
    EXPECT_FALSE(latestFrame().tx.config.has_value());
}

}  // namespace
}  // namespace exectest
