// Byte-exact text produced by structToString: the user interface, the robot
// controller and the stored recordings all parse this layout.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "json_test_util.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "robot_link/robot_link_messages.h"

using msgtest::lines;
using msgtest::toJson;

namespace {

// A default reply pins the basic layout: one space of indent per nesting level, keys in a fixed
// order, a disengaged optional written as null, and a comma after every member but the last.
TEST(JsonLayout, DefaultReplyIsSevenLinesWithoutFinalLineFeed)
{
    const std::string text = toJson(ResponseJSON());
    EXPECT_EQ(text, lines({
                        "{",
                        " \"meta\": {",
                        "  \"status\": 0",
                        " },",
                        " \"error\": null,",
                        " \"data\": null",
                        "}",
                    }));
    // lines() never adds a final line feed, so the equality above already implies this; checking
    // the last character separately makes a stray trailing newline fail with a plain message.
    EXPECT_NE(text.back(), '\n');
}

TEST(JsonLayout, StructToStringReplacesOutputAndLeavesInputAlone)
{
    ResponseJSON reply;
    reply.meta.status = 3;
    // error is an optional; assigning a default ErrorContainer engages it, so the arrow accesses
    // on the next two lines are defined.
    reply.error = ErrorContainer();
    reply.error->code = 2506;
    reply.error->desc = "robot error";
    // The copy is kept so the check at the end can show that writing did not change the reply.
    const ResponseJSON before = reply;

    // The output string starts non-empty: the expected text below shows that structToString
    // replaces the old contents rather than appending to them.
    std::string out = "stale text from the previous reply";
    EXPECT_TRUE(DataAdapter().structToString(reply, out));
    EXPECT_EQ(out, lines({
                       "{",
                       " \"meta\": {",
                       "  \"status\": 3",
                       " },",
                       " \"error\": {",
                       "  \"code\": 2506,",
                       "  \"description\": \"robot error\"",
                       " },",
                       " \"data\": null",
                       "}",
                   }));
    // Both objects are compared through their written text, so any member changed by the call
    // would show up as a difference.
    EXPECT_EQ(toJson(reply), toJson(before));
}

TEST(JsonLayout, NestedArraysAndEmptyArrays)
{
    // Two members at level 2: an array of two arrays (the second empty) and an
    // empty array.
    UserConfig config;
    config.controller_config = ControllerConfig();
    // 2 is written as "2" with no fractional part. The empty inner array is written as "[" and "]"
    // on two lines, with the closing bracket at the opening line's indent. The member
    // target_pos_seq appears under the key target_position_seq.
    config.controller_config->target_pos_seq = {{1.5, 2}, {}};
    EXPECT_EQ(toJson(config), lines({
                                  "{",
                                  " \"payload\": null,",
                                  " \"controller_config\": {",
                                  "  \"controller\": 0,",
                                  "  \"target_position\": [",
                                  "  ],",
                                  "  \"target_time\": 0,",
                                  "  \"flexibility_factor\": 0,",
                                  "  \"safety_mode\": 0,",
                                  "  \"target_position_seq\": [",
                                  "   [",
                                  "    1.5,",
                                  "    2",
                                  "   ],",
                                  "   [",
                                  "   ]",
                                  "  ],",
                                  "  \"target_time_seq\": [",
                                  "  ],",
                                  "  \"script_config\": null",
                                  " },",
                                  " \"advanced_controller_config\": null",
                                  "}",
                              }));
}

TEST(JsonLayout, ArrayOfObjectsAsInARecordingFile)
{
    RecordedDataSet set;
    RecordedDataEntry a;
    a.desired_pos = {1, 2.5};
    a.desired_time = 0.5;
    // Entries are written in the order they were added. Entry b keeps an empty desired_pos, which
    // gives the two-line empty array.
    set.addEntry(a);
    RecordedDataEntry b;
    b.desired_time = 3;
    set.addEntry(b);
    EXPECT_EQ(toJson(set), lines({
                               "{",
                               " \"dataset\": [",
                               "  {",
                               "   \"desired_pos\": [",
                               "    1,",
                               "    2.5",
                               "   ],",
                               "   \"desired_time\": 0.5",
                               "  },",
                               "  {",
                               "   \"desired_pos\": [",
                               "   ],",
                               "   \"desired_time\": 3",
                               "  }",
                               " ]",
                               "}",
                           }));
}

TEST(JsonLayout, AdvancedConfigNestsDatasetTwiceAndStringsVectorAndEmptyStruct)
{
    AdvancedControllerConfig adv;
    adv.dataset = RecordedDataSet();
    RecordedDataEntry e;
    e.desired_pos = {0.1};
    e.desired_time = 1;
    adv.dataset->addEntry(e);
    // e is reused after the first addEntry. The expected text still shows 0.1 and 1 for the first
    // entry, so the set keeps its own copy of what was added.
    e.desired_pos = {0.2};
    e.desired_time = 2;
    adv.dataset->addEntry(e);
    EXPECT_EQ(toJson(adv), lines({
                               "{",
                               " \"dataset\": {",
                               "  \"dataset\": [",
                               "   {",
                               "    \"desired_pos\": [",
                               "     0.1",
                               "    ],",
                               "    \"desired_time\": 1",
                               "   },",
                               "   {",
                               "    \"desired_pos\": [",
                               "     0.2",
                               "    ],",
                               "    \"desired_time\": 2",
                               "   }",
                               "  ]",
                               " }",
                               "}",
                           }));

    Configuration scripts;
    // An empty vector of strings is written like an empty array of numbers, with the bracket on
    // its own line.
    EXPECT_EQ(toJson(scripts), lines({"{", " \"scripts\": [", " ]", "}"}));
    scripts.scripts = {"pick", "back\\slash"};
    EXPECT_EQ(toJson(scripts),
              lines({"{", " \"scripts\": [", "  \"pick\",", "  \"back\\slash\"", " ]", "}"}));
}

// The type has no members, so once engaged it can only be written as an empty object.
struct NoMembers {};
struct HoldsEmptyStruct {
    // The member is initialised from mapping::reg, given a pointer to this member and the key that
    // appears in the output. The first check below shows that the optional starts disengaged.
    std::optional<NoMembers> inner = mapping::reg(&HoldsEmptyStruct::inner, "inner");
};

TEST(JsonLayout, EmptyObjectTakesTwoLines)
{
    HoldsEmptyStruct h;
    EXPECT_EQ(toJson(h), lines({"{", " \"inner\": null", "}"}));
    h.inner.emplace();
    // An empty object takes two lines: the opening brace stays on the key's line, and the closing
    // brace sits at the key's indent.
    EXPECT_EQ(toJson(h), lines({"{", " \"inner\": {", " }", "}"}));
}

TEST(JsonLayout, DefaultStructsKeyOrder)
{
    EXPECT_EQ(toJson(ControllerConfig()), lines({
                                              "{",
                                              " \"controller\": 0,",
                                              " \"target_position\": [",
                                              " ],",
                                              " \"target_time\": 0,",
                                              " \"flexibility_factor\": 0,",
                                              " \"safety_mode\": 0,",
                                              " \"target_position_seq\": [",
                                              " ],",
                                              " \"target_time_seq\": [",
                                              " ],",
                                              " \"script_config\": null",
                                              "}",
                                          }));
    EXPECT_EQ(toJson(PayloadConfig()), lines({
                                           "{",
                                           " \"mass\": 0,",
                                           " \"com\": [",
                                           " ],",
                                           " \"moi\": [",
                                           " ],",
                                           " \"ft_config\": null,",
                                           " \"gripper_config\": null",
                                           "}",
                                       }));
    // In SocketTx, interrupt is written as an object even by default, while the three members
    // after it are null. So interrupt is a plain member, and the other three are optionals.
    EXPECT_EQ(toJson(SocketTx()), lines({
                                      "{",
                                      " \"interrupt\": {",
                                      "  \"action\": 0,",
                                      "  \"error\": 0",
                                      " },",
                                      " \"event_config\": null,",
                                      " \"config\": null,",
                                      " \"control_int\": null",
                                      "}",
                                  }));
    EXPECT_EQ(toJson(SocketRx()), lines({
                                      "{",
                                      " \"interrupt\": {",
                                      "  \"action\": 0,",
                                      "  \"state\": 0,",
                                      "  \"error\": 0",
                                      " },",
                                      " \"event_status\": null,",
                                      " \"feedback\": null",
                                      "}",
                                  }));
}

TEST(JsonLayout, FrameWithEmptyControlInputAndEmptyConfig)
{
    SocketTx tx;
    tx.event_config = EventConfig();
    tx.event_config->event = 2;
    tx.event_config->clamp_force = 12.5;
    tx.config = UserConfig();
    // The member control is written under the key control_int. A default ControlInterrupt gives
    // eight empty arrays, and a default UserConfig gives three nulls.
    tx.control = ControlInterrupt();
    EXPECT_EQ(toJson(tx), lines({
                              "{",
                              " \"interrupt\": {",
                              "  \"action\": 0,",
                              "  \"error\": 0",
                              " },",
                              " \"event_config\": {",
                              "  \"event\": 2,",
                              "  \"clamp_force\": 12.5",
                              " },",
                              " \"config\": {",
                              "  \"payload\": null,",
                              "  \"controller_config\": null,",
                              "  \"advanced_controller_config\": null",
                              " },",
                              " \"control_int\": {",
                              "  \"jog_cartesian\": [",
                              "  ],",
                              "  \"jog_joint\": [",
                              "  ],",
                              "  \"external_control\": [",
                              "  ],",
                              "  \"stiffness_matrix\": [",
                              "  ],",
                              "  \"damping_matrix\": [",
                              "  ],",
                              "  \"mass_matrix\": [",
                              "  ],",
                              "  \"ft_force\": [",
                              "  ],",
                              "  \"target_force\": [",
                              "  ]",
                              " }",
                              "}",
                          }));
}

TEST(JsonLayout, ReplyWithInitialisedFeedbackAndJoggingLimits)
{
    ResponseJSON reply;
    reply.meta.status = 2;
    RobotFeedback fb;
    // Judging by the expected text, init gives nine arrays of six zeros each and a time_stamp of
    // 0.
    fb.init();
    // append engages data and fills its feedback while configuration stays null. The arrow
    // accesses on data below depend on data being engaged.
    reply.append(fb);
    reply.data->cart_jogging_limits = CartJoggingLimits();
    reply.data->cart_jogging_limits->plane_id = 1;
    // 0.45f is not exactly 0.45, but at six significant digits it rounds back to 0.45, so the
    // float prints the short way.
    reply.data->cart_jogging_limits->proximity_scale = 0.45f;
    reply.data->cart_jogging_limits->outer_radius = 0.8f;
    reply.data->cart_jogging_limits->centre_y = -0.1f;

    std::string expected = lines({
        "{",
        " \"meta\": {",
        "  \"status\": 2",
        " },",
        " \"error\": null,",
        " \"data\": {",
        "  \"configuration\": null,",
        "  \"feedback\": {",
    });
    // Each of the nine keys adds nine lines: the key line, six zero lines (commas on the first
    // five only) and a closing "   ],". This builds the feedback arrays instead of spelling out 81
    // lines.
    for (const char* key :
         {"joint_position", "joint_velocity", "joint_acceleration", "joint_torque", "joint_error_code",
          "joint_status", "end_effector_position", "force_magnitude", "force_direction"}) {
        expected += std::string("\n   \"") + key + "\": [";
        for (int i = 0; i < 6; ++i)
            expected += i < 5 ? "\n    0," : "\n    0";
        expected += "\n   ],";
    }
    // expected ends without a line feed, both after the first lines() call and after each loop
    // pass, so the join must supply one before the tail.
    expected += "\n" + lines({
                           "   \"time_stamp\": 0",
                           "  },",
                           "  \"cart_jogging_limits\": {",
                           "   \"plane_id\": 1,",
                           "   \"proximity_scale\": 0.45,",
                           "   \"inner_radius\": 0,",
                           "   \"outer_radius\": 0.8,",
                           "   \"lower_plane\": 0,",
                           "   \"upper_plane\": 0,",
                           "   \"centre_x\": 0,",
                           "   \"centre_y\": -0.1",
                           "  }",
                           " }",
                           "}",
                       });
    EXPECT_EQ(toJson(reply), expected);
}

// One double written through a real member, so the whole writing path is used.
std::string writtenDouble(double v)
{
    // desired_pos stays empty, so the written text is a fixed prefix, the number, and "\n}".
    // Removing both ends leaves only the number's text.
    RecordedDataEntry e;
    e.desired_time = v;
    const std::string text = toJson(e);
    const std::string prefix = lines({"{", " \"desired_pos\": [", " ],", " \"desired_time\": "});
    const std::string suffix = "\n}";
    // The size check comes before the suffix comparison so that text.size() - suffix.size() cannot
    // wrap around on a short text.
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() < prefix.size() + suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "unexpected layout: " + text;
    // On a layout mismatch, the whole text is returned behind a marker, so the failing EXPECT_EQ
    // shows what was actually written.
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

TEST(JsonLayout, NumberFormatTable)
{
    struct Case {
        double value;
        const char* text;
    };
    // The writer uses six significant digits, drops trailing zeros and writes at least two
    // exponent digits. It switches to exponent form when the rounded decimal exponent is below -4
    // or at least 6. For example, 999999.5 rounds to 1.00000e6 and so becomes 1e+06, while 0.0001
    // stays fixed and 0.00001 becomes 1e-05.
    const Case cases[] = {
        {0, "0"},
        {2, "2"},
        {0.5, "0.5"},
        {3.14159265, "3.14159"},
        {-2.5, "-2.5"},
        {-0.0, "-0"},
        {100000, "100000"},
        {999999, "999999"},
        {999999.5, "1e+06"},
        {1000000, "1e+06"},
        {123456789, "1.23457e+08"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {0.00001234, "1.234e-05"},
        {1e100, "1e+100"},
        {-1.5e-300, "-1.5e-300"},
        {static_cast<double>(0.45f), "0.45"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with the expected text, which tells apart cases such as 0 and
        // -0 whose values compare equal.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(writtenDouble(c.value), c.text);
    }
    // nan is written with its sign bit, so negating it changes the text to "-nan".
    EXPECT_EQ(writtenDouble(std::nan("")), "nan");
    EXPECT_EQ(writtenDouble(-std::nan("")), "-nan");
}

TEST(JsonLayout, IntegersAndFloats)
{
    UIInterrupt i;
    i.action = -7;
    // The most negative int must be written in full, with no truncation or sign error.
    i.error = std::numeric_limits<int>::min();
    EXPECT_EQ(toJson(i), lines({"{", " \"action\": -7,", " \"error\": -2147483648", "}"}));
    i.action = std::numeric_limits<int>::max();
    i.error = 0;
    EXPECT_EQ(toJson(i), lines({"{", " \"action\": 2147483647,", " \"error\": 0", "}"}));

    CartJoggingLimits limits;
    limits.proximity_scale = 0.45f;
    limits.inner_radius = 1e-5f;
    limits.outer_radius = 3.0e38f;
    limits.lower_plane = -0.0f;
    // 1234567 has seven digits, so at six significant digits it becomes 1.23457e+06. In the same
    // way, 1e-5f gives 1e-05 and 3.0e38f gives 3e+38.
    limits.upper_plane = 1234567.0f;
    limits.centre_x = 0.1f;
    // One third as a float prints as 0.333333: six significant digits hide the float's lower
    // precision.
    limits.centre_y = 1.0f / 3.0f;
    EXPECT_EQ(toJson(limits), lines({
                                  "{",
                                  " \"plane_id\": 0,",
                                  " \"proximity_scale\": 0.45,",
                                  " \"inner_radius\": 1e-05,",
                                  " \"outer_radius\": 3e+38,",
                                  " \"lower_plane\": -0,",
                                  " \"upper_plane\": 1.23457e+06,",
                                  " \"centre_x\": 0.1,",
                                  " \"centre_y\": 0.333333",
                                  "}",
                              }));
}

}  // namespace
