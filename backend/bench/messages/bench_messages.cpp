// JSON conversion on the reply path and the robot link: our mapping layer next
// to nlohmann/json doing the same work on plain equivalent structs, in the
// same run. At the end the ratio ours / nlohmann is printed for each case
// (below 1 means ours is faster).
//
// Cases:
//   write_reply    a reply with full feedback (nine vectors of six) and
//                  Cartesian jogging limits
//   write_config   a command frame carrying a payload and a controller
//                  configuration with a 50-point sequence
//   read_request   a full set-config request (payload and a 50-point
//                  configuration), read into a fresh struct
//   read_frame     a controller frame with full feedback (nine vectors of
//                  six), read into a cleared struct as the robot link does
//
// nlohmann writes with dump(1) (one blank of indent, like ours) from an
// ordered_json, so keys keep the declaration order as on our wire; the
// "nlohmann_sorted" variant uses the default std::map-based json instead.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "messages/data_adapter.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "robot_link/robot_link_messages.h"

namespace plain {

// Plain equivalents of the message structs, with no registration.
struct Meta {
    // Plain mirrors of the message structs used by the nlohmann side: no registration, and each
    // one gets a hand-written to_json and/or from_json below with the same key names as our wire
    // format.
    int status = 0;
};
struct Error {
    int code = 0;
    std::string desc;
};
struct Configuration {
    std::vector<std::string> scripts;
};
struct Feedback {
    // Written in this member order as joint_position through force_direction, then time_stamp;
    // makeReply fills each with six values.
    std::vector<double> jpos, jvel, jacc, jtor, jerr, jstatus, ee_pos, force_val, force_dir;
    double time_stamp = 0;
};
struct Limits {
    int plane_id = 0;
    float proximity_scale = 0, inner_radius = 0, outer_radius = 0, lower_plane = 0, upper_plane = 0,
          centre_x = 0, centre_y = 0;
};
struct Payload {
    std::optional<Configuration> config;
    std::optional<Feedback> feedback;
    std::optional<Limits> limits;
};
// meta is always written as an object, while error and data become null when empty; plainReply
// leaves error empty, so the reply carries "error": null.
struct Reply {
    Meta meta;
    std::optional<Error> error;
    std::optional<Payload> data;
};

struct FT {
    int ft_type = 0;
    std::vector<double> ft_rotation_matrix;
};
struct Gripper {
    int gripper_type = 0;
};
struct PayloadCfg {
    double mass = 0;
    std::vector<double> com, moi;
    std::optional<FT> ft_config;
    std::optional<Gripper> gripper_config;
};
struct Script {
    std::string label;
    int iterations = 0;
    int mode = 0;
};
struct Controller {
    int controller = 0;
    std::vector<double> target_pos;
    double target_time = 0, flex_factor = 0;
    int safety_mode = 0;
    // One inner vector per point, written as an array of arrays; makeController fills 50 points of
    // six.
    std::vector<std::vector<double>> target_pos_seq;
    std::vector<double> target_time_seq;
    std::optional<Script> script_config;
};
struct Entry {
    std::vector<double> desired_pos;
    double desired_time = 0;
};
struct DataSet {
    std::vector<Entry> dataset;
};
struct Advanced {
    std::optional<DataSet> dataset;
};
struct UserCfg {
    std::optional<PayloadCfg> payload;
    std::optional<Controller> controller_config;
    std::optional<Advanced> advanced_controller_config;
};
struct Interrupt {
    int action = 0;
    int error = 0;
};
struct EventCfg {
    int event = 0;
    double clamp_force = 0;
};
struct Control {
    std::vector<double> cart_jog, joint_jog, ext_ctrl;
    // Vectors of vectors, written as arrays of arrays.
    std::vector<std::vector<double>> stiffness_matrix, damping_matrix, mass_matrix;
    std::vector<double> ft_force, target_force;
};
struct Frame {
    Interrupt interrupt;
    std::optional<EventCfg> event_config;
    std::optional<UserCfg> config;
    std::optional<Control> control;
};
struct RequestMeta {
    int action = 0;
};
struct Entryholder {
    std::optional<Entry> data_entry;
};
struct RequestPayload {
    std::optional<PayloadCfg> payload;
    std::optional<Controller> control_config;
    std::optional<Control> control_int;
    std::optional<Entryholder> additional_input;
};
// Read-only: no to_json exists for it, only the from_json further down.
struct Request {
    RequestMeta meta;
    std::optional<Error> error;
    std::optional<RequestPayload> data;
};
struct RobotInterrupt {
    int action = 0;
    int state = 0;
    int error = 0;
};
struct EventStatus {
    int event = 0;
    int status = 0;
};
// Read-only like Request; the from_json for it handles the non-optional interrupt directly.
struct RxFrame {
    RobotInterrupt interrupt;
    std::optional<EventStatus> event_status;
    std::optional<Feedback> feedback;
};

// Writing: every member, empty optionals as null, declaration order.
template <class J, class T>
J opt(const std::optional<T>& o)
{
    // An empty optional still produces its key with a null value, so every member is written just
    // as our writer does; a set optional converts through the matching to_json found by
    // argument-dependent lookup.
    return o ? J(*o) : J(nullptr);
}

// Expands to a template header only, so each body below serves both ordered_json (keys in the
// order listed) and json (keys sorted by its std::map).
#define PLAIN_TO_JSON(T) \
    template <class J>   \
    void to_json(J& j, const T& v)
PLAIN_TO_JSON(Meta)
{
    // A braced list of two-element pairs becomes a JSON object, and each pair becomes a key and
    // its value.
    j = J{{"status", v.status}};
}
PLAIN_TO_JSON(Error)
{
    j = J{{"code", v.code}, {"description", v.desc}};
}
PLAIN_TO_JSON(Configuration)
{
    j = J{{"scripts", v.scripts}};
}
PLAIN_TO_JSON(Feedback)
{
    // Wire names differ from member names, for example jerr goes out as joint_error_code and
    // ee_pos as end_effector_position.
    j = J{{"joint_position", v.jpos},          {"joint_velocity", v.jvel},
          {"joint_acceleration", v.jacc},      {"joint_torque", v.jtor},
          {"joint_error_code", v.jerr},        {"joint_status", v.jstatus},
          {"end_effector_position", v.ee_pos}, {"force_magnitude", v.force_val},
          {"force_direction", v.force_dir},    {"time_stamp", v.time_stamp}};
}
PLAIN_TO_JSON(Limits)
{
    j = J{{"plane_id", v.plane_id},         {"proximity_scale", v.proximity_scale},
          {"inner_radius", v.inner_radius}, {"outer_radius", v.outer_radius},
          {"lower_plane", v.lower_plane},   {"upper_plane", v.upper_plane},
          {"centre_x", v.centre_x},         {"centre_y", v.centre_y}};
}
PLAIN_TO_JSON(Payload)
{
    // All three keys are always present; in write_reply only configuration is null.
    j = J{{"configuration", opt<J>(v.config)},
          {"feedback", opt<J>(v.feedback)},
          {"cart_jogging_limits", opt<J>(v.limits)}};
}
PLAIN_TO_JSON(Reply)
{
    j = J{{"meta", v.meta}, {"error", opt<J>(v.error)}, {"data", opt<J>(v.data)}};
}
PLAIN_TO_JSON(FT)
{
    j = J{{"ft_type", v.ft_type}, {"ft_rotation_matrix", v.ft_rotation_matrix}};
}
PLAIN_TO_JSON(Gripper)
{
    j = J{{"gripper_type", v.gripper_type}};
}
PLAIN_TO_JSON(PayloadCfg)
{
    j = J{{"mass", v.mass},
          {"com", v.com},
          {"moi", v.moi},
          {"ft_config", opt<J>(v.ft_config)},
          {"gripper_config", opt<J>(v.gripper_config)}};
}
PLAIN_TO_JSON(Script)
{
    j = J{{"label", v.label}, {"iterations", v.iterations}, {"mode", v.mode}};
}
PLAIN_TO_JSON(Controller)
{
    // flex_factor is written as flexibility_factor and target_pos as target_position, matching the
    // names the reader looks up.
    j = J{{"controller", v.controller},           {"target_position", v.target_pos},
          {"target_time", v.target_time},         {"flexibility_factor", v.flex_factor},
          {"safety_mode", v.safety_mode},         {"target_position_seq", v.target_pos_seq},
          {"target_time_seq", v.target_time_seq}, {"script_config", opt<J>(v.script_config)}};
}
PLAIN_TO_JSON(Entry)
{
    j = J{{"desired_pos", v.desired_pos}, {"desired_time", v.desired_time}};
}
PLAIN_TO_JSON(DataSet)
{
    // Each Entry element converts through the Entry to_json above.
    j = J{{"dataset", v.dataset}};
}
PLAIN_TO_JSON(Advanced)
{
    j = J{{"dataset", opt<J>(v.dataset)}};
}
PLAIN_TO_JSON(UserCfg)
{
    j = J{{"payload", opt<J>(v.payload)},
          {"controller_config", opt<J>(v.controller_config)},
          {"advanced_controller_config", opt<J>(v.advanced_controller_config)}};
}
PLAIN_TO_JSON(Interrupt)
{
    j = J{{"action", v.action}, {"error", v.error}};
}
PLAIN_TO_JSON(EventCfg)
{
    j = J{{"event", v.event}, {"clamp_force", v.clamp_force}};
}
PLAIN_TO_JSON(Control)
{
    j = J{{"jog_cartesian", v.cart_jog},
          {"jog_joint", v.joint_jog},
          {"external_control", v.ext_ctrl},
          {"stiffness_matrix", v.stiffness_matrix},
          {"damping_matrix", v.damping_matrix},
          {"mass_matrix", v.mass_matrix},
          {"ft_force", v.ft_force},
          {"target_force", v.target_force}};
}
PLAIN_TO_JSON(Frame)
{
    // The control member is written under the key control_int.
    j = J{{"interrupt", v.interrupt},
          {"event_config", opt<J>(v.event_config)},
          {"config", opt<J>(v.config)},
          {"control_int", opt<J>(v.control)}};
}
#undef PLAIN_TO_JSON

// Reading: as our reader does, a missing key or null keeps the member, unknown
// keys are ignored, optionals are filled when an object is given.
using json = nlohmann::json;

// A missing key leaves out as it was, and so does an explicit null; get_to replaces the whole
// value, so a vector is overwritten rather than appended. A value of the wrong JSON type throws
// from get_to, and the callers catch that.
template <class T>
void get(const json& j, const char* key, T& out)
{
    auto it = j.find(key);
    if (it != j.end() && !it->is_null())
        it->get_to(out);
}
// More specialised than the overload above, so it is chosen for every optional member. It fills
// the optional only when a non-null value is given, and it emplaces only if out is empty, so an
// existing value is merged into rather than replaced.
template <class T>
void get(const json& j, const char* key, std::optional<T>& out)
{
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) {
        if (!out)
            out.emplace();
        // Calls the plain from_json directly, so each nested optional type needs one of the
        // overloads below.
        from_json(*it, *out);
    }
}

void from_json(const json& j, Error& v)
{
    get(j, "code", v.code);
    get(j, "description", v.desc);
}
void from_json(const json& j, FT& v)
{
    get(j, "ft_type", v.ft_type);
    get(j, "ft_rotation_matrix", v.ft_rotation_matrix);
}
void from_json(const json& j, Gripper& v)
{
    get(j, "gripper_type", v.gripper_type);
}
void from_json(const json& j, PayloadCfg& v)
{
    get(j, "mass", v.mass);
    get(j, "com", v.com);
    get(j, "moi", v.moi);
    get(j, "ft_config", v.ft_config);
    get(j, "gripper_config", v.gripper_config);
}
void from_json(const json& j, Script& v)
{
    get(j, "label", v.label);
    get(j, "iterations", v.iterations);
    get(j, "mode", v.mode);
}
void from_json(const json& j, Controller& v)
{
    get(j, "controller", v.controller);
    get(j, "target_position", v.target_pos);
    get(j, "target_time", v.target_time);
    get(j, "flexibility_factor", v.flex_factor);
    get(j, "safety_mode", v.safety_mode);
    get(j, "target_position_seq", v.target_pos_seq);
    get(j, "target_time_seq", v.target_time_seq);
    get(j, "script_config", v.script_config);
}
void from_json(const json& j, Entry& v)
{
    get(j, "desired_pos", v.desired_pos);
    get(j, "desired_time", v.desired_time);
}
void from_json(const json& j, Entryholder& v)
{
    get(j, "data_entry", v.data_entry);
}
void from_json(const json& j, Control& v)
{
    get(j, "jog_cartesian", v.cart_jog);
    get(j, "jog_joint", v.joint_jog);
    get(j, "external_control", v.ext_ctrl);
    get(j, "stiffness_matrix", v.stiffness_matrix);
    get(j, "damping_matrix", v.damping_matrix);
    get(j, "mass_matrix", v.mass_matrix);
    get(j, "ft_force", v.ft_force);
    get(j, "target_force", v.target_force);
}
// The request's key names differ from the frame writer's: controller_config is read into
// control_config and control_input into control_int.
void from_json(const json& j, RequestPayload& v)
{
    get(j, "payload", v.payload);
    get(j, "controller_config", v.control_config);
    get(j, "control_input", v.control_int);
    get(j, "additional_input", v.additional_input);
}
void from_json(const json& j, RequestMeta& v)
{
    get(j, "action", v.action);
}
void from_json(const json& j, Feedback& v)
{
    get(j, "joint_position", v.jpos);
    get(j, "joint_velocity", v.jvel);
    get(j, "joint_acceleration", v.jacc);
    get(j, "joint_torque", v.jtor);
    get(j, "joint_error_code", v.jerr);
    get(j, "joint_status", v.jstatus);
    get(j, "end_effector_position", v.ee_pos);
    get(j, "force_magnitude", v.force_val);
    get(j, "force_direction", v.force_dir);
    get(j, "time_stamp", v.time_stamp);
}
void from_json(const json& j, RobotInterrupt& v)
{
    get(j, "action", v.action);
    get(j, "state", v.state);
    get(j, "error", v.error);
}
void from_json(const json& j, EventStatus& v)
{
    get(j, "event", v.event);
    get(j, "status", v.status);
}
void from_json(const json& j, RxFrame& v)
{
    // interrupt is not optional, so it is merged in place: a missing or null key keeps the
    // defaults or the values from before.
    auto it = j.find("interrupt");
    if (it != j.end() && !it->is_null())
        from_json(*it, v.interrupt);
    get(j, "event_status", v.event_status);
    get(j, "feedback", v.feedback);
}
void from_json(const json& j, Request& v)
{
    // Same in-place handling for the non-optional meta.
    auto it = j.find("meta");
    if (it != j.end() && !it->is_null())
        from_json(*it, v.meta);
    get(j, "error", v.error);
    get(j, "data", v.data);
}

}  // namespace plain

namespace {

// Values with a realistic spread of digits, not just small integers.
double value(int i)
{
    // The first term spans -3 to +3 steps of 0.123457 for non-negative i. For example, value(0) is
    // -0.370371 and value(1) is 1.253086.
    return (i % 7 - 3) * 0.123457 + i * 1.5;
}

std::vector<double> six(int seed)
{
    // Six consecutive values starting at seed, so six(6) holds value(6) through value(11).
    std::vector<double> v;
    for (int i = 0; i < 6; ++i)
        v.push_back(value(seed + i));
    return v;
}

ResponseJSON makeReply()
{
    ResponseJSON r;
    r.meta.status = 2;
    RobotFeedback fb;
    std::vector<double>* vs[] = {&fb.jpos,    &fb.jvel,   &fb.jacc,      &fb.jtor,     &fb.jerr,
                                 &fb.jstatus, &fb.ee_pos, &fb.force_val, &fb.force_dir};
    // seed is increased before each call, so the nine vectors use values 6-11, 12-17 and so on up
    // to 54-59, with no repeats between them.
    int seed = 0;
    for (std::vector<double>* v : vs)
        *v = six(seed += 6);
    fb.time_stamp = 16384.125;
    // The lines below dereference r.data after this call, and plainReply reads r.data->feedback.
    r.append(fb);
    CartJoggingLimits l;
    l.plane_id = 2;
    l.proximity_scale = 0.45f;
    l.inner_radius = 0.2f;
    l.outer_radius = 0.85f;
    l.lower_plane = -0.1f;
    l.upper_plane = 1.1f;
    l.centre_x = 0.05f;
    l.centre_y = -0.05f;
    r.data->cart_jogging_limits = l;
    return r;
}

// Copies every value the reply holds into the plain structs, so both writers serialise identical
// numbers; error and configuration stay empty and are written as null.
plain::Reply plainReply(const ResponseJSON& r)
{
    plain::Reply p;
    p.meta.status = r.meta.status;
    const RobotFeedback& fb = *r.data->feedback;
    p.data.emplace();
    // Aggregate initialisation follows plain::Feedback's member order, with time_stamp last.
    p.data->feedback = plain::Feedback{fb.jpos,    fb.jvel,   fb.jacc,      fb.jtor,      fb.jerr,
                                       fb.jstatus, fb.ee_pos, fb.force_val, fb.force_dir, fb.time_stamp};
    const CartJoggingLimits& l = *r.data->cart_jogging_limits;
    // plane_id comes first, then the seven floats in plain::Limits' declaration order.
    p.data->limits = plain::Limits{l.plane_id,    l.proximity_scale, l.inner_radius, l.outer_radius,
                                   l.lower_plane, l.upper_plane,     l.centre_x,     l.centre_y};
    return p;
}

PayloadConfig makePayload()
{
    PayloadConfig p;
    p.mass = 2.35;
    p.com = {0.012, -0.004, 0.0875};
    p.moi = {0.0021, 0.0022, 0.0013, 1e-05, -2e-05, 0.0001};
    p.ft_config = FTConfig();
    p.ft_config->ft_type = 1;
    // Nine values, written as a flat array.
    p.ft_config->ft_rotation_matrix = {1, 0, 0, 0, 0.866025, -0.5, 0, 0.5, 0.866025};
    p.gripper_config = GripperConfig();
    p.gripper_config->gripper_type = 3;
    return p;
}

ControllerConfig makeController()
{
    ControllerConfig c;
    c.controller = 5;
    c.target_pos = six(1);
    c.target_time = 4.5;
    c.flex_factor = 0.35;
    c.safety_mode = 1;
    // 50 points; point i takes values 6i through 6i+5, and times run 0.1, 0.2 up to about 5.0.
    for (int i = 0; i < 50; ++i) {
        c.target_pos_seq.push_back(six(i * 6));
        // Products such as 0.1 * 3 are 0.30000000000000004 as a double, so some entries have long
        // digit strings to format.
        c.target_time_seq.push_back(0.1 * (i + 1));
    }
    c.script_config = ScriptConfig();
    c.script_config->label = "pick_and_place_cell_3";
    c.script_config->iterations = 10;
    c.script_config->mode = 1;
    return c;
}

// Dereferences ft_config and gripper_config, so both must be set, as makePayload sets them.
plain::PayloadCfg plainPayload(const PayloadConfig& p)
{
    plain::PayloadCfg q;
    q.mass = p.mass;
    q.com = p.com;
    q.moi = p.moi;
    q.ft_config = plain::FT{p.ft_config->ft_type, p.ft_config->ft_rotation_matrix};
    q.gripper_config = plain::Gripper{p.gripper_config->gripper_type};
    return q;
}

// Dereferences script_config, which makeController always sets.
plain::Controller plainController(const ControllerConfig& c)
{
    plain::Controller q;
    q.controller = c.controller;
    q.target_pos = c.target_pos;
    q.target_time = c.target_time;
    q.flex_factor = c.flex_factor;
    q.safety_mode = c.safety_mode;
    q.target_pos_seq = c.target_pos_seq;
    q.target_time_seq = c.target_time_seq;
    q.script_config =
        plain::Script{c.script_config->label, c.script_config->iterations, c.script_config->mode};
    return q;
}

// interrupt, event_config and control keep their defaults; plainFrame leaves the same members
// empty.
SocketTx makeFrame()
{
    SocketTx tx;
    tx.config = UserConfig();
    tx.config->append(makePayload());
    tx.config->append(makeController());
    return tx;
}

// Rebuilds the values from the same makers instead of reading the SocketTx; this works because the
// makers always produce the same numbers.
plain::Frame plainFrame()
{
    plain::Frame f;
    f.config.emplace();
    f.config->payload = plainPayload(makePayload());
    f.config->controller_config = plainController(makeController());
    return f;
}

// Our writer produces the input text, so both read_request readers parse the same bytes.
std::string setConfigRequestText()
{
    RequestJSON req;
    req.meta.action = 3;
    req.data = RequestPayload();
    req.data->payload = makePayload();
    req.data->control_config = makeController();
    std::string text;
    DataAdapter().structToString(req, text);
    return text;
}

// Runs once before timing and aborts, so a reader that keeps its defaults fails loudly instead of
// timing an empty read.
void checkOurRequest(const RequestJSON& req)
{
    if (req.meta.action != 3 || !req.data || !req.data->control_config ||
        req.data->control_config->target_pos_seq.size() != 50 || !req.data->payload) {
        std::fprintf(stderr, "request was not read\n");
        std::abort();
    }
}

void checkPlainRequest(const plain::Request& req)
{
    if (req.meta.action != 3 || !req.data || !req.data->control_config ||
        req.data->control_config->target_pos_seq.size() != 50 || !req.data->payload) {
        std::fprintf(stderr, "request was not read by nlohmann\n");
        std::abort();
    }
}

// --- write_reply

void writeReplyOurs(benchmark::State& state)
{
    // Built outside the loop, so only serialisation is timed.
    const ResponseJSON reply = makeReply();
    DataAdapter adapter;
    std::string out;
    for (auto _ : state) {
        // out is reused on every pass; each pass writes the same text.
        adapter.structToString(reply, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Every pass yields the same size, so the size of the last output times the iteration count
    // gives the total bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

template <class J>
void writeReplyNlohmann(benchmark::State& state)
{
    const plain::Reply reply = plainReply(makeReply());
    std::string out;
    for (auto _ : state) {
        // The whole DOM is rebuilt through to_json on each pass, so nlohmann's time includes
        // building it as well as dump(1).
        J j = reply;
        out = j.dump(1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// --- write_config

void writeConfigOurs(benchmark::State& state)
{
    const SocketTx frame = makeFrame();
    DataAdapter adapter;
    std::string out;
    for (auto _ : state) {
        adapter.structToString(frame, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

template <class J>
void writeConfigNlohmann(benchmark::State& state)
{
    const plain::Frame frame = plainFrame();
    std::string out;
    for (auto _ : state) {
        J j = frame;
        out = j.dump(1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// --- read_request

void readRequestOurs(benchmark::State& state)
{
    const std::string text = setConfigRequestText();
    DataAdapter adapter;
    {
        RequestJSON req;
        adapter.stringToStruct(text, req);
        checkOurRequest(req);
    }
    for (auto _ : state) {
        // A fresh struct on each pass, so construction is part of the timed work, as it is in
        // readPlain.
        RequestJSON req;
        adapter.stringToStruct(text, req);
        benchmark::DoNotOptimize(&req);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

plain::Request readPlain(const std::string& text)
{
    plain::Request req;
    try {
        // parse throws on malformed text and from_json throws on a type mismatch; either way the
        // request falls back to defaults, and checkPlainRequest would then abort.
        const plain::json j = plain::json::parse(text);
        plain::from_json(j, req);
    } catch (const std::exception&) {
        req = plain::Request();
    }
    return req;
}

void readRequestNlohmann(benchmark::State& state)
{
    const std::string text = setConfigRequestText();
    checkPlainRequest(readPlain(text));
    for (auto _ : state) {
        plain::Request req = readPlain(text);
        benchmark::DoNotOptimize(&req);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// --- read_frame

std::string frameText()
{
    // Our writer also produces this text, so both read_frame readers see the same bytes.
    SocketRx rx;
    rx.interrupt.action = 2;
    rx.interrupt.state = 2;
    rx.event_status = EventStatus();
    // Takes the feedback of makeReply, the same nine vectors of six as write_reply.
    rx.feedback = *makeReply().data->feedback;
    std::string text;
    DataAdapter().structToString(rx, text);
    return text;
}

void checkFrame(bool ok, const char* who)
{
    if (!ok) {
        std::fprintf(stderr, "frame was not read by %s\n", who);
        std::abort();
    }
}

void readFrameOurs(benchmark::State& state)
{
    const std::string text = frameText();
    DataAdapter adapter;
    // Reused across passes and cleared before each read, as the robot link reads into a cleared
    // struct.
    SocketRx rx;
    adapter.stringToStruct(text, rx);
    // state 2, a feedback and six values in force_dir, the last of the nine vectors, show that the
    // whole frame was read.
    checkFrame(rx.interrupt.state == 2 && rx.feedback && rx.feedback->force_dir.size() == 6, "ours");
    for (auto _ : state) {
        rx.clear();
        adapter.stringToStruct(text, rx);
        benchmark::DoNotOptimize(&rx);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void readFrameNlohmann(benchmark::State& state)
{
    const std::string text = frameText();
    // The same catch-and-reset as readPlain, but into a caller-owned frame.
    auto read = [&text](plain::RxFrame& rx) {
        try {
            const plain::json j = plain::json::parse(text);
            plain::from_json(j, rx);
        } catch (const std::exception&) {
            rx = plain::RxFrame();
        }
    };
    plain::RxFrame rx;
    read(rx);
    checkFrame(rx.interrupt.state == 2 && rx.feedback && rx.feedback->force_dir.size() == 6, "nlohmann");
    for (auto _ : state) {
        // Assigning a default frame plays the role of clear() on our side.
        rx = plain::RxFrame();
        read(rx);
        benchmark::DoNotOptimize(&rx);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Prints the console output and, at the end, ours / nlohmann per case.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps one time per benchmark name. The median aggregate wins when present; until one is
    // seen, the smallest iteration time is kept. Example: repetitions at 10, 12 and 11 first store
    // 10, then the median 11 replaces it, and later runs no longer overwrite it.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Skipped runs leave no time, so their case prints no ratio.
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Mean, stddev and any other aggregates are ignored.
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            // Real time in the run's time unit; every case here uses the default unit, so the
            // ratio is unit-free.
            const double t = run.GetAdjustedRealTime();
            auto it = times_.find(name);
            if (median || it == times_.end() || (!medianSeen_[name] && t < it->second))
                times_[name] = t;
            if (median)
                medianSeen_[name] = true;
        }
    }

    // Walks the map in sorted order and, for each name ending in /ours, prints its ratio against
    // each nlohmann variant present with a positive time. Write cases print two lines, and read
    // cases print one, since they have no sorted variant.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratio ours / nlohmann (real time; below 1 means ours is faster)\n");
        for (const auto& [name, t] : times_) {
            const std::size_t slash = name.find('/');
            // Only an exact "ours" suffix after the first slash is accepted.
            if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, "ours") != 0)
                continue;
            const std::string group = name.substr(0, slash);
            for (const char* base : {"nlohmann", "nlohmann_sorted"}) {
                auto b = times_.find(group + "/" + base);
                if (b != times_.end() && b->second > 0)
                    std::printf("  %-14s vs %-16s %.3f\n", group.c_str(), base, t / b->second);
            }
        }
        std::fflush(stdout);
    }

private:
    // Keyed by the full registered name, for example "write_reply/ours".
    std::map<std::string, double> times_;
    // Marks names whose time is already a median, so later runs are not compared against it.
    std::map<std::string, bool> medianSeen_;
};

}  // namespace

// The names share a "case/side" form, which RatioReporter splits at the slash to pair each case's
// sides.
int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("write_reply/ours", writeReplyOurs);
    benchmark::RegisterBenchmark("write_reply/nlohmann", writeReplyNlohmann<nlohmann::ordered_json>);
    benchmark::RegisterBenchmark("write_reply/nlohmann_sorted", writeReplyNlohmann<nlohmann::json>);
    benchmark::RegisterBenchmark("write_config/ours", writeConfigOurs);
    benchmark::RegisterBenchmark("write_config/nlohmann", writeConfigNlohmann<nlohmann::ordered_json>);
    benchmark::RegisterBenchmark("write_config/nlohmann_sorted", writeConfigNlohmann<nlohmann::json>);
    benchmark::RegisterBenchmark("read_request/ours", readRequestOurs);
    benchmark::RegisterBenchmark("read_request/nlohmann", readRequestNlohmann);
    benchmark::RegisterBenchmark("read_frame/ours", readFrameOurs);
    benchmark::RegisterBenchmark("read_frame/nlohmann", readFrameNlohmann);

    benchmark::Initialize(&argc, argv);
    // Any flag left over after Initialize ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    // The reporter prints the usual console table and then the ratios.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
