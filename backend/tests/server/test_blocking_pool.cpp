#include "server/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;

// A gate the test opens; jobs wait on it as blocking work would.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts finished jobs; waits with a bound.
class Done {
public:
    void mark()
    {
        std::lock_guard<std::mutex> lock(m_);
        ++n_;
        cv_.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kWait, [&] { return n_ >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(m_);
        return n_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

TEST(BlockingWorkPool, BlockedJobsNeverHoldUpAnother)
{
    BlockingWorkPool pool;
    Gate gate;
    Done blocked, quick;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.post([&] {
            gate.wait();
            blocked.mark();
        }));
    ASSERT_TRUE(pool.post([&] { quick.mark(); }));
    EXPECT_TRUE(quick.waitFor(1));
    EXPECT_EQ(blocked.count(), 0);
    gate.open();
    EXPECT_TRUE(blocked.waitFor(4));
    // Idle threads are reused, not multiplied.
    const std::size_t threads = pool.threadCount();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pool.post([&] { quick.mark(); }));
        ASSERT_TRUE(quick.waitFor(2 + i));
    }
    EXPECT_EQ(pool.threadCount(), threads);
    EXPECT_LE(threads, 5u);
}

TEST(BlockingWorkPool, StopRunsWhatWasTakenAndRefusesTheRest)
{
    BlockingWorkPool pool;
    Gate gate;
    Done done;
    ASSERT_TRUE(pool.post([&] {
        gate.wait();
        done.mark();
    }));
    std::thread stopper([&] { pool.stop(); });
    gate.open();
    stopper.join();
    EXPECT_EQ(done.count(), 1);

    bool ran = false;
    std::function<void()> late = [&ran] { ran = true; };
    EXPECT_FALSE(pool.post(std::move(late)));
    ASSERT_TRUE(late);  // left to the caller, who runs it itself
    late();
    EXPECT_TRUE(ran);
}

}  // namespace
