/*
 * Runs a TCP server that plays the controller side of a '#'-delimited text protocol, one thread
 * and one simulated Arm per connection. start binds and spawns the accept thread, and every
 * accepted Client then runs clientLoop_. Each period that loop sends a state frame, waits in
 * lock-step for at least one answer, applies the answers and advances the arm. mutex_ guards the
 * shared settings, the client list, the snapshots and the recorded frame log; cv_ is notified when
 * they change, and tickCv_ wakes the period waits. stop sets stopping_, wakes everything, then
 * joins the accept thread before the client threads.
 */
#include "robot_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "arm_model.h"
#include "messages/data_adapter.h"
#include "sim_client.h"

namespace robotsim {

namespace {

using Clock = std::chrono::steady_clock;

// A client that streams this much without a frame end is not speaking the protocol.
constexpr std::size_t kMaxInputBuffer = 64u << 20;
// Longest single wait in a socket poll, so fault changes take effect promptly.
constexpr int kPollSliceMs = 50;
// Padding added by Fault::oversized: the frame ends up well past 4096 bytes.
constexpr std::size_t kPaddingBytes = 5000;

// A per-tick copy of the shared settings, so one exchange uses consistent values without holding
// mutex_ across socket I/O.
struct Settings {
    Fault fault = Fault::none;
    int errorCode = 0;
    bool ignoreActions = false;
    bool sendFeedback = true;
    std::optional<std::array<double, 3>> eeOverride;
    std::size_t slowAfterBytes = 0;
    std::chrono::milliseconds slowDelay{0};
};

// Sends all of `data`; false when the peer is gone.
bool sendAll(int fd, const std::string& data)
{
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A zero-byte send
    // is also treated as the peer being gone.
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

RobotSim::RobotSim(Options options) : options_(std::move(options)) {}

RobotSim::~RobotSim()
{
    stop();
}

bool RobotSim::start()
{
    // threadsMutex_ keeps start and stop from creating and joining thread objects at the same
    // time.
    std::lock_guard<std::mutex> threadsLock(threadsMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // started_ is never reset, so a repeated call only reports whether the server is still
        // listening, and a stopped server cannot be restarted.
        if (started_)
            return !stopping_ && listenFd_ >= 0;
        started_ = true;
    }
    // A failed start still leaves started_ set, so it cannot be retried, and lastError() reports
    // why.
    auto fail = [this](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        lastError_ = what;
        return false;
    };
    // The negated comparison also rejects NaN.
    if (!(options_.rate > 0.0) || !std::isfinite(options_.rate) || options_.rate > 1e6)
        return fail("invalid frame rate");
    if (!(options_.max_joint_speed > 0.0) || !std::isfinite(options_.max_joint_speed))
        return fail("invalid joint speed");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1)
        return fail("invalid IPv4 address: " + options_.address);

    // The read end is polled by the accept thread and by every client thread. stop writes one byte
    // that nobody reads, so the pipe stays readable and wakes all of them.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const std::string err = std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return fail("socket: " + err);
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        const std::string err = std::strerror(errno);
        ::close(fd);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return fail("cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
                    err);
    }
    // Asks the kernel for the port actually bound, which differs from options_.port when that is
    // 0.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);

    {
        // The descriptors are published under the lock before the accept thread starts, so it
        // reads them complete.
        std::lock_guard<std::mutex> lock(mutex_);
        listenFd_ = fd;
        wakeRead_ = pipeFds[0];
        wakeWrite_ = pipeFds[1];
        port_ = ntohs(bound.sin_port);
    }
    acceptThread_ = std::thread(&RobotSim::acceptLoop_, this);
    return true;
}

void RobotSim::stop()
{
    std::lock_guard<std::mutex> threadsLock(threadsMutex_);
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || stopping_)
            return;
        // From here the accept thread refuses new clients, and client loops leave their period
        // waits.
        stopping_ = true;
        clients = clients_;
    }
    cv_.notify_all();
    tickCv_.notify_all();
    // The wake byte unblocks polls that condition variables cannot reach.
    if (wakeWrite_ >= 0) {
        const char byte = 'x';
        ssize_t n;
        do {
            n = ::write(wakeWrite_, &byte, 1);
        } while (n < 0 && errno == EINTR);
    }
    // The accept thread is joined first, so no client can be added after the list is copied again.
    if (acceptThread_.joinable())
        acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients = clients_;  // the accept thread may have added one before it ended
    }
    for (const std::shared_ptr<Client>& c : clients) {
        c->shutdownSocket();  // unblocks a send to a peer that stopped reading
        if (c->thread.joinable())
            c->thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptors are closed only after every thread that polls them has been joined.
    for (int* fd : {&listenFd_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::uint16_t RobotSim::port() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

std::string RobotSim::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

void RobotSim::acceptLoop_()
{
    // The descriptors are copied once; they stay open until stop closes them after joining this
    // thread.
    int listenFd, wakeFd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listenFd = listenFd_;
        wakeFd = wakeRead_;
    }
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe wins over a pending connection.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // When descriptors or memory run out, a short sleep avoids spinning on a connection
            // that stays pending; other errors retry at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Small frames in lock-step: Nagle plus delayed ACKs would add ~40 ms per exchange.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        auto client = std::make_shared<Client>();
        client->fd = fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Checking stopping_ under the same lock as the push means no client is appended once
            // stop has begun.
            if (stopping_) {
                ::close(fd);
                return;
            }
            // The index is the position at which the client was appended, and it tags every frame
            // the client records.
            client->index = static_cast<int>(clients_.size());
            client->snapshot.connected = true;
            client->snapshot.state = options_.initial_state;
            clients_.push_back(client);
        }
        cv_.notify_all();
        // Joins threads of connections that have ended; their entries stay in clients_.
        reapFinished_();
        // Safe without threadsMutex_: stop() holds it but joins this thread first,
        // and no other code touches a client's thread object while this thread runs.
        client->thread = std::thread(&RobotSim::clientLoop_, this, client);
    }
}

void RobotSim::reapFinished_()
{
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients = clients_;
    }
    for (const std::shared_ptr<Client>& c : clients)
        if (c->done.load() && c->thread.joinable())
            c->thread.join();
}

void RobotSim::clientLoop_(std::shared_ptr<Client> client)
{
    Client& c = *client;
    DataAdapter adapter;
    Arm arm;
    arm.state = options_.initial_state;
    // For example, a rate of 100 gives dt of 0.01 s and a 10 ms period.
    const double dt = 1.0 / options_.rate;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dt));
    std::string inbuf;
    std::vector<ReceivedFrame> got;
    // Numbers the frames of this connection only, from 0.
    std::size_t seq = 0;
    std::size_t framesSent = 0;
    int fd;
    {
        std::lock_guard<std::mutex> lock(c.fdMutex);
        fd = c.fd;
    }
    int wakeFd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeFd = wakeRead_;
    }

    // Reads what is available within timeoutMs and splits it into frames.
    // -1: peer gone, socket error, garbage overflow or stop; 0: nothing complete; else frames added.
    auto pump = [&](int timeoutMs) -> int {
        // A frame is the text between two '#'. From "xx#abc#de#f" this yields "abc", drops "de" as
        // noise and keeps "#f" for the next read.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(fds, 2, timeoutMs);
        if (r < 0)
            return errno == EINTR ? 0 : -1;
        // Stop ends the connection even while data is waiting.
        if (fds[1].revents != 0)
            return -1;
        if (fds[0].revents == 0)
            return 0;
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // EAGAIN is treated as nothing read.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return 0;
        if (n <= 0)
            return -1;
        inbuf.append(buf, static_cast<std::size_t>(n));
        int added = 0;
        for (;;) {
            const std::size_t start = inbuf.find('#');
            if (start == std::string::npos) {
                inbuf.clear();  // no frame has started: noise
                break;
            }
            const std::size_t end = inbuf.find('#', start + 1);
            if (end == std::string::npos) {
                // Bytes before an unfinished frame are dropped, keeping its opening '#'.
                inbuf.erase(0, start);
                if (inbuf.size() > kMaxInputBuffer)
                    return -1;
                break;
            }
            ReceivedFrame f;
            f.client = c.index;
            f.seq = seq++;
            f.text.assign(inbuf, start + 1, end - start - 1);
            // The raw text is recorded alongside the parsed struct.
            adapter.stringToStruct(f.text, f.tx);
            got.push_back(std::move(f));
            inbuf.erase(0, end + 1);
            ++added;
        }
        return added;
    };

    // Stores the snapshot and moves the received frames into the shared log. The log keeps at most
    // record_limit frames, dropping the oldest first, and records nothing when the limit is 0;
    // frameTotal_ still counts every frame.
    auto publish = [&](int reportedState, const std::array<double, 3>& ee, bool connected) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ArmSnapshot& s = c.snapshot;
            s.connected = connected;
            s.state = reportedState;
            s.jpos = arm.q;
            s.jvel = arm.dq;
            s.ee = ee;
            s.targets_left = arm.targets.size();
            s.frames_sent = framesSent;
            c.framesReceived += got.size();
            for (ReceivedFrame& f : got) {
                if (options_.record_limit == 0)
                    break;
                if (frames_.size() >= options_.record_limit)
                    frames_.pop_front();
                frames_.push_back(std::move(f));
            }
            frameTotal_ += got.size();
        }
        // Clearing got is what makes the lock-step wait below expect a fresh answer after the next
        // send.
        got.clear();
        cv_.notify_all();
    };

    // These values carry across iterations, so silent mode and the closing publish repeat what was
    // last reported.
    int reportedState = arm.state;
    std::array<double, 3> ee = forwardKinematics(arm.q);
    auto next = Clock::now();
    for (;;) {
        Settings s;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // wait_until returns the predicate's value, so true means stop was requested.
            if (tickCv_.wait_until(lock, next, [this] { return stopping_; }))
                break;
            s.fault = fault_;
            s.errorCode = errorCode_;
            s.ignoreActions = ignoreActions_;
            s.sendFeedback = sendFeedback_;
            s.eeOverride = eeOverride_;
            s.slowAfterBytes = slowAfterBytes_;
            s.slowDelay = slowDelay_;
        }
        // Ticks are scheduled from the previous deadline rather than from now, so at 100 Hz they
        // fall at 0, 10 and 20 ms without drift.
        next += period;
        const auto now = Clock::now();
        if (next < now)
            next = now;  // a slow peer does not earn a burst of catch-up frames

        // Ends this connection; each client thread checks on its next tick.
        if (s.fault == Fault::close)
            break;
        if (s.fault == Fault::silent) {
            // Keep reading so a peer that gives up and closes ends this connection.
            const int r = pump(kPollSliceMs);
            if (r < 0)
                break;
            if (r > 0)
                publish(reportedState, ee, true);
            // No period wait in silent mode: pump's own 50 ms timeout paces the loop.
            next = Clock::now();
            continue;
        }

        const bool inError = s.errorCode != 0;
        // While the error code is set, the arm stays idle, since applyCommand refuses starts in
        // error.
        if (inError) {
            arm.state = kStateIdle;  // an error halts the arm
            arm.dq.fill(0.0);
        }
        reportedState = inError ? kStateError : arm.state;
        // An override replaces the computed position in both the feedback and the snapshot.
        ee = s.eeOverride ? *s.eeOverride : forwardKinematics(arm.q);

        SocketRx rx;
        // Reports the last accepted action, not the one in the latest answer.
        rx.interrupt.action = arm.lastAction;
        rx.interrupt.state = reportedState;
        rx.interrupt.error = s.errorCode;
        rx.event_status = arm.eventStatus;
        if (s.sendFeedback) {
            RobotFeedback fb;
            fb.jpos = toVector(arm.q);
            fb.jvel = toVector(arm.dq);
            fb.jacc = toVector(arm.ddq);
            fb.jtor.assign(kJoints, 0.0);
            fb.jtor[1] = 12.0 * std::cos(arm.q[1]);  // rough gravity load on shoulder and elbow
            fb.jtor[2] = 5.0 * std::cos(arm.q[1] + arm.q[2]);
            fb.jerr.assign(kJoints, 0.0);
            fb.jstatus.assign(kJoints, static_cast<double>(reportedState));
            // The orientation is fixed except for the last value, the sum of joints 0 and 5.
            fb.ee_pos = {ee[0], ee[1], ee[2], 3.14159, 0.0, arm.q[0] + arm.q[5]};
            fb.force_val.assign(kJoints, 0.0);
            fb.force_dir.assign(kJoints, 0.0);
            fb.time_stamp = arm.t;
            rx.feedback = std::move(fb);
        }

        std::string body;
        if (s.fault == Fault::garbage) {
            body = kGarbageBody;
        } else {
            adapter.structToString(rx, body);
            if (s.fault == Fault::oversized)
                body.insert(1, "\n \"padding\": \"" + std::string(kPaddingBytes, 'x') + "\",");
        }
        std::string wire;
        wire.reserve(body.size() + 2);
        wire.push_back('#');
        wire += body;
        wire.push_back('#');
        // Two frames go out in one send; the second carries kSecondFrameAction but is counted as
        // one send in framesSent.
        if (s.fault == Fault::double_frame) {
            SocketRx second = rx;
            second.interrupt.action = kSecondFrameAction;
            std::string secondBody;
            adapter.structToString(second, secondBody);
            wire.push_back('#');
            wire += secondBody;
            wire.push_back('#');
        }
        if (!sendAll(fd, wire))
            break;
        ++framesSent;

        // Lock-step: the next frame goes out only after the answer.
        bool alive = true;
        // Polls in 50 ms slices, so stop or a switch to Fault::close ends the wait within one
        // slice.
        while (got.empty()) {
            if (pump(kPollSliceMs) < 0) {
                alive = false;
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || fault_ == Fault::close) {
                alive = false;
                break;
            }
        }
        {
            // Read again: a test that changes these before answering expects the answer to see them.
            std::lock_guard<std::mutex> lock(mutex_);
            s.ignoreActions = ignoreActions_;
            s.errorCode = errorCode_;
        }
        bool longAnswer = false;
        // Every answer received since the last send is applied in order. A frame counts as long
        // when its text plus the two '#' exceeds slowAfterBytes: with a limit of 100, a 99-byte
        // text gives 101. With a limit of 0, every frame counts as long.
        for (const ReceivedFrame& f : got) {
            applyCommand(arm, f.tx, s.ignoreActions, s.errorCode != 0, options_.max_joint_speed, adapter);
            longAnswer = longAnswer || f.text.size() + 2 > s.slowAfterBytes;
        }
        // The delay only pushes the next tick later, never earlier.
        if (longAnswer && s.slowDelay.count() > 0)
            next = std::max(next, Clock::now() + s.slowDelay);
        // Answers that came before the peer left are applied and published, but the arm is not
        // advanced.
        if (!alive) {
            publish(reportedState, ee, true);
            break;
        }
        // Motion follows the commands, so a new target or jog takes effect in the same tick.
        advance(arm, dt, options_.max_joint_speed);
        publish(reportedState, ee, true);
    }

    // The final snapshot is published before done is set, so reapFinished_ joins the thread only
    // after its last publish.
    c.closeSocket();
    publish(reportedState, ee, false);
    c.done.store(true);
}

}  // namespace robotsim
