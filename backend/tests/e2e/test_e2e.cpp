/*
 * Drives a running host end to end over real WebSocket and HTTP connections, with a robot
 * simulator behind it, through the HostFixture helpers. Each test checks the replies a client gets
 * (exact bytes, or the status read by statusOf), what the simulator receives or reports, and,
 * through StdoutCapture and inOrder, the sequence of console lines the host prints. Some tests
 * restart the host with a different capacity or request timeout through stopAll and startAll
 * before connecting. Together they cover a whole session, large replies, bad input, capacity,
 * plain HTTP, broken handshakes and host shutdown.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

// The exact text of the reply to a plain poll, indentation and newlines included; the tests
// compare whole strings, so any change in its formatting fails them.
const char* const kDefaultReply =
    "{\n \"meta\": {\n  \"status\": 1\n },\n \"error\": null,\n \"data\": null\n}";

int occurrences(const std::string& text, const std::string& piece)
{
    int n = 0;
    // The search resumes past each match, so matches never overlap: "aa" in "aaa" counts 1.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

using EndToEnd = HostFixture;

TEST_F(EndToEnd, DefaultReplyIsExactAndUnreadableInputCountsAsAPoll)
{
    Client c(port());
    ASSERT_FALSE(c.connect());
    EXPECT_EQ(clients(), 1);
    struct Case {
        std::string text;
        bool binary;
    };
    // Every case, non-JSON, empty and binary input included, must get the default reply, and
    // always as a text message.
    const Case cases[] = {
        {action(0), false},
        {action(10), false},
        {"this is not JSON", false},
        {"", false},
        {std::string("\x01\x02\x00\xff", 4), true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        ASSERT_FALSE(c.write(k.text, k.binary));
        auto reply = c.read();
        ASSERT_TRUE(reply) << c.lastError().message();
        EXPECT_EQ(*reply, kDefaultReply);
        EXPECT_TRUE(c.lastWasText());
    }
    EXPECT_FALSE(c.close());
    EXPECT_TRUE(waitForClients(0));
}

TEST_F(EndToEnd, MainRoadSession)
{
    StdoutCapture out;
    Client c(port());
    ASSERT_FALSE(c.connect());

    // Connect: pending, then ready once the robot reports idle.
    EXPECT_EQ(statusOf(requestWhileControllerWaits(c, action(1))), 5);
    // The simulator must see this client's robot link before the poll can expect the ready status
    // 2.
    ASSERT_TRUE(sim_->waitForClients(1, kWait));
    EXPECT_EQ(statusOf(c.pollUntil(2)), 2);

    // A single-point configuration in degrees reaches the robot in radians (pi as 3.14).
    const std::string config =
        "{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": {\"controller\": 18, "
        "\"target_position\": [90, 0, 0, 0, 0, 0], \"target_time\": 2.0, \"flexibility_factor\": 0.5, "
        "\"safety_mode\": 0, \"script_config\": {\"label\": \"road\", \"iterations\": 1, \"mode\": 1}}}}";
    // Status 3 is the reply to an accepted configuration.
    EXPECT_EQ(statusOf(c.request(config)), 3);
    auto frame = sim_->waitForFrame(
        [](const robotsim::ReceivedFrame& f) { return f.tx.config && f.tx.config->controller_config; }, kWait,
        true);
    ASSERT_TRUE(frame);
    // The client's controller 18 reaches the robot as 7.
    EXPECT_EQ(frame->tx.config->controller_config->controller, 7);
    ASSERT_EQ(frame->tx.config->controller_config->target_pos.size(), 6u);
    // 90 / 180 × 3.14 = 1.57; the test expects the host's 3.14 rather than the exact value of pi,
    // so EXPECT_DOUBLE_EQ would fail against M_PI.
    EXPECT_DOUBLE_EQ(frame->tx.config->controller_config->target_pos[0], 90 / 180.0 * 3.14);

    // Start: running, with live feedback in the replies.
    EXPECT_EQ(statusOf(requestWhileControllerWaits(c, action(4))), 5);
    const std::string running = c.pollUntil(4);
    EXPECT_EQ(statusOf(running), 4);
    EXPECT_NE(running.find("\"feedback\": {"), std::string::npos);
    EXPECT_NE(running.find("\"joint_position\""), std::string::npos);

    // Record two live points under the configured label and list it.
    EXPECT_EQ(statusOf(c.request(action(7))), 7);
    const std::string recordPoint = "{\"meta\": {\"action\": 9}, \"data\": {}}";
    EXPECT_EQ(statusOf(c.request(recordPoint)), 7);
    // Spaces the two recorded points apart in time.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(statusOf(c.request(recordPoint)), 7);
    EXPECT_EQ(statusOf(c.request(action(8))), 4);
    std::ifstream file(recordings_ / "road.csv");
    std::stringstream content;
    content << file.rdbuf();
    // One "desired_time" entry per recorded point, so exactly 2 for the two requests.
    EXPECT_EQ(occurrences(content.str(), "\"desired_time\""), 2) << content.str();
    const std::string listed = c.request(action(12));
    EXPECT_TRUE(inOrder(listed, {"\"configuration\": {", "\"scripts\": [", "\"road\""})) << listed;

    // Stop: pending, then ready again.
    EXPECT_EQ(statusOf(requestWhileControllerWaits(c, action(5))), 5);
    EXPECT_EQ(statusOf(c.pollUntil(2)), 2);

    EXPECT_FALSE(c.close());
    ASSERT_TRUE(waitForClients(0));
    ASSERT_TRUE(sim_->waitForNoOpenClients(kWait));
    const std::string text = out.take();
    // inOrder checks only that these lines come in this order; other lines may come between them.
    EXPECT_TRUE(
        inOrder(text, {"Added client.\n", "setup websocket server\n", "handshaking with client done\n",
                       "requested to connect to robot\n", "connected\n", "gracefully closed by client\n",
                       "called terminate from backend_executor\n", "in abrupt stop robot\n",
                       "stopped robot\n", "removed client\n"}))
        << text;
}

TEST_F(EndToEnd, TwoMessagesBackToBackAreAnsweredInOrder)
{
    Client c(port());
    ASSERT_FALSE(c.connect());
    // Were the first message left in the read buffer, the second request would read as
    // unparseable text and be answered as a plain poll.
    ASSERT_FALSE(c.write(action(0)));
    // Both requests go out before either reply is read, so the host gets them back to back.
    ASSERT_FALSE(c.write(action(12)));
    auto first = c.read();
    auto second = c.read();
    ASSERT_TRUE(first && second) << c.lastError().message();
    EXPECT_EQ(*first, kDefaultReply);
    EXPECT_NE(second->find("\"configuration\": {"), std::string::npos) << *second;
    EXPECT_FALSE(c.close());
}

TEST_F(EndToEnd, ReplyLargerThanTheSocketBuffersArrivesIntact)
{
    // Labels stored earlier are loaded when the connection starts and listed in the reply.
    constexpr int kLabels = 100000;
    {
        std::ofstream list(recordings_ / "bucket_list.txt");
        for (int i = 0; i < kLabels; ++i)
            list << "recording_number_" << i << "\n";
    }
    Client c(port());
    beast::error_code handshake;
    {
        StdoutDiscarded quiet;  // the store prints every label it loads
        handshake = c.connect();
    }
    ASSERT_FALSE(handshake) << handshake.message();
    ASSERT_FALSE(c.write(action(12)));
    // Read only once the write has stalled on full socket buffers, however long the reply
    // takes to build.
    ASSERT_TRUE(waitUntilStalled(beast::get_lowest_layer(c.ws()).socket()));
    // A longer wait than the default, for a reply of several megabytes.
    auto reply = c.read(30s);
    ASSERT_TRUE(reply) << c.lastError().message();
    EXPECT_GT(reply->size(), 2u * 1024 * 1024);
    EXPECT_TRUE(inOrder(
        *reply, {"\"recording_number_0\"", "\"recording_number_50000\"", "\"recording_number_99999\"", "]"}));
    // Each label exactly once: no piece of the reply was lost or sent twice when the stalled write
    // resumed.
    EXPECT_EQ(occurrences(*reply, "\"recording_number_"), kLabels);
    EXPECT_EQ(c.request(action(0)), kDefaultReply);
    EXPECT_FALSE(c.close());
}

// A text reply that is not UTF-8 must make the client drop the connection: a label that is not
// is refused even in a binary message, and a list line that is not stays out of the reply.
TEST_F(EndToEnd, LabelsThatAreNotUtf8NeverReachAReply)
{
    // A lone 0xE9 byte is not valid UTF-8, so "caf\xe9" is the bad list line and "good" the good
    // one.
    const std::string list = "good\ncaf\xe9\n";
    std::ofstream(recordings_ / "bucket_list.txt", std::ios::binary) << list;
    StdoutCapture out;
    Client c(port());
    ASSERT_FALSE(c.connect());
    // Sent as a binary message, so the label with 0xFF and 0xFE, bytes that never occur in UTF-8,
    // reaches the host; the host must answer with error 2506.
    ASSERT_FALSE(
        c.write("{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": {\"controller\": 8, "
                "\"target_position_seq\": [[1, 2, 3, 4, 5, 6]], \"target_time_seq\": [1], "
                "\"script_config\": {\"label\": \"bad\xff\xfe\", \"iterations\": 1, \"mode\": 1}}}}",
                true));
    auto reply = c.read();
    ASSERT_TRUE(reply) << c.lastError().message();
    EXPECT_NE(reply->find("\"code\": 2506"), std::string::npos) << *reply;

    ASSERT_FALSE(c.write(action(12)));
    reply = c.read();
    ASSERT_TRUE(reply) << c.lastError().message();  // the client checks the text it reads
    EXPECT_TRUE(inOrder(*reply, {"\"scripts\": [", "\"good\"", "]"})) << *reply;
    EXPECT_EQ(reply->find("caf"), std::string::npos) << *reply;
    EXPECT_FALSE(c.close());
    std::ostringstream kept;
    kept << std::ifstream(recordings_ / "bucket_list.txt", std::ios::binary).rdbuf();
    // The list file stays byte for byte as written: the bad line is kept out of the reply only.
    EXPECT_EQ(kept.str(), list);
    // The refused label leaves no recording file behind.
    EXPECT_FALSE(std::filesystem::exists(recordings_ / "bad\xff\xfe.csv"));
}

TEST_F(EndToEnd, ActionOutsideTheRangeEndsTheConnectionWithoutReply)
{
    // 13 is just past the range, -1 below it, 100000 far past it; each must end the connection.
    for (const char* bad : {"13", "-1", "100000"}) {
        SCOPED_TRACE(bad);
        StdoutCapture out;
        Client c(port());
        ASSERT_FALSE(c.connect());
        ASSERT_FALSE(c.write(std::string("{\"meta\": {\"action\": ") + bad + "}}"));
        EXPECT_FALSE(c.read(kWait));
        // A timeout would mean the host merely stayed silent; any other error means the connection
        // was ended.
        EXPECT_NE(c.lastError(), net::error::timed_out);
        ASSERT_TRUE(waitForClients(0));
        const std::string text = out.take();
        EXPECT_TRUE(inOrder(text, {"Failed to parse stream\n", "failed to prepare response to write\n",
                                   "called terminate from backend_executor\n", "removed client\n"}))
            << text;
    }
}

TEST_F(EndToEnd, GracefulCloseTerminatesOnceAndReleasesOnce)
{
    StdoutCapture out;
    Client c(port());
    ASSERT_FALSE(c.connect());
    c.request(action(0));
    EXPECT_FALSE(c.close());
    ASSERT_TRUE(waitForClients(0));
    const std::string text = out.take();
    EXPECT_TRUE(inOrder(text, {"gracefully closed by client\n", "called terminate from backend_executor\n",
                               "removed client\n"}))
        << text;
    // Exactly once each, however the connection's end is reached.
    EXPECT_EQ(occurrences(text, "called terminate from backend_executor\n"), 1);
    EXPECT_EQ(occurrences(text, "removed client\n"), 1);
}

TEST_F(EndToEnd, RobotIsStoppedWhenTheClientVanishesWhileItRuns)
{
    StdoutCapture out;
    Client c(port());
    ASSERT_FALSE(c.connect());
    c.request(action(1));
    ASSERT_EQ(statusOf(c.pollUntil(2)), 2);
    c.request(action(4));
    ASSERT_EQ(statusOf(c.pollUntil(4)), 4);
    // The simulator records the state it reported once that frame has been answered, which may
    // come after the reply that saw it.
    ASSERT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateRunning; }, kWait));

    // Cuts the connection with no close handshake, as a vanished client would.
    c.drop();
    // The robot link keeps sending stop frames until the simulator reports idle.
    EXPECT_TRUE(sim_->waitForFrame(
        [](const robotsim::ReceivedFrame& f) { return f.tx.interrupt.action == 1; }, kWait, true));
    EXPECT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateIdle; }, kWait));
    ASSERT_TRUE(waitForClients(0));
    EXPECT_TRUE(sim_->waitForNoOpenClients(kWait));
    const std::string text = out.take();
    EXPECT_TRUE(inOrder(text, {"failed to read : ", " and reported error code : ", "\n",
                               "called terminate from backend_executor\n", "in abrupt stop robot\n",
                               "stopped robot\n", "removed client\n"}))
        << text;
}

TEST_F(EndToEnd, CapacityIsEnforcedAndAFreedPlaceIsReused)
{
    stopAll();
    // Restarted with room for only two clients.
    startAll(2);
    Client a(port()), b(port()), refused(port());
    ASSERT_FALSE(a.connect());
    ASSERT_FALSE(b.connect());
    EXPECT_EQ(clients(), 2);

    // The handshake itself fails, with a 503 response, and the count stays at two.
    EXPECT_TRUE(refused.connect());
    EXPECT_EQ(refused.handshakeResponse().result(), http::status::service_unavailable);
    EXPECT_EQ(clients(), 2);

    // Closing one client frees its place for the next connect.
    EXPECT_FALSE(a.close());
    ASSERT_TRUE(waitForClients(1));
    Client c(port());
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(clients(), 2);
    EXPECT_EQ(c.request(action(0)), kDefaultReply);
}

TEST_F(EndToEnd, ManyClientsEachWithTheirOwnRobotLink)
{
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < kClients; ++i) {
        cs.push_back(std::make_unique<Client>(port()));
        ASSERT_FALSE(cs.back()->connect());
        // Each connect is answered with the pending status 5 first.
        EXPECT_EQ(statusOf(requestWhileControllerWaits(*cs.back(), action(1))), 5);
    }
    EXPECT_TRUE(sim_->waitForClients(kClients, kWait));
    for (auto& c : cs)
        EXPECT_EQ(statusOf(c->pollUntil(2)), 2);

    Client extra(port());
    // The ninth client is refused: eight is the default capacity, the one /status reports.
    EXPECT_TRUE(extra.connect());
    EXPECT_EQ(extra.handshakeResponse().result(), http::status::service_unavailable);

    for (auto& c : cs)
        EXPECT_FALSE(c->close());
    EXPECT_TRUE(waitForClients(0));
    EXPECT_TRUE(sim_->waitForNoOpenClients(kWait));
}

TEST_F(EndToEnd, PlainHttpRequestsGetTheJsonStatus)
{
    Client ws(port());
    ASSERT_FALSE(ws.connect());

    HttpClient http(port());
    beast::error_code ec;
    auto res = http.exchange("GET /status HTTP/1.1\r\nHost: x\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), http::status::ok);
    // The test expects this exact Server header value.
    EXPECT_EQ(res[http::field::server], "Boost.Beast/300");
    EXPECT_EQ(res[http::field::content_type], "application/json");
    // Only the WebSocket client counts; the HTTP connection is never a client.
    EXPECT_EQ(res.body(), "{\n \"connected_clients\": 1,\n \"capacity\": 8\n}");
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    EXPECT_TRUE(res.keep_alive());

    // Kept alive: a second request on the same connection, this one asking to close.
    res = http.exchange("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n[1,2]",
                        ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(http.closedByPeer());

    HttpClient old(port());
    // An HTTP/1.0 request without a keep-alive header gets a 1.0 reply and the connection closed.
    res = old.exchange("GET / HTTP/1.0\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.version(), 10u);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(old.closedByPeer());

    HttpClient garbage(port());
    // A line that is not HTTP gets 400 and a closed connection, and the client count stays 1.
    res = garbage.exchange("NOT HTTP AT ALL\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_TRUE(garbage.closedByPeer());
    EXPECT_EQ(clients(), 1);
}

TEST_F(EndToEnd, BadUpgradeRequestIsRefusedAndTheLinkShutDown)
{
    StdoutCapture out;
    HttpClient raw(port());
    beast::error_code ec;
    // An upgrade without Sec-WebSocket-Key and Sec-WebSocket-Version, which the WebSocket
    // handshake requires, so it is refused with 400.
    auto res =
        raw.exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), http::status::bad_request);
    ASSERT_TRUE(waitForClients(0));
    const std::string text = out.take();
    // The connection is counted as added before its handshake fails, and still removed after.
    EXPECT_TRUE(inOrder(text, {"Added client.\n", "setup websocket server\n", "failed to shake hands : ",
                               "called terminate from backend_executor\n", "removed client\n"}))
        << text;
}

TEST_F(EndToEnd, OversizedMessageEndsTheConnection)
{
    StdoutCapture out;
    Client c(port());
    ASSERT_FALSE(c.connect());
    // One byte over 16 MiB; the test expects the host to end the connection instead of replying.
    c.write(std::string(16 * 1024 * 1024 + 1, 'x'));
    EXPECT_FALSE(c.read(kWait));
    ASSERT_TRUE(waitForClients(0));
    const std::string text = out.take();
    EXPECT_TRUE(inOrder(
        text, {"failed to read : ", "\n", "called terminate from backend_executor\n", "removed client\n"}))
        << text;
}

TEST_F(EndToEnd, ClientVanishingMidMessageEndsTheConnection)
{
    StdoutCapture out;
    Client c(port());
    ASSERT_FALSE(c.connect());
    // A masked text frame announcing 100 bytes, of which 4 arrive.
    std::string frame = "\x81\xE4";
    frame += std::string("\x01\x02\x03\x04", 4);
    frame += "abcd";
    ASSERT_FALSE(c.sendRaw(frame));
    // Gives the host time to read the partial frame before the connection is cut.
    std::this_thread::sleep_for(50ms);
    c.drop();
    ASSERT_TRUE(waitForClients(0));
    const std::string text = out.take();
    EXPECT_TRUE(
        inOrder(text, {"failed to read : ", "called terminate from backend_executor\n", "removed client\n"}))
        << text;
}

TEST_F(EndToEnd, SilentTcpClientIsDroppedWithoutAdmission)
{
    stopAll();
    // Restarted with a short limit for finishing the HTTP request, so the test need not wait long.
    requestTimeout_ = 300ms;
    startAll();
    HttpClient silent(port());
    // A connection that sends nothing is closed by the host and never counted as a client.
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_EQ(clients(), 0);

    // A half-sent request times out the same way.
    HttpClient half(port());
    net::write(half.socket(), net::buffer(std::string("GET / HTTP/1.1\r\nHost:")));
    EXPECT_TRUE(half.closedByPeer());
    EXPECT_EQ(clients(), 0);
}

TEST_F(EndToEnd, StoppingTheHostStopsEveryRobotAndReleasesEveryClient)
{
    StdoutCapture out;
    Client running(port()), idle(port());
    ASSERT_FALSE(running.connect());
    ASSERT_FALSE(idle.connect());
    running.request(action(1));
    ASSERT_EQ(statusOf(running.pollUntil(2)), 2);
    running.request(action(4));
    ASSERT_EQ(statusOf(running.pollUntil(4)), 4);

    // The clients read meanwhile, so they answer the host's close as a browser would.
    std::thread stopper([this] { host_->stop(); });
    EXPECT_FALSE(running.read(kWait));
    EXPECT_FALSE(idle.read(kWait));
    stopper.join();
    EXPECT_EQ(clients(), 0);
    // The robot that was running ends idle, stopped by the host's shutdown.
    EXPECT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateIdle; }, kWait));
    EXPECT_TRUE(sim_->waitForNoOpenClients(kWait));
    const std::string text = out.take();
    // Two clients: each must be terminated and removed exactly once.
    EXPECT_EQ(occurrences(text, "called terminate from backend_executor\n"), 2) << text;
    EXPECT_EQ(occurrences(text, "removed client\n"), 2) << text;
    EXPECT_NE(text.find("stopped robot\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace e2e
