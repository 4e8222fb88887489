#pragma once

// A raw loopback client of the simulated controller: plain sockets, '#' framing
// done by hand, every wait bounded.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "messages/data_adapter.h"
#include "robot_link/robot_link_messages.h"

namespace simtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound of the waits for something that is expected to happen. A wait ends as soon as it
// does, so the bound only matters on failure; it is generous because CI runs these tests under
// the sanitizers on a loaded machine.
constexpr std::chrono::milliseconds kWait = 30s;

class RawClient {
public:
    explicit RawClient(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            return;
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // The body of the next complete frame; nullopt on timeout or when the peer closed.
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto f = takeFrame_())
                return f;
            if (!fill_(deadline))
                return std::nullopt;
        }
    }

    // The bytes of one recv call (after waiting up to timeout); empty on timeout or close.
    std::string readChunk(std::chrono::milliseconds timeout = kWait)
    {
        std::string before;
        before.swap(buf_);
        if (!fill_(Clock::now() + timeout))
            return before;
        before += buf_;
        buf_.clear();
        return before;
    }

    bool sendRaw(const std::string& bytes)
    {
        if (fd_ < 0)
            return false;
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool sendFrame(const std::string& body) { return sendRaw("#" + body + "#"); }

    // True when the peer closes within the timeout (frames still arriving are skipped).
    bool waitClosed(std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            buf_.clear();
            if (!fill_(deadline))
                return closedByPeer_;
        }
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    std::optional<std::string> takeFrame_()
    {
        const auto s = buf_.find('#');
        if (s == std::string::npos)
            return std::nullopt;
        const auto e = buf_.find('#', s + 1);
        if (e == std::string::npos)
            return std::nullopt;
        std::string body = buf_.substr(s + 1, e - s - 1);
        buf_.erase(0, e + 1);
        return body;
    }

    bool fill_(Clock::time_point deadline)
    {
        if (fd_ < 0)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char tmp[65536];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            closedByPeer_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    bool closedByPeer_ = false;
};

inline SocketRx parseRx(const std::string& body)
{
    DataAdapter adapter;
    SocketRx rx;
    adapter.stringToStruct(body, rx);
    return rx;
}

inline std::string txText(const SocketTx& tx)
{
    DataAdapter adapter;
    std::string out;
    adapter.structToString(tx, out);
    return out;
}

inline std::string actionText(int action)
{
    SocketTx tx;
    tx.interrupt.action = action;
    return txText(tx);
}

}  // namespace simtest
