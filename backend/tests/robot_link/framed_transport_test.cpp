#include "robot_link/socket_communication.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "robot_link/spare_capacity.h"

using loopback::Fd;
using loopback::Listener;
using loopback::TempDir;
using namespace std::chrono_literals;

namespace {

class WrapperProbe : public SocketClientCommWrapper {
public:
    using SocketClientCommWrapper::SocketClientCommWrapper;
    bool bulk() const { return bulkTransfer_; }
    int readTimeout() const { return comm_.getReadTimeout(); }
    bool setReadTimeout(int seconds) { return comm_.setReadTimeout(seconds); }
    bool idle() const { return frame_.empty() && pending_.empty() && !hasPending_; }
    std::size_t frameCapacity() const { return frame_.capacity(); }
    void setMaxFrameSize(std::size_t size) { maxFrameSize_ = size; }
    // Raw text with its own limit, which also bounds the close's wait for it to be taken in.
    bool sendWithin(const std::string& text, std::chrono::milliseconds limit)
    {
        return comm_.sendData(text, static_cast<int>(limit.count()));
    }
};

struct ReadResult {
    bool ok = false;
    std::string body;
};

class FramedTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener_.valid());
        loopback::writeAddressFile(cfg_, listener_.port());
        reconnect();
    }

    void TearDown() override { wrapper_.disconnect(); }

    void reconnect()
    {
        wrapper_.disconnect();
        ASSERT_TRUE(wrapper_.connect());
        peer_ = listener_.accept();
        ASSERT_TRUE(peer_.valid());
    }

    // Runs one read while the peer sends the chunks, each only once the reader has taken the
    // one before and waits again, so that each chunk reaches the reader on its own.
    ReadResult readWhileSending(const std::vector<std::string>& chunks)
    {
        const int readerEnd = loopback::localPeerOf(peer_.get());
        EXPECT_GE(readerEnd, 0) << "the wrapper's end of the connection";
        std::atomic<pid_t> reader{0};
        auto reading = std::async(std::launch::async, [this, &reader] {
            reader = loopback::currentThreadId();
            ReadResult r;
            r.ok = wrapper_.read(r.body);
            return r;
        });
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0 && readerEnd >= 0) {
                EXPECT_TRUE(loopback::waitUntil([&] { return reader.load() != 0; }));
                EXPECT_TRUE(loopback::waitConsumed(peer_.get(), readerEnd, reader.load()))
                    << "chunk " << i - 1 << " was not taken";
            }
            loopback::sendAll(peer_.get(), chunks[i]);
        }
        if (reading.wait_for(loopback::kWait) != std::future_status::ready) {
            peer_.reset();  // unblocks the reader at once
            ADD_FAILURE() << "read did not complete";
        }
        return reading.get();
    }

    TempDir dir_;
    std::string cfg_ = dir_.file("ip.csv");
    Listener listener_;
    WrapperProbe wrapper_{cfg_};
    Fd peer_;
};

TEST_F(FramedTransportTest, AssemblesFramesAcrossChunks)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string body;
    };
    const Case cases[] = {
        {"one chunk", {"#abc#"}, "abc"},
        {"bytes around the frame are dropped", {"xx#ab", "c#yy"}, "abc"},
        {"start delimiter ends a chunk", {"#", "abc#"}, "abc"},
        {"three chunks", {"#{\"a\"", ": 1,\n", "\"b\": 2}#"}, "{\"a\": 1,\n\"b\": 2}"},
        {"chunk without delimiter before the start", {"noise", "more noise", "#abc#"}, "abc"},
        {"empty frame", {"##"}, ""},
        {"text after a NUL is lost", {std::string("#ab\0cd#", 7), "ef#"}, "abef"},
    };
    for (const auto& c : cases) {
        const ReadResult r = readWhileSending(c.chunks);
        EXPECT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_TRUE(wrapper_.idle()) << c.name;
    }
}

TEST_F(FramedTransportTest, FrameSentOneByteAtATimeIsAssembled)
{
    const std::string body = "{\n \"interrupt\": {\n  \"state\": 2\n }\n}";
    std::vector<std::string> bytes;
    for (const char c : "x#" + body + "#") {
        bytes.emplace_back(1, c);
    }
    const ReadResult r = readWhileSending(bytes);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, body);
}

TEST_F(FramedTransportTest, SecondFrameInTheSameChunkIsLost)
{
    ReadResult r = readWhileSending({"#first##second#"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "first");
    r = readWhileSending({"#third#"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "third");
}

TEST_F(FramedTransportTest, SendWritesOneFrameAndMarksBulkAbove4096Bytes)
{
    // Nothing goes out on connect: the controller speaks first.
    EXPECT_EQ(loopback::recvSome(peer_.get(), 100), "");

    const std::string quick(4094, 'q');  // frame of exactly 4096 bytes: not bulk
    ASSERT_TRUE(wrapper_.send(quick));
    EXPECT_FALSE(wrapper_.bulk());
    bool ok = false;
    EXPECT_EQ(loopback::recvFrame(peer_.get(), ok), quick);
    EXPECT_TRUE(ok);

    const std::string bulk(4095, 'b');  // frame of 4097 bytes
    ASSERT_TRUE(wrapper_.send(bulk));
    EXPECT_TRUE(wrapper_.bulk());
    EXPECT_EQ(loopback::recvFrame(peer_.get(), ok), bulk);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(wrapper_.send(quick));
    EXPECT_TRUE(wrapper_.bulk()) << "only a completed read clears the bulk mark";
    EXPECT_EQ(loopback::recvFrame(peer_.get(), ok), quick);

    const ReadResult r = readWhileSending({"#done#"});
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(wrapper_.bulk());
    EXPECT_EQ(wrapper_.readTimeout(), 5);
}

TEST_F(FramedTransportTest, FailedReadAfterBulkSendKeepsTheLongLimitUntilAReadCompletes)
{
    ASSERT_TRUE(wrapper_.send(std::string(5000, 'b')));
    bool ok = false;
    loopback::recvFrame(peer_.get(), ok);
    ASSERT_TRUE(ok);

    loopback::sendAll(peer_.get(), "#partial");
    peer_.reset();
    std::string message = "stale";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wrapper_.read(message));
    // Far below the 300 s bulk limit: a closed peer fails the read at once.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "a closed peer fails the read at once";
    EXPECT_EQ(message, "");
    EXPECT_TRUE(wrapper_.idle()) << "a partly received frame is discarded";
    EXPECT_TRUE(wrapper_.bulk());
    EXPECT_EQ(wrapper_.readTimeout(), 300);

    reconnect();
    const ReadResult r = readWhileSending({"#fresh#"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "fresh");
    EXPECT_FALSE(wrapper_.bulk());
    EXPECT_EQ(wrapper_.readTimeout(), 5);
}

TEST_F(FramedTransportTest, ReadTimeoutRejectsValuesBelowOneSecond)
{
    EXPECT_FALSE(wrapper_.setReadTimeout(0));
    EXPECT_FALSE(wrapper_.setReadTimeout(-3));
    EXPECT_EQ(wrapper_.readTimeout(), 5);
    EXPECT_TRUE(wrapper_.setReadTimeout(1));
    EXPECT_EQ(wrapper_.readTimeout(), 1);
}

TEST_F(FramedTransportTest, SilentPeerFailsTheReadAfterTheLimit)
{
    ASSERT_TRUE(wrapper_.setReadTimeout(1));  // the default 5 s is covered by the network-thread test
    loopback::sendAll(peer_.get(), "#started but never ended");
    std::string message;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wrapper_.read(message));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 4500ms) << "the 1 s limit, not the 5 s default";
    EXPECT_TRUE(wrapper_.idle());
}

TEST_F(FramedTransportTest, FrameBodyIsCapped)
{
    wrapper_.setMaxFrameSize(1000);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool ok;
    };
    const Case cases[] = {
        {"at the cap", {"#" + std::string(1000, 'a') + "#"}, true},
        {"at the cap across chunks", {"#" + std::string(600, 'a'), std::string(400, 'a') + "#"}, true},
        {"one byte over", {"#" + std::string(1001, 'a') + "#"}, false},
        {"one byte over across chunks", {"#" + std::string(600, 'a'), std::string(401, 'a') + "#"}, false},
    };
    for (const auto& c : cases) {
        const ReadResult r = readWhileSending(c.chunks);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.body.size(), c.ok ? 1000u : 0u) << c.name;
        EXPECT_TRUE(wrapper_.idle()) << c.name;
        reconnect();  // drops whatever of a refused frame is still on the way
    }
}

TEST_F(FramedTransportTest, BufferThatGrewForALargeFrameIsGivenBack)
{
    const std::string large(std::size_t{1} << 20, 'L');
    std::string message;
    loopback::sendAll(peer_.get(), "#" + large + "#");
    ASSERT_TRUE(wrapper_.read(message));
    EXPECT_EQ(message, large);
    // The caller's buffer held the large frame; the next read hands it to the wrapper, which
    // must not keep it.
    loopback::sendAll(peer_.get(), "#small#");
    ASSERT_TRUE(wrapper_.read(message));
    EXPECT_EQ(message, "small");
    EXPECT_LE(wrapper_.frameCapacity(), SpareCapacity::kept);
    EXPECT_LE(message.capacity(), SpareCapacity::kept);

    // A large frame cut off by the peer leaves no buffer behind either.
    loopback::sendAll(peer_.get(), "#" + large);
    peer_.reset();
    EXPECT_FALSE(wrapper_.read(message));
    EXPECT_LE(wrapper_.frameCapacity(), SpareCapacity::kept);
}

TEST_F(FramedTransportTest, FrameMustEndWithinOneLimitOfItsFirstBytes)
{
    ASSERT_TRUE(wrapper_.setReadTimeout(1));
    std::atomic<bool> reading{false}, done{false};
    std::chrono::steady_clock::time_point first;
    // Slow to start, counted from the read's start, then one byte at a time: each wait for
    // data stays well within the limit.
    auto trickle = std::async(std::launch::async, [&] {
        while (!reading)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
        first = std::chrono::steady_clock::now();
        loopback::sendAll(peer_.get(), "#a");
        while (!done) {
            std::this_thread::sleep_for(100ms);
            loopback::sendAll(peer_.get(), "b");
        }
    });
    std::string message;
    reading = true;
    const bool ok = wrapper_.read(message);
    const auto end = std::chrono::steady_clock::now();
    done = true;
    trickle.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "");
    EXPECT_TRUE(wrapper_.idle());
    // Counted from the first bytes, not from the start of the read (300 ms earlier).
    EXPECT_GE(end - first, 900ms);
    EXPECT_LT(end - first, 4500ms) << "the 1 s limit, not the 5 s default";
}

TEST_F(FramedTransportTest, SendGivesUpOnAPeerThatNeverReads)
{
    ASSERT_TRUE(wrapper_.setReadTimeout(1));
    const std::string message(4094, 'q');  // a full quick frame
    auto elapsed = std::chrono::steady_clock::duration::zero();
    bool sent = true;
    // The first sends fill the buffers of both ends; the one that finds no room waits its limit.
    for (int i = 0; sent && i < 100000; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        sent = wrapper_.send(message);
        elapsed = std::chrono::steady_clock::now() - t0;
    }
    EXPECT_FALSE(sent);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 4500ms) << "the 1 s limit, not the 5 s default";
}

// At the close, a controller that keeps its window shut and floods the host: the drain of what
// it sends looks at the close's deadline on every turn, however fast more comes, and the close
// ends there as for a controller that does not answer.
TEST_F(FramedTransportTest, CloseStopsDrainingAFloodAtItsDeadline)
{
    constexpr auto kLimit = 1000ms;
    const int hostEnd = loopback::localPeerOf(peer_.get());
    ASSERT_GE(hostEnd, 0);
    // The peer reads nothing: its window shuts, and what is sent waits unsent, as will the end
    // of the sending side behind it. Little may wait unsent, so the last send finds no room.
    const std::string block(16 * 1024, 'q');
    bool room = true;
    for (int i = 0; room && i < 1000; ++i) {
        room = wrapper_.sendWithin(block, kLimit);
    }
    ASSERT_FALSE(room);
    ASSERT_TRUE(loopback::windowShut(hostEnd, peer_.get()));

    // Both on one processor, the close's thread below every other: it runs only while the
    // flood waits for room, so it finds more data on every turn, as a slow host would.
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    CPU_SET(cpu >= 0 ? cpu : 0, &one);
    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async, [&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        const std::string block(std::size_t{1} << 16, 'f');
        const auto until = std::chrono::steady_clock::now() + kLimit + 9s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            if (::send(peer_.get(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return;
            }
            pollfd room{peer_.get(), POLLOUT, 0};
            ::poll(&room, 1, 50);
        }
    });
    EXPECT_TRUE(loopback::waitUntil([&] {
        int queued = 0;
        return ::ioctl(hostEnd, FIONREAD, &queued) == 0 && queued > 0;
    }));
    const auto took = std::async(std::launch::async, [&] {
                          pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                          sched_param lowest{};
                          pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
                          const auto t0 = std::chrono::steady_clock::now();
                          wrapper_.finishSending();
                          return std::chrono::steady_clock::now() - t0;
                      }).get();
    stop = true;
    flood.get();
    EXPECT_LT(took, kLimit + 4s) << "held by the flood for " << std::chrono::duration<double>(took).count()
                                 << " s";
}

TEST_F(FramedTransportTest, SendToAVanishedPeerFailsWithoutKillingTheProcess)
{
    loopback::closeWithReset(peer_);
    // The first sends may still be taken before the reset arrives.
    EXPECT_TRUE(loopback::waitUntil([&] { return !wrapper_.send("{}"); }));
}

TEST(FramedTransportConnect, ConnectFailuresAreReported)
{
    TempDir dir;
    const std::string cfg = dir.file("ip.csv");
    loopback::writeAddressFile(cfg, loopback::unusedPort());
    SocketClientCommWrapper wrapper(cfg);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(wrapper.connect());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "connection failed reason being : Connection refused\n");

    struct Refusing : SocketClientCommWrapper {
        using SocketClientCommWrapper::SocketClientCommWrapper;
        bool handleDataLine_() override { return false; }
    };
    Listener listener;
    loopback::writeAddressFile(cfg, listener.port());
    Refusing refusing(cfg);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(refusing.connect());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "handle data line fails\n");
    refusing.disconnect();
}

}  // namespace
