// The bundled ws_client program driven by hand: requests on its standard input, one per line,
// against the host and the simulated controller.
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"

namespace e2e {
namespace {

// ws_client as a child process; its errors go to the same pipe as its output.
class ClientProcess : public testproc::ChildProcess {
public:
    explicit ClientProcess(std::vector<std::string> args)
        : ChildProcess(COBOT_WS_CLIENT_EXE, std::move(args), true)
    {
    }
};

using WsClientProgram = HostFixture;

// A session typed line by line: each request goes out once the previous reply is printed, the
// connection stays open while nothing is typed for longer than the host's client timeout, and
// the end of the input closes it normally.
TEST_F(WsClientProgram, DrivesTheRobotFromItsStandardInput)
{
    stopAll();
    clientTimeout_ = 2s;  // half of it for each pong to come back, however loaded the machine
    startAll();
    StdoutCapture out;
    ClientProcess client({"--port", std::to_string(port()), "--stdin"});
    ASSERT_TRUE(client.started());
    ASSERT_EQ(client.readLine(), "connected to ws://127.0.0.1:" + std::to_string(port()));

    // One request, then its echo and its reply, before the next line is written.
    const auto send = [&](const std::string& line, const std::string& request) {
        EXPECT_TRUE(client.writeLine(line));
        EXPECT_EQ(client.readLine(), ">>> " + request) << client.transcript();
        const auto reply = client.readLine();
        EXPECT_TRUE(reply && reply->rfind("<<< {", 0) == 0) << client.transcript();
        return statusOf(reply.value_or(""));
    };
    const auto pollUntil = [&](int wanted) {
        int status = -1;
        for (int i = 0; i < 500 && status != wanted && status != 6; ++i) {
            // Each command frame goes out at the controller's pace; a poll before it would
            // replace the action just queued.
            std::this_thread::sleep_for(10ms);
            status = send("0", action(0));
        }
        return status;
    };

    const int connecting = send("1", action(1));
    EXPECT_TRUE(connecting == 5 || connecting == 2) << client.transcript();
    ASSERT_EQ(pollUntil(2), 2) << client.transcript();
    const std::string start = "{\"meta\": {\"action\": 4}}";
    EXPECT_EQ(send("  " + start, start), 5);
    ASSERT_EQ(pollUntil(4), 4) << client.transcript();
    ASSERT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateRunning; }, kWait));

    // Nobody types: the client answers the host's pings meanwhile.
    std::this_thread::sleep_for(clientTimeout_ * 5 / 2);
    EXPECT_TRUE(client.writeLine(""));  // skipped
    EXPECT_EQ(send("0", action(0)), 4) << client.transcript();
    EXPECT_EQ(clients(), 1);

    EXPECT_EQ(send("5", action(5)), 5);
    ASSERT_EQ(pollUntil(2), 2) << client.transcript();
    EXPECT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateIdle; }, kWait));

    client.closeInput();
    EXPECT_EQ(client.readLine(), "closed the WebSocket connection") << client.transcript();
    EXPECT_EQ(client.waitExit(), 0) << client.transcript();
    ASSERT_TRUE(waitForClients(0));
    const std::string text = out.take();
    EXPECT_TRUE(inOrder(text, {"handshaking with client done\n", "requested to connect to robot\n",
                               "gracefully closed by client\n", "removed client\n"}))
        << text;
    EXPECT_EQ(text.find("failed to read"), std::string::npos) << text;
}

}  // namespace
}  // namespace e2e
