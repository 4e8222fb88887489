#include "server/blocking_pool.h"

#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

BlockingWorkPool::~BlockingWorkPool()
{
    stop();
}

bool BlockingWorkPool::post(std::function<void()>&& job)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        return false;
    }
    jobs_.push_back(std::move(job));
    // Idle threads that were woken but have not taken a job yet still count as idle.
    if (idle_ >= jobs_.size()) {
        wake_.notify_one();
        return true;
    }
    try {
        threads_.emplace_back(&BlockingWorkPool::run_, this);
    } catch (const std::system_error&) {
        if (!threads_.empty()) {
            return true;  // a busy thread takes it when it is done
        }
        job = std::move(jobs_.back());
        jobs_.pop_back();
        return false;
    }
    return true;
}

void BlockingWorkPool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) {
        t.join();
    }
}

std::size_t BlockingWorkPool::threadCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

void BlockingWorkPool::run_()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (jobs_.empty() && !stopping_) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        if (jobs_.empty()) {
            return;  // stopping, and every job taken has run
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "blocking job failed: " << e.what() << "\n";
        }
        // The job's captures (a connection's last reference, say) go here, off the lock.
        job = nullptr;
        lock.lock();
    }
}
