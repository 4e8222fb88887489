#pragma once

// A bare robot controller on loopback for what the simulator never does: feedback the test
// sets, a controller that takes in frames slowly, one that sends at its own pace without
// waiting for the answers, and one that stops taking anything in.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"

namespace exectest {

class ScriptedController {
public:
    // In lock-step, as the simulator: sends `frame`, then waits for the answer. A free-running
    // controller sends it every 50 ms whatever it has taken in. `receiveBuffer` (bytes, 0 for
    // the system's own) keeps its receive window small, so that it soon shuts once the
    // controller stops reading.
    explicit ScriptedController(std::string frame, bool freeRunning = false, int receiveBuffer = 0)
        : frame_(std::move(frame)), freeRunning_(freeRunning)
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listenFd_, 1) == 0 &&
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
        thread_ = std::thread([this] { run_(); });
    }
    ~ScriptedController()
    {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    std::uint16_t port() const { return port_; }
    void setFrame(std::string frame)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame_ = std::move(frame);
    }
    // Takes in what it is sent in pieces of `piece` bytes every 10 ms (25 MB/s by default), as
    // a controller on a slow link would.
    void setSlowReader(bool slow, std::size_t piece = 256 * 1024)
    {
        slowPiece_ = piece;
        slow_ = slow;
    }
    // Takes in at most `bytesPerSecond` on average, in small pieces, as a controller behind a
    // slow link or busy with its own work would.
    void setReadRate(std::size_t bytesPerSecond) { readRate_ = bytesPerSecond; }
    // Plays a robot: its frames report running once it has taken in a start, idle once it has
    // taken in a stop (and at first), whatever frame was given.
    void playRobot() { robot_ = true; }
    // Takes in nothing from now on, and goes on sending as before.
    void stopReading() { deaf_ = true; }
    // Closes its end at once; with data still unread, that resets the connection.
    void hangUp() { stop_ = true; }
    // Whether its receive window is shut with the host's data waiting unsent behind it.
    bool windowShut()
    {
        const int host = fd_ >= 0 ? loopback::localPeerOf(fd_) : -1;
        return host >= 0 && loopback::windowShut(host, fd_);
    }
    // Bytes the host has sent that this controller has not acknowledged yet; -1 if unknown.
    int hostQueued()
    {
        const int host = fd_ >= 0 ? loopback::localPeerOf(fd_) : -1;
        int queued = -1;
        if (host < 0 || ::ioctl(host, SIOCOUTQ, &queued) != 0)
            return -1;
        return queued;
    }
    // Bytes taken in so far.
    std::size_t bytesReceived() const { return bytes_; }
    // The robot action of each whole frame taken in so far.
    std::vector<int> actions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return actions_;
    }
    // The action of each whole frame taken in, with whether it carried a control input (known
    // only for frames up to 64 KiB) and when it was taken in.
    struct Taken {
        int action = -1;
        bool control = false;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Taken> taken()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    // Whether the host reset the connection; when the connection ended.
    bool wasReset() const { return reset_; }
    std::chrono::steady_clock::time_point endedAt()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return endedAt_;
    }
    // Waits until the connection is over, at most `timeout`; then whether the host ended it
    // in order (not by a reset), after everything it sent was taken in.
    bool endedInOrder(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        over_.wait_for(lock, timeout, [this] { return overFlag_; });
        return ended_;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPace = std::chrono::milliseconds(50);

    bool waitReadable_(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    bool sendFrame_(int fd)
    {
        std::string text;
        if (robot_) {
            text = "#{\"interrupt\": {\"action\": 0, \"state\": " + std::to_string(state_.load()) +
                   ", \"error\": 0}, \"event_status\": null}#";
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            text = "#" + frame_ + "#";
        }
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    void run_()
    {
        int fd = -1;
        while (!stop_ && fd < 0) {
            if (waitReadable_(listenFd_, 50))
                fd = ::accept(listenFd_, nullptr, nullptr);
        }
        fd_ = fd;
        int delimiters = 0;  // of the frame being taken in
        bool awaiting = false;
        bool sending = true;
        auto nextSend = Clock::now();
        while (!stop_ && fd >= 0) {
            int wait = 50;
            if (freeRunning_) {
                if (sending && Clock::now() >= nextSend) {
                    // Once the host has closed, what it sent before is still there to be read.
                    sending = sendFrame_(fd);
                    nextSend += kPace;
                }
                wait = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(nextSend - Clock::now()).count());
            } else if (!awaiting) {
                if (!sendFrame_(fd))
                    break;
                awaiting = true;
                delimiters = 0;
            }
            if (deaf_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait > 0 ? wait : 0));
                continue;
            }
            std::size_t most = 4096;
            if (const std::size_t rate = readRate_) {
                // Fifty small reads a second, none before its turn.
                most = std::max<std::size_t>(64, std::min<std::size_t>(4096, rate / 50));
                if (rateBytes_ == 0)
                    rateStart_ = Clock::now();
                const auto turn = rateStart_ + std::chrono::microseconds(rateBytes_ * 1000000 / rate);
                if (Clock::now() < turn) {
                    std::this_thread::sleep_until(std::min(turn, freeRunning_ ? nextSend : turn));
                    continue;
                }
            }
            if (!waitReadable_(fd, wait > 0 ? wait : 0))
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, most, 0);
            if (n == 0)
                ended_ = true;
            if (n < 0 && errno == ECONNRESET)
                reset_ = true;
            if (n <= 0)
                break;
            if (readRate_ != 0)
                rateBytes_ += static_cast<std::size_t>(n);
            bytes_ += static_cast<std::size_t>(n);
            const std::size_t piece = slowPiece_;
            if (slow_ && bytes_ / piece != (bytes_ - static_cast<std::size_t>(n)) / piece)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (ssize_t i = 0; i < n; ++i) {
                delimiters += buf[i] == '#';
                if (buf[i] == '#' && delimiters == 2) {
                    noteAction_();
                    delimiters = 0;
                    awaiting = false;
                } else if (delimiters == 1 && buf[i] != '#' && body_.size() <= kKeptBody) {
                    body_ += buf[i];
                }
            }
            if (!awaiting && !freeRunning_)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fd_ = -1;
        if (fd >= 0)
            ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        endedAt_ = Clock::now();
        overFlag_ = true;
        over_.notify_all();
    }

    // The frame starts with its robot action: {"interrupt": {"action": N, ...
    void noteAction_()
    {
        const auto at = body_.find("\"action\": ");
        Taken frame;
        frame.action = at == std::string::npos ? -1 : std::atoi(body_.c_str() + at + 10);
        frame.control = body_.size() > kKeptBody || body_.find("\"control_int\": null") == std::string::npos;
        frame.at = Clock::now();
        body_.clear();
        if (robot_ && frame.action == 1)
            state_ = 1;
        if (robot_ && frame.action == 2)
            state_ = 2;
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back(frame.action);
        taken_.push_back(frame);
    }

    std::mutex mutex_;
    std::string frame_;
    const bool freeRunning_;
    static constexpr std::size_t kKeptBody = 64 * 1024;
    std::string body_;  // the frame being taken in, up to kKeptBody and one more
    std::vector<int> actions_;
    std::vector<Taken> taken_;
    std::atomic<std::size_t> readRate_{0};
    std::size_t rateBytes_ = 0;
    Clock::time_point rateStart_{};
    std::atomic<bool> robot_{false};
    std::atomic<int> state_{1};
    std::atomic<bool> reset_{false};
    Clock::time_point endedAt_{};
    std::atomic<bool> slow_{false};
    std::atomic<bool> deaf_{false};
    std::atomic<int> fd_{-1};
    std::atomic<std::size_t> slowPiece_{256 * 1024};
    std::atomic<std::size_t> bytes_{0};
    std::atomic<bool> ended_{false};
    std::condition_variable over_;
    bool overFlag_ = false;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline std::string idleFrameWithEndEffector(const std::string& ee)
{
    return R"({"interrupt": {"action": 0, "state": 1, "error": 0}, "event_status": null, )"
           R"("feedback": {"end_effector_position": )" +
           ee + "}}";
}

}  // namespace exectest
