#pragma once

// Loopback helpers shared by the endpoint and robot-link tests: a temporary
// folder for the address file and a raw TCP peer on 127.0.0.1. Every wait is
// bounded so that a fault shows as a failed test, never as a hang.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

// Upper bound of the waits for something that is expected to happen. A wait ends as soon as it
// does, so the bound only matters on failure; it is generous because CI runs these tests under
// the sanitizers on a loaded machine.
constexpr std::chrono::milliseconds kWait{30000};
constexpr int kWaitMs = static_cast<int>(kWait.count());

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cobot-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline void writeAddressFile(const std::string& path, int port, const std::string& ip = "127.0.0.1")
{
    writeFile(path, ip + "\n" + std::to_string(port) + "\n");
}

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
public:
    explicit Listener(int port = 0)
    {
        fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        int reuse = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd_.get(), 4) != 0) {
            fd_.reset();
            return;
        }
        socklen_t len = sizeof(addr);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }

    int port() const { return port_; }
    bool valid() const { return fd_.valid(); }

    // Accepts one peer, waiting at most timeoutMs.
    Fd accept(int timeoutMs = kWaitMs)
    {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return Fd();
        }
        return Fd(::accept(fd_.get(), nullptr, nullptr));
    }

    void close() { fd_.reset(); }

private:
    Fd fd_;
    int port_ = 0;
};

// A port that nothing listens on (bound then released at once).
inline int unusedPort()
{
    Listener l;
    const int port = l.port();
    l.close();
    return port;
}

inline bool sendAll(int fd, const std::string& data)
{
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads whatever arrives within timeoutMs (at most one read call).
inline std::string recvSome(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        return {};
    }
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads one '#'-framed message and returns its body; ok is false on timeout or close.
inline std::string recvFrame(int fd, bool& ok, int timeoutMs = kWaitMs)
{
    ok = false;
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t start = data.find('#');
        if (start != std::string::npos) {
            const std::size_t end = data.find('#', start + 1);
            if (end != std::string::npos) {
                ok = true;
                return data.substr(start + 1, end - start - 1);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            return data;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return data;
        }
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return data;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
}

// True when the peer closed the connection within timeoutMs.
inline bool waitForClose(int fd, int timeoutMs = kWaitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) < 0) {
            return false;
        }
        if (p.revents != 0) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                return true;
            }
        }
    }
    return false;
}

// Close with a reset instead of an orderly FIN.
inline void closeWithReset(Fd& fd)
{
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    fd.reset();
}

inline int openDescriptorCount()
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Polls pred until it holds or the time is up; the last answer is the result.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// The descriptor in this process of the other end of `fd`, a connection over loopback whose
// both ends live here (the test holds one, the code under test the other); -1 if none.
inline int localPeerOf(int fd)
{
    sockaddr_in mine{}, theirs{};
    socklen_t len = sizeof(mine);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
        return -1;
    }
    len = sizeof(theirs);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) {
        return -1;
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int candidate = std::atoi(e.path().filename().c_str());
        struct stat st {};
        if (candidate == fd || ::fstat(candidate, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_in local{}, remote{};
        len = sizeof(local);
        if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET) {
            continue;
        }
        len = sizeof(remote);
        if (::getpeername(candidate, reinterpret_cast<sockaddr*>(&remote), &len) != 0) {
            continue;
        }
        if (local.sin_port == theirs.sin_port && local.sin_addr.s_addr == theirs.sin_addr.s_addr &&
            remote.sin_port == mine.sin_port && remote.sin_addr.s_addr == mine.sin_addr.s_addr) {
            return candidate;
        }
    }
    return -1;
}

inline pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether thread `tid` of this process is asleep (blocked in a wait), as opposed to running or
// runnable.
inline bool threadSleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// The threads of this process whose name is `name` (as set with pthread_setname_np).
inline std::vector<pid_t> threadsNamed(const std::string& name)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(e.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) {
            found.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
        }
    }
    return found;
}

// How often thread `tid` of this process has been switched out so far (voluntary and not):
// a thread that sleeps until woken adds nothing while nothing wakes it.
inline long contextSwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

// Waits until everything sent on `sender` has reached `receiver` (the peer acknowledged it), has
// been read from there, and the reading thread `reader` sleeps again. A chunk sent after that
// reaches the reader's next read on its own, however the threads are scheduled.
inline bool waitConsumed(int sender, int receiver, pid_t reader, std::chrono::milliseconds timeout = kWait)
{
    return waitUntil(
        [&] {
            int unacked = -1;
            int unread = -1;
            // Once acknowledged, nothing is still on the way; only then does an empty receive
            // queue mean the bytes were read.
            return ::ioctl(sender, TIOCOUTQ, &unacked) == 0 && unacked == 0 &&
                   ::ioctl(receiver, FIONREAD, &unread) == 0 && unread == 0 && threadSleeping(reader);
        },
        timeout);
}

// Whether `receiver` has shut its receive window to `sender` (it takes nothing in): data waits
// unsent at the sender, and nothing more reaches the receiver for a quarter of a second. Over
// loopback nothing else (a delayed acknowledgement included) holds data back that long.
inline bool windowShut(int sender, int receiver)
{
    int before = 0;
    int after = 0;
    int unsent = 0;
    if (::ioctl(receiver, FIONREAD, &before) != 0) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return ::ioctl(sender, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 &&
           ::ioctl(receiver, FIONREAD, &after) == 0 && after == before;
}

// Waits until a connection reset from the peer has reached `fd`, without consuming its error.
inline bool waitForReset(int fd, std::chrono::milliseconds timeout = kWait)
{
    return waitUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
        },
        timeout);
}

}  // namespace loopback
