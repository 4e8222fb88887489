#pragma once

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
// connection hands in at most one job at a time, so its jobs run in order. Threads are kept
// for reuse until stop(); their number never exceeds the most jobs under way at once.
class BlockingWorkPool {
public:
    BlockingWorkPool() = default;
    // stop()
    ~BlockingWorkPool();

    BlockingWorkPool(const BlockingWorkPool&) = delete;
    BlockingWorkPool& operator=(const BlockingWorkPool&) = delete;

    // False when the job was not taken (after stop(), or when no thread could be started):
    // `job` is then left as it was, for the caller to run itself.
    bool post(std::function<void()>&& job);

    // Runs the jobs already taken, then joins every thread. Must not be called from a job.
    void stop();

    std::size_t threadCount() const;

private:
    void run_();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};
