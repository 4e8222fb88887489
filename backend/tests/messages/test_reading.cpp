// Reading rules of stringToStruct: grammar, mapping of keys, ranges, and the
// default struct for any text that cannot be read.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json_test_util.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "robot_link/robot_link_messages.h"

using msgtest::fromJson;
using msgtest::toJson;

namespace {

std::string repeat(const std::string& s, int n)
{
    // Reserving s.size() * n up front sizes the result once, before the loop appends n copies.
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(JsonReading, EmptyObjectAndTrailingCharacters)
{
    RequestJSON req;
    // "{}" is read with success and leaves every default: action 0, no error and no data.
    EXPECT_TRUE(DataAdapter().stringToStruct("{}", req));
    EXPECT_EQ(req.meta.action, 0);
    EXPECT_FALSE(req.error);
    EXPECT_FALSE(req.data);

    // Reading stops at the root's closing brace.
    req = fromJson<RequestJSON>("{\"meta\": {\"action\": 4}} trailing ]]] garbage {");
    EXPECT_EQ(req.meta.action, 4);
    // A second complete root object after the first is ignored, so action stays 4.
    req = fromJson<RequestJSON>("{\"meta\": {\"action\": 4}}{\"meta\": {\"action\": 5}}");
    EXPECT_EQ(req.meta.action, 4);
}

TEST(JsonReading, BlanksAroundEveryTokenAndKeysInAnyOrder)
{
    // Spaces, tabs, CR and LF sit between every token, and "data" comes before "meta", so neither
    // spacing nor key order matters. "-3e1" shows that exponent form is read into the double
    // vector as -30.
    const std::string text =
        " \t\r\n{\r\n\t\"data\"\t:\n{ \"control_input\" : { \"jog_joint\" : [ 1 , 2.5 ,\n-3e1 ] ,"
        " \"mass_matrix\" : [ [ ] , [ 1 ] ] } } ,\n \"meta\" : { \"action\" : 7 } \n}\n";
    const RequestJSON req = fromJson<RequestJSON>(text);
    EXPECT_EQ(req.meta.action, 7);
    ASSERT_TRUE(req.data);
    ASSERT_TRUE(req.data->control_int);
    EXPECT_EQ(req.data->control_int->joint_jog, (std::vector<double>{1, 2.5, -30}));
    // Empty inner arrays are kept as empty rows, so [[ ], [1]] gives {{}, {1}}.
    EXPECT_EQ(req.data->control_int->mass_matrix, (std::vector<std::vector<double>>{{}, {1}}));
    EXPECT_FALSE(req.data->payload);
    EXPECT_FALSE(req.data->control_config);
}

TEST(JsonReading, UnknownKeysAreSkippedAtAnyDepth)
{
    // The unknown key with an object value stands before a registered key inside
    // a nested object; the registered key after it must still be applied.
    const std::string text = R"({
    "first": [1, -2.5e-3, "s", true, false, null, {"a": {"b": [[], {}, [{"c": "x"}]]}}],
    "meta": {"junk": {"action": 99, "deep": [[[{"x": null}]]]}, "action": 5, "after": "z"},
    "data": {
      "payload": {"extra": {"mass": 1}, "mass": 2.5, "ft_config": {"unknown": [], "ft_type": 3}},
      "control_config": {"controller": 9},
      "control_int": {"jog_joint": [1]},
      "controller_config": {"target_pos": [1, 2], "controller": 4},
      "control_input": {"jog_cartesian": [0.5]}
    },
    "last": {}
  })";
    const RequestJSON req = fromJson<RequestJSON>(text);
    // "junk" holds its own "action": 99, but the value of an unknown key is skipped whole, so the
    // later "action": 5 is the one applied.
    EXPECT_EQ(req.meta.action, 5);
    ASSERT_TRUE(req.data);
    ASSERT_TRUE(req.data->payload);
    EXPECT_EQ(req.data->payload->mass, 2.5);
    ASSERT_TRUE(req.data->payload->ft_config);
    // The unknown empty array inside ft_config is skipped before ft_type 3 is read. The "extra"
    // object's "mass" does not touch payload->mass.
    EXPECT_EQ(req.data->payload->ft_config->ft_type, 3);
    // Member names are not keys: "control_config", "control_int" and
    // "target_pos" fill nothing.
    ASSERT_TRUE(req.data->control_config);
    // Only the "controller_config" key fills control_config, so 4 comes from there, and the
    // "control_config" object with controller 9 is ignored.
    EXPECT_EQ(req.data->control_config->controller, 4);
    EXPECT_TRUE(req.data->control_config->target_pos.empty());
    ASSERT_TRUE(req.data->control_int);
    EXPECT_TRUE(req.data->control_int->joint_jog.empty());
    // cart_jog is filled from "jog_cartesian" under "control_input". The "jog_joint" under the
    // "control_int" key is never read.
    EXPECT_EQ(req.data->control_int->cart_jog, std::vector<double>{0.5});
}

TEST(JsonReading, KeysAreCaseSensitive)
{
    const RequestJSON req = fromJson<RequestJSON>(R"({"Meta": {"action": 3}, "meta": {"Action": 4}})");
    // Neither "Meta" nor "Action" matches a key, so action keeps its default of 0.
    EXPECT_EQ(req.meta.action, 0);
}

TEST(JsonReading, NullLeavesMembersAsTheyWere)
{
    RequestJSON req;
    req.meta.action = 6;
    req.error = ErrorContainer();
    req.error->code = 11;
    req.data = RequestPayload();
    req.data->control_int = ControlInterrupt();
    req.data->control_int->cart_jog = {1, 2};
    DataAdapter().stringToStruct(
        R"({"meta": {"action": null}, "error": null, "data": {"payload": null,
          "control_input": {"jog_cartesian": null, "jog_joint": [null, 4, null]}}})",
        req);
    // A null scalar leaves the earlier value 6. A null object leaves the existing error container
    // and its code 11 in place.
    EXPECT_EQ(req.meta.action, 6);
    ASSERT_TRUE(req.error);
    EXPECT_EQ(req.error->code, 11);
    ASSERT_TRUE(req.data);
    // payload was unset before, and null does not create it.
    EXPECT_FALSE(req.data->payload);
    ASSERT_TRUE(req.data->control_int);
    EXPECT_EQ(req.data->control_int->cart_jog, (std::vector<double>{1, 2}));
    // A null vector leaves cart_jog at {1, 2}. Null items inside a number array are dropped, so
    // only 4 is appended to joint_jog.
    EXPECT_EQ(req.data->control_int->joint_jog, std::vector<double>{4});

    const RequestJSON fresh = fromJson<RequestJSON>(R"({"meta": null, "error": null, "data": null})");
    EXPECT_EQ(fresh.meta.action, 0);
    EXPECT_FALSE(fresh.error);
    EXPECT_FALSE(fresh.data);

    RecordedDataSet set = fromJson<RecordedDataSet>(R"({"dataset": [null, {"desired_time": 1}, null]})");
    // Null items in the dataset are skipped and only the object adds an entry, giving a size of 1.
    EXPECT_EQ(set.getSize(), 1);
}

TEST(JsonReading, ReadingAppendsAndFillsWithoutClearing)
{
    ControllerConfig cfg;
    cfg.target_pos = {1};
    cfg.target_pos_seq = {{1, 2}};
    cfg.flex_factor = 0.25;
    cfg.script_config = ScriptConfig();
    cfg.script_config->label = "keep";
    cfg.script_config->iterations = 2;
    DataAdapter().stringToStruct(
        R"({"target_position": [2, 3], "target_position_seq": [[3], []],
          "script_config": {"iterations": 5}})",
        cfg);
    // Vectors are appended to: {1} plus [2, 3] gives {1, 2, 3}, and the matrix gains the rows {3}
    // and {} after {1, 2}.
    EXPECT_EQ(cfg.target_pos, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(cfg.target_pos_seq, (std::vector<std::vector<double>>{{1, 2}, {3}, {}}));
    EXPECT_EQ(cfg.flex_factor, 0.25);  // absent key keeps its value
    ASSERT_TRUE(cfg.script_config);
    EXPECT_EQ(cfg.script_config->label, "keep");  // existing optional is filled, not replaced
    EXPECT_EQ(cfg.script_config->iterations, 5);

    RecordedDataSet set;
    RecordedDataEntry first;
    first.desired_time = 1;
    set.addEntry(first);
    DataAdapter().stringToStruct(R"({"dataset": [{"desired_pos": [4], "desired_time": 2}, {}]})", set);
    // The one entry already present stays first. The two read entries follow it, and the empty
    // object adds a default entry, for a size of 3.
    ASSERT_EQ(set.getSize(), 3);
    EXPECT_EQ(set.dataset[0].desired_time, 1);
    EXPECT_EQ(set.dataset[1].desired_pos, std::vector<double>{4});
    EXPECT_EQ(set.dataset[1].desired_time, 2);
    EXPECT_TRUE(set.dataset[2].desired_pos.empty());

    Configuration conf;
    conf.scripts = {"a"};
    DataAdapter().stringToStruct(R"({"scripts": ["b", "c\d", ""]})", conf);
    // In the raw literal, "c\d" is a backslash followed by d. It is stored as those two
    // characters, not treated as an escape, and the empty string is appended like any other.
    EXPECT_EQ(conf.scripts, (std::vector<std::string>{"a", "b", "c\\d", ""}));
}

TEST(JsonReading, RequestShapes)
{
    RequestJSON req = fromJson<RequestJSON>(R"({"data": {"controller_config": {"controller": 3}}})");
    // With no "meta", action stays 0 while data and control_config are still created.
    EXPECT_EQ(req.meta.action, 0);
    ASSERT_TRUE(req.data && req.data->control_config);
    EXPECT_EQ(req.data->control_config->controller, 3);

    req = fromJson<RequestJSON>(R"({"meta": {"action": 2}, "data": {}})");
    ASSERT_TRUE(req.data);
    EXPECT_FALSE(req.data->payload || req.data->control_config || req.data->control_int ||
                 req.data->additional_input);

    req = fromJson<RequestJSON>(R"({"data": {"control_input": {}, "additional_input": {}}})");
    ASSERT_TRUE(req.data && req.data->control_int && req.data->additional_input);
    // An empty object still creates the optional. Its members keep their defaults, shown by its
    // text matching that of a default ControlInterrupt.
    EXPECT_EQ(toJson(*req.data->control_int), toJson(ControlInterrupt()));
    EXPECT_FALSE(req.data->additional_input->data_entry);

    req = fromJson<RequestJSON>(
        R"({"meta": {"action": 12}, "error": {"code": 2506, "description": "x"},
          "data": {"additional_input": {"data_entry": {"desired_pos": [1, 2], "desired_time": 0.5}}}})");
    EXPECT_EQ(req.meta.action, 12);
    ASSERT_TRUE(req.error);
    EXPECT_EQ(req.error->code, 2506);
    // The JSON key "description" fills the member desc.
    EXPECT_EQ(req.error->desc, "x");
    ASSERT_TRUE(req.data && req.data->additional_input && req.data->additional_input->data_entry);
    EXPECT_EQ(req.data->additional_input->data_entry->desired_pos, (std::vector<double>{1, 2}));

    // Any 32-bit action is read as is; the dispatcher judges it.
    EXPECT_EQ(fromJson<RequestJSON>(R"({"meta": {"action": -2147483648}})").meta.action, INT32_MIN);
    EXPECT_EQ(fromJson<RequestJSON>(R"({"meta": {"action": 2147483647}})").meta.action, INT32_MAX);
    // "-0" is a valid integer and reads as 0.
    EXPECT_EQ(fromJson<RequestJSON>(R"({"meta": {"action": -0}})").meta.action, 0);
}

TEST(JsonReading, NumberRanges)
{
    // Integers for double members are converted; the whole signed 64-bit range
    // is accepted.
    auto targetTime = [](const std::string& number) {
        // Controller 1 is always given, so a rejected number shows up as controller falling back
        // to 0 along with target_time.
        return fromJson<ControllerConfig>("{\"controller\": 1, \"target_time\": " + number + "}");
    };
    // INT64_MAX has no exact double. Both the read value and the literal round to 2^63.
    EXPECT_EQ(targetTime("9223372036854775807").target_time, 9223372036854775807.0);
    EXPECT_EQ(targetTime("-9223372036854775808").target_time, -9223372036854775808.0);
    EXPECT_EQ(targetTime("1.7976931348623157e308").target_time, DBL_MAX);
    EXPECT_EQ(targetTime("-1.5E+2").target_time, -150);
    // 4.9e-324 is the smallest subnormal double and is still accepted.
    EXPECT_EQ(targetTime("4.9e-324").target_time, 4.9e-324);
    // Beyond the ranges: the default struct.
    for (const char* n :
         {"9223372036854775808", "-9223372036854775809", "1e309", "-1.8e308", "100000000000000000000000"}) {
        SCOPED_TRACE(n);
        const ControllerConfig c = targetTime(n);
        EXPECT_EQ(c.controller, 0);
        EXPECT_EQ(c.target_time, 0);
    }

    // float members: integers and doubles within the range of float.
    auto centreX = [](const std::string& number) {
        // Status 1 and plane_id 2 are set beside centre_x, so a rejected number shows up as status
        // 0 and no data.
        ResponseJSON r = fromJson<ResponseJSON>(
            "{\"meta\": {\"status\": 1}, \"data\": {\"cart_jogging_limits\": "
            "{\"plane_id\": 2, \"centre_x\": " +
            number + "}}}");
        return r;
    };
    ResponseJSON r = centreX("0.45");
    ASSERT_TRUE(r.data && r.data->cart_jogging_limits);
    EXPECT_EQ(r.data->cart_jogging_limits->centre_x, 0.45f);
    r = centreX("-3e38");
    ASSERT_TRUE(r.data && r.data->cart_jogging_limits);
    EXPECT_EQ(r.data->cart_jogging_limits->centre_x, -3e38f);
    r = centreX("16777217");
    ASSERT_TRUE(r.data && r.data->cart_jogging_limits);
    // 16777217 is 2^24 + 1, which float cannot hold, so it rounds to 16777216.
    EXPECT_EQ(r.data->cart_jogging_limits->centre_x, 16777216.0f);
    // These values fit in a double but exceed the float range, so the whole reply drops back to
    // its default.
    for (const char* n : {"3.5e38", "-1e39", "1e300"}) {
        SCOPED_TRACE(n);
        r = centreX(n);
        EXPECT_EQ(r.meta.status, 0);
        EXPECT_FALSE(r.data);
    }
}

TEST(JsonReading, WrittenNumbersReadBack)
{
    struct Case {
        double value;
        const char* written;
        double readBack;
    };
    // The writer keeps six significant digits. 3.14159265 is written as "3.14159", and 123456789
    // as "1.23457e+08", which reads back as 123457000. Small and large values switch to exponent
    // form, as in "1e-05" and "1e+06".
    const Case cases[] = {
        {0.00001, "1e-05", 0.00001},           {1000000, "1e+06", 1000000},
        {3.14159265, "3.14159", 3.14159},      {-0.0, "-0", 0.0},  // "-0" is an integer, read as 0
        {123456789, "1.23457e+08", 123457000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        RecordedDataEntry e;
        e.desired_pos = {c.value};
        e.desired_time = c.value;
        const std::string text = toJson(e);
        // The key together with ": " and the number is searched for, so the check pins the exact
        // formatting, not just the value.
        EXPECT_NE(text.find(std::string("\"desired_time\": ") + c.written), std::string::npos) << text;
        const RecordedDataEntry back = fromJson<RecordedDataEntry>(text);
        EXPECT_EQ(back.desired_time, c.readBack);
        ASSERT_EQ(back.desired_pos.size(), 1u);
        EXPECT_EQ(back.desired_pos[0], c.readBack);
    }
}

TEST(JsonReading, StringsAreTakenVerbatim)
{
    // The label holds backslashes, a backslash-u sequence, a tab, a slash and JSON punctuation. It
    // reads back identical to what was written.
    const std::string label = "a\\b\\\\n \t/\\u0041{}[],:";
    ControllerConfig cfg;
    cfg.script_config = ScriptConfig();
    cfg.script_config->label = label;
    const ControllerConfig back = fromJson<ControllerConfig>(toJson(cfg));
    ASSERT_TRUE(back.script_config);
    EXPECT_EQ(back.script_config->label, label);
}

// A struct pre-filled with non-default values, to see that unreadable text
// replaces all of it, not only what was read before the fault.
template <class T>
T prefilled();

template <>
RequestJSON prefilled<RequestJSON>()
{
    // Every part is set away from its default: action, an error with code 3, and data with a
    // control interrupt.
    RequestJSON r;
    r.meta.action = 9;
    r.error = ErrorContainer();
    r.error->code = 3;
    r.data = RequestPayload();
    r.data->control_int = ControlInterrupt();
    r.data->control_int->cart_jog = {1, 2, 3};
    return r;
}

template <>
ResponseJSON prefilled<ResponseJSON>()
{
    ResponseJSON r;
    r.meta.status = 4;
    Configuration c;
    c.scripts = {"x"};
    r.append(c);
    return r;
}

template <>
SocketRx prefilled<SocketRx>()
{
    // Interrupt state and error are set, and feedback is created and initialised, so each member
    // differs from a default SocketRx.
    SocketRx r;
    r.interrupt.state = 3;
    r.interrupt.error = 2506;
    r.feedback = RobotFeedback();
    r.feedback->init();
    return r;
}

template <>
RecordedDataSet prefilled<RecordedDataSet>()
{
    // One entry with six positions, so a default set, which the comparison in expectDefaultAfter
    // uses, would differ from it.
    RecordedDataSet s;
    RecordedDataEntry e;
    e.desired_pos = {1, 2, 3, 4, 5, 6};
    s.addEntry(e);
    return s;
}

template <class T>
void expectDefaultAfter(const std::string& text)
{
    T value = prefilled<T>();
    // Unreadable text still makes stringToStruct return true. The value must match a
    // default-constructed T, compared through the written text of each.
    EXPECT_TRUE(DataAdapter().stringToStruct(text, value));
    EXPECT_EQ(toJson(value), toJson(T()));
}

TEST(JsonReading, BadInputGivesTheDefaultStructAndTrue)
{
    enum Kind { Request, Reply, Frame, Recording };
    struct Row {
        const char* what;
        Kind kind;
        std::string text;
    };
    // Opens 5000 alternating array and object levels under an unknown key and ends without closing
    // any of them, after a valid meta has already been read.
    const std::string deepCut = "{\"meta\": {\"action\": 3}, \"junk\": " + repeat("[{\"a\": ", 5000) + "1";
    // Opens 3000 arrays but closes them with braces, so the nesting under the unknown key never
    // matches.
    const std::string deepMismatched =
        "{\"meta\": {\"action\": 3}, \"junk\": " + repeat("[", 3000) + "1" + repeat("}", 3000) + "}";
    // Each row gives a label, the struct type to read into, and the text. Every text must leave
    // the default struct, even when a valid "action": 3 comes before the fault.
    const std::vector<Row> rows = {
        {"empty text", Request, ""},
        {"blanks only", Request, " \t\r\n  "},
        {"root array", Request, "[]"},
        {"root array of a request", Request, R"([{"meta": {"action": 3}}])"},
        {"root string", Request, R"("meta")"},
        {"cut inside a string", Request,
         R"({"meta": {"action": 3}, "error": {"code": 1, "description": "cut he)"},
        {"cut inside a key", Request, R"({"meta": {"action": 3}, "err)"},
        {"cut after a value", Request, R"({"meta": {"action": 3})"},
        {"cut after a colon", Request, R"({"meta": )"},
        {"lone brace", Request, "{"},
        {"comma before closing brace", Request, R"({"meta": {"action": 3},})"},
        {"comma before nested closing brace", Request, R"({"meta": {"action": 3,}})"},
        {"comma before closing bracket", Request,
         R"({"meta": {"action": 3}, "data": {"control_input": {"jog_joint": [1,]}}})"},
        {"missing colon", Request, R"({"meta" {"action": 3}})"},
        {"missing comma between members", Request, R"({"meta": {"action": 3} "data": null})"},
        {"unquoted key", Request, R"({meta: {"action": 3}})"},
        {"action as 1.0", Request, R"({"meta": {"action": 1.0}})"},
        {"action with exponent", Request, R"({"meta": {"action": 1e2}})"},
        {"action 3000000000", Request, R"({"meta": {"action": 3000000000}})"},
        {"action below int32", Request, R"({"meta": {"action": -2147483649}})"},
        {"action as a string", Request, R"({"meta": {"action": "3"}})"},
        {"action as an empty object", Request, R"({"meta": {"action": {}}})"},
        {"action as an object", Request, R"({"meta": {"action": {"action": 3}}})"},
        {"action as an array", Request, R"({"meta": {"action": [3]}})"},
        {"action as true", Request, R"({"meta": {"action": true}})"},
        {"action as false", Request, R"({"meta": {"action": false}})"},
        {"action with leading zero", Request, R"({"meta": {"action": 03}})"},
        {"action with plus sign", Request, R"({"meta": {"action": +3}})"},
        {"action as a bare minus", Request, R"({"meta": {"action": -}})"},
        {"meta as a number", Request, R"({"meta": 3})"},
        {"meta as an array", Request, R"({"meta": [{"action": 3}]})"},
        {"data as true", Request, R"({"meta": {"action": 3}, "data": true})"},
        {"data as a string", Request, R"({"meta": {"action": 3}, "data": "x"})"},
        {"number for a string", Request,
         R"({"meta": {"action": 3}, "error": {"code": 1, "description": 5}})"},
        {"string for a vector", Request,
         R"({"meta": {"action": 3}, "data": {"control_input": {"jog_joint": "1"}}})"},
        {"object in a vector of numbers", Request,
         R"({"meta": {"action": 3}, "data": {"control_input": {"jog_joint": [{}]}}})"},
        {"number for a matrix row", Request,
         R"({"meta": {"action": 3}, "data": {"control_input": {"mass_matrix": [1]}}})"},
        {"array for a string", Request, R"({"meta": {"action": 3}, "error": {"description": ["x"]}})"},
        {"deeply nested unknown value, cut", Request, deepCut},
        {"deeply nested unknown value, mismatched", Request, deepMismatched},
        {"unknown array closed by a brace", Request, R"({"meta": {"action": 3}, "junk": [[1]}})"},
        {"unknown object closed by a bracket", Request,
         R"({"meta": {"action": 3}, "junk": {"a": {"b": 1]}})"},
        {"bad literal in an unknown value", Request, R"({"meta": {"action": 3}, "junk": [tru]})"},
        {"bad number in an unknown value", Request, R"({"meta": {"action": 3}, "junk": 1.})"},
        {"integer beyond int64 in an unknown value", Request,
         R"({"meta": {"action": 3}, "junk": 9223372036854775808})"},
        {"integer beyond int64", Request,
         R"({"meta": {"action": 3}, "data": {"controller_config": {"target_time": 9223372036854775808}}})"},
        {"number beyond double", Request,
         R"({"meta": {"action": 3}, "data": {"controller_config": {"target_time": 1e400}}})"},
        {"negative number beyond double", Request,
         R"({"meta": {"action": 3}, "data": {"payload": {"com": [-2e308]}}})"},
        {"nan", Request, R"({"meta": {"action": 3}, "data": {"controller_config": {"target_time": nan}}})"},
        {"-nan", Request, R"({"meta": {"action": 3}, "data": {"controller_config": {"target_time": -nan}}})"},
        {"NaN", Request, R"({"meta": {"action": 3}, "data": {"controller_config": {"target_time": NaN}}})"},
        {"inf", Request, R"({"meta": {"action": 3}, "data": {"controller_config": {"target_time": inf}}})"},
        {"-inf in an array", Request, R"({"meta": {"action": 3}, "data": {"payload": {"moi": [1, -inf]}}})"},
        {"float beyond its range", Reply,
         R"({"meta": {"status": 3}, "data": {"cart_jogging_limits": {"lower_plane": 1e39}}})"},
        {"status as a string", Reply, R"({"meta": {"status": "3"}})"},
        {"frame state as 3.5", Frame, R"({"interrupt": {"state": 3.5}})"},
        {"frame that is not JSON", Frame, "#garbage#"},
        {"frame with nan feedback", Frame,
         R"({"interrupt": {"state": 1}, "feedback": {"joint_position": [nan]}})"},
        {"recording cut in an entry", Recording, R"({"dataset": [{"desired_pos": [1, 2}]})"},
        {"recording entry as a number", Recording, R"({"dataset": [1]})"},
        {"recording as an object", Recording, R"({"dataset": {"desired_time": 1}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The kind chooses which prefilled type receives the text.
        switch (row.kind) {
            case Request:
                expectDefaultAfter<RequestJSON>(row.text);
                break;
            case Reply:
                expectDefaultAfter<ResponseJSON>(row.text);
                break;
            case Frame:
                expectDefaultAfter<SocketRx>(row.text);
                break;
            case Recording:
                expectDefaultAfter<RecordedDataSet>(row.text);
                break;
        }
    }

    // A written nan does not read back.
    RecordedDataEntry e;
    // nan is written but cannot be read back, so the whole entry falls back to its default:
    // desired_pos is empty even though {1} was written, and desired_time is 0.
    e.desired_time = std::nan("");
    e.desired_pos = {1};
    const RecordedDataEntry back = fromJson<RecordedDataEntry>(toJson(e));
    EXPECT_TRUE(back.desired_pos.empty());
    EXPECT_EQ(back.desired_time, 0);
}

TEST(JsonReading, HundredThousandOpeningBracketsDoNotOverflowTheStack)
{
    const int depth = 100000;
    // Unclosed braces at the root nest as objects, since an opening brace cannot serve as a key.
    expectDefaultAfter<RequestJSON>(std::string(depth, '{'));
    expectDefaultAfter<RequestJSON>("{\"junk\": " + std::string(depth, '['));
    expectDefaultAfter<RequestJSON>("{\"junk\": " + repeat("{\"a\": ", depth));
    expectDefaultAfter<RequestJSON>("{\"data\": {\"control_input\": {\"mass_matrix\": " +
                                    std::string(depth, '['));
    // Inside meta, "meta" is not a key, so each nested value is skipped as unknown, 100000 levels
    // deep.
    expectDefaultAfter<RequestJSON>("{\"meta\": {\"meta\": " + repeat("{\"meta\": ", depth));
    // Arrays are not entries, so nesting them inside dataset cannot be read as a recording.
    expectDefaultAfter<RecordedDataSet>("{\"dataset\": [" + std::string(depth, '['));

    // Well-formed deep values under unknown keys are skipped, and reading goes on.
    RequestJSON req = fromJson<RequestJSON>("{\"junk\": " + std::string(depth, '[') +
                                            std::string(depth, ']') + ", \"meta\": {\"action\": 4}}");
    EXPECT_EQ(req.meta.action, 4);
    // Under meta, the unknown key "x" holds 100000 alternating object and array levels around
    // null. "action": 8 after it is still applied.
    req = fromJson<RequestJSON>("{\"meta\": {\"x\": " + repeat("{\"a\": [", depth) + "null" +
                                repeat("]}", depth) + ", \"action\": 8}}");
    EXPECT_EQ(req.meta.action, 8);
}

}  // namespace
