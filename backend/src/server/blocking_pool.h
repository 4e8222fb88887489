#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads for work that may block (a connect to the robot controller, the stop at the end of
// a connection, file work), so that the I/O threads never wait on it. A thread is added
// whenever every thread is busy, so one connection's slow job never holds up another's; a
// connection hands in at most one job at a time, so its jobs run in order. A thread that has
// been idle for idleLimit ends, but for warmThreads kept for the next job, so the number of
// threads follows the load rather than its peak.
class BlockingWorkPool {
public:
    static constexpr std::chrono::milliseconds kIdleLimit{3000};
    static constexpr std::size_t kWarmThreads = 2;

    explicit BlockingWorkPool(std::chrono::milliseconds idleLimit = kIdleLimit,
                              std::size_t warmThreads = kWarmThreads);
    // stop()
    ~BlockingWorkPool();

    BlockingWorkPool(const BlockingWorkPool&) = delete;
    BlockingWorkPool& operator=(const BlockingWorkPool&) = delete;

    // False when the job was not taken (after stop(), or when no thread could be started):
    // `job` is then left as it was, for the caller to run itself.
    bool post(std::function<void()>&& job);

    // Runs the jobs already taken, then joins every thread. Must not be called from a job.
    void stop();

    // Threads that have not ended.
    std::size_t threadCount() const;

private:
    void run_();
    // Called by a thread that ends for idleness, with the lock held, which it releases.
    void retire_(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds idleLimit_;
    const std::size_t warmThreads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    // The last thread that ended for idleness; joined by the next one to end, or by stop().
    std::thread retired_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};
