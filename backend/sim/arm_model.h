#pragma once

// The simulated arm: what a command frame does to it and how it moves between frames.

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "messages/data_adapter.h"
#include "robot_link/robot_link_messages.h"
#include "robot_sim.h"

namespace robotsim {

using Joints = std::array<double, kJoints>;

constexpr double kJointLimit = 2.0 * 3.14159265358979323846;

struct Arm {
    int state = kStateIdle;
    int lastAction = kActionNone;
    Joints q{};
    Joints dq{};
    Joints ddq{};
    std::deque<Joints> targets;
    std::string lastConfig;  // the config text the targets came from; empty after a null config
    std::optional<Joints> jog;
    std::optional<EventStatus> eventStatus;
    double t = 0.0;
};

// The first six values of v, each clamped to +-limit; false when v is shorter.
bool takeJoints(const std::vector<double>& v, Joints& out, double limit = kJointLimit);

// The motion a configuration asks for: a played-back recording first, then a
// sequence, then a single target. Entries with fewer than six values are skipped.
std::deque<Joints> targetsFrom(const UserConfig& config);

// What one received command frame does to the arm: its action, configuration, jog and event.
void applyCommand(Arm& arm, const SocketTx& tx, bool ignoreActions, bool inError, double maxSpeed,
                  DataAdapter& adapter);

// Moves the arm by one frame period dt: jogging first, else towards the next target.
void advance(Arm& arm, double dt, double maxSpeed);

std::vector<double> toVector(const Joints& j);

}  // namespace robotsim
