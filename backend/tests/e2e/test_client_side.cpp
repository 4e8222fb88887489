// The host against its clients: silent ones, foreign web pages, clients waiting while others'
// blocking work runs, and its own shutdown.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using EndToEndClients = HostFixture;

const char* const kDefaultReply =
    "{\n \"meta\": {\n  \"status\": 1\n },\n \"error\": null,\n \"data\": null\n}";

std::string jointJog(double speed)
{
    return "{\"meta\": {\"action\": 3}, \"data\": {\"control_input\": {\"jog_joint\": [" +
           std::to_string(speed) + ", 0, 0, 0, 0, 0]}}}";
}

// A client that sends one jog request and then nothing, while its socket stays open (a laptop
// gone to sleep, a dropped Wi-Fi link): the host pings it, hears nothing and stops the robot.
TEST_F(EndToEndClients, SilentClientStopsItsJoggingRobotWithinTheLimit)
{
    stopAll();
    clientTimeout_ = 1s;
    startAll();
    StdoutCapture out;
    Client c(port());
    ASSERT_FALSE(c.connect());
    c.request(action(1));
    ASSERT_EQ(statusOf(c.pollUntil(2)), 2);
    c.request(action(4));
    ASSERT_EQ(statusOf(c.pollUntil(4)), 4);
    ASSERT_EQ(statusOf(c.request(jointJog(0.5))), 4);
    const auto lastReply = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.jpos[0] > 0.01; }, kWait));

    // From here the client reads nothing, so it answers no ping.
    ASSERT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateIdle; }, kWait));
    const auto stoppedAfter = std::chrono::steady_clock::now() - lastReply;
    EXPECT_GE(stoppedAfter, clientTimeout_ / 2);
    // Well before the robot link's own 5 s limit could have played a part.
    EXPECT_LT(stoppedAfter, clientTimeout_ + 3s);
    ASSERT_TRUE(waitForClients(0));
    const std::string text = out.take();
    EXPECT_TRUE(inOrder(text, {"failed to read : ", "called terminate from backend_executor\n",
                               "in abrupt stop robot\n", "stopped robot\n", "removed client\n"}))
        << text;
}

// A client whose browser answers pings is never dropped for being quiet.
TEST_F(EndToEndClients, QuietClientThatAnswersPingsIsKept)
{
    stopAll();
    clientTimeout_ = 2s;  // half of it for each pong to come back, however loaded the machine
    startAll();
    Client c(port());
    ASSERT_FALSE(c.connect());
    int pings = 0;
    c.ws().control_callback([&pings](websocket::frame_type kind, beast::string_view) {
        pings += kind == websocket::frame_type::ping ? 1 : 0;
    });
    beast::flat_buffer buffer;
    std::optional<beast::error_code> readDone;
    c.ws().async_read(buffer, [&readDone](beast::error_code ec, std::size_t) { readDone = ec; });
    // Three pings at half the limit each: quiet for one and a half limits.
    ASSERT_TRUE(c.runUntil([&] { return pings >= 3 || readDone.has_value(); }));
    ASSERT_FALSE(readDone) << readDone->message();
    EXPECT_EQ(clients(), 1);

    const std::string poll = action(0);
    c.ws().async_write(net::buffer(poll), [](beast::error_code, std::size_t) {});
    ASSERT_TRUE(c.runUntil([&] { return readDone.has_value(); }));
    ASSERT_FALSE(*readDone) << readDone->message();
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), kDefaultReply);
    EXPECT_FALSE(c.close());
}

// A long reply over a slow link takes longer than the limit to get through: the client is
// there as long as the reply moves.
TEST_F(EndToEndClients, ClientTakingInALongReplySlowlyIsKept)
{
    stopAll();
    clientTimeout_ = 1s;
    startAll();
    {
        std::ofstream list(recordings_ / "bucket_list.txt");
        for (int i = 0; i < 20000; ++i)
            list << "recording_number_" << i << "\n";
    }
    Client c(port());
    auto& socket = beast::get_lowest_layer(c.ws()).socket();
    socket.open(tcp::v4());
    socket.set_option(net::socket_base::receive_buffer_size(8192));  // little room to hide in
    beast::error_code handshake;
    std::chrono::steady_clock::time_point shaken;
    {
        StdoutDiscarded quiet;  // the store prints every label it loads
        handshake = c.connect();
        shaken = std::chrono::steady_clock::now();
    }
    ASSERT_FALSE(handshake) << handshake.message();
    ASSERT_FALSE(c.write(action(12)));
    // Measured, not assumed: a request that left late would find the client dropped already.
    ASSERT_LT(std::chrono::steady_clock::now() - shaken, clientTimeout_ / 2)
        << "the client took that long to send its request";
    // Taken in at about 1.5 MB/s.
    beast::error_code ec;
    beast::flat_buffer buffer;
    const auto begin = std::chrono::steady_clock::now();
    do {
        c.ws().read_some(buffer, 16384, ec);
        std::this_thread::sleep_for(10ms);
    } while (!ec && !c.ws().is_message_done());
    ASSERT_FALSE(ec) << ec.message() << " after " << (std::chrono::steady_clock::now() - begin).count() / 1e9
                     << " s";
    EXPECT_GT(std::chrono::steady_clock::now() - begin, 2 * clientTimeout_);
    const std::string reply = beast::buffers_to_string(buffer.data());
    EXPECT_TRUE(inOrder(reply, {"\"recording_number_0\"", "\"recording_number_19999\"", "]"}));
    EXPECT_EQ(c.request(action(0)), kDefaultReply);
    EXPECT_FALSE(c.close());
}

// A client that answers no ping while it waits between requests: each request is a sign of
// it when it arrives, and so is every bit of the reply it takes in, from the reply's start.
TEST_F(EndToEndClients, ClientThatKeepsSendingIsKeptThroughALongReply)
{
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
    };
    // The client's own delays are measured, not assumed (a sanitized client on a loaded machine
    // may oversleep by a good part of a second): a run in which the client did not keep to its
    // pacing says nothing of the host, and is made again with a longer limit.
    for (std::chrono::milliseconds limit = 1s;; limit *= 2) {
        ASSERT_LE(limit, 8s) << "the client never kept to its pacing";
        stopAll();
        clientTimeout_ = limit;
        startAll();
        // A list reply of about 8 MB, far more than the sockets hold.
        {
            std::ofstream list(recordings_ / "bucket_list.txt");
            for (int i = 0; i < 8000; ++i)
                list << std::string(1000, 'r') << i << "\n";
        }
        Client c(port());
        auto& socket = beast::get_lowest_layer(c.ws()).socket();
        socket.open(tcp::v4());
        socket.set_option(net::socket_base::receive_buffer_size(65536));
        beast::error_code handshake;
        Clock::time_point shaken;
        {
            StdoutDiscarded quiet;  // the store prints every label it loads
            handshake = c.connect();
            shaken = Clock::now();
        }
        ASSERT_FALSE(handshake) << handshake.message();
        // Half the limit after the handshake the request, and 1.2 limits after the handshake
        // (past the latest end of a silent client, an eighth after the limit) the first bit of
        // the reply taken in: quiet for longer than the limit, but never for the limit after
        // a sign.
        std::this_thread::sleep_until(shaken + limit / 2);
        const auto written = c.write(action(12));
        const auto sent = Clock::now();
        std::this_thread::sleep_until(shaken + limit * 6 / 5);
        const auto reading = Clock::now();
        if (sent - shaken > limit * 7 / 10 || reading - sent > limit * 4 / 5) {
            std::cout << "with a limit of " << ms(limit) << " the request went out " << ms(sent - shaken)
                      << " after the handshake and the reading began " << ms(reading - sent)
                      << " after it; again with a longer limit" << std::endl;
            continue;
        }
        ASSERT_FALSE(written) << written.message();
        beast::error_code ec;
        beast::flat_buffer buffer;
        do
            c.ws().read_some(buffer, 65536, ec);
        while (!ec && !c.ws().is_message_done());
        ASSERT_FALSE(ec) << ec.message() << " (limit " << ms(limit) << ", request " << ms(sent - shaken)
                         << " after the handshake, reading " << ms(reading - sent) << " after the request)";
        // At once: the client answers no ping, and its last sign was the reply's end.
        EXPECT_EQ(c.request(action(0)), kDefaultReply);
        EXPECT_FALSE(c.close());
        EXPECT_TRUE(inOrder(beast::buffers_to_string(buffer.data()), {"r7999\"", "]"}));
        return;
    }
}

TEST_F(EndToEndClients, ForeignWebPagesAreRefusedBeforeAdmission)
{
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        std::string refusal;  // the console line; empty when admitted
    };
    const std::string p = std::to_string(port());
    const std::string self = "127.0.0.1:" + p;
    const Case cases[] = {
        {self, std::nullopt, ""},                // not a browser
        {"rebind.test:" + p, std::nullopt, ""},  // nor is this one, whatever its Host
        {self, "http://127.0.0.1:" + p, ""},
        {self, std::string("http://localhost:3000"), ""},  // a local UI server, any port
        {"LOCALHOST.:" + p, std::string("http://localhost:3000"), ""},
        {"[::1]:" + p, std::string("http://[::1]:8080"), ""},
        {"127.0.0.5", std::string("http://127.0.0.5:8080"), ""},
        {"192.0.2.7:" + p, std::string("http://192.0.2.7:8080"), ""},  // the host's own pages by address
        // A page whose name was made to resolve to 127.0.0.1 (DNS rebinding).
        {"rebind.test:" + p, std::string("http://rebind.test:8000"),
         "refused connection for host rebind.test:" + p},
        {"Evil.Example.", std::string("http://evil.example"), "refused connection for host Evil.Example."},
        {"robot.lan:" + p, std::string("https://ROBOT.lan:8443"),
         "refused connection for host robot.lan:" + p},
        {self, std::string("http://evil.example"), "refused connection from origin http://evil.example"},
        {self, std::string("null"), "refused connection from origin null"},  // sandboxed frames, local files
        {self, std::string("http://192.0.2.7"), "refused connection from origin http://192.0.2.7"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.origin.value_or("(no origin)") + " to " + k.host);
        StdoutCapture out;
        Client c(port());
        const auto ec = c.connectAs(k.host, k.origin);
        if (k.refusal.empty()) {
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(c.request(action(0)), kDefaultReply);
            EXPECT_FALSE(c.close());
            ASSERT_TRUE(waitForClients(0));
        } else {
            EXPECT_TRUE(ec);
            EXPECT_EQ(c.handshakeResponse().result(), http::status::forbidden);
            EXPECT_EQ(c.handshakeResponse().body(), "{\n \"error\": \"origin not allowed\"\n}");
            EXPECT_EQ(clients(), 0);
            const std::string text = out.take();
            EXPECT_NE(text.find(k.refusal + "\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("Added client."), std::string::npos) << text;
        }
    }

    // Widened by the operator: a page served by name, and a page elsewhere.
    stopAll();
    allowedOrigins_ = {"https://ui.example:8443", "http://robot.lan:8080"};
    startAll();
    const std::string host = "127.0.0.1:" + std::to_string(port());
    Client allowed(port()), byName(port()), otherPort(port());
    EXPECT_FALSE(allowed.connectAs(host, std::string("https://ui.example:8443")));
    EXPECT_FALSE(
        byName.connectAs("robot.lan:" + std::to_string(port()), std::string("http://robot.lan:8080")));
    EXPECT_TRUE(otherPort.connectAs(host, std::string("https://ui.example")));
    EXPECT_EQ(otherPort.handshakeResponse().result(), http::status::forbidden);
    EXPECT_FALSE(allowed.close());
    EXPECT_FALSE(byName.close());
}

// Four connections blocked in executor work (two connecting to a controller that does not
// answer, two stopping a robot that never reports idle) while another client polls and stops.
TEST_F(EndToEndClients, ClientIsAnsweredPromptlyWhileOthersBlock)
{
    Client observer(port());
    ASSERT_FALSE(observer.connect());
    observer.request(action(1));
    ASSERT_EQ(statusOf(observer.pollUntil(2)), 2);

    std::vector<std::unique_ptr<Client>> stoppers;
    for (int i = 0; i < 2; ++i) {
        stoppers.push_back(std::make_unique<Client>(port()));
        ASSERT_FALSE(stoppers.back()->connect());
        stoppers.back()->request(action(1));
        ASSERT_EQ(statusOf(stoppers.back()->pollUntil(2)), 2);
    }

    Blackhole blackhole;
    std::ofstream(ipFile_) << "127.0.0.1\n" << blackhole.port() << "\n";
    const auto connectors = clientsSending(port(), 2, action(1));
    ASSERT_TRUE(waitFor([&] { return blackhole.waiting() >= 2; }));

    // The robot stays in its error state, so the stop at each stopper's end loops. Each link
    // must have read that state before its end, or its stop would take the last idle state
    // read for the robot stopping.
    sim_->setErrorState(2600);
    for (int client : {1, 2}) {
        ASSERT_TRUE(sim_->waitForArm(
            client, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateError; }, kWait));
        // Lock-step: the frame after next is sent only once the link has stored the next one.
        const std::size_t sent = sim_->arm(client).frames_sent;
        ASSERT_TRUE(sim_->waitForArm(
            client, [sent](const robotsim::ArmSnapshot& a) { return a.frames_sent >= sent + 3; }, kWait));
    }
    ASSERT_EQ(statusOf(observer.pollUntil(6)), 6);
    sim_->clearReceived();
    for (auto& s : stoppers)
        s->drop();
    for (int client : {1, 2})
        ASSERT_TRUE(sim_->waitForFrame(
            [client](const robotsim::ReceivedFrame& f) {
                return f.client == client && f.tx.interrupt.action == 1;
            },
            kWait, true));

    std::vector<std::chrono::steady_clock::duration> times;
    for (int i = 0; i < 10; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        const std::string reply = observer.request(action(i % 2 == 0 ? 0 : 5));
        times.push_back(std::chrono::steady_clock::now() - begin);
        EXPECT_EQ(statusOf(reply), 6) << reply;  // the robot's error, as the others see it
    }
    EXPECT_EQ(blackhole.waiting(), 2);
    // Blocked behind the others, a reply would take seconds: until a connect gives up, or the
    // ten seconds a stop keeps trying.
    EXPECT_LT(*std::max_element(times.begin(), times.end()), 1s);

    // Let the others finish: the robot reaches idle, the connects are refused.
    sim_->clearErrorState();
    blackhole.close();
    for (auto& c : connectors) {
        auto reply = c->read();
        ASSERT_TRUE(reply) << c->lastError().message();
        EXPECT_NE(reply->find("\"code\": 2003"), std::string::npos) << *reply;
    }
    EXPECT_TRUE(waitForClients(3));
}

// Anyone may pad a request past the large size. Six padded connects to a controller that
// does not answer hold nobody up: not another client's large poll, nor the stop of a client
// that sent a large jog request and vanished.
TEST_F(EndToEndClients, PaddedConnectsHoldUpNeitherLargeRequestsNorAStop)
{
    stopAll();
    clientTimeout_ = 2s;
    startAll();
    Client jogger(port()), observer(port());
    ASSERT_FALSE(jogger.connect());
    ASSERT_FALSE(observer.connect());
    jogger.request(action(1));
    ASSERT_EQ(statusOf(jogger.pollUntil(2)), 2);
    jogger.request(action(4));
    ASSERT_EQ(statusOf(jogger.pollUntil(4)), 4);

    Blackhole blackhole;
    std::ofstream(ipFile_) << "127.0.0.1\n" << blackhole.port() << "\n";
    const auto connectors = clientsSending(port(), 6, padded(action(1)));
    // All at once: one connect gives up only after 5 s. The others keep talking meanwhile.
    EXPECT_TRUE(waitFor(
        [&] {
            observer.request(action(0));
            return statusOf(jogger.request(action(0))) == 4 && blackhole.waiting() >= 6;
        },
        4s))
        << blackhole.waiting() << " connects under way";

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(statusOf(observer.request(padded(action(0)))), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);

    ASSERT_EQ(statusOf(jogger.request(padded(jointJog(0.5)))), 4);
    const auto lastReply = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.jpos[0] > 0.01; }, kWait));
    // From here the jogger reads nothing.
    ASSERT_TRUE(sim_->waitForArm(
        0, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateIdle; }, kWait));
    EXPECT_LT(std::chrono::steady_clock::now() - lastReply, clientTimeout_ + 2s);
    blackhole.close();
}

// Large requests are read and run away from the I/O threads; they are answered like any other,
// in order with the small ones around them.
TEST_F(EndToEndClients, LargeRequestsAreAnsweredInOrder)
{
    Client c(port());
    ASSERT_FALSE(c.connect());
    const std::string large =
        "{\"meta\": {\"action\": 12}, \"padding\": \"" + std::string(4 << 20, 'x') + "\"}";
    const std::string outOfRange =
        "{\"meta\": {\"action\": 13}, \"padding\": \"" + std::string(1 << 20, 'x') + "\"}";
    ASSERT_FALSE(c.write(action(0)));
    ASSERT_FALSE(c.write(large));
    ASSERT_FALSE(c.write(action(0)));
    auto first = c.read(), second = c.read(), third = c.read();
    ASSERT_TRUE(first && second && third) << c.lastError().message();
    EXPECT_EQ(*first, kDefaultReply);
    EXPECT_NE(second->find("\"configuration\": {"), std::string::npos) << second->substr(0, 200);
    EXPECT_EQ(*third, kDefaultReply);

    StdoutCapture out;
    ASSERT_FALSE(c.write(outOfRange));
    EXPECT_FALSE(c.read());
    ASSERT_TRUE(waitForClients(0));
    EXPECT_TRUE(inOrder(out.take(), {"Failed to parse stream\n", "failed to prepare response to write\n",
                                     "called terminate from backend_executor\n", "removed client\n"}));
}

// Bytes that a client sends right behind its upgrade request, before the handshake's answer,
// are its first frames.
TEST_F(EndToEndClients, FrameSentWithTheUpgradeRequestIsAnswered)
{
    HttpClient raw(port());
    const std::string poll = action(0);
    std::string frame = "\x81";
    frame += static_cast<char>(0x80 | poll.size());
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < poll.size(); ++i)
        frame += static_cast<char>(poll[i] ^ mask[i % 4]);
    const std::string upgrade =
        "GET /ui HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Cookie: " +
        std::string(3000, 'c') + "\r\n\r\n";
    beast::error_code ec;
    const auto res = raw.exchange(upgrade + frame, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), http::status::switching_protocols);
    // The reply: one unmasked text frame, short enough for a one-byte length.
    const std::string expected = kDefaultReply;
    const std::string received = raw.readBytes(expected.size() + 2, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(received.size(), expected.size() + 2);
    EXPECT_EQ(static_cast<unsigned char>(received[0]), 0x81);
    EXPECT_EQ(static_cast<std::size_t>(received[1]), expected.size());
    EXPECT_EQ(received.substr(2), expected);
}

// Connections that never finish their HTTP request cannot crowd out a real client: beyond the
// limit the oldest is dropped.
TEST_F(EndToEndClients, StalledConnectionsMakeRoomForARealClient)
{
    stopAll();
    maxPending_ = 4;
    startAll();
    std::vector<std::unique_ptr<HttpClient>> stalled;
    for (int i = 0; i < 4; ++i)
        stalled.push_back(std::make_unique<HttpClient>(port()));
    ASSERT_TRUE(waitFor([&] { return host_->pendingCount() == 4; }));
    Client c(port());
    ASSERT_FALSE(c.connect(5s));
    EXPECT_EQ(c.request(action(0)), kDefaultReply);
    EXPECT_TRUE(stalled.front()->closedByPeer());
    EXPECT_LE(host_->pendingCount(), 4u);
    EXPECT_FALSE(c.close());
}

// On shutdown every client hears why: close code 1001, going away.
TEST_F(EndToEndClients, HostShutdownSaysGoingAway)
{
    Client a(port()), b(port());
    ASSERT_FALSE(a.connect());
    ASSERT_FALSE(b.connect());
    a.request(action(1));
    ASSERT_EQ(statusOf(a.pollUntil(2)), 2);
    std::thread stopper([this] { host_->stop(); });
    for (Client* c : {&a, &b}) {
        EXPECT_FALSE(c->read());
        EXPECT_EQ(c->lastError(), websocket::error::closed) << c->lastError().message();
        EXPECT_EQ(c->ws().reason().code, websocket::close_code::going_away);
    }
    stopper.join();
    EXPECT_EQ(clients(), 0);
    EXPECT_TRUE(sim_->waitForNoOpenClients(kWait));
}

}  // namespace
}  // namespace e2e
