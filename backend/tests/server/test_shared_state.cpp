/*
 * Checks SharedState, a counter of connected clients with a fixed capacity, through its console
 * lines and its count. addClient admits and prints a line while under capacity, and otherwise
 * refuses with a message. removeClient lowers the count and prints, but does nothing at zero.
 * Threads run adds and removes at once to show that the count never passes the capacity or drifts.
 * A probing stream buffer shows that each line is printed while the count is held locked, so a
 * reader who sees the new count finds the line already written.
 */
#include "server/shared_state.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs f with standard output captured by gtest and returns what it printed, so the client lines
// can be compared exactly.
std::string captured(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(SharedState, AdmitsUpToCapacityAndFreesAPlaceOnRemove)
{
    SharedState state(2);
    EXPECT_FALSE(state.hasConnectedClient());
    std::string out = captured([&] {
        EXPECT_TRUE(state.addClient());
        EXPECT_TRUE(state.addClient());
        EXPECT_FALSE(state.addClient());
    });
    EXPECT_EQ(out,
              "Added client.\nAdded client.\nSorry. Cannot connect client because queue is already full.\n");
    // The refused third add leaves the count at the capacity, not above it.
    EXPECT_EQ(state.getNConnectedClients_(), 2);

    out = captured([&] {
        state.removeClient();
        // The removal frees exactly one place, so the next add is admitted and the count is back
        // at 2.
        EXPECT_TRUE(state.addClient());
    });
    EXPECT_EQ(out, "removed client\nAdded client.\n");
    EXPECT_EQ(state.getNConnectedClients_(), 2);
    EXPECT_TRUE(state.hasConnectedClient());
}

TEST(SharedState, ZeroOrNegativeCapacityRefusesEveryone)
{
    // Capacity -1 behaves like 0: no add passes the check, and the count stays 0.
    for (int capacity : {0, -1}) {
        SharedState state(capacity);
        std::string out = captured([&] {
            EXPECT_FALSE(state.addClient());
            EXPECT_FALSE(state.addClient());
        });
        EXPECT_EQ(out,
                  "Sorry. Cannot connect client because queue is already full.\n"
                  "Sorry. Cannot connect client because queue is already full.\n");
        EXPECT_EQ(state.getNConnectedClients_(), 0);
    }
}

TEST(SharedState, RemoveAtZeroIsSilentAndNeverGoesNegative)
{
    SharedState state(1);
    std::string out = captured([&] {
        state.removeClient();
        state.removeClient();
    });
    // No line is printed for a removal that finds nobody to remove.
    EXPECT_EQ(out, "");
    EXPECT_EQ(state.getNConnectedClients_(), 0);
    EXPECT_FALSE(state.hasConnectedClient());
    // The place is still there after the stray removals.
    captured([&] { EXPECT_TRUE(state.addClient()); });
    // With capacity 1 the second add is refused, so the stray removals did not widen the capacity
    // either.
    captured([&] { EXPECT_FALSE(state.addClient()); });
}

TEST(SharedState, ConcurrentAddsNeverPassTheCapacity)
{
    // 16 threads each try 4 adds, 64 tries in all; with capacity 1 or 5, exactly that many may
    // succeed and the rest must be refused.
    constexpr int kThreads = 16;
    for (int capacity : {1, 5}) {
        SharedState state(capacity);
        std::atomic<int> admitted{0};
        // The threads spin on go so their adds start together, which widens the window for a race
        // between the capacity check and the increment.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        // Output is captured around the threads so the many refusal lines stay out of the test
        // log.
        captured([&] {
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&] {
                    while (!go.load())
                        std::this_thread::yield();
                    for (int k = 0; k < 4; ++k)
                        if (state.addClient())
                            ++admitted;
                });
            go = true;
            for (auto& t : threads)
                t.join();
        });
        EXPECT_EQ(admitted.load(), capacity);
        EXPECT_EQ(state.getNConnectedClients_(), capacity);
    }
}

TEST(SharedState, ConcurrentAddAndRemoveKeepTheCountConsistent)
{
    SharedState state(4);
    std::vector<std::thread> threads;
    captured([&] {
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                // Each thread removes only after its own successful add, so every removal matches
                // an admission and the count must end at 0.
                for (int k = 0; k < 200; ++k)
                    if (state.addClient())
                        state.removeClient();
            });
        for (auto& t : threads)
            t.join();
    });
    EXPECT_EQ(state.getNConnectedClients_(), 0);
}

// Standard output that, on the first character written, looks whether another thread can read
// the count while the line is being printed.
class ProbingBuf : public std::streambuf {
public:
    explicit ProbingBuf(SharedState& state) : state_(state) {}
    // Set on the first write when a reader on another thread got the count within 200 ms.
    bool countReadableWhilePrinting = false;
    // Everything written through the buffer, compared afterwards with the expected line.
    std::string text;

protected:
    // A streambuf with no put area sends each character here, so the first character of the line
    // triggers the probe while the writer is still inside addClient or removeClient.
    int_type overflow(int_type ch) override
    {
        if (!probed_) {
            probed_ = true;
            auto reader = std::async(std::launch::async, [this] { return state_.getNConnectedClients_(); });
            // Blocked for good when the line is printed under the lock; a free reader answers
            // at once. Only a fault can make this true, however slow the machine.
            countReadableWhilePrinting =
                reader.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
            // Kept rather than dropped: the destructor of a future from std::async waits for its
            // task, which would block here for good while the count is locked.
            pending_ = std::move(reader);
        }
        text += static_cast<char>(ch);
        return ch;
    }

public:
    // Called after the line is done and the lock is released, so a blocked reader can finish
    // before the buffer and its state go away.
    void finish()
    {
        if (pending_.valid())
            pending_.get();
    }

private:
    SharedState& state_;
    bool probed_ = false;
    std::future<int> pending_;
};

// Whoever sees the count change also finds the line already printed: the e2e tests and the
// host's status rely on it when they read the count and then the console.
TEST(SharedState, LineIsPrintedWhileTheCountIsLocked)
{
    for (bool add : {true, false}) {
        SCOPED_TRACE(add ? "addClient" : "removeClient");
        SharedState state(1);
        // In the removal case a client is first admitted with output captured, so removeClient has
        // something to remove and prints its line.
        if (!add)
            captured([&] { state.addClient(); });
        ProbingBuf buf(state);
        // std::cout is pointed at the probe only around the one call and restored before finish,
        // so later output goes back to the real stream.
        std::streambuf* old = std::cout.rdbuf(&buf);
        if (add)
            state.addClient();
        else
            state.removeClient();
        std::cout.rdbuf(old);
        buf.finish();
        EXPECT_EQ(buf.text, add ? "Added client.\n" : "removed client\n");
        // A reader that got through within 200 ms means the count was not locked while the line
        // was printed.
        EXPECT_FALSE(buf.countReadableWhilePrinting);
    }
}

}  // namespace
