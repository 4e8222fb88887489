/*
 * Describes the JSON shape of a user-interface request: RequestJSON holds a meta block, an
 * optional error and an optional data payload, and each struct registers its members with
 * mapping::reg under the given JSON key. Declaration order is the order the writer emits keys and
 * the order the reader tries first.
 */
#pragma once

#include <optional>
#include <vector>

#include "messages/config_messages.h"
#include "messages/json_mapping.h"
#include "messages/response_messages.h"

// One request from the user interface and its parts. Only ControlInterrupt is
// ever written (inside the frame sent to the robot controller).

struct RequestMeta {
    // Read as an int: a fractional number, or one outside the 32-bit range, makes reading fail.
    int action = mapping::reg(&RequestMeta::action, "action");
};

struct ControlInterrupt {
    // The JSON key differs from the member name; reading appends elements to what the vector
    // already holds, and a null element adds nothing.
    std::vector<double> cart_jog = mapping::reg(&ControlInterrupt::cart_jog, "jog_cartesian");
    std::vector<double> joint_jog = mapping::reg(&ControlInterrupt::joint_jog, "jog_joint");
    std::vector<double> ext_ctrl = mapping::reg(&ControlInterrupt::ext_ctrl, "external_control");
    // Each inner array is read into a fresh vector and appended as one row.
    std::vector<std::vector<double>> stiffness_matrix =
        mapping::reg(&ControlInterrupt::stiffness_matrix, "stiffness_matrix");
    std::vector<std::vector<double>> damping_matrix =
        mapping::reg(&ControlInterrupt::damping_matrix, "damping_matrix");
    std::vector<std::vector<double>> mass_matrix =
        mapping::reg(&ControlInterrupt::mass_matrix, "mass_matrix");
    std::vector<double> ft_force = mapping::reg(&ControlInterrupt::ft_force, "ft_force");
    std::vector<double> target_force = mapping::reg(&ControlInterrupt::target_force, "target_force");
};

struct AdditionalInput {
    std::optional<RecordedDataEntry> data_entry = mapping::reg(&AdditionalInput::data_entry, "data_entry");
};

struct RequestPayload {
    std::optional<PayloadConfig> payload = mapping::reg(&RequestPayload::payload, "payload");
    std::optional<ControllerConfig> control_config =
        mapping::reg(&RequestPayload::control_config, "controller_config");
    // A null here leaves the optional as it was; an object fills it, constructing it first if
    // empty.
    std::optional<ControlInterrupt> control_int = mapping::reg(&RequestPayload::control_int, "control_input");
    std::optional<AdditionalInput> additional_input =
        mapping::reg(&RequestPayload::additional_input, "additional_input");
};

struct RequestJSON {
    RequestMeta meta = mapping::reg(&RequestJSON::meta, "meta");
    std::optional<ErrorContainer> error = mapping::reg(&RequestJSON::error, "error");
    std::optional<RequestPayload> data = mapping::reg(&RequestJSON::data, "data");
};
