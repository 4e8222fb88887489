// Syncs of a recording to disk never hold up another client: this program's fdatasync can be
// held until the test lets it go, so a sync that ran where requests are read would stop every
// reply for as long as it is held.
#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "e2e_support.h"

namespace {

struct SyncGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int held = 0;  // syncs waiting at the gate
};

SyncGate& gate()
{
    static SyncGate g;
    return g;
}

}  // namespace

// Found before the C library's: every fdatasync of the process comes here first.
extern "C" int fdatasync(int fd)
{
    {
        SyncGate& g = gate();
        std::unique_lock<std::mutex> lock(g.mutex);
        if (g.holding) {
            ++g.held;
            g.changed.notify_all();
            g.changed.wait_for(lock, e2e::kWait, [&g] { return !g.holding; });
            --g.held;
        }
    }
    using Sync = int (*)(int);
    static const Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

namespace e2e {
namespace {

class DiskSync : public HostFixture {
protected:
    void SetUp() override { startAll(8, 1); }
    void TearDown() override
    {
        release();
        stopAll();
    }
    void hold()
    {
        std::lock_guard<std::mutex> lock(gate().mutex);
        gate().holding = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(gate().mutex);
            gate().holding = false;
        }
        gate().changed.notify_all();
    }
    int held()
    {
        std::lock_guard<std::mutex> lock(gate().mutex);
        return gate().held;
    }
};

// One I/O thread: a recorded point's sync on it would leave the other client unanswered.
TEST_F(DiskSync, PollIsAnsweredWhileARecordedPointIsSynced)
{
    Client recorder(port()), observer(port());
    ASSERT_FALSE(recorder.connect());
    ASSERT_FALSE(observer.connect());
    ASSERT_NO_FATAL_FAILURE(startRecording(recorder, "held"));

    hold();
    ASSERT_FALSE(recorder.write("{\"meta\": {\"action\": 9}, \"data\": {}}"));
    ASSERT_TRUE(waitFor([&] { return held() == 1; }));
    EXPECT_EQ(statusOf(observer.request(action(0))), 1);
    EXPECT_EQ(held(), 1);
    // The point's reply waits for its sync.
    EXPECT_EQ(beast::get_lowest_layer(recorder.ws()).socket().available(), 0u);

    release();
    const auto reply = recorder.read();
    ASSERT_TRUE(reply) << recorder.lastError().message();
    EXPECT_EQ(statusOf(*reply), 7);
    EXPECT_GT(statusOf(recorder.request(action(8))), 0);
    EXPECT_FALSE(recorder.close());
    EXPECT_FALSE(observer.close());
}

}  // namespace
}  // namespace e2e
