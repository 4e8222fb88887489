/*
 * Tests a socket server that reads an address and a port from a two-line file, binds a listening
 * socket, accepts one peer per initConnect call, and shuts that peer down on closeConnection. A
 * probe subclass exposes the parser, the created flag and the listening descriptor, so tests can
 * check state directly. connectTo retries, so a client can race an initConnect that is blocked on
 * another thread. The tests pin the exact stdout trace, stderr on failure and open descriptor
 * counts, and check that a closed server rereads the file when created again.
 */
#include "communication/socket_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "loopback_peer.h"

using loopback::Fd;
using loopback::Listener;
using loopback::TempDir;

namespace {

// Derived only to reach protected members; the inherited constructors take the same config file
// path.
class ServerProbe : public SocketServer {
public:
    using SocketServer::parseNetworkConfig_;
    using SocketServer::SocketServer;
    bool created() const { return created_; }
    int listenFd() const { return serverFd_; }
    // Asks the kernel for the port actually bound, which the tests need because they bind port 0.
    // Returns -1 when getsockname fails.
    int boundPort() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        if (::getsockname(serverFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return -1;
        }
        return ntohs(addr.sin_port);
    }
};

// Connects to 127.0.0.1:port, retrying while the server is not yet listening.
Fd connectTo(int port)
{
    // Each try opens a fresh socket, since one whose connect failed cannot portably be reused.
    // Tries repeat every 5 ms until loopback::kWait has passed, and an invalid Fd means the
    // deadline ran out.
    const auto deadline = std::chrono::steady_clock::now() + loopback::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Fd();
}

class SocketServerTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string cfg_ = dir_.file("ip.csv");
};

TEST_F(SocketServerTest, PortLineIsReadWithTheStandardConversion)
{
    struct Case {
        std::string line;
        bool ok;
        int port;
    };
    // Leading spaces and a sign are accepted and trailing text is ignored, so '80abc' gives 80.
    // Zero and negative ports are not rejected. A line with no digits, an empty line, or a value
    // beyond int range fails.
    const Case cases[] = {
        {"80abc", true, 80}, {" 80", true, 80}, {"+80", true, 80}, {"-1", true, -1},
        {"0", true, 0},      {"abc", false, 0}, {"", false, 0},    {"99999999999", false, 0},
    };
    ServerProbe server(cfg_);
    for (const auto& c : cases) {
        // The first line is not an address at all, to show that the parser copies it unchecked.
        loopback::writeFile(cfg_, "not an address\n" + c.line + "\n");
        std::string ip;
        // 12345 differs from every expected port, so a success that never wrote port would show.
        int port = 12345;
        EXPECT_EQ(server.parseNetworkConfig_(ip, port), c.ok) << "port line '" << c.line << "'";
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.line;
            EXPECT_EQ(ip, "not an address");  // the server does not test the address
        }
    }
    // A file with no port line must fail.
    loopback::writeFile(cfg_, "127.0.0.1\n");
    std::string ip;
    int port = 0;
    EXPECT_FALSE(server.parseNetworkConfig_(ip, port));
}

TEST_F(SocketServerTest, AcceptsOnePeerPerCallAndClosesCleanly)
{
    loopback::writeAddressFile(cfg_, 0);  // port 0: the system picks one
    ServerProbe server(cfg_);

    testing::internal::CaptureStdout();
    server.createSocket();
    const int listenFd = server.listenFd();
    server.createSocket();  // already created: keeps the same socket
    ASSERT_TRUE(server.created());
    EXPECT_EQ(server.listenFd(), listenFd);
    const int port = server.boundPort();
    ASSERT_GT(port, 0);

    int fd = -1;
    // initConnect blocks in accept, so it runs on another thread while this one connects. fd is
    // written by that thread and read here only after get() has returned.
    auto accepted = std::async(std::launch::async, [&] { return server.initConnect(fd); });
    Fd client = connectTo(port);
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(accepted.wait_for(loopback::kWait), std::future_status::ready);
    ASSERT_TRUE(accepted.get());
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(loopback::sendAll(fd, "hello"));
    EXPECT_EQ(loopback::recvSome(client.get(), loopback::kWaitMs), "hello");

    server.closeConnection();
    // The exact trace pins the order: the second createSocket reports reusing the socket, and
    // closeConnection reports only the client shutdown.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "method to create socket called\n"
              "passing creation of socket, just going to listen on existing socket\n"
              "listening\nheard\naccepted\n"
              "shutdown client FD\n");
    // closeConnection also clears the created state, so the next createSocket starts again from
    // the file.
    EXPECT_FALSE(server.created());
    EXPECT_TRUE(loopback::waitForClose(client.get()));
}

TEST_F(SocketServerTest, CreateAfterCloseReadsTheFileAgainAndListensAfresh)
{
    loopback::writeAddressFile(cfg_, 0);
    ServerProbe server(cfg_);
    testing::internal::CaptureStdout();
    server.createSocket();
    const int firstPort = server.boundPort();
    int fd = -1;
    auto accepted = std::async(std::launch::async, [&] { return server.initConnect(fd); });
    Fd first = connectTo(firstPort);
    ASSERT_EQ(accepted.wait_for(loopback::kWait), std::future_status::ready);
    ASSERT_TRUE(accepted.get());
    server.closeConnection();

    // The file now names an address that cannot be bound: the new socket must come from it.
    loopback::writeFile(cfg_, "127.0.0.1\nabc\n");
    testing::internal::CaptureStderr();
    // The port line is not numeric, so this create fails; that proves it reread the file instead
    // of reusing the old socket.
    server.createSocket();
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_FALSE(server.created());

    loopback::writeAddressFile(cfg_, 0);
    server.createSocket();
    ASSERT_TRUE(server.created());
    const int secondPort = server.boundPort();
    ASSERT_GT(secondPort, 0);
    accepted = std::async(std::launch::async, [&] { return server.initConnect(fd); });
    Fd second = connectTo(secondPort);
    ASSERT_TRUE(second.valid());
    ASSERT_EQ(accepted.wait_for(loopback::kWait), std::future_status::ready);
    ASSERT_TRUE(accepted.get());
    ASSERT_TRUE(loopback::sendAll(fd, "again"));
    EXPECT_EQ(loopback::recvSome(second.get(), loopback::kWaitMs), "again");
    server.closeConnection();
    // Both cycles print the full trace with no reuse message, since close cleared the created
    // state.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "method to create socket called\nlistening\nheard\naccepted\nshutdown client FD\n"
              "method to create socket called\nlistening\nheard\naccepted\nshutdown client FD\n");
}

TEST_F(SocketServerTest, CloseWithoutPeerReportsAndKeepsTheListeningSocket)
{
    loopback::writeAddressFile(cfg_, 0);
    ServerProbe server(cfg_);
    testing::internal::CaptureStdout();
    server.createSocket();
    testing::internal::GetCapturedStdout();
    const int listenFd = server.listenFd();

    testing::internal::CaptureStderr();
    server.closeConnection();
    // rfind at position 0 checks for a prefix; the rest of the text is the system's error message.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("server shutdown error\n: ", 0), 0u);
    EXPECT_TRUE(server.created());
    EXPECT_EQ(server.listenFd(), listenFd);
}

TEST_F(SocketServerTest, FailedBindLeavesTheEndpointNotCreated)
{
    // Keeping this port occupied makes the server's bind fail with "Address already in use".
    Listener occupant;
    ASSERT_TRUE(occupant.valid());
    loopback::writeAddressFile(cfg_, occupant.port());
    ServerProbe server(cfg_);

    const int fdsBefore = loopback::openDescriptorCount();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    server.createSocket();
    int fd = -1;
    const bool connected = server.initConnect(fd);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(connected);
    EXPECT_FALSE(server.created());
    // Empty stdout shows that after the failed bind the server neither listened elsewhere nor
    // accepted.
    EXPECT_EQ(out, "");  // never listening on a port of the system's choosing
    EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
    // Equal counts show that no descriptor from the failed attempt stays open.
    EXPECT_EQ(loopback::openDescriptorCount(), fdsBefore);
}

TEST_F(SocketServerTest, UnreadableFileLeavesNoSocket)
{
    // One file lacks a port line and the other has a non-numeric one; both must fail before any
    // socket is made.
    for (const char* content : {"127.0.0.1\n", "127.0.0.1\nabc\n"}) {
        loopback::writeFile(cfg_, content);
        ServerProbe server(cfg_);
        const int fdsBefore = loopback::openDescriptorCount();
        testing::internal::CaptureStderr();
        server.createSocket();
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
        EXPECT_FALSE(server.created());
        EXPECT_EQ(loopback::openDescriptorCount(), fdsBefore);
        int fd = -1;
        EXPECT_FALSE(server.initConnect(fd));
    }
    // A path that does not exist must also leave the server not created.
    ServerProbe missing(dir_.file("absent.csv"));
    testing::internal::CaptureStderr();
    missing.createSocket();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing.created());
}

}  // namespace
