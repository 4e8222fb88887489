/*
 * Defines the frames exchanged with the robot controller: SocketTx goes out and SocketRx comes in.
 * Each member is registered with mapping::reg under its key, and that call's result is the
 * member's default. Only the interrupt part of each frame is always present. The other parts are
 * optional. UserConfig gathers up to three configuration parts that are set one at a time through
 * append.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "messages/config_messages.h"
#include "messages/json_mapping.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"

// The frames exchanged with the robot controller. Keys, member order and
// defaults are the wire format.

enum RobotAction : std::int32_t {
    robot_action_none = 0,
    robot_action_stop = 1,
    robot_action_start = 2,
};

enum RobotState : std::int32_t {
    robot_state_idle = 1,
    robot_state_running = 2,
    robot_state_error = 3,
};

enum UIDataType : std::int32_t {
    ui_data_config = 1,
    ui_data_control = 2,
    ui_data_event = 3,
};

struct UIInterrupt {
    int action = mapping::reg(&UIInterrupt::action, "action");
    int error = mapping::reg(&UIInterrupt::error, "error");
};

struct RobotInterrupt {
    int action = mapping::reg(&RobotInterrupt::action, "action");
    int state = mapping::reg(&RobotInterrupt::state, "state");
    int error = mapping::reg(&RobotInterrupt::error, "error");
};

struct EventConfig {
    int event = mapping::reg(&EventConfig::event, "event");
    double clamp_force = mapping::reg(&EventConfig::clamp_force, "clamp_force");
};

struct EventStatus {
    int event = mapping::reg(&EventStatus::event, "event");
    int status = mapping::reg(&EventStatus::status, "status");
};

struct UserConfig {
    // Each part may be absent, so one frame can carry any subset of the three configurations.
    std::optional<PayloadConfig> payload = mapping::reg(&UserConfig::payload, "payload");
    std::optional<ControllerConfig> controller_config =
        mapping::reg(&UserConfig::controller_config, "controller_config");
    std::optional<AdvancedControllerConfig> advanced_controller_config =
        mapping::reg(&UserConfig::advanced_controller_config, "advanced_controller_config");

    void clear()
    {
        payload.reset();
        controller_config.reset();
        advanced_controller_config.reset();
    }
    // Appending replaces a part that is already set rather than merging it, so two PayloadConfig
    // appends keep only the second.
    void append(const PayloadConfig& p) { payload = p; }
    void append(const ControllerConfig& c) { controller_config = c; }
    void append(const AdvancedControllerConfig& a) { advanced_controller_config = a; }
};

struct SocketTx {
    UIInterrupt interrupt = mapping::reg(&SocketTx::interrupt, "interrupt");
    std::optional<EventConfig> event_config = mapping::reg(&SocketTx::event_config, "event_config");
    std::optional<UserConfig> config = mapping::reg(&SocketTx::config, "config");
    // The key differs from the member name, so a rename of either must keep "control_int" on the
    // wire.
    std::optional<ControlInterrupt> control = mapping::reg(&SocketTx::control, "control_int");
};

struct SocketRx {
    // Unlike the optional parts, the interrupt is always part of the frame.
    RobotInterrupt interrupt = mapping::reg(&SocketRx::interrupt, "interrupt");
    std::optional<EventStatus> event_status = mapping::reg(&SocketRx::event_status, "event_status");
    std::optional<RobotFeedback> feedback = mapping::reg(&SocketRx::feedback, "feedback");

    // The interrupt goes back to its defaults and the optional parts become absent, so values from
    // an earlier frame do not carry over when a SocketRx is reused.
    void clear()
    {
        interrupt = RobotInterrupt();
        feedback.reset();
        event_status.reset();
    }
};
