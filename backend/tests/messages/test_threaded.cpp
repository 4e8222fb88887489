// Conversions of different connections run on different threads, and the
// first default construction of a struct type may race with another one.
// Each test runs in its own process under CTest, so the message types are
// still unregistered when the threads start.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_test_util.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "robot_link/robot_link_messages.h"

using msgtest::lines;

namespace {

// This is also the number of wait calls that open the StartGate.
constexpr int kThreads = 8;

// Releases all threads at once so that first constructions really overlap.
class StartGate {
public:
    // The last of kThreads callers opens the gate and wakes the rest. The predicate covers
    // spurious wakeups and a caller that arrives after notify_all. With fewer than kThreads calls,
    // every caller blocks for good; calls after the gate opens return at once.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_);
        if (++waiting_ == kThreads) {
            open_ = true;
            cv_.notify_all();
        } else {
            cv_.wait(lock, [this] { return open_; });
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// Types used nowhere else, so every run of the test registers them under the
// race even when the whole binary runs in one process.
template <int N>
struct Fresh {
    // Each member registers itself in its default initializer, so the first Fresh<N> constructed
    // on any thread builds that type's table.
    int a = mapping::reg(&Fresh::a, "a");
    std::vector<double> b = mapping::reg(&Fresh::b, "b");
    std::optional<ErrorContainer> c = mapping::reg(&Fresh::c, "c");
    std::string d = mapping::reg(&Fresh::d, "d");
    double e = mapping::reg(&Fresh::e, "e");
};

template <int N>
std::string freshText(int v)
{
    // e = N makes the texts of Fresh<0> and Fresh<1> differ, so a mixed-up table would show.
    Fresh<N> f;
    f.a = v;
    f.b = {v * 0.5};
    f.c = ErrorContainer();
    f.c->code = v;
    f.d = "t" + std::to_string(v);
    f.e = N;
    std::string out;
    DataAdapter().structToString(f, out);
    return out;
}

std::string expectedFresh(int n, int v)
{
    // Builds by hand the text freshText writes. b holds v * 0.5: v = 3 gives 3 / 2 = 1 plus ".5",
    // so "1.5"; v = 4 gives "2"; v = 0 gives "0".
    return "{\n \"a\": " + std::to_string(v) + ",\n \"b\": [\n  " +
           (v == 0 ? std::string("0") : std::to_string(v / 2) + (v % 2 ? ".5" : "")) +
           "\n ],\n \"c\": {\n  \"code\": " + std::to_string(v) +
           ",\n  \"description\": \"\"\n },\n \"d\": \"t" + std::to_string(v) +
           "\",\n \"e\": " + std::to_string(n) + "\n}";
}

// The text of a default ResponseJSON. Both optionals are written as null.
const std::string kDefaultReply = lines({
    "{",
    " \"meta\": {",
    "  \"status\": 0",
    " },",
    " \"error\": null,",
    " \"data\": null",
    "}",
});

std::string requestText(int t)
{
    // The unknown "junk" key, with arrays of objects nested inside, must be skipped without
    // stopping the read. The key "controller_config" fills control_config, and the payload mass
    // comes out as t + 0.5.
    return "{\"meta\": {\"action\": " + std::to_string(t) +
           "}, \"junk\": [[{\"x\": 1}]], \"data\": {\"controller_config\": {\"controller\": " +
           std::to_string(t + 100) +
           ", \"target_position\": [1, 2, 3, 4, 5, 6], \"script_config\": {\"label\": \"job" +
           std::to_string(t) + "\"}}, \"payload\": {\"mass\": " + std::to_string(t) + ".5}}}";
}

TEST(ThreadedMapping, FirstConstructionsRaceAndConvertAtOnce)
{
    StartGate gate;
    // Each thread writes only its own index t, and the main thread reads the results after join,
    // so no lock is needed.
    std::vector<std::string> defaultReplies(kThreads), fresh(kThreads), socketTx(kThreads);
    std::vector<int> actions(kThreads, -1), controllers(kThreads, -1), entries(kThreads, -1);
    std::vector<std::string> labels(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value. Every other capture refers to the vectors and the gate, which
        // outlive the threads.
        threads.emplace_back([&, t] {
            gate.wait();
            DataAdapter adapter;
            // Different threads meet the types in different orders.
            if (t % 2 == 0) {
                adapter.structToString(ResponseJSON(), defaultReplies[t]);
                fresh[t] = freshText<0>(t) + freshText<1>(t);
            } else {
                fresh[t] = freshText<1>(t) + freshText<0>(t);
                adapter.structToString(ResponseJSON(), defaultReplies[t]);
            }
            RequestJSON req;
            adapter.stringToStruct(requestText(t), req);
            actions[t] = req.meta.action;
            // Checked before dereferencing, so a failed read records -1 instead of crashing.
            if (req.data && req.data->control_config) {
                controllers[t] = req.data->control_config->controller;
                if (req.data->control_config->script_config)
                    labels[t] = req.data->control_config->script_config->label;
            }
            RecordedDataSet set;
            // The second entry has only desired_time, yet it still counts as an entry: 2 in all.
            adapter.stringToStruct(R"({"dataset": [{"desired_pos": [1]}, {"desired_time": 2}]})", set);
            entries[t] = set.getSize();
            adapter.structToString(SocketTx(), socketTx[t]);
        });
    }
    // Joining makes every thread's writes visible to the checks below.
    for (std::thread& th : threads)
        th.join();

    // The control member is written under the key "control_int".
    const std::string defaultTx = lines({
        "{",
        " \"interrupt\": {",
        "  \"action\": 0,",
        "  \"error\": 0",
        " },",
        " \"event_config\": null,",
        " \"config\": null,",
        " \"control_int\": null",
        "}",
    });
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(defaultReplies[t], kDefaultReply);
        if (t % 2 == 0)
            EXPECT_EQ(fresh[t], expectedFresh(0, t) + expectedFresh(1, t));
        else
            EXPECT_EQ(fresh[t], expectedFresh(1, t) + expectedFresh(0, t));
        EXPECT_EQ(actions[t], t);
        EXPECT_EQ(controllers[t], t + 100);
        EXPECT_EQ(labels[t], "job" + std::to_string(t));
        EXPECT_EQ(entries[t], 2);
        EXPECT_EQ(socketTx[t], defaultTx);
    }
}

TEST(ThreadedMapping, ManyConversionsOnSeveralThreadsGiveTheSingleThreadedResults)
{
    // 300 rounds per thread keeps the conversions overlapping for a long time after the start gate
    // opens.
    constexpr int kRounds = 300;
    // Expected texts computed on one thread first.
    std::vector<ResponseJSON> replies(kThreads);
    std::vector<std::string> expectedReplies(kThreads), expectedFrames(kThreads);
    std::vector<std::string> frames(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        ResponseJSON& r = replies[t];
        r.meta.status = t;
        RobotFeedback fb;
        fb.init();
        fb.jpos[0] = t;
        fb.time_stamp = t * 0.25;
        r.append(fb);
        r.data->cart_jogging_limits = CartJoggingLimits();
        r.data->cart_jogging_limits->plane_id = t;
        expectedReplies[t] = msgtest::toJson(r);
        // States cycle through t % 4, and errors are 2500 + t, so every thread checks values
        // unique to itself.
        frames[t] = "{\"interrupt\": {\"action\": 0, \"state\": " + std::to_string(t % 4) +
                    ", \"error\": " + std::to_string(2500 + t) + "}, \"feedback\": {\"joint_position\": [" +
                    std::to_string(t) + ", 1, 2, 3, 4, 5], \"time_stamp\": 7}}";
    }

    // Atomic because all threads increment the same counter.
    std::atomic<int> mismatches{0};
    StartGate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            gate.wait();
            DataAdapter adapter;
            std::string text;
            for (int i = 0; i < kRounds; ++i) {
                adapter.structToString(replies[t], text);
                if (text != expectedReplies[t])
                    ++mismatches;

                SocketRx rx;
                adapter.stringToStruct(frames[t], rx);
                // Any one wrong field counts the round as a mismatch.
                if (rx.interrupt.state != t % 4 || rx.interrupt.error != 2500 + t || !rx.feedback ||
                    rx.feedback->jpos.size() != 6 || rx.feedback->jpos[0] != t)
                    ++mismatches;

                RequestJSON req;
                adapter.stringToStruct(requestText(t), req);
                if (req.meta.action != t || !req.data || !req.data->payload ||
                    req.data->payload->mass != t + 0.5)
                    ++mismatches;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
