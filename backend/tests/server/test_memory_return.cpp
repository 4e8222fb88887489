#include "server/memory_return.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Large requests end on several threads at once, each giving memory back; in a fresh process
// the first of those calls race. Each round is a fresh child so that every round is a first
// call (the race came out in about one round in six with four threads).
TEST(MemoryReturn, FirstCallsFromManyThreadsAtOnceAreSafe)
{
    constexpr int kRounds = 40;
    constexpr int kThreads = 4;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&ready] {
                    ready.fetch_add(1);
                    // Bounded: the others start within microseconds, or milliseconds on a
                    // busy machine with fewer cores than threads.
                    for (int spins = 0; ready.load() < kThreads && spins < 1000000; ++spins)
                        std::this_thread::yield();
                    returnFreedMemory();
                });
            for (std::thread& t : threads)
                t.join();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    EXPECT_EQ(failed, 0) << "of " << kRounds << " rounds";
}

}  // namespace
