#include "server/blocking_pool.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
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

// Threads of the process, as the system counts them.
std::size_t processThreads()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool eventually(const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A burst takes as many threads as it has jobs under way at once; once they have been idle a
// while, the process is back to its threads before the burst and the warm ones, burst after
// burst, and those wait without spinning.
TEST(BlockingWorkPool, ThreadsIdleForTheLimitEndButTheWarmOnes)
{
    // A sanitizer's runtime starts a thread of its own with the first thread; count after it.
    std::thread([] {}).join();
    const std::size_t before = processThreads();
    BlockingWorkPool pool(100ms, 2);
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE(burst);
        Gate gate;
        Done done;
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(pool.post([&] {
                gate.wait();
                done.mark();
            }));
        EXPECT_EQ(pool.threadCount(), 12u);
        gate.open();
        ASSERT_TRUE(done.waitFor(12));
        EXPECT_TRUE(eventually([&] { return pool.threadCount() == 2 && processThreads() == before + 2; }))
            << pool.threadCount() << " in the pool, " << processThreads() - before << " more in the process";
    }
    // The warm threads wait for work without spinning, however long they have been idle.
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.1);
    pool.stop();
    EXPECT_TRUE(eventually([&] { return processThreads() == before; }));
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
