// The host program itself: started as a process, stopped by a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

extern char** environ;

namespace e2e {
namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Bytes sent to the program listening on `port` that it has not read yet, or that have not
// reached it yet.
std::size_t bytesOnTheirWay(std::uint16_t port)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(port));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    std::size_t total = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = queues.find(':');
        if (local.find(hex) != std::string::npos)
            total += std::stoul(queues.substr(colon + 1), nullptr, 16);  // not read by it
        else if (remote.find(hex) != std::string::npos)
            total += std::stoul(queues.substr(0, colon), nullptr, 16);  // not taken in by it
    }
    return total;
}

// A frame as a client sends it (masked), whose header announces `announced` bytes: the payload
// given may be only the first of them. Text by default; not final when `more` follows.
std::string clientFrame(const std::string& payload, std::size_t announced, bool more = false,
                        unsigned char opcode = 0x1)
{
    std::string frame(1, static_cast<char>((more ? 0x00 : 0x80) | opcode));
    if (announced < 126) {
        frame += static_cast<char>(0x80 | announced);
    } else if (announced <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8)
            frame += static_cast<char>((announced >> shift) & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((announced >> shift) & 0xff);
    }
    // A zero key masks nothing, so the rest of the payload can follow as it is.
    frame.append(4, '\0');
    return frame + payload;
}

// Whether the peer has closed the connection (end of stream or reset) by `deadline`. Anything
// it sends first (a ping) is skipped.
bool closedByPeer(int fd, std::chrono::steady_clock::time_point deadline)
{
    char sink[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 5) > 0) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
        }
    }
    return false;
}

class HostProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/cobot_host_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "rec");
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts cobot_host on a free port; returns the port once it listens, 0 on failure.
    std::uint16_t start(const std::vector<std::string>& options = {})
    {
        log_ = dir_ / "host.log";
        const std::string ipFile = (dir_ / "ip.csv").string(), rec = (dir_ / "rec").string();
        std::vector<std::string> args = {COBOT_HOST_EXE, "--port",       "0", "--ip-file",
                                         ipFile,         "--recordings", rec};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return 0;
        }
        // Up to the text after the port, so that a line still being written is not read short.
        static const std::regex listening("listening on ws://127\\.0\\.0\\.1:([0-9]+) ");
        std::smatch m;
        std::string text;
        waitFor([&] {
            text = readFile(log_);
            return std::regex_search(text, m, listening);
        });
        return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
    }

    // The exit status once the process has ended, or -1 if it is still running after kWait.
    int waitExit()
    {
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // A host with a client timeout of `limit` seconds, and a client with a 4 KiB receive buffer
    // that has asked for a list reply of about 8 MB, far more than the two sockets can buffer.
    std::unique_ptr<Client> askForALongListOverASmallWindow(int limit)
    {
        if (!std::filesystem::exists(dir_ / "rec" / "bucket_list.txt")) {
            std::ofstream list(dir_ / "rec" / "bucket_list.txt");
            for (int i = 0; i < 8000; ++i)
                list << std::string(1000, 'a') << i << "\n";
        }
        const std::uint16_t port = start({"--client-timeout", std::to_string(limit)});
        EXPECT_NE(port, 0) << readFile(log_);
        auto c = std::make_unique<Client>(port);
        auto& socket = beast::get_lowest_layer(c->ws()).socket();
        socket.open(tcp::v4());
        socket.set_option(net::socket_base::receive_buffer_size(4096));
        if (port == 0 || c->connect() || c->write(action(12)))
            return nullptr;
        return c;
    }

    // Ends a host that a run could not use.
    void killHost()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The long list takes the host a while to build, and that counts as the client's silence:
    // on a loaded machine it can outlast a short client timeout, and the host then rightly
    // drops the client before the test could begin. Such a run proves nothing, so `run` (which
    // tells whether its premise held) is tried again with the limit doubled, up to 8 s.
    void withALimitThatTheListFits(const std::function<bool(int)>& run)
    {
        for (int limit = 2; limit <= 8; limit *= 2) {
            if (run(limit))
                return;
            if (::testing::Test::HasFatalFailure())
                return;
            std::cout << "the host dropped the client before the signal with a limit of " << limit
                      << " s; again with a longer limit\n";
            killHost();
        }
        ADD_FAILURE() << "the host could not build the list within 8 s\n" << readFile(log_);
    }

    std::filesystem::path dir_, log_;
    pid_t pid_ = -1;
};

TEST_F(HostProcess, HelpListsTheOptions)
{
    log_ = dir_ / "help.log";
    std::vector<std::string> args = {COBOT_HOST_EXE, "--help"};
    char* argv[] = {args[0].data(), args[1].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(waitExit(), 0);
    const std::string text = readFile(log_);
    for (const char* name : {"--address", "--port", "--capacity", "--threads", "--ip-file", "--recordings"})
        EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
}

// SIGINT and SIGTERM end every connection as on a disconnect and let the program exit.
TEST_F(HostProcess, SignalStopsItCleanly)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::uint16_t port = start();
        ASSERT_NE(port, 0) << readFile(log_);
        Client c(port);
        ASSERT_FALSE(c.connect());
        ASSERT_EQ(c.request(action(0)),
                  "{\n \"meta\": {\n  \"status\": 1\n },\n \"error\": null,\n \"data\": null\n}");

        ASSERT_EQ(::kill(pid_, sig), 0);
        // The connection is ended by the host, which says why.
        EXPECT_FALSE(c.read());
        EXPECT_EQ(c.lastError(), websocket::error::closed) << c.lastError().message();
        EXPECT_EQ(c.ws().reason().code, websocket::close_code::going_away);
        EXPECT_EQ(waitExit(), 0) << readFile(log_);
        const std::string text = readFile(log_);
        EXPECT_TRUE(
            inOrder(text, {"Added client.\n", "setup websocket server\n", "handshaking with client done\n",
                           "ending 1 connection(s)", "called terminate from backend_executor\n",
                           "removed client\n", "cobot_host stopped"}))
            << text;
    }
}

// A host killed mid-recording loses no recorded point: a fresh host on the same folder lists
// the recording with its points and plays it back.
TEST_F(HostProcess, RecordingSurvivesAKilledHost)
{
    robotsim::Options simOptions;
    simOptions.rate = 500;
    robotsim::RobotSim sim(simOptions);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    std::ofstream(dir_ / "ip.csv") << "127.0.0.1\n" << sim.port() << "\n";

    std::uint16_t port = start();
    ASSERT_NE(port, 0) << readFile(log_);
    {
        Client c(port);
        ASSERT_FALSE(c.connect());
        ASSERT_NO_FATAL_FAILURE(startRecording(c, "k9"));
        const std::string recordPoint = "{\"meta\": {\"action\": 9}, \"data\": {}}";
        ASSERT_EQ(statusOf(c.request(recordPoint)), 7);
        ASSERT_EQ(statusOf(c.request(recordPoint)), 7);
        ASSERT_EQ(::kill(pid_, SIGKILL), 0);
        EXPECT_EQ(waitExit(), 128 + SIGKILL);
    }
    EXPECT_EQ(readFile(dir_ / "rec" / "k9.csv"), "") << "the recording was never closed";

    port = start();
    ASSERT_NE(port, 0) << readFile(log_);
    Client c(port);
    ASSERT_FALSE(c.connect());
    const std::string listed = c.request(action(12));
    EXPECT_TRUE(inOrder(listed, {"\"scripts\": [", "\"k9\""})) << listed;
    const std::string recording = readFile(dir_ / "rec" / "k9.csv");
    EXPECT_TRUE(inOrder(recording, {"\"desired_time\": 0.05", "\"desired_time\": 0.1\n"})) << recording;
    // Playback reads it back and finds six joint values with a positive time in every point.
    EXPECT_EQ(statusOf(c.request("{\"meta\": {\"action\": 2}, \"data\": {\"controller_config\": "
                                 "{\"controller\": 11, \"script_config\": {\"label\": \"k9\", "
                                 "\"iterations\": 1}}}}")),
              3);
    EXPECT_FALSE(c.close());
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0);
    EXPECT_NE(readFile(log_).find("recovered bucket with ID : k9 , points : 2\n"), std::string::npos)
        << readFile(log_);
    sim.stop();
}

// The stop is bounded whatever the clients asked for: ten padded connects to a controller that
// does not answer (each may take 5 s) are cut short or finish together, and the close to
// clients that do not read waits at most the client timeout.
TEST_F(HostProcess, SignalEndsItWithinItsBoundWhateverIsQueued)
{
    Blackhole blackhole;
    std::ofstream(dir_ / "ip.csv") << "127.0.0.1\n" << blackhole.port() << "\n";
    const std::uint16_t port = start();
    ASSERT_NE(port, 0) << readFile(log_);
    const auto clients = clientsSending(port, 10, padded(action(1)));
    ASSERT_TRUE(waitFor([&] { return blackhole.waiting() >= 1; }));
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0) << readFile(log_);
    // Client timeout (5 s) plus the robot link's wait for its controller (5 s), plus a margin.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 12s) << readFile(log_);
    const std::string text = readFile(log_);
    EXPECT_TRUE(inOrder(text, {"ending 10 connection(s)", "cobot_host stopped"})) << text;
}

// A client that has stopped taking in its reply holds the stop no longer than it would hold
// its connection otherwise: the client timeout after its last sign.
TEST_F(HostProcess, SignalEndsItWithinTheClientTimeoutWhenAClientStopsReading)
{
    withALimitThatTheListFits([&](int limit) {
        const std::unique_ptr<Client> client = askForALongListOverASmallWindow(limit);
        EXPECT_TRUE(client);
        if (!client)
            return true;
        auto& socket = beast::get_lowest_layer(client->ws()).socket();
        // The reply has filled what the sockets hold: the client has read none of it, and
        // nothing more arrives.
        const bool stalled = waitUntilStalled(socket);
        if (readFile(log_).find("removed client") != std::string::npos)
            return false;
        EXPECT_TRUE(stalled);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(::kill(pid_, SIGTERM), 0);
        const int exit = waitExit();
        const auto took = std::chrono::steady_clock::now() - begin;
        const std::string log = readFile(log_);
        // The client's own timeout may still have come first, between the look above and
        // the signal: then the signal did not end the client.
        const auto ending = log.find("ending ");
        if (ending != std::string::npos && log.find("removed client") < ending)
            return false;
        EXPECT_EQ(exit, 0) << log;
        // The client timeout and its eighth, plus a margin for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(limit) * 9 / 8 + 6s);
        EXPECT_TRUE(inOrder(log, {"ending 1 connection(s)", "removed client\n", "cobot_host stopped"}))
            << log;
        return true;
    });
}

// A client that takes in a long reply slowly but steadily is kept while it does, but from the
// stop on it has the client timeout in all: the stop does not wait for the rest of the reply.
TEST_F(HostProcess, SignalEndsItWithinTheClientTimeoutWhenAClientReadsSlowly)
{
    withALimitThatTheListFits([&](int limit) {
        // Taken in below 400 kB/s: twenty seconds or more.
        const std::unique_ptr<Client> client = askForALongListOverASmallWindow(limit);
        EXPECT_TRUE(client);
        if (!client)
            return true;
        Client& c = *client;
        std::atomic<std::size_t> taken{0};
        std::atomic<bool> done{false};
        std::atomic<bool> cut{false};
        std::thread reader([&] {
            beast::flat_buffer buffer;
            beast::error_code ec;
            do {
                taken += c.ws().read_some(buffer, 4096, ec);
                buffer.consume(buffer.size());
                std::this_thread::sleep_for(10ms);
            } while (!ec && !done && !c.ws().is_message_done());
            cut = static_cast<bool>(ec);
        });
        struct Join {
            std::atomic<bool>& done;
            std::thread& t;
            ~Join()
            {
                done = true;
                t.join();
            }
        } join{done, reader};
        const bool began = waitFor([&] { return taken > 256 * 1024 || cut; });
        if (cut && taken <= 256 * 1024)
            return false;  // dropped while the reply was being built
        EXPECT_TRUE(began);
        if (!began)
            return true;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(::kill(pid_, SIGTERM), 0);
        EXPECT_EQ(waitExit(), 0) << readFile(log_);
        // The client timeout, plus a margin for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(limit) + 2s);
        EXPECT_LT(taken, 7u << 20) << "the reply was taken in whole before the host went";
        EXPECT_TRUE(
            inOrder(readFile(log_), {"ending 1 connection(s)", "removed client\n", "cobot_host stopped"}));
        return true;
    });
}

// Large requests still waiting for their turn to be read at the stop are dropped unread: every
// connection's end, and its robot's stop, comes at once, not after the others' requests.
TEST_F(HostProcess, SignalStopsEveryRobotAtOnceWhateverLargeRequestsWait)
{
    robotsim::Options simOptions;
    simOptions.rate = 500;
    robotsim::RobotSim sim(simOptions);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    std::ofstream(dir_ / "ip.csv") << "127.0.0.1\n" << sim.port() << "\n";
    // The clients read nothing while the others are set up: no pings are answered meanwhile.
    const std::uint16_t port = start({"--client-timeout", "120"});
    ASSERT_NE(port, 0) << readFile(log_);

    // Numbers take longer to read than their size in blanks.
    std::string large = "{\"meta\": {\"action\": 0}, \"data\": {\"control_input\": {\"jog_joint\": [0.5";
    while (large.size() < (6u << 20))
        large += ", 0.5";
    large += "]}}}";
    constexpr int kClients = 12;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        Client& c = *clients.back();
        ASSERT_FALSE(c.connect());
        c.request(action(1));
        ASSERT_EQ(statusOf(c.pollUntil(2)), 2);
        c.request(action(4));
        ASSERT_EQ(statusOf(c.pollUntil(4)), 4);
    }
    // What one large request alone takes, to its reply: the machine's pace, which the waits
    // below follow. Under a sanitizer on a loaded machine that may be tens of seconds.
    auto oneRead = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 2; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_FALSE(clients.front()->write(large, false, 4 * kWait));
        const auto reply = clients.front()->read(4 * kWait);
        ASSERT_TRUE(reply) << clients.front()->lastError().message();
        ASSERT_EQ(statusOf(*reply), 4);
        oneRead = std::max(oneRead, std::chrono::steady_clock::now() - begin);
    }
    ASSERT_EQ(sim.openClientCount(), kClients);

    // All at once: they wait for their turns, one at a time. Sending and taking them in all
    // may take about as long as reading them all, at the pace measured.
    const auto allReads = kClients * std::chrono::duration_cast<std::chrono::milliseconds>(oneRead);
    std::vector<std::thread> senders;
    for (auto& c : clients)
        senders.emplace_back(
            [&c, &large, allReads] { EXPECT_FALSE(c->write(large, false, kWait + allReads)); });
    for (auto& t : senders)
        t.join();
    // All of them taken in by the host: the first is being read, the others wait for it.
    ASSERT_TRUE(waitFor([&] { return bytesOnTheirWay(port) == 0; }, kWait + allReads));
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    for (int i = 0; i < kClients; ++i)
        EXPECT_TRUE(sim.waitForArm(
            i, [](const robotsim::ArmSnapshot& a) { return a.state == robotsim::kStateIdle; }, kWait));
    // At most the one request being read at the stop, plus a margin that grows with the
    // machine's pace; reading the eleven waiting would take about eleven times as long.
    const auto stopped = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(stopped, 2 * oneRead + 200ms) << "one large request takes " << oneRead.count() / 1e9 << " s";
    // Their close handshakes are not waited for (the client timeout is long here).
    for (auto& c : clients)
        c->drop();
    EXPECT_EQ(waitExit(), 0) << readFile(log_);
    sim.stop();
}

// A client whose request the host answers by ending the connection (an action it does not
// know), sent large while the client's next message is part-way on the wire, and which then
// stalls with its socket open: nothing more is read from it once its connection has ended,
// its socket is closed, and the stop is not held up by it.
TEST_F(HostProcess, EndedConnectionLetsGoOfItsSocketWhateverTheClientStillSends)
{
    constexpr auto kClientTimeout = 2s;
    // Many small fragments: the host is still taking them in when it ends the connection.
    std::string fragments = clientFrame(" ", 1, true);
    while (fragments.size() < (2u << 20))
        fragments += clientFrame(" ", 1, true, 0x0);
    // Pings, which the host answers within its read, and then a piece of a message.
    std::string pings;
    while (pings.size() < (2u << 20))
        pings += clientFrame("", 0, false, 0x9);
    pings += clientFrame(" ", 1000);
    const struct {
        const char* name;
        std::string next;
    } cases[] = {
        {"the first piece of one frame", clientFrame(std::string(64 * 1024, ' '), 15u << 20)},
        {"many small fragments, the last one not sent", fragments},
        {"many pings, then the first piece of a frame", pings},
    };
    for (const auto& next : cases) {
        SCOPED_TRACE(next.name);
        const std::uint16_t port = start({"--client-timeout", "2"});
        ASSERT_NE(port, 0) << readFile(log_);
        Client c(port);
        ASSERT_FALSE(c.connect());
        const int fd = beast::get_lowest_layer(c.ws()).socket().native_handle();
        const std::string unknown = padded(action(13));
        // The host may close the connection before it has taken all of it in.
        const std::string bytes = clientFrame(unknown, unknown.size()) + next.next;
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }

        // The end: the robot link shut down and the place given back.
        ASSERT_TRUE(waitFor([&] { return readFile(log_).find("removed client\n") != std::string::npos; }))
            << readFile(log_);
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_TRUE(closedByPeer(fd, ended + kClientTimeout + 1s)) << "the host kept the socket";

        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
        ASSERT_EQ(waitExit(), 0) << readFile(log_);
        // Within the client timeout and about a second, with a margin for a loaded machine;
        // the last resort would take 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, kClientTimeout + 2s);
        const std::string text = readFile(log_);
        EXPECT_TRUE(inOrder(text, {"Failed to parse stream\n", "failed to prepare response to write\n",
                                   "called terminate from backend_executor\n", "removed client\n",
                                   "ending 0 connection(s)", "cobot_host stopped"}))
            << text;
    }
}

// With its output going to a file, as under a service manager, the host's lines are in the
// file as soon as they are written, not when it exits.
TEST_F(HostProcess, ConsoleLinesReachARedirectedLogWhileItRuns)
{
    const std::uint16_t port = start();
    ASSERT_NE(port, 0) << readFile(log_);
    Client c(port);
    ASSERT_FALSE(c.connect());
    ASSERT_FALSE(c.close());
    EXPECT_TRUE(waitFor([&] {
        return inOrder(readFile(log_), {"Added client.\n", "setup websocket server\n",
                                        "handshaking with client done\n", "gracefully closed by client\n",
                                        "called terminate from backend_executor\n", "removed client\n"});
    })) << readFile(log_);
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the host is still running";
}

}  // namespace
}  // namespace e2e
