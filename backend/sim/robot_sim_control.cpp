// What tests and the program's console see and change of a running simulator: received
// frames, arm snapshots, connection counts and the fault settings.

#include <algorithm>
#include <cmath>

#include "robot_sim.h"
#include "sim_client.h"

namespace robotsim {

std::vector<ReceivedFrame> RobotSim::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<ReceivedFrame>(frames_.begin(), frames_.end());
}

// Keeps the arrival order of frames_, so one client's frames come back in seq order, minus any
// already dropped.
std::vector<ReceivedFrame> RobotSim::received(int client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReceivedFrame> out;
    for (const ReceivedFrame& f : frames_)
        if (f.client == client)
            out.push_back(f);
    return out;
}

// frameTotal_ only grows: clearReceived() and the record limit shrink frames_ but never this
// count.
std::size_t RobotSim::frameCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frameTotal_;
}

void RobotSim::clearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
}

// Because frameTotal_ ignores clears, n counts frames since start(), not since the last
// clearReceived().
bool RobotSim::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return frameTotal_ >= n; });
}

// An index not accepted yet keeps the wait going instead of failing, so a test may wait on client
// 1 before it connects; framesReceived is per connection and survives clearReceived().
bool RobotSim::waitForClientFrames(int client, std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        return client >= 0 && static_cast<std::size_t>(client) < clients_.size() &&
               clients_[static_cast<std::size_t>(client)]->framesReceived >= n;
    });
}

std::optional<ReceivedFrame> RobotSim::waitForFrame(const std::function<bool(const ReceivedFrame&)>& pred,
                                                    std::chrono::milliseconds timeout,
                                                    bool include_retained) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // checked is the index, over all frames ever received, of the next frame to test; starting at
    // frameTotal_ skips every frame already retained.
    std::size_t checked = include_retained ? 0 : frameTotal_;  // index over all frames ever received
    std::optional<ReceivedFrame> found;
    cv_.wait_for(lock, timeout, [&] {
        // For example, with frameTotal_ 10 and 4 frames retained, first is 6 and frames_[0] is
        // frame 6; if checked was 3 but frames 3 to 5 were dropped meanwhile, the max starts the
        // scan at 6.
        const std::size_t first = frameTotal_ - frames_.size();  // index of frames_.front()
        for (std::size_t i = std::max(checked, first); i < frameTotal_; ++i) {
            const ReceivedFrame& f = frames_[i - first];
            if (pred(f)) {
                found = f;
                return true;
            }
        }
        // After a pass with no match only newer frames are tested on the next wake, so pred never
        // sees the same frame twice.
        checked = frameTotal_;
        return false;
    });
    // On timeout found is still empty, so the caller gets std::nullopt.
    return found;
}

int RobotSim::clientCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(clients_.size());
}

// Counts only connections still open, while clientCount() also counts closed ones.
int RobotSim::openClientCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->snapshot.connected; }));
}

bool RobotSim::waitForClients(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(clients_.size()) >= n; });
}

// With no connection accepted yet, none_of is true and the wait ends at once with true.
bool RobotSim::waitForNoOpenClients(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        return std::none_of(clients_.begin(), clients_.end(),
                            [](const auto& c) { return c->snapshot.connected; });
    });
}

ArmSnapshot RobotSim::arm(int client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (client < 0 || static_cast<std::size_t>(client) >= clients_.size())
        return ArmSnapshot();
    return clients_[static_cast<std::size_t>(client)]->snapshot;
}

// pred runs with mutex_ held, so it must not call RobotSim methods that lock mutex_; the
// std::mutex is not recursive and the call would deadlock.
bool RobotSim::waitForArm(int client, const std::function<bool(const ArmSnapshot&)>& pred,
                          std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        return client >= 0 && static_cast<std::size_t>(client) < clients_.size() &&
               pred(clients_[static_cast<std::size_t>(client)]->snapshot);
    });
}

// The list is copied under mutex_ and the sockets shut down outside it; the shared_ptr copies keep
// each Client alive meanwhile. Shutdown rather than close leaves closing the fd to the client's
// own thread.
void RobotSim::disconnectAll()
{
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients = clients_;
    }
    for (const std::shared_ptr<Client>& c : clients)
        c->shutdownSocket();
}

void RobotSim::setFault(Fault fault)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = fault;
    }
    // Notified after the lock is released, so client threads waiting for their next tick wake and
    // act on the new fault at once instead of a tick later.
    tickCv_.notify_all();
}

Fault RobotSim::fault() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
}

void RobotSim::setErrorState(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // No tickCv_ notify here: client threads see the new code at their next tick.
    errorCode_ = code;
}

void RobotSim::clearErrorState()
{
    // Code 0 is the no-error value.
    setErrorState(0);
}

void RobotSim::setIgnoreActions(bool ignore)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ignoreActions_ = ignore;
}

void RobotSim::setSendFeedback(bool send)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sendFeedback_ = send;
}

void RobotSim::setEndEffectorOverride(std::optional<std::array<double, 3>> xyz)
{
    std::lock_guard<std::mutex> lock(mutex_);
    eeOverride_ = xyz;
}

void RobotSim::setSlowAfterLongAnswer(std::size_t bytes, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Both values change under one lock, so a client thread never pairs a new threshold with the
    // old delay.
    slowAfterBytes_ = bytes;
    slowDelay_ = delay;
}

std::array<double, 3> RobotSim::forwardKinematics(const std::array<double, kJoints>& q)
{
    // Only q[0] to q[3] matter. With all zeros, r = 0.375 and z = 0.52, giving (0.375, 0, 0.52);
    // with q[1] = pi/2, r becomes 0.625. q[0] turns r about the z axis.
    const double r = 0.375 + 0.25 * std::sin(q[1]) + 0.1 * std::sin(q[2]);
    const double z = 0.52 + 0.25 * std::sin(q[2]) + 0.1 * std::sin(q[3]);
    return {r * std::cos(q[0]), r * std::sin(q[0]), z};
}

}  // namespace robotsim
