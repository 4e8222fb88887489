#include "server/blocking_pool.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

BlockingWorkPool::BlockingWorkPool(std::chrono::milliseconds idleLimit, std::size_t warmThreads)
    : idleLimit_(idleLimit), warmThreads_(warmThreads)
{
}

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
    std::thread retired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        retired = std::move(retired_);
    }
    wake_.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    if (retired.joinable()) {
        retired.join();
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
        bool timed = true;  // false once this thread is kept warm: it then waits for work only
        const auto idleUntil = std::chrono::steady_clock::now() + idleLimit_;
        while (jobs_.empty() && !stopping_) {
            ++idle_;
            bool timedOut = false;
            if (timed) {
                timedOut = wake_.wait_until(lock, idleUntil) == std::cv_status::timeout;
            } else {
                wake_.wait(lock);
            }
            --idle_;
            // A job posted meanwhile is taken, whatever the clock says.
            if (timedOut && jobs_.empty() && !stopping_) {
                if (threads_.size() > warmThreads_) {
                    retire_(lock);
                    return;
                }
                timed = false;
            }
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

void BlockingWorkPool::retire_(std::unique_lock<std::mutex>& lock)
{
    // This thread's own handle is in threads_: post() put it there, under the lock, before
    // this thread could take the lock.
    const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
        return t.get_id() == std::this_thread::get_id();
    });
    std::thread previous = std::move(retired_);
    retired_ = std::move(*self);
    threads_.erase(self);
    lock.unlock();
    // The previous one has done all it does under the lock and is returning: a short wait,
    // on this pool thread, never on the caller of post().
    if (previous.joinable()) {
        previous.join();
    }
}
