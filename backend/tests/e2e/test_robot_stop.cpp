// The stop at a connection's end against controllers that stay within the robot link's limits,
// one that never reports idle and one that falls silent.
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "executor/backend_executor.h"
#include "robot_link/comm_config.h"

namespace e2e {
namespace {

// A jog whose vector is long enough that the command frame carrying it is a bulk frame.
std::string bulkJog()
{
    std::string values = "0.001";
    for (int i = 1; i < 1500; ++i)
        values += ", 0";
    return "{\"meta\": {\"action\": 3}, \"data\": {\"control_input\": {\"jog_joint\": [" + values + "]}}}";
}

const char* const kSmallJog =
    "{\"meta\": {\"action\": 3}, \"data\": {\"control_input\": {\"jog_joint\": [0.1, 0, 0, 0, 0, 0]}}}";

bool isBulk(const robotsim::ReceivedFrame& f)
{
    return f.text.size() + 2 > static_cast<std::size_t>(CommConfig::quick_transfer_limit);
}

enum class Controller { answers, neverIdle, silent };
enum class End { clientVanishes, hostStops };

struct StopCase {
    const char* name;
    // After the bulk frame of a long jog the controller takes this long for its next frame
    // (zero: no bulk frame is sent).
    std::chrono::milliseconds slowAfterBulk;
    // A small jog comes last, so the end finds it not yet sent.
    bool unsentJog;
    Controller controller;
    End end;
    const char* outcome;  // the stop loop's last console line
    // When the connection's end is over: no sooner than endsFrom after it began (after the bulk
    // frame, when one is sent) and by endsBy after it began.
    std::chrono::milliseconds endsFrom, endsBy;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr auto kStopLimit = BackendExecutor::kDefaultStopLimit;
constexpr std::chrono::milliseconds kReadLimit{CommConfig::data_transfer_timeout * 1000};

const StopCase kCases[] = {
    // Before, the loop gave up at 10 s and the close came 5 s later, before the frame.
    {"SlowAfterABulkFrame", 20s, false, Controller::answers, End::clientVanishes, "stopped robot\n", 18s,
     28s},
    {"JogNotYetSent", 2s, true, Controller::answers, End::clientVanishes, "stopped robot\n", 1s, 10s},
    {"NeverIdle", 0s, false, Controller::neverIdle, End::hostStops,
     "gave up stopping robot: it did not report idle in time.\n", kStopLimit, kStopLimit + 5s},
    {"Silent", 0s, false, Controller::silent, End::clientVanishes,
     "broke out of stopping robot because connection was broken.\n", kReadLimit - 500ms, kReadLimit + 4s},
};

class RobotStop : public HostFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RobotStop, ReachesEveryControllerWithinItsLimitsAndCarriesNoJog)
{
    const StopCase& c = GetParam();
    StdoutCapture out;
    Client client(port());
    ASSERT_FALSE(client.connect());
    client.request(action(1));
    ASSERT_EQ(statusOf(client.pollUntil(2)), 2);
    client.request(action(4));
    ASSERT_EQ(statusOf(client.pollUntil(4)), 4);
    ASSERT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateRunning; }, kWait));

    // The controller takes its time from the bulk frame on: the end's earliest moment counts
    // from when that frame was seen, not from the client's end a while later.
    std::optional<std::chrono::steady_clock::time_point> slowFrom;
    if (c.slowAfterBulk > 0s) {
        sim_->setSlowAfterLongAnswer(CommConfig::quick_transfer_limit, c.slowAfterBulk);
        ASSERT_EQ(statusOf(client.request(bulkJog())), 4);
        ASSERT_TRUE(sim_->waitForFrame(isBulk, kWait, true));
        slowFrom = std::chrono::steady_clock::now();
    }
    if (c.unsentJog) {
        ASSERT_EQ(statusOf(client.request(kSmallJog)), 4);
    }
    if (c.controller == Controller::neverIdle)
        sim_->setIgnoreActions(true);
    if (c.controller == Controller::silent)
        sim_->setFault(robotsim::Fault::silent);

    const std::size_t framesBefore = sim_->received(0).size();
    const auto begun = std::chrono::steady_clock::now();
    if (c.end == End::clientVanishes) {
        client.drop();
        ASSERT_TRUE(waitForClients(0, c.endsBy + 5s));
    } else {
        // The client reads meanwhile, so it answers the host's close as a browser would.
        std::thread stopper([this] { host_->stop(); });
        EXPECT_FALSE(client.read(c.endsBy + 5s));
        stopper.join();
    }
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_GE(ended - slowFrom.value_or(begun), c.endsFrom);
    EXPECT_LE(ended - begun, c.endsBy);

    const std::vector<robotsim::ReceivedFrame> frames = sim_->received(0);
    int stopsAtTheEnd = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].tx.interrupt.action == robotsim::kActionStop) {
            stopsAtTheEnd += i >= framesBefore ? 1 : 0;
            EXPECT_FALSE(frames[i].tx.control.has_value()) << "a stop frame carried a control input:\n"
                                                           << frames[i].text;
        }
    }
    if (c.controller != Controller::silent) {
        EXPECT_GT(stopsAtTheEnd, 0) << "the stop never reached the controller";
    }
    if (c.controller == Controller::answers) {
        EXPECT_TRUE(sim_->waitForArm(
            0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateIdle; }, kWait));
    }
    const std::string text = out.take();
    EXPECT_TRUE(
        inOrder(text, {"called terminate from backend_executor\n", "in abrupt stop robot\n", c.outcome}))
        << text;
}

INSTANTIATE_TEST_SUITE_P(Controllers, RobotStop, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
