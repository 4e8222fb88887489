/*
 * Turns received command frames into changes to a simulated arm, and steps its joint motion once
 * per frame period. applyCommand uses one frame to update the run state, the target queue, the jog
 * velocity and the event status, with targetsFrom and takeJoints pulling joint vectors out of a
 * configuration. advance then moves q toward the jog or the front target and derives dq and ddq by
 * finite differences over dt. Both work on the same Arm, so a caller applies a frame's commands
 * before advancing.
 */
#include "arm_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace robotsim {

// Values past the first kJoints are ignored, and out is left untouched on false. Each value is
// clamped, so with the default limit of about 6.283, a value of 7.0 becomes 6.283.
bool takeJoints(const std::vector<double>& v, Joints& out, double limit)
{
    if (v.size() < static_cast<std::size_t>(kJoints))
        return false;
    for (int i = 0; i < kJoints; ++i)
        out[i] = std::clamp(v[i], -limit, limit);
    return true;
}

std::deque<Joints> targetsFrom(const UserConfig& config)
{
    std::deque<Joints> out;
    // One buffer is reused for every entry; a successful takeJoints overwrites all kJoints values,
    // so nothing carries over from a previous entry.
    Joints j{};
    // A non-empty recording wins outright: the function returns here without looking at
    // controller_config, even when every entry is too short and out ends empty.
    if (config.advanced_controller_config && config.advanced_controller_config->dataset &&
        !config.advanced_controller_config->dataset->dataset.empty()) {
        for (const RecordedDataEntry& e : config.advanced_controller_config->dataset->dataset)
            if (takeJoints(e.desired_pos, j))
                out.push_back(j);
        return out;
    }
    if (config.controller_config) {
        const ControllerConfig& cc = *config.controller_config;
        // The sequence takes precedence; target_pos is used only when the sequence is empty.
        if (!cc.target_pos_seq.empty()) {
            for (const std::vector<double>& p : cc.target_pos_seq)
                if (takeJoints(p, j))
                    out.push_back(j);
        } else if (takeJoints(cc.target_pos, j)) {
            out.push_back(j);
        }
    }
    return out;
}

void applyCommand(Arm& arm, const SocketTx& tx, bool ignoreActions, bool inError, double maxSpeed,
                  DataAdapter& adapter)
{
    // A stop is accepted even in the error state, but a start is refused while inError.
    // ignoreActions disables both.
    const int action = tx.interrupt.action;
    if (!ignoreActions) {
        if (action == kActionStop) {
            arm.state = kStateIdle;
            arm.lastAction = action;
        } else if (action == kActionStart && !inError) {
            arm.state = kStateRunning;
            arm.lastAction = action;
        }
    }
    // The same configuration is resent on every exchange until it is cleared:
    // load its targets once, when it appears or changes.
    if (tx.config) {
        std::string text;
        adapter.structToString(*tx.config, text);
        // Configurations are compared by their serialized text. A change replaces the whole queue,
        // dropping targets that were not yet reached.
        if (text != arm.lastConfig) {
            arm.targets = targetsFrom(*tx.config);
            arm.lastConfig = std::move(text);
        }
    } else {
        // Forgetting the text means the same configuration, resent after a frame without one, is
        // loaded again.
        arm.lastConfig.clear();
    }
    Joints jog{};
    // The jog values are joint velocities, each clamped to maxSpeed. With no usable jog the
    // optional is reset, so advance falls back to the target queue.
    if (tx.control && takeJoints(tx.control->joint_jog, jog, maxSpeed))
        arm.jog = jog;
    else
        arm.jog.reset();
    // The status stays on the arm and is reported every frame until another event_config replaces
    // it.
    if (tx.event_config) {
        EventStatus status;
        status.event = tx.event_config->event;
        status.status = 1;
        arm.eventStatus = status;
    }
}

void advance(Arm& arm, double dt, double maxSpeed)
{
    // The previous velocity is kept to derive ddq at the end.
    const Joints before = arm.dq;
    // Velocity starts at zero, so an idle arm or an empty queue reports no motion.
    arm.dq.fill(0.0);
    if (arm.state == kStateRunning) {
        if (arm.jog) {
            for (int i = 0; i < kJoints; ++i) {
                // The velocity is recomputed from the clamped position. With q=6.2, jog=1.0 and
                // dt=0.1, next is 6.283, so dq is 0.83 and not 1.0.
                const double next = std::clamp(arm.q[i] + (*arm.jog)[i] * dt, -kJointLimit, kJointLimit);
                arm.dq[i] = (next - arm.q[i]) / dt;
                arm.q[i] = next;
            }
        } else if (!arm.targets.empty()) {
            const Joints& target = arm.targets.front();
            // Each joint moves independently at full speed. With maxSpeed 1 and dt 0.01, a gap of
            // 0.025 closes in three frames: 0.01, 0.01 and 0.005.
            const double step = maxSpeed * dt;
            bool reached = true;
            for (int i = 0; i < kJoints; ++i) {
                const double d = target[i] - arm.q[i];
                if (std::fabs(d) <= step) {
                    arm.dq[i] = d / dt;
                    arm.q[i] = target[i];
                } else {
                    const double move = d > 0 ? step : -step;
                    arm.dq[i] = move / dt;
                    arm.q[i] += move;
                    reached = false;
                }
            }
            // The target is dropped only when every joint has arrived in the same frame.
            if (reached)
                arm.targets.pop_front();
        }
    }
    // dt must be positive, since every derivative divides by it.
    for (int i = 0; i < kJoints; ++i)
        arm.ddq[i] = (arm.dq[i] - before[i]) / dt;
    // Time advances even while idle.
    arm.t += dt;
}

std::vector<double> toVector(const Joints& j)
{
    return std::vector<double>(j.begin(), j.end());
}

}  // namespace robotsim
