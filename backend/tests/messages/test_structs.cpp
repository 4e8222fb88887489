// Round trips of every struct the system writes, and the structs' own
// operations, including the exact console lines of the print operations.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "json_test_util.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/data_holder.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "robot_link/robot_link_messages.h"

using msgtest::fromJson;
using msgtest::toJson;

namespace {

// Values all have at most six significant digits, so text is lossless.
RobotFeedback sampleFeedback(double base)
{
    // Each vector gets a different length and mostly nonzero values, so a round trip that dropped,
    // cut short or reordered a field would change the text. base becomes jpos[0], which the append
    // tests read back to tell which feedback was kept.
    RobotFeedback fb;
    fb.jpos = {base, 0.5, -1.25, 2, 3.5, -0.001};
    fb.jvel = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    fb.jacc = {1, 2, 3};
    fb.jtor = {-10.5, 20.25};
    fb.jerr = {0, 0, 0, 0, 0, 1};
    fb.jstatus = {1, 1, 1, 1, 1, 1};
    fb.ee_pos = {0.3, -0.2, 0.45, 3.14, 0, 1.57};
    fb.force_val = {12.5};
    fb.force_dir = {0, 0, -1};
    fb.time_stamp = 1234.5;
    return fb;
}

PayloadConfig samplePayload()
{
    // Both optional parts are filled, so the round trip also covers optionals nested inside an
    // optional-free struct. moi ends in 1e-05, which checks that exponent notation reads back to
    // the same text.
    PayloadConfig p;
    p.mass = 1.75;
    p.com = {0.01, 0.02, 0.15};
    p.moi = {0.001, 0.002, 0.003, 0, 0, 1e-05};
    p.ft_config = FTConfig();
    p.ft_config->ft_type = 2;
    p.ft_config->ft_rotation_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    p.gripper_config = GripperConfig();
    p.gripper_config->gripper_type = 5;
    return p;
}

ControllerConfig sampleController()
{
    // target_pos_seq puts an empty inner vector between two full ones, so nested arrays must keep
    // an empty row in place. The label holds one backslash, so the writer must escape it and the
    // reader must unescape it.
    ControllerConfig c;
    c.controller = 7;
    c.target_pos = {10, 20, 30, 40, 50, 60};
    c.target_time = 2.5;
    c.flex_factor = 0.75;
    c.safety_mode = 1;
    c.target_pos_seq = {{1, 2, 3, 4, 5, 6}, {}, {-6, -5, -4, -3, -2, -1}};
    c.target_time_seq = {1, 2, 3};
    c.script_config = ScriptConfig();
    c.script_config->label = "pick\\place";
    c.script_config->iterations = 3;
    c.script_config->mode = 1;
    return c;
}

RecordedDataSet sampleRecording()
{
    RecordedDataSet set;
    // Entry values depend on i. For i = 2, desired_pos is {3, -4, 90, 0, 0.001, 1e+06} and
    // desired_time is 2 * 0.5 = 1, which the RecordedDataSet round trip checks by index.
    for (int i = 0; i < 3; ++i) {
        RecordedDataEntry e;
        e.desired_pos = {i * 1.5, -i * 2.0, 90, 0, 0.001, 1e+06};
        e.desired_time = i * 0.5;
        set.addEntry(e);
    }
    return set;
}

// Writing, reading into a fresh struct and writing again gives the same text,
// and the text holds the values rather than the defaults.
template <class T>
void expectRoundTrip(const T& value)
{
    const std::string text = toJson(value);
    // This guards against a round trip that passes by doing nothing: if writing ignored the
    // values, both texts would equal the default struct's text.
    EXPECT_NE(text, toJson(T()));
    T back;
    EXPECT_TRUE(DataAdapter().stringToStruct(text, back));
    // Writing the struct read back and comparing texts checks every written field at once,
    // including the nested optionals.
    EXPECT_EQ(toJson(back), text);
}

TEST(MessageRoundTrip, EveryWrittenStruct)
{
    {
        SCOPED_TRACE("ResponseJSON");
        ResponseJSON r;
        r.meta.status = 6;
        r.error = ErrorContainer();
        r.error->code = 2506;
        r.error->desc = "joint limit: axis 3";
        Configuration c;
        // The empty third label checks that an empty string survives as its own array element.
        c.scripts = {"one", "two", ""};
        r.append(c);
        r.append(sampleFeedback(1));
        r.data->cart_jogging_limits = CartJoggingLimits();
        r.data->cart_jogging_limits->plane_id = 3;
        r.data->cart_jogging_limits->proximity_scale = 0.45f;
        r.data->cart_jogging_limits->inner_radius = 0.2f;
        r.data->cart_jogging_limits->outer_radius = 0.85f;
        r.data->cart_jogging_limits->lower_plane = -0.1f;
        r.data->cart_jogging_limits->upper_plane = 1.1f;
        r.data->cart_jogging_limits->centre_x = 0.05f;
        r.data->cart_jogging_limits->centre_y = -0.05f;
        expectRoundTrip(r);
        const ResponseJSON back = fromJson<ResponseJSON>(toJson(r));
        // ASSERT, not EXPECT, because the lines below dereference all three optionals.
        ASSERT_TRUE(back.data && back.data->feedback && back.data->cart_jogging_limits);
        EXPECT_EQ(back.data->feedback->jpos, r.data->feedback->jpos);
        EXPECT_EQ(back.data->feedback->time_stamp, 1234.5);
        EXPECT_EQ(back.data->cart_jogging_limits->proximity_scale, 0.45f);
        // The scripts come back through data->config, which append(c) created.
        EXPECT_EQ(back.data->config->scripts, c.scripts);
    }
    {
        SCOPED_TRACE("RecordedDataSet");
        const RecordedDataSet set = sampleRecording();
        expectRoundTrip(set);
        const RecordedDataSet back = fromJson<RecordedDataSet>(toJson(set));
        ASSERT_EQ(back.getSize(), 3);
        EXPECT_EQ(back.dataset[2].desired_pos, set.dataset[2].desired_pos);
        // Entry 2's time is 2 * 0.5 = 1.
        EXPECT_EQ(back.dataset[2].desired_time, 1);
    }
    {
        SCOPED_TRACE("ControllerConfig");
        const ControllerConfig c = sampleController();
        expectRoundTrip(c);
        const ControllerConfig back = fromJson<ControllerConfig>(toJson(c));
        // Equal sequences mean the empty middle row came back as an empty row, not dropped or
        // merged.
        EXPECT_EQ(back.target_pos_seq, c.target_pos_seq);
        EXPECT_EQ(back.flex_factor, 0.75);
        ASSERT_TRUE(back.script_config);
        // The single backslash is restored after being escaped in the text.
        EXPECT_EQ(back.script_config->label, "pick\\place");
    }
    {
        SCOPED_TRACE("PayloadConfig");
        const PayloadConfig p = samplePayload();
        expectRoundTrip(p);
        const PayloadConfig back = fromJson<PayloadConfig>(toJson(p));
        EXPECT_EQ(back.moi, p.moi);
        ASSERT_TRUE(back.gripper_config);
        EXPECT_EQ(back.gripper_config->gripper_type, 5);
    }
    {
        SCOPED_TRACE("AdvancedControllerConfig");
        AdvancedControllerConfig adv;
        adv.dataset = sampleRecording();
        expectRoundTrip(adv);
        // dataset is an optional here. A value reads back with all three entries.
        EXPECT_EQ(fromJson<AdvancedControllerConfig>(toJson(adv)).dataset->getSize(), 3);
    }
    {
        SCOPED_TRACE("SocketTx");
        SocketTx tx;
        tx.interrupt.action = robot_action_start;
        tx.interrupt.error = 2501;
        tx.event_config = EventConfig();
        tx.event_config->event = 1;
        tx.event_config->clamp_force = 40;
        tx.config = UserConfig();
        // One UserConfig carries all three kinds of configuration, so each nested optional is
        // written inside another optional.
        tx.config->append(samplePayload());
        tx.config->append(sampleController());
        AdvancedControllerConfig adv;
        adv.dataset = sampleRecording();
        tx.config->append(adv);
        tx.control = ControlInterrupt();
        tx.control->cart_jog = {0.1, 0, 0, 0, 0, 0};
        tx.control->joint_jog = {0, 0.2};
        tx.control->ext_ctrl = {1};
        // The matrices are ragged and differ in shape: 2x2, a row of one followed by an empty row,
        // and a single row of three.
        tx.control->stiffness_matrix = {{100, 0}, {0, 100}};
        tx.control->damping_matrix = {{1}, {}};
        tx.control->mass_matrix = {{2, 2, 2}};
        tx.control->ft_force = {5};
        tx.control->target_force = {-5, 5};
        expectRoundTrip(tx);
        const SocketTx back = fromJson<SocketTx>(toJson(tx));
        ASSERT_TRUE(back.control && back.config && back.config->advanced_controller_config);
        // damping_matrix still has its empty second row after the trip.
        EXPECT_EQ(back.control->damping_matrix, tx.control->damping_matrix);
        EXPECT_EQ(back.interrupt.error, 2501);
    }
}

TEST(MessageRoundTrip, RobotFrameAsTheControllerSendsIt)
{
    SocketRx rx;
    // The frame uses the controller's key "joint_position" for the jpos member. It omits most keys
    // and is laid out with free whitespace.
    DataAdapter().stringToStruct(R"({"interrupt": {"action": 1, "state": 3, "error": 2506},
      "event_status": {"event": 1, "status": 2},
      "feedback": {"joint_position": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6], "time_stamp": 99.5}})",
                                 rx);
    EXPECT_EQ(rx.interrupt.action, 1);
    // A state of 3 in the frame compares equal to robot_state_error.
    EXPECT_EQ(rx.interrupt.state, robot_state_error);
    EXPECT_EQ(rx.interrupt.error, 2506);
    ASSERT_TRUE(rx.event_status);
    EXPECT_EQ(rx.event_status->status, 2);
    ASSERT_TRUE(rx.feedback);
    EXPECT_EQ(rx.feedback->jpos.size(), 6u);
    // Keys absent from the frame leave their fields at default: jvel stays empty rather than being
    // filled with zeros.
    EXPECT_TRUE(rx.feedback->jvel.empty());
    EXPECT_EQ(rx.feedback->time_stamp, 99.5);

    SocketRx withoutFeedback;
    // null leaves the optional empty. An empty object still creates the optional, with default
    // fields.
    DataAdapter().stringToStruct(R"({"feedback": null, "event_status": {}})", withoutFeedback);
    EXPECT_FALSE(withoutFeedback.feedback);
    // A frame without "interrupt" leaves the interrupt at its default zeros.
    EXPECT_EQ(withoutFeedback.interrupt.state, 0);
    ASSERT_TRUE(withoutFeedback.event_status);
}

TEST(ResponseAppend, Rules)
{
    ResponseJSON r;
    Configuration c;
    c.scripts = {"a", "b"};
    r.append(c);
    ASSERT_TRUE(r.data);
    ASSERT_TRUE(r.data->config);
    // Appending a Configuration to an empty reply creates data with only the configuration set.
    EXPECT_EQ(r.data->config->scripts, c.scripts);
    EXPECT_FALSE(r.data->feedback);
    EXPECT_FALSE(r.data->cart_jogging_limits);

    // Feedback after a configuration keeps the configuration.
    r.data->cart_jogging_limits = CartJoggingLimits();
    // Appending feedback leaves cart_jogging_limits, which was set by hand, in place.
    r.append(sampleFeedback(1));
    ASSERT_TRUE(r.data->config);
    EXPECT_EQ(r.data->config->scripts, c.scripts);
    ASSERT_TRUE(r.data->feedback);
    EXPECT_EQ(r.data->feedback->jpos[0], 1);
    EXPECT_TRUE(r.data->cart_jogging_limits);

    // A second feedback replaces the first, and a second configuration too.
    r.append(sampleFeedback(2));
    EXPECT_EQ(r.data->feedback->jpos[0], 2);
    Configuration c2;
    // An empty Configuration replaces the earlier one whole: its scripts become empty rather than
    // keeping "a" and "b".
    r.append(c2);
    EXPECT_TRUE(r.data->config->scripts.empty());
    EXPECT_EQ(r.data->feedback->jpos[0], 2);

    // Feedback first, on an empty reply.
    ResponseJSON r2;
    // On a reply with no data, append creates data holding only the appended part.
    r2.append(sampleFeedback(3));
    ASSERT_TRUE(r2.data);
    EXPECT_FALSE(r2.data->config);
    EXPECT_FALSE(r2.data->cart_jogging_limits);
    EXPECT_EQ(r2.data->feedback->jpos[0], 3);

    // A configuration without labels is written as an empty array, not null.
    ResponseJSON r3;
    r3.append(Configuration());
    // Absent optionals inside data are written as null rather than left out. Each nesting level
    // indents one more space, which is why the keys here start with two spaces.
    EXPECT_NE(toJson(r3).find("  \"configuration\": {\n   \"scripts\": [\n   ]\n  },\n  \"feedback\": null,\n"
                              "  \"cart_jogging_limits\": null\n"),
              std::string::npos)
        << toJson(r3);
}

TEST(RecordedDataSetOps, AddEntryKeepsOrderAndCopiesAndClearEmpties)
{
    RecordedDataSet set;
    EXPECT_EQ(set.getSize(), 0);
    RecordedDataEntry e;
    e.desired_pos = {1};
    set.addEntry(e);
    EXPECT_EQ(set.getSize(), 1);
    e.desired_pos = {2};
    e.desired_time = 5;
    set.addEntry(e);
    // The copies make the later change invisible in the set.
    e.desired_pos.push_back(99);  // the set holds copies
    ASSERT_EQ(set.getSize(), 2);
    EXPECT_EQ(set.dataset[0].desired_pos, std::vector<double>{1});
    EXPECT_EQ(set.dataset[1].desired_pos, std::vector<double>{2});
    EXPECT_EQ(set.dataset[1].desired_time, 5);
    set.clear();
    EXPECT_EQ(set.getSize(), 0);
    // After clear, the written text equals a fresh set's, so clear leaves nothing else that the
    // writer sees.
    EXPECT_EQ(toJson(set), toJson(RecordedDataSet()));
}

TEST(DataHolderOps, ResetAfterAConfiguration)
{
    DataHolder h;
    // reset is also called on a fresh holder, before any field is set.
    h.reset();
    h.mode = 1;
    h.label = "weld";
    h.iterations = 4;
    // The cast sets an enum value without naming an enumerator.
    h.controller = static_cast<UIVisAPI>(12);
    // The copy keeps the label independently of the later reset.
    DataHolder copy = h;
    EXPECT_EQ(copy.label, "weld");
    h.reset();
    EXPECT_EQ(h.mode, 0);
    EXPECT_TRUE(h.label.empty());
    EXPECT_EQ(h.iterations, 0);
    // reset brings the controller back to zero as well.
    EXPECT_EQ(static_cast<int>(h.controller), 0);
    static_assert(sizeof(UIVisAPI) == 4, "UIVisAPI travels as a 32-bit value");
}

TEST(RobotFeedbackOps, InitGivesSixZerosAndKeepsTimeStamp)
{
    RobotFeedback fb;
    fb.jpos = {1, 2, 3};
    fb.jvel = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    fb.force_dir = {7};
    fb.time_stamp = 12.5;
    // init resizes every vector to exactly six zeros: jpos from three values, jvel from nine, jacc
    // from empty. time_stamp is left alone.
    fb.init();
    for (const std::vector<double>* v : {&fb.jpos, &fb.jvel, &fb.jacc, &fb.jtor, &fb.jerr, &fb.jstatus,
                                         &fb.ee_pos, &fb.force_val, &fb.force_dir})
        EXPECT_EQ(*v, std::vector<double>(6, 0.0));
    EXPECT_EQ(fb.time_stamp, 12.5);
}

TEST(UserConfigOps, AppendReplacesWholeValueAndClearEmptiesAll)
{
    UserConfig cfg;
    cfg.append(sampleController());
    PayloadConfig p1 = samplePayload();
    cfg.append(p1);
    PayloadConfig p2;
    p2.mass = 3;
    // A second PayloadConfig replaces the first whole. Fields that p2 leaves at default are not
    // filled in from p1.
    cfg.append(p2);
    ASSERT_TRUE(cfg.payload);
    EXPECT_EQ(cfg.payload->mass, 3);
    EXPECT_TRUE(cfg.payload->com.empty());  // no merging with the first payload
    EXPECT_FALSE(cfg.payload->ft_config);
    ASSERT_TRUE(cfg.controller_config);
    EXPECT_EQ(cfg.controller_config->controller, 7);
    // Appending a payload or a controller does not create the advanced part.
    EXPECT_FALSE(cfg.advanced_controller_config);

    AdvancedControllerConfig adv;
    adv.dataset = sampleRecording();
    cfg.append(adv);
    ASSERT_TRUE(cfg.advanced_controller_config);
    // The advanced part keeps the whole dataset.
    EXPECT_EQ(cfg.advanced_controller_config->dataset->getSize(), 3);

    // clear empties all three optionals.
    cfg.clear();
    EXPECT_FALSE(cfg.payload);
    EXPECT_FALSE(cfg.controller_config);
    EXPECT_FALSE(cfg.advanced_controller_config);
}

TEST(SocketRxOps, ClearResetsEverything)
{
    SocketRx rx;
    rx.interrupt.action = 2;
    rx.interrupt.state = 3;
    rx.interrupt.error = 2506;
    rx.feedback = sampleFeedback(1);
    rx.event_status = EventStatus();
    // clear zeros every interrupt field and empties both optionals.
    rx.clear();
    EXPECT_EQ(rx.interrupt.action, 0);
    EXPECT_EQ(rx.interrupt.state, 0);
    EXPECT_EQ(rx.interrupt.error, 0);
    EXPECT_FALSE(rx.feedback);
    EXPECT_FALSE(rx.event_status);

    // A frame without "interrupt" read into a cleared struct keeps zeros.
    DataAdapter().stringToStruct(R"({"feedback": {"time_stamp": 1}})", rx);
    EXPECT_EQ(rx.interrupt.state, 0);
    // The read still fills feedback from the frame.
    ASSERT_TRUE(rx.feedback);
}

template <class F>
std::string captured(F&& f)
{
    // Returns exactly what f printed to stdout, using gtest's internal capture.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(PrintOps, ExactConsoleLines)
{
    GripperConfig g;
    g.gripper_type = 4;
    // Each print line has the form "label : value" and ends in a newline.
    EXPECT_EQ(captured([&] { g.print(); }), "gripper type : 4\n");

    FTConfig ft;
    ft.ft_type = 2;
    ft.ft_rotation_matrix = {1, 0.5, 0, 0, 1, 0, 0, 0, 1, 10, 11, 12};  // twelve: only nine printed
    EXPECT_EQ(captured([&] { ft.print(); }),
              "ft type : 2\n"
              "ft rotation matrix : 1\t0.5\t0\t0\t1\t0\t0\t0\t1\t\n");
    FTConfig shortFt;
    shortFt.ft_rotation_matrix = {3.14159265};
    // With the stream's default precision of six significant digits, 3.14159265 prints as 3.14159.
    // A matrix shorter than nine values prints only the values present.
    EXPECT_EQ(captured([&] { shortFt.print(); }), "ft type : 0\nft rotation matrix : 3.14159\t\n");

    PayloadConfig p;
    p.mass = 1.5;
    p.com = {0.1};
    p.ft_config = ft;
    // moi is empty, so its line has no values. No gripper line appears because gripper_config is
    // empty. The ft lines are the same ones FTConfig::print gives.
    EXPECT_EQ(captured([&] { p.print(); }),
              "payload details \n"
              "mass : 1.5\n"
              "com : 0.1\t\n"
              "moi : \n"
              "ft type : 2\n"
              "ft rotation matrix : 1\t0.5\t0\t0\t1\t0\t0\t0\t1\t\n");

    PayloadConfig full = samplePayload();
    full.com.push_back(9);  // four values: only three printed
    full.moi.push_back(9);
    // moi now holds seven values and com four, but only six and three are printed.
    EXPECT_EQ(captured([&] { full.print(); }),
              "payload details \n"
              "mass : 1.75\n"
              "com : 0.01\t0.02\t0.15\t\n"
              "moi : 0.001\t0.002\t0.003\t0\t0\t1e-05\t\n"
              "ft type : 2\n"
              "ft rotation matrix : 1\t0\t0\t0\t1\t0\t0\t0\t1\t\n"
              "gripper type : 5\n");

    // A default payload prints neither ft nor gripper lines, because both optionals are empty.
    EXPECT_EQ(captured([] { PayloadConfig().print(); }),
              "payload details \n"
              "mass : 0\n"
              "com : \n"
              "moi : \n");
}

}  // namespace
