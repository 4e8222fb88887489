#include "robot_link/socket_communication.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "robot_link/spare_capacity.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never turns into a busy loop.
int msLeft(Clock::time_point deadline)
{
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// After the sending side has been ended: whether the controller has acknowledged all that was
// sent and the end itself, or the connection is gone. `rttMs` becomes the round-trip time.
bool sendingSettled(int fd, int& rttMs)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return true;
    }
    rttMs = static_cast<int>(info.tcpi_rtt / 1000);
    return info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT ||
           info.tcpi_state == TCP_CLOSE;
}

enum class Drained {
    empty,  // nothing more has arrived for now
    over,   // the controller has closed its side, or the connection is gone
    late,   // the deadline passed while data kept arriving
};

// Reads and drops what has arrived until the socket is empty, at most until `deadline`. The
// deadline is looked at on every turn: a controller that sends faster than this reads would
// otherwise keep it here for as long as it likes.
Drained dropReceived(int fd, Clock::time_point deadline)
{
    std::array<char, 16 * 1024> scratch;
    for (;;) {
        const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            if (Clock::now() >= deadline) {
                return Drained::late;
            }
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Drained::empty : Drained::over;
    }
}

// Reads and drops what had arrived when it was called, and nothing that comes after, so that
// a close finds nothing unread (which would reset the connection) however fast more comes.
void dropQueued(int fd)
{
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) {
        return;
    }
    std::array<char, 16 * 1024> scratch;
    while (queued > 0) {
        const ssize_t n = ::recv(fd, scratch.data(),
                                 std::min(scratch.size(), static_cast<std::size_t>(queued)), MSG_DONTWAIT);
        if (n > 0) {
            queued -= static_cast<int>(n);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace

template <class Endpoint>
bool SocketCommunicationJSON<Endpoint>::initConnect()
{
    appliedWaitMs_ = -1;
    sent_ = 0;
    {
        std::lock_guard<std::mutex> lock(outstandingMutex_);
        lastWithLimit_ = {};
    }
    finSent_ = false;
    takeInRunning_ = false;
    received_ = 0;
    chunkStart_ = 0;
    if (!Base::initConnect()) {
        return false;
    }
    // Little may wait unsent in the socket: a frame beyond what the controller's window takes
    // then waits in the send, not queued in the socket, so a controller that sends on its own
    // pace and reads slowly never has megabytes of old frames ahead of the next one, a stop
    // above all. A controller that answers in lock-step leaves nothing unsent.
    const int unsent = kUnsentLimit;
    ::setsockopt(this->socketFd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    return true;
}

template <class Endpoint>
bool SocketCommunicationJSON<Endpoint>::sendData(const std::string& text, int timeoutMs)
{
    if (text.empty()) {
        return false;
    }
    // Outstanding from now on, even while only part of it is in the socket.
    noteOutstanding_(sent_.load(std::memory_order_relaxed) + text.size(), timeoutMs);
    const char* next = text.data();
    std::size_t left = text.size();
    Clock::time_point deadline{};
    bool waited = false;
    for (;;) {
        // Never blocks: a peer that takes no data must not hold the network thread
        // (and with it every close of the link) for ever.
        const ssize_t sent = ::send(this->socketFd_, next, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            left -= static_cast<std::size_t>(sent);
            sent_.fetch_add(static_cast<std::uint64_t>(sent));
            if (left == 0) {
                return true;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        // No room: wait for it, all of it within one limit. Room comes only as the controller
        // takes in what is ahead, so the longest limit among that holds (a bulk frame's).
        if (!waited) {
            deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, outstandingLimitMs()));
            waited = true;
        }
        const int wait = msLeft(deadline);
        if (wait <= 0) {
            return false;
        }
        pollfd room{this->socketFd_, POLLOUT, 0};
        const int ready = ::poll(&room, 1, wait);
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            return false;
        }
        // Ready, an error or a hang-up: the next send tells which.
    }
}

template <class Endpoint>
void SocketCommunicationJSON<Endpoint>::noteOutstanding_(std::uint64_t end, int limitMs)
{
    std::lock_guard<std::mutex> lock(outstandingMutex_);
    LastWithLimit* slot = &lastWithLimit_[0];
    for (auto& entry : lastWithLimit_) {
        if (entry.limitMs == limitMs || entry.limitMs == 0) {
            slot = &entry;
            break;
        }
        // Out of places: the one that ends first is the likeliest taken in already.
        if (entry.end < slot->end) {
            slot = &entry;
        }
    }
    slot->limitMs = limitMs;
    slot->end = end;
}

template <class Endpoint>
std::uint64_t SocketCommunicationJSON<Endpoint>::takenIn() const
{
    // Read before the queue: bytes sent in between only make the answer smaller.
    const std::uint64_t sent = sent_.load();
    int queued = 0;
    const int fd = this->socketFd_;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0) {
        return sent;
    }
    std::uint64_t unacknowledged = queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
    if (finSent_ && unacknowledged > 0) {
        --unacknowledged;  // the end of the sending side takes one place in the queue
    }
    return sent > unacknowledged ? sent - unacknowledged : 0;
}

template <class Endpoint>
int SocketCommunicationJSON<Endpoint>::outstandingLimitMs() const
{
    const std::uint64_t taken = takenIn();
    std::lock_guard<std::mutex> lock(outstandingMutex_);
    int longest = 0;
    for (const auto& entry : lastWithLimit_) {
        if (entry.limitMs > longest && entry.end > taken) {
            longest = entry.limitMs;
        }
    }
    return longest;
}

template <class Endpoint>
void SocketCommunicationJSON<Endpoint>::startTakeIn(bool fresh)
{
    if (takeInRunning_ && !fresh) {
        return;
    }
    const int outstanding = outstandingLimitMs();
    takeInRunning_ = true;
    takeInStart_ = Clock::now();
    takeInFrom_ = takeInStart_;
    takeInLimitMs_ = outstanding > 0 ? outstanding : kShortLimitMs;
    takeInLongestMs_ = takeInLimitMs_;
}

template <class Endpoint>
typename SocketCommunicationJSON<Endpoint>::Clock::time_point
SocketCommunicationJSON<Endpoint>::takeInDeadline()
{
    startTakeIn(false);
    const int outstanding = outstandingLimitMs();
    // With nothing outstanding but the end of the sending side, the limit in force stays, or
    // drops to the short one.
    const int limit = outstanding > 0 ? outstanding : std::min(kShortLimitMs, takeInLimitMs_);
    if (limit < takeInLimitMs_) {
        takeInFrom_ = Clock::now();
    }
    takeInLimitMs_ = limit;
    takeInLongestMs_ = std::max(takeInLongestMs_, limit);
    return std::min(takeInFrom_ + std::chrono::milliseconds(takeInLimitMs_),
                    takeInStart_ + std::chrono::milliseconds(takeInLongestMs_ + kShortLimitMs));
}

template <class Endpoint>
std::uint64_t SocketCommunicationJSON<Endpoint>::arrived() const
{
    int waiting = 0;
    if (::ioctl(this->socketFd_, FIONREAD, &waiting) != 0 || waiting < 0) {
        waiting = 0;
    }
    return received_ + static_cast<std::uint64_t>(waiting);
}

// The wait for data happens inside the read, under a receive time limit on the
// socket: one system call per chunk, as for a plain blocking read.
template <class Endpoint>
bool SocketCommunicationJSON<Endpoint>::receiveData(std::string& text, int timeoutMs)
{
    if (timeoutMs <= 0) {
        return false;  // a limit of 0 on the socket would mean none
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int wait = timeoutMs;
    std::array<char, CommConfig::read_buffer_size> buffer;
    ssize_t n = 0;
    for (;;) {
        if (!setReceiveWait_(wait)) {
            return false;
        }
        n = ::recv(this->socketFd_, buffer.data(), buffer.size() - 1, 0);
        if (n > 0) {
            chunkStart_ = received_;
            received_ += static_cast<std::uint64_t>(n);
            break;
        }
        // 0: the peer has closed the connection (or the socket was shut down under
        // the read); EAGAIN: the time limit passed; anything else: an error.
        if (n == 0 || errno != EINTR) {
            return false;
        }
        wait = msLeft(deadline);
        if (wait <= 0) {
            return false;
        }
    }
    // The text ends at the first NUL, as if read into a zeroed buffer.
    const void* nul = std::memchr(buffer.data(), '\0', static_cast<std::size_t>(n));
    const std::size_t len = nul != nullptr
                                ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data())
                                : static_cast<std::size_t>(n);
    text.assign(buffer.data(), len);
    return true;
}

template <class Endpoint>
bool SocketCommunicationJSON<Endpoint>::setReceiveWait_(int timeoutMs)
{
    if (timeoutMs == appliedWaitMs_) {
        return true;
    }
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    if (::setsockopt(this->socketFd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
        appliedWaitMs_ = -1;
        return false;
    }
    appliedWaitMs_ = timeoutMs;
    return true;
}

template <class Endpoint>
void SocketCommunicationJSON<Endpoint>::finishSending(bool goOn)
{
    const int fd = this->socketFd_;
    if (fd < 0) {
        return;
    }
    startTakeIn(!goOn);
    if (::shutdown(fd, SHUT_WR) != 0) {
        return;
    }
    finSent_ = true;
    // The kernel wakes no one when the acknowledgement comes, so the state is looked at again
    // after a pause that starts at the round-trip time and doubles; the controller's data or
    // its close wakes the wait at once.
    constexpr int kLongestPauseMs = 1000;
    int rttMs = 0;
    bool settled = sendingSettled(fd, rttMs);
    int pauseMs = std::max(1, rttMs);
    bool peerSending = true;
    while (!settled) {
        // Looked at on every turn: once the frames with the long limit are taken in, what
        // is left has its own limit from then.
        const Clock::time_point deadline = takeInDeadline();
        const int left = msLeft(deadline);
        if (left <= 0) {
            break;
        }
        // Once the controller has closed its side, only the pause is left to wait on.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, peerSending ? 1 : 0, std::min(left, pauseMs));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0) {
            pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
        } else if (ready > 0) {
            if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
                break;  // reset
            }
            const Drained drained = dropReceived(fd, deadline);
            if (drained == Drained::late) {
                break;  // as for a controller that does not take in what was sent
            }
            peerSending = drained == Drained::empty;
        }
        settled = sendingSettled(fd, rttMs);
    }
    if (peerSending) {
        dropQueued(fd);
    }
}

template class SocketCommunication<std::string, std::string, SocketClient>;
template class SocketCommunicationJSON<SocketClient>;
template class SocketCommWrapperBaseline<std::string, std::string>;

bool SocketCommWrapper::send(const std::string& message)
{
    txFrame_.clear();
    txFrame_.reserve(CommConfig::start_delim.size() + message.size() + CommConfig::end_delim.size());
    txFrame_.append(CommConfig::start_delim).append(message).append(CommConfig::end_delim);
    const bool bulk = isBulk(message.size());
    if (bulk) {
        bulkTransfer_ = true;
    }
    // A send may take as long as the controller may take over its answer: the
    // long limit for a bulk frame.
    const int seconds = bulk ? CommConfig::file_transfer_timeout : comm_.getReadTimeout();
    const bool sent = comm_.sendData(txFrame_, seconds * 1000);
    SpareCapacity::release(txFrame_, txFrame_.size());
    return sent;
}

// A frame has two limits: each wait for data lasts at most the read limit, and
// once its first bytes are in, the rest of the frame must follow within one read
// limit too. A controller that answers sends each frame at once, so only a peer
// that trickles bytes or never ends its frame meets the second one.
bool SocketCommWrapper::read(std::string& message)
{
    message.clear();
    if (bulkTransfer_ && !comm_.setReadTimeout(CommConfig::file_transfer_timeout)) {
        return false;
    }
    const int limitMs = comm_.getReadTimeout() * 1000;
    const char start = CommConfig::start_delim[0];
    const char end = CommConfig::end_delim[0];
    bool started = false;
    bool receiving = false;
    Clock::time_point frameDeadline{};
    for (;;) {
        if (hasPending_) {
            // The text after the start delimiter is examined once, then the socket is read.
            chunk_.swap(pending_);
            pending_.clear();
            hasPending_ = false;
        } else {
            int wait = limitMs;
            if (receiving) {
                wait = std::min(limitMs, msLeft(frameDeadline));
                if (wait <= 0) {
                    return failRead_();
                }
            }
            if (!readChunks_(chunk_, wait)) {
                return failRead_();
            }
            if (!receiving) {
                receiving = true;
                frameDeadline = Clock::now() + std::chrono::milliseconds(limitMs);
            }
        }
        int index = 0;
        if (!started) {
            if (containsDelim_(start, chunk_, index)) {
                // A frame starts only in a chunk just read: nothing is pending before it.
                frameStart_ = comm_.chunkStart() + static_cast<std::uint64_t>(index);
                pending_.assign(chunk_, static_cast<std::size_t>(index) + 1, std::string::npos);
                hasPending_ = true;
                started = true;
            }
            continue;
        }
        if (containsDelim_(end, chunk_, index)) {
            if (!appendToFrame_(chunk_, static_cast<std::size_t>(index))) {
                return failRead_();
            }
            break;
        }
        if (!appendToFrame_(chunk_, chunk_.size())) {
            return failRead_();
        }
    }
    // Whatever followed the end delimiter, a second frame included, is dropped.
    pending_.clear();
    hasPending_ = false;
    message.swap(frame_);
    frame_.clear();
    // frame_ now holds the caller's old buffer, which may have carried a large frame.
    SpareCapacity::release(frame_, message.size());
    if (bulkTransfer_) {
        bulkTransfer_ = false;
        if (!comm_.setReadTimeout(CommConfig::data_transfer_timeout)) {
            return false;
        }
    }
    return true;
}

bool SocketCommWrapper::readChunks_(std::string& chunk, int timeoutMs)
{
    chunk.clear();
    return comm_.receiveData(chunk, timeoutMs);
}

bool SocketCommWrapper::containsDelim_(const char& delim, const std::string& text, int& index)
{
    const std::size_t pos = text.find(delim);
    if (pos == std::string::npos) {
        return false;
    }
    index = static_cast<int>(pos);
    return true;
}

// False once the body would pass the frame cap. The buffer grows by doubling
// powers of two up to the cap, so it never holds more than the cap, and while it
// grows the old and the new buffer together hold at most one and a half times it.
bool SocketCommWrapper::appendToFrame_(const std::string& chunk, std::size_t length)
{
    const std::size_t needed = frame_.size() + length;
    if (needed > maxFrameSize_) {
        return false;
    }
    if (needed > frame_.capacity()) {
        std::size_t capacity = std::size_t{CommConfig::read_buffer_size};
        while (capacity < needed) {
            capacity *= 2;
        }
        // A fresh string: reserve() on the old one may round a step up past the cap.
        std::string grown;
        grown.reserve(std::min(capacity, maxFrameSize_));
        grown.append(frame_);
        frame_.swap(grown);
    }
    frame_.append(chunk, 0, length);
    return true;
}

// A partly received frame is discarded, and with it the memory it took.
bool SocketCommWrapper::failRead_()
{
    frame_.clear();
    SpareCapacity::release(frame_, 0);
    pending_.clear();
    hasPending_ = false;
    return false;
}
