// The reply: robot data refresh, jogging limits, pending completion and the error.

#include "executor/backend_executor.h"

#include <cmath>
#include <iostream>

#include "executor/executor_constants.h"

using namespace executor_detail;

namespace {

// Bounds of the Cartesian jogging workspace: a hollow cylinder around the z axis.
constexpr double kInnerRadius = 0.3;
constexpr double kOuterRadius = 0.45;
constexpr double kLowerPlane = 0.46;
constexpr double kUpperPlane = 0.58;
// These are the squares of kInnerRadius and kOuterRadius, so the radius tests in performAddComp_
// compare x*x + y*y without a square root.
constexpr double kInnerRadiusSq = 0.09;
constexpr double kOuterRadiusSq = 0.2025;
// Width of the zone inside each bound in which the proximity scale rises towards 1 as the bound
// nears.
constexpr double kBand = 0.04;

}  // namespace

bool BackendExecutor::setResponse_(ExecDataStruct& data)
{
    // Runs first so the reply carries this call's robot data and task status.
    updateResponse_();
    // One snapshot: another connection may change the shared error between separate reads.
    MivoErrors::Code code = MivoErrors::no_error;
    std::string message;
    if (errorManager_->getErrorSnapshot(code, message)) {
        ErrorContainer error;
        error.code = code;
        error.desc = std::move(message);
        response_.error = std::move(error);
        response_.meta.status = task_status_error;
    }
    // Writing from response_ before emptying it gives the same text as writing a copy,
    // without copying the feedback vectors.
    const bool written = dataAdapter_.structToString(response_, data.message);
    // Hands the feedback vectors back to feedback_ and drops error and data; meta is kept, so its
    // status carries into the next reply until changed.
    clearResponse_();
    return written;
}

bool BackendExecutor::updateResponse_()
{
    // A pending task is checked even while disconnected, against the last robotState_ read.
    if (isConnected_) {
        updateRobotResponse_();
        performAddComp_();
    }
    if (isTaskPending_) {
        updateTaskStatus_(robotState_);
    }
    return true;
}

void BackendExecutor::updateRobotResponse_()
{
    // With isConnected_ false, later calls of updateResponse_ skip this method until it is set
    // again.
    if (!dataHandler_.isConnected()) {
        raise_(MivoErrors::connection_lost);
        std::cout << "lost connection\n";
        isConnected_ = false;
        dataHandler_.clearResources();
        return;
    }
    // A failed read returns before state and feedback, leaving robotState_ at its last value and
    // the reply without feedback.
    if (!dataHandler_.readData()) {
        raise_(MivoErrors::remote_read_failed);
        return;
    }
    dataHandler_.getState(robotState_);
    // An error state raises the controller's own code, but feedback is still added.
    if (robotState_ == robot_state_error) {
        MivoErrors::Code code = MivoErrors::no_error;
        dataHandler_.getError(code);
        std::cout << "getting error from here\n";
        raise_(code);
    }
    updateRobotFeedback_();
}

void BackendExecutor::updateRobotFeedback_()
{
    // feedback_ holds the vectors of the last reply's feedback: copied into, they keep their
    // storage, and moved into the reply and back they are not copied at all.
    if (dataHandler_.getRobotFeedback(feedback_)) {
        response_.append(std::move(feedback_));
    } else {
        // The reply then carries no feedback from this call.
        raise_(MivoErrors::get_live_feedback_failed);
    }
}

void BackendExecutor::performAddComp_()
{
    // Limits are sent only for controllers listed in controlApis_.
    if (!contains(controlApis_, dataHolder_.controller)) {
        return;
    }
    CartJoggingLimits limits;
    // A separate member is needed because feedback_ has already been moved into the reply by now.
    dataHandler_.getRobotFeedback(limitsFeedback_);
    // A short position counts its missing coordinates as 0.
    const std::vector<double>& ee = limitsFeedback_.ee_pos;
    const double x = ee.size() > 0 ? ee[0] : 0.0;
    const double y = ee.size() > 1 ? ee[1] : 0.0;
    const double z = ee.size() > 2 ? ee[2] : 0.0;
    const double r2 = x * x + y * y;

    // Points outside the workspace get the face they crossed at full scale. Inside, the first band
    // matched in the order inner, outer, lower, upper gives its face. A point in no band gets
    // plane 0 and scale 0.
    int plane = 0;
    double scale = 0.0;
    double d = 0.0;
    if (kInnerRadiusSq > r2) {
        plane = 3;
        scale = 1.0;
    } else if (r2 > kOuterRadiusSq) {
        plane = 4;
        scale = 1.0;
    } else if (z > kUpperPlane) {
        plane = 1;
        scale = 1.0;
    } else if (kLowerPlane > z) {
        plane = 2;
        scale = 1.0;
    } else if (d = std::sqrt(r2 - kInnerRadiusSq), kBand > d) {
        plane = 3;
        scale = 1.0 - d / kBand;
    } else if (d = std::sqrt(kOuterRadiusSq - r2), kBand > d) {
        plane = 4;
        scale = 1.0 - d / kBand;
    } else if (d = z - kLowerPlane, kBand > d) {
        plane = 2;
        scale = 1.0 - d / kBand;
    } else if (d = kUpperPlane - z, kBand > d) {
        plane = 1;
        scale = 1.0 - d / kBand;
    }
    limits.plane_id = plane;
    limits.proximity_scale = static_cast<float>(scale);
    limits.inner_radius = static_cast<float>(kInnerRadius);
    limits.outer_radius = static_cast<float>(kOuterRadius);
    limits.lower_plane = static_cast<float>(kLowerPlane);
    limits.upper_plane = static_cast<float>(kUpperPlane);
    limits.centre_x = 0.0f;
    limits.centre_y = 0.0f;

    // Created here when nothing earlier in this reply has created it.
    if (!response_.data) {
        response_.data.emplace();
    }
    response_.data->cart_jogging_limits = limits;
}

void BackendExecutor::clearResponse_()
{
    response_.error.reset();
    if (response_.data && response_.data->feedback) {
        feedback_ = std::move(*response_.data->feedback);
    }
    response_.data.reset();
}

void BackendExecutor::updateTaskStatus_(const RobotState& state)
{
    bool done = false;
    // Actions not matched here, and matched ones whose condition is not yet met, stay pending and
    // are checked again on every reply.
    switch (pendingAction_) {
        case ui_action_connect:
            if (dataHandler_.isConnected() && state == robot_state_idle) {
                response_.meta.status = task_status_ready;
                done = true;
            }
            break;
        case ui_action_start_robot:
            if (state == robot_state_running) {
                dataHandler_.clearData(ui_data_config);
                response_.meta.status = task_status_running;
                done = true;
            }
            break;
        case ui_action_stop_robot:
        case ui_action_reset_config:
            if (state == robot_state_idle) {
                response_.meta.status = task_status_ready;
                done = true;
            }
            break;
        case ui_action_clear_error:
            if (state == robot_state_idle) {
                response_.meta.status = task_status_ready;
                // The error is cleared before setResponse_ takes its snapshot, so this reply
                // already goes out without it.
                errorManager_->clearError();
                dataHandler_.clearData(ui_data_config);
                std::cout << "calling clear error\n";
                done = true;
            }
            break;
        default:
            break;
    }
    if (done) {
        pendingAction_ = 0;
        isTaskPending_ = false;
    }
}

// ---------------------------------------------------------------- setup and shutdown
