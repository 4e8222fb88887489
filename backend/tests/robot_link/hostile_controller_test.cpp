// Hostile and broken controllers against the robot link on loopback, beside a normal
// controller (the simulator) on another connection. Whatever a peer does, it costs one bounded
// wait and then its link: the link is reported down within its limit, a close under way ends
// within the close bound, memory stays bounded, and the other link keeps exchanging frames.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "robot_link/network_manager.h"
#include "robot_link/socket_communication.h"
#include "robot_sim.h"

using loopback::Fd;
using loopback::Listener;
using loopback::TempDir;
using loopback::waitUntil;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using ClientManager = NetworkManager<SocketClientCommWrapper, std::string, std::string, comm_client>;

// Room for a loaded CI machine under the sanitizers, still well short of a second limit.
constexpr auto kMargin = 2500ms;
constexpr auto kLimit = std::chrono::seconds(CommConfig::data_transfer_timeout);

class ManagerProbe : public ClientManager {
public:
    using ClientManager::ClientManager;

    bool stepUnderWay()
    {
        if (!exchangeMutex_.try_lock()) {
            return true;
        }
        exchangeMutex_.unlock();
        return false;
    }
};

// A scripted controller on a thread of its own; every wait in it ends when it is stopped.
class HostilePeer {
public:
    using Act = std::function<void(HostilePeer&)>;

    HostilePeer(Fd fd, const Act& act) : fd_(std::move(fd))
    {
        thread_ = std::thread([this, act] { act(*this); });
    }
    ~HostilePeer() { stop(); }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int fd() const { return fd_.get(); }

    // Waits `d` unless stopped first; false when stopped.
    bool pause(std::chrono::milliseconds d)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return !cv_.wait_for(lock, d, [this] { return stopped_; });
    }

    void begin()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            begunAt_ = Clock::now();
            begun_ = true;
        }
        cv_.notify_all();
    }

    // When the hostile part began; false if it did not within the wait bound.
    bool waitBegun(Clock::time_point& at)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, loopback::kWait, [this] { return begun_; })) {
            return false;
        }
        at = begunAt_;
        return true;
    }

    bool begun()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return begun_;
    }

    // Sends everything unless stopped first or the connection fails; a full buffer is waited
    // out in short polls so that a stop is seen.
    bool send(const char* data, std::size_t size)
    {
        while (size > 0) {
            if (!pause(0ms)) {
                return false;
            }
            const ssize_t n = ::send(fd_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                sendBlocked_ = false;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                sendBlocked_ = errno != EINTR;
                pollfd room{fd_.get(), POLLOUT, 0};
                ::poll(&room, 1, 50);
                continue;
            }
            return false;
        }
        return true;
    }
    bool send(const std::string& data) { return send(data.data(), data.size()); }

    // The last send found no room: the other end has stopped reading.
    bool sendBlocked() const { return sendBlocked_; }

    // Whether any answer frame has arrived, from what is queued now.
    bool answered()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                return false;
            }
            if (std::string(buf, static_cast<std::size_t>(n)).find('#') != std::string::npos) {
                return true;
            }
        }
    }

private:
    Fd fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool begun_ = false;
    Clock::time_point begunAt_;
    std::atomic<bool> sendBlocked_{false};
    std::thread thread_;
};

const std::string& megabyte()
{
    static const std::string block(std::size_t{1} << 20, 'x');
    return block;
}

void trickleWithoutDelimiter(HostilePeer& p)
{
    for (bool first = true; p.send("x", 1); first = false) {
        if (first) {
            p.begin();
        }
        if (!p.pause(50ms)) {
            return;
        }
    }
}

void startThenEndlessBytes(HostilePeer& p)
{
    if (!p.send("#", 1)) {
        return;
    }
    p.begin();
    // Four times the cap, then silence: endless as far as the reader is concerned.
    const std::size_t blocks = 4 * (CommConfig::max_frame_size >> 20);
    for (std::size_t i = 0; i < blocks && p.send(megabyte()); ++i) {
    }
    p.pause(loopback::kWait);
}

void frameOverTheCap(HostilePeer& p)
{
    if (!p.send("#", 1)) {
        return;
    }
    p.begin();
    bool ok = true;
    for (std::size_t i = 0; ok && i < (CommConfig::max_frame_size >> 20); ++i) {
        ok = p.send(megabyte());
    }
    if (ok && p.send("x#", 2)) {  // one byte over the cap, then the end
        p.pause(loopback::kWait);
    }
}

void neverReads(HostilePeer& p)
{
    std::string frames;
    for (int i = 0; i < 1000; ++i) {
        frames += "#{}#";
    }
    p.begin();
    while (p.send(frames)) {
    }
}

void staysSilent(HostilePeer& p)
{
    p.begin();
    p.pause(loopback::kWait);
}

struct HostileCase {
    const char* name;
    HostilePeer::Act act;
    // The link is reported down within this window after the act began.
    std::chrono::milliseconds dropsFrom;
    std::chrono::milliseconds dropsBy;
    bool answersExpected;  // whether the peer may see answer frames at all
    bool bigFrame;         // the reader's buffer grows towards the cap
    bool blocksTheSend;    // the step blocks in the send, not the read
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

const HostileCase kCases[] = {
    // Each wait ends within the read limit, so only the whole-frame deadline ends the frame.
    {"TrickleWithoutDelimiter", trickleWithoutDelimiter, kLimit - 500ms, kLimit + 4s, false, false, false},
    // Ended by the frame cap or the whole-frame deadline, whichever comes first.
    {"StartThenEndlessBytes", startThenEndlessBytes, 0ms, kLimit + 4s, false, true, false},
    {"FrameOverTheCap", frameOverTheCap, 0ms, kLimit + 4s, false, true, false},
    // Answers pile up until both buffers are full; then the send waits out its limit.
    {"NeverReads", neverReads, kLimit - 500ms, kLimit + 10s, true, false, true},
    {"StaysSilent", staysSilent, kLimit - 500ms, kLimit + 4s, false, false, false},
};

// Memory: the reader's buffer holds at most the cap, and while it grows the old and the new
// buffer live together for a moment (1.5 times the cap); 16 MiB covers everything else.
constexpr std::size_t kMemoryBoundKiB = (CommConfig::max_frame_size / 2 * 3 + (std::size_t{16} << 20)) >> 10;

// Resident-set peaks are only meaningful without a sanitizer's own allocator and shadow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

long statusKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(key));
        }
    }
    return -1;
}

// Sets the peak resident size back to the current one; returns that size.
long resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmHWM:");
}

class HostileControllerTest : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override
    {
        robotsim::Options options;
        options.rate = 200.0;
        sim_ = std::make_unique<robotsim::RobotSim>(options);
        ASSERT_TRUE(sim_->start()) << sim_->lastError();
        loopback::writeAddressFile(normalCfg_, sim_->port());
        testing::internal::CaptureStdout();
        const bool normalUp = normal_.setup() && normal_.connect();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(normalUp);
        ASSERT_TRUE(sim_->waitForFrames(1, loopback::kWait));
        normalThreads_ = loopback::threadsNamed("robot-link");

        ASSERT_TRUE(listener_.valid());
        loopback::writeAddressFile(cfg_, listener_.port());
    }

    void TearDown() override
    {
        testing::internal::CaptureStdout();
        normal_.disconnect();
        normal_.shutdown();
        testing::internal::GetCapturedStdout();
        sim_->stop();
    }

    std::unique_ptr<HostilePeer> connectHostile(ManagerProbe& manager)
    {
        if (!manager.connect()) {
            ADD_FAILURE() << "connect failed";
            return nullptr;
        }
        Fd fd = listener_.accept();
        if (!fd.valid()) {
            ADD_FAILURE() << "no connection arrived";
            return nullptr;
        }
        return std::make_unique<HostilePeer>(std::move(fd), GetParam().act);
    }

    // The hostile step is under way: the network thread (`tid`) waits on the peer inside it.
    bool stepBlocked(ManagerProbe& manager, HostilePeer& peer, pid_t tid)
    {
        return waitUntil([&] {
            if (!peer.begun() || !manager.stepUnderWay()) {
                return false;
            }
            // A peer that never reads: once its own sends find no room, the network thread has
            // stopped reading, so while it sleeps it is waiting to send.
            return !GetParam().blocksTheSend || (peer.sendBlocked() && loopback::threadSleeping(tid));
        });
    }

    // The network thread of a manager set up after the normal one.
    pid_t hostileThread()
    {
        for (const pid_t tid : loopback::threadsNamed("robot-link")) {
            if (std::find(normalThreads_.begin(), normalThreads_.end(), tid) == normalThreads_.end()) {
                return tid;
            }
        }
        return 0;
    }

    TempDir dir_;
    std::string normalCfg_ = dir_.file("sim.csv");
    std::string cfg_ = dir_.file("ip.csv");
    std::unique_ptr<robotsim::RobotSim> sim_;
    ClientManager normal_{normalCfg_};
    std::vector<pid_t> normalThreads_;
    Listener listener_;
};

TEST_P(HostileControllerTest, CostsOneBoundedWaitAndItsLinkOnly)
{
    const HostileCase& c = GetParam();
    const std::size_t normalFramesBefore = sim_->frameCount();
    ManagerProbe manager(cfg_);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(manager.setup());
    manager.setData(std::string(4094, 'a'));  // a full quick frame: fills buffers fast
    pid_t tid = 0;
    ASSERT_TRUE(waitUntil([&] { return (tid = hostileThread()) != 0; }));

    // The link drops by itself within its limit.
    const long memoryBefore = kMeasureMemory ? resetPeakMemory() : 0;
    std::unique_ptr<HostilePeer> peer = connectHostile(manager);
    ASSERT_TRUE(peer);
    Clock::time_point begun;
    ASSERT_TRUE(peer->waitBegun(begun));
    ASSERT_TRUE(waitUntil([&] { return !manager.isPeerConnected(); })) << "link still reported up";
    const auto dropped = Clock::now() - begun;
    EXPECT_GE(dropped, c.dropsFrom);
    EXPECT_LE(dropped, c.dropsBy);
    if (!c.answersExpected) {
        EXPECT_FALSE(peer->answered()) << "a frame was answered";
    }
    if (kMeasureMemory && c.bigFrame) {
        EXPECT_LE(statusKiB("VmHWM:") - memoryBefore, static_cast<long>(kMemoryBoundKiB));
    }
    peer->stop();
    manager.clearResource();
    EXPECT_TRUE(loopback::waitForClose(peer->fd()));
    peer.reset();

    // A close while the peer holds the step under way ends within the close bound.
    peer = connectHostile(manager);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(stepBlocked(manager, *peer, tid));
    const auto t0 = Clock::now();
    EXPECT_TRUE(manager.disconnect());
    EXPECT_LE(Clock::now() - t0, ClientManager::kCloseWait + kMargin);
    EXPECT_FALSE(manager.isPeerConnected());
    peer->stop();
    EXPECT_TRUE(loopback::waitForClose(peer->fd()));
    EXPECT_TRUE(manager.shutdown());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "communication pipeline setup - acting as client\n"
              "Connection established with peer.\n"
              "Connection established with peer.\n"
              "socket connection closed\n"
              "shutdown network\n");

    // The normal controller was served all along.
    EXPECT_TRUE(normal_.isPeerConnected());
    EXPECT_TRUE(sim_->waitForFrames(normalFramesBefore + 200, loopback::kWait));
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileControllerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// A listener whose accept queue is full drops every SYN; the kernel alone would retry for about
// two minutes.
TEST(HostileControllerConnect, FullAcceptQueueFailsTheConnectAfterTheLimitAndTheRetryWorks)
{
    Fd listening(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listening.get(), 0), 0);  // room for one connection
    socklen_t len = sizeof(addr);
    ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    Fd filler(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    TempDir dir;
    const std::string cfg = dir.file("ip.csv");
    loopback::writeAddressFile(cfg, ntohs(addr.sin_port));
    ClientManager manager(cfg);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(manager.setup());
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    const bool connected = manager.connect();
    const auto elapsed = Clock::now() - t0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "connection failed reason being : Connection timed out\n");
    EXPECT_FALSE(connected);
    EXPECT_GE(elapsed, std::chrono::milliseconds(SocketClient::kConnectTimeoutMs) - 500ms);
    EXPECT_LE(elapsed, std::chrono::milliseconds(SocketClient::kConnectTimeoutMs) + kMargin);
    EXPECT_FALSE(manager.isPeerConnected());

    // Once there is room, a retry on the same socket connects.
    Fd first(::accept(listening.get(), nullptr, nullptr));
    ASSERT_TRUE(first.valid());
    EXPECT_TRUE(manager.connect());
    pollfd p{listening.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, loopback::kWaitMs), 1);
    Fd second(::accept(listening.get(), nullptr, nullptr));
    EXPECT_TRUE(second.valid());
    second.reset();  // the pending read fails at once, so the close does not wait
    manager.disconnect();
    manager.shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "communication pipeline setup - acting as client\n"
              "Connection established with peer.\n"
              "socket connection closed\n"
              "shutdown network\n");
}

}  // namespace
