#pragma once

// Fixture for driving a BackendExecutor with request texts against the simulated
// robot controller on loopback, with a temporary address file and recordings folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "error/error_manager.h"
#include "executor/backend_executor.h"
#include "messages/data_adapter.h"
#include "messages/response_messages.h"
#include "robot_sim.h"

namespace exectest {

using namespace std::chrono_literals;

// Upper bound of every wait for something that is expected to happen. Waits end as soon as it
// does, so the bound only matters on failure; it is generous because CI runs these tests under
// the sanitizers on a loaded machine.
constexpr std::chrono::milliseconds kWait = 30s;

// One request handed in and what came back.
struct Exchange {
    bool accepted = false;  // execute(exec_handle_request) result
    bool replied = false;   // execute(exec_get_response) result
    std::string reply;      // reply text
    std::string out;        // everything printed on standard output meanwhile
    ResponseJSON parsed;    // reply text read back

    int status() const { return parsed.meta.status; }
    int errorCode() const { return parsed.error ? parsed.error->code : 0; }
};

inline std::string request(int action, const std::string& data = "")
{
    std::string text = "{\"meta\": {\"action\": " + std::to_string(action) + "}";
    if (!data.empty()) {
        text += ", \"data\": " + data;
    }
    return text + "}";
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects what the test's thread prints until take(). CaptureStdout goes through a file,
// which a limit on file sizes would cut short, so a test that sets one captures std::cout
// in memory instead.
class ConsoleCapture {
public:
    explicit ConsoleCapture(bool inMemory) : inMemory_(inMemory)
    {
        if (inMemory_) {
            old_ = std::cout.rdbuf(buf_.rdbuf());
        } else {
            testing::internal::CaptureStdout();
        }
    }
    ~ConsoleCapture() { take(); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string take()
    {
        if (taken_) {
            return std::string();
        }
        taken_ = true;
        if (!inMemory_) {
            return testing::internal::GetCapturedStdout();
        }
        std::cout.rdbuf(old_);
        return buf_.str();
    }

private:
    bool inMemory_;
    bool taken_ = false;
    std::ostringstream buf_;
    std::streambuf* old_ = nullptr;
};

class ExecutorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/exec_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        recordings_ = dir_ + "/recordings/";
        std::filesystem::create_directories(recordings_);
        addressFile_ = dir_ + "/ip.csv";
        errors_ = std::make_shared<ErrorManager>();
        errors_->setupErrorMap();
    }

    void TearDown() override
    {
        if (executor_) {
            finish();
        }
        if (sim_) {
            sim_->stop();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    robotsim::Options simOptions() const
    {
        robotsim::Options options;
        options.rate = 1000.0;
        options.max_joint_speed = 50.0;
        return options;
    }

    void startSim() { startSim(simOptions()); }

    void startSim(const robotsim::Options& options)
    {
        sim_ = std::make_unique<robotsim::RobotSim>(options);
        ASSERT_TRUE(sim_->start()) << sim_->lastError();
        std::ofstream(addressFile_) << "127.0.0.1\n" << sim_->port() << "\n";
    }

    void makeExecutor(std::chrono::milliseconds stopLimit = BackendExecutor::kDefaultStopLimit)
    {
        executor_ = newExecutor(errors_, stopLimit);
        ASSERT_TRUE(executor_);
    }

    // An executor set up as the host sets up a connection's; null when its setup failed.
    std::unique_ptr<BackendExecutor> newExecutor(
        std::shared_ptr<ErrorManagerInterface> manager,
        std::chrono::milliseconds stopLimit = BackendExecutor::kDefaultStopLimit)
    {
        ConsoleCapture console(consoleInMemory_);
        auto executor = std::make_unique<BackendExecutor>(addressFile_, recordings_, stopLimit);
        executor->setupStore(manager);
        if (!executor->setup(manager)) {
            executor->terminate();
            return nullptr;
        }
        return executor;
    }

    // Terminates (when not done yet) and destroys the executor; returns the console output.
    std::string finish(bool* result = nullptr) { return finish(executor_, result); }

    std::string finish(std::unique_ptr<BackendExecutor>& executor, bool* result = nullptr)
    {
        ConsoleCapture console(consoleInMemory_);
        const bool ok = executor->terminate();
        executor.reset();
        std::string out = console.take();
        if (result) {
            *result = ok;
        }
        return out;
    }

    Exchange send(const std::string& text) { return send(*executor_, text); }

    Exchange send(BackendExecutor& executor, const std::string& text)
    {
        Exchange ex;
        ConsoleCapture console(consoleInMemory_);
        ExecTaskStruct task;
        task.type = exec_handle_request;
        task.message = text;
        ExecDataStruct data;
        ex.accepted = executor.execute(task, data);
        if (ex.accepted) {
            ExecTaskStruct replyTask;
            replyTask.type = exec_get_response;
            ex.replied = executor.execute(replyTask, data);
            ex.reply = data.message;
        }
        ex.out = console.take();
        if (ex.replied) {
            DataAdapter().stringToStruct(ex.reply, ex.parsed);
        }
        return ex;
    }

    // Sends while the controller holds back its frames, so the reply is built before the
    // robot could have answered the request: a pending action must reply pending, however
    // slowly this thread runs between the request and the reply.
    Exchange sendWhileControllerWaits(const std::string& text)
    {
        sim_->setFault(robotsim::Fault::silent);
        Exchange ex = send(text);
        sim_->setFault(robotsim::Fault::none);
        return ex;
    }

    // The robot action of a request lives in the send slot only until the next request
    // rewrites it, so a request that must reach the robot waits for its frame first.
    Exchange sendDelivered(const std::string& text)
    {
        Exchange ex = send(text);
        latestFrame();
        return ex;
    }

    // Polls until pred holds for a reply (bounded); returns the last exchange.
    Exchange pollUntil(const std::function<bool(const Exchange&)>& pred,
                       std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Exchange ex;
        do {
            ex = send(request(ui_action_poll));
            if (pred(ex)) {
                return ex;
            }
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "condition not reached; last reply:\n" << ex.reply;
        return ex;
    }

    Exchange pollUntilStatus(int status)
    {
        return pollUntil([status](const Exchange& ex) { return ex.status() == status; });
    }

    // Connects and waits until the robot reported idle (status ready) and has taken the stop
    // the connect queues. An idle robot can report ready before that stop went out, and the
    // stop then rides on the next request's frame.
    void connectReady()
    {
        Exchange ex = send(request(ui_action_connect));
        ASSERT_TRUE(ex.replied);
        ASSERT_EQ(ex.errorCode(), 0) << ex.reply;
        pollUntilStatus(task_status_ready);
        if (sim_) {
            latestFrame();
        }
    }

    // A frame the simulator received that was certainly built after the last request: the
    // first frame after a write may still carry the previous send slot.
    robotsim::ReceivedFrame latestFrame()
    {
        sim_->clearReceived();
        const std::size_t n = sim_->frameCount();
        EXPECT_TRUE(sim_->waitForFrames(n + 2, kWait));
        const auto frames = sim_->received();
        if (frames.empty()) {
            ADD_FAILURE() << "no frame received";
            return {};
        }
        return frames.back();
    }

    // Set by tests that limit file sizes (see ConsoleCapture).
    bool consoleInMemory_ = false;
    std::string dir_;
    std::string recordings_;
    std::string addressFile_;
    std::shared_ptr<ErrorManager> errors_;
    std::unique_ptr<robotsim::RobotSim> sim_;
    std::unique_ptr<BackendExecutor> executor_;
};

}  // namespace exectest
