/*
 * Describes the reply sent for each request: ResponseJSON holds a status, an optional error and an
 * optional payload, and the payload in turn holds optional configuration, robot feedback and
 * Cartesian jogging limits. Each field's initializer passes its member pointer and key name to
 * mapping::reg, which gives the field its starting value. Callers fill the payload through append,
 * which creates it on first use.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messages/json_mapping.h"

// The reply sent for each request with a defined action, and its parts.

struct ResponseMeta {
    int status = mapping::reg(&ResponseMeta::status, "status");
};

struct ErrorContainer {
    int code = mapping::reg(&ErrorContainer::code, "code");
    std::string desc = mapping::reg(&ErrorContainer::desc, "description");
};

struct Configuration {
    std::vector<std::string> scripts = mapping::reg(&Configuration::scripts, "scripts");
};

struct RobotFeedback {
    std::vector<double> jpos = mapping::reg(&RobotFeedback::jpos, "joint_position");
    std::vector<double> jvel = mapping::reg(&RobotFeedback::jvel, "joint_velocity");
    std::vector<double> jacc = mapping::reg(&RobotFeedback::jacc, "joint_acceleration");
    std::vector<double> jtor = mapping::reg(&RobotFeedback::jtor, "joint_torque");
    std::vector<double> jerr = mapping::reg(&RobotFeedback::jerr, "joint_error_code");
    std::vector<double> jstatus = mapping::reg(&RobotFeedback::jstatus, "joint_status");
    std::vector<double> ee_pos = mapping::reg(&RobotFeedback::ee_pos, "end_effector_position");
    std::vector<double> force_val = mapping::reg(&RobotFeedback::force_val, "force_magnitude");
    std::vector<double> force_dir = mapping::reg(&RobotFeedback::force_dir, "force_direction");
    double time_stamp = mapping::reg(&RobotFeedback::time_stamp, "time_stamp");

    // Six zeros in each vector: the feedback that stands in when none arrived.
    void init()
    {
        // Covers the nine vectors but not time_stamp; DataHandler::getRobotFeedback zeroes that
        // separately after calling init.
        for (std::vector<double>* v :
             {&jpos, &jvel, &jacc, &jtor, &jerr, &jstatus, &ee_pos, &force_val, &force_dir})
            v->assign(6, 0.0);
    }
};

// Only registered here; nothing in these structs sets these values.
struct CartJoggingLimits {
    int plane_id = mapping::reg(&CartJoggingLimits::plane_id, "plane_id");
    float proximity_scale = mapping::reg(&CartJoggingLimits::proximity_scale, "proximity_scale");
    float inner_radius = mapping::reg(&CartJoggingLimits::inner_radius, "inner_radius");
    float outer_radius = mapping::reg(&CartJoggingLimits::outer_radius, "outer_radius");
    float lower_plane = mapping::reg(&CartJoggingLimits::lower_plane, "lower_plane");
    float upper_plane = mapping::reg(&CartJoggingLimits::upper_plane, "upper_plane");
    float centre_x = mapping::reg(&CartJoggingLimits::centre_x, "centre_x");
    float centre_y = mapping::reg(&CartJoggingLimits::centre_y, "centre_y");
};

struct ResponsePayload {
    std::optional<Configuration> config = mapping::reg(&ResponsePayload::config, "configuration");
    std::optional<RobotFeedback> feedback = mapping::reg(&ResponsePayload::feedback, "feedback");
    std::optional<CartJoggingLimits> cart_jogging_limits =
        mapping::reg(&ResponsePayload::cart_jogging_limits, "cart_jogging_limits");
};

struct ResponseJSON {
    ResponseMeta meta = mapping::reg(&ResponseJSON::meta, "meta");
    std::optional<ErrorContainer> error = mapping::reg(&ResponseJSON::error, "error");
    // Stays empty until an append, so a reply that carries only meta and error has no payload.
    std::optional<ResponsePayload> data = mapping::reg(&ResponseJSON::data, "data");

    void append(Configuration config)
    {
        // Creating the payload default-constructed leaves its other optional parts empty. Example:
        // append(Configuration) on a fresh reply yields data with config set and feedback and
        // cart_jogging_limits unset.
        if (!data)
            data.emplace();
        // A second append of the same kind replaces the earlier value instead of merging with it.
        data->config = std::move(config);
    }
    void append(RobotFeedback feedback)
    {
        if (!data)
            data.emplace();
        data->feedback = std::move(feedback);
    }
};
