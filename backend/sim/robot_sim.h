#pragma once

// A simulated robot controller: a loopback TCP server that speaks the robot
// controller's side of the '#'-framed JSON protocol. Tests start it in-process
// and drive it through the thread-safe API below; the cobot_sim program wraps
// it for manual runs.
//
// Each accepted connection gets its own thread and its own simulated arm: the
// system opens one connection per user-interface client, and the command frame
// of a client is resent on every exchange, so a shared arm would let one
// client's lingering stop override another client's start. Faults, the error
// state and the overrides are settings of the whole controller and apply to
// every connection.
//
// Lock-step: per connection the sim sends one state frame ("#" + SocketRx JSON
// + "#"), waits for the answer frame, records it, applies it to the arm, then
// waits for the next tick of its frame clock (Options::rate) and repeats.
// Simulated time advances 1/rate per frame, whatever the wall clock does.
//
// The arm: action 1 makes it idle, action 2 running (the action repeats in
// every answer until the system's next write; repeating it changes nothing).
// A "config" that appears or changes loads new joint targets (radians): a
// played-back advanced_controller_config.dataset first, else
// target_position_seq, else target_position; entries with fewer than six
// values are skipped, target times are not used. A config that stays the same
// or turns null keeps the targets. While running, the arm moves towards the
// targets in order at up to max_joint_speed per joint, or, while the answer
// carries control_int.jog_joint with six values, at those velocities (rad/s,
// capped at max_joint_speed). RobotInterrupt::action echoes the last start or
// stop acted on; an event_config is echoed as event_status {event, 1}.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "robot_link/robot_link_messages.h"

namespace robotsim {

constexpr int kJoints = 6;

// Robot states as reported in RobotInterrupt::state.
constexpr int kStateNone = 0;
constexpr int kStateIdle = 1;
constexpr int kStateRunning = 2;
constexpr int kStateError = 3;

// Actions as received in UIInterrupt::action.
constexpr int kActionNone = 0;
constexpr int kActionStop = 1;
constexpr int kActionStart = 2;

// RobotInterrupt::action of the second frame sent by Fault::double_frame, so a
// reader that wrongly keeps that frame is easy to spot.
constexpr int kSecondFrameAction = 99;

// Body of the frame sent by Fault::garbage.
constexpr const char* kGarbageBody = "garbage: this frame is not JSON";

enum class Fault {
    none,          // normal lock-step
    silent,        // send nothing; keep the connection open and keep reading
    close,         // close every connection at its next tick, new ones too
    garbage,       // each frame's body is kGarbageBody
    double_frame,  // each tick sends two complete frames in one send() call
    oversized,     // each frame is padded with an unknown key beyond 4096 bytes
};

struct Options {
    std::string address = "127.0.0.1";  // IPv4 address to listen on
    std::uint16_t port = 0;             // 0: the system picks a free port
    double rate = 100.0;                // frames per second, per connection
    double max_joint_speed = 1.0;       // rad/s, per joint
    int initial_state = kStateIdle;     // state a new connection's arm reports
    std::size_t record_limit = 100000;  // frames kept by received(); oldest dropped
};

// One frame received from a client.
struct ReceivedFrame {
    int client = 0;       // index of the connection, in order of acceptance
    std::size_t seq = 0;  // index of the frame within its connection
    std::string text;     // the frame body as received (without delimiters)
    SocketTx tx;          // the body parsed (the default SocketTx if unreadable)
};

// What a connection's arm looked like after its last tick.
struct ArmSnapshot {
    bool connected = false;  // the connection is still open
    int state = kStateNone;  // the state reported in the last frame sent
    std::array<double, kJoints> jpos{};
    std::array<double, kJoints> jvel{};
    std::array<double, 3> ee{};
    std::size_t targets_left = 0;  // queued targets not reached yet
    std::size_t frames_sent = 0;
};

class RobotSim {
public:
    explicit RobotSim(Options options = Options());
    ~RobotSim();  // stop()

    RobotSim(const RobotSim&) = delete;
    RobotSim& operator=(const RobotSim&) = delete;

    // Binds, listens and starts the accept thread. False (with lastError()) when
    // the address is invalid or the bind fails. Only the first call does work.
    bool start();
    // Joins every thread and closes every socket. Idempotent.
    void stop();

    std::uint16_t port() const;  // the port actually bound; 0 before start()
    std::string lastError() const;

    // --- received frames -----------------------------------------------------
    std::vector<ReceivedFrame> received() const;            // all clients, arrival order
    std::vector<ReceivedFrame> received(int client) const;  // one client, in order
    std::size_t frameCount() const;                         // total ever received
    void clearReceived();                                   // counters keep counting
    // Waits until at least n frames have been received in total.
    bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until client `client` has sent at least n frames.
    bool waitForClientFrames(int client, std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until one frame received after this call (or already retained, when
    // include_retained) satisfies pred; returns a copy of the first such frame.
    std::optional<ReceivedFrame> waitForFrame(const std::function<bool(const ReceivedFrame&)>& pred,
                                              std::chrono::milliseconds timeout,
                                              bool include_retained = false) const;

    // --- connections ---------------------------------------------------------
    int clientCount() const;  // connections accepted so far
    int openClientCount() const;
    bool waitForClients(int n, std::chrono::milliseconds timeout) const;  // accepted
    // Waits until no connection is open (for example after the peer closed).
    bool waitForNoOpenClients(std::chrono::milliseconds timeout) const;
    ArmSnapshot arm(int client) const;  // default snapshot for an unknown index
    // Waits until the arm of `client` satisfies pred (checked after each tick).
    bool waitForArm(int client, const std::function<bool(const ArmSnapshot&)>& pred,
                    std::chrono::milliseconds timeout) const;
    void disconnectAll();  // closes every open connection now

    // --- behaviour -----------------------------------------------------------
    void setFault(Fault fault);
    Fault fault() const;
    // Every frame reports state 3 with `code` until clearErrorState(); motion
    // halts and each arm drops to idle, so the state after clearing is idle.
    void setErrorState(int code);
    void clearErrorState();
    // Start and stop actions are ignored while set (the arm keeps its state).
    void setIgnoreActions(bool ignore);
    // Frames carry no "feedback" (null) while false.
    void setSendFeedback(bool send);
    // Reports this end-effector x, y, z in place of the computed one.
    void setEndEffectorOverride(std::optional<std::array<double, 3>> xyz);
    // After an answer frame longer than `bytes` (delimiters included) the next state frame
    // waits `delay`, as a controller busy with a large command may. A zero delay turns it off.
    void setSlowAfterLongAnswer(std::size_t bytes, std::chrono::milliseconds delay);

    // The end-effector position of the sim's kinematics for given joint angles:
    // the home pose (all zeros) sits at (0.375, 0, 0.52); the reach stays within a
    // radius of about 0.03 to 0.73 m and z within about 0.17 to 0.87 m.
    static std::array<double, 3> forwardKinematics(const std::array<double, kJoints>& q);

private:
    struct Client;

    void acceptLoop_();
    void clientLoop_(std::shared_ptr<Client> client);
    void reapFinished_();
    void record_(Client& client, std::string body);

    const Options options_;

    mutable std::mutex mutex_;            // guards everything below but the thread objects
    mutable std::condition_variable cv_;  // frames, clients and snapshots changed
    std::condition_variable tickCv_;      // wakes client threads early: stop, fault change
    bool started_ = false;
    bool stopping_ = false;
    std::string lastError_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeRead_ = -1;  // a pipe that becomes readable when stop() begins
    int wakeWrite_ = -1;
    std::deque<ReceivedFrame> frames_;
    std::size_t frameTotal_ = 0;
    std::vector<std::shared_ptr<Client>> clients_;
    Fault fault_ = Fault::none;
    int errorCode_ = 0;  // 0: no error state
    bool ignoreActions_ = false;
    bool sendFeedback_ = true;
    std::optional<std::array<double, 3>> eeOverride_;
    std::size_t slowAfterBytes_ = 0;
    std::chrono::milliseconds slowDelay_{0};

    std::mutex threadsMutex_;  // guards acceptThread_ and the client threads
    std::thread acceptThread_;
};

}  // namespace robotsim
