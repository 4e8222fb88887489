/*
 * Tests SocketClient against real loopback listeners and an address file in a temporary folder.
 * ClientProbe exposes the parsers and internal state, so the port, address and file rules can be
 * checked case by case. The remaining tests drive createSocket, initConnect and closeConnection
 * and check which address is used, what reaches stdout and stderr, and that descriptor counts
 * return to their start. The address is read once per created socket: a second createSocket or a
 * retried connect keeps it, and only after closeConnection is the file read again.
 */
#include "communication/socket_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "loopback_peer.h"

using loopback::Fd;
using loopback::Listener;
using loopback::TempDir;

namespace {

// Re-exports members of SocketClient as public and inherits its constructors, so tests can call
// the parsers directly and read created_ and socketFd_.
class ClientProbe : public SocketClient {
public:
    using SocketClient::isValidIP_;
    using SocketClient::isValidPort_;
    using SocketClient::parseNetworkConfig_;
    using SocketClient::SocketClient;
    bool created() const { return created_; }
    int fd() const { return socketFd_; }
};

class SocketClientTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Each test gets a fresh folder, so the address file starts absent; cfg_ can use dir_ because
    // members are initialised in declaration order.
    std::string cfg_ = dir_.file("ip.csv");
};

struct PortCase {
    std::string text;
    bool valid;
    int port;
};

TEST_F(SocketClientTest, PortRule)
{
    // Leading zeros are accepted and read as decimal ('080' is 80, not octal). Signs, blanks, a
    // carriage return, letters and values beyond 65535, including ones past the int range, are
    // rejected.
    const PortCase cases[] = {
        {"65535", true, 65535},
        {"1", true, 1},
        {"080", true, 80},
        {"0000000000080", true, 80},
        {"0", false, 0},
        {"65536", false, 0},
        {"-1", false, 0},
        {"+80", false, 0},
        {" 80", false, 0},
        {"80 ", false, 0},
        {"80\r", false, 0},
        {"", false, 0},
        {"8o", false, 0},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
    };
    ClientProbe client(cfg_);
    for (const auto& c : cases) {
        // Seeded with -7 so that an assignment shows on the valid cases; port is only checked when
        // the text is valid.
        int port = -7;
        EXPECT_EQ(client.isValidPort_(c.text, port), c.valid) << "port line '" << c.text << "'";
        if (c.valid) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST_F(SocketClientTest, AddressRule)
{
    // Only dotted-quad IPv4 with every octet up to 255 passes; blanks, a trailing carriage return,
    // host names and IPv6 fail.
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true},
        {"127.0.0.1 ", false}, {" 127.0.0.1", false}, {"127.0.0.1\r", false},
        {"1.2.3", false},      {"1.2.3.4.5", false},  {"256.1.1.1", false},
        {"", false},           {"localhost", false},  {"::1", false},
    };
    ClientProbe client(cfg_);
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(client.isValidIP_(text), valid) << "address line '" << text << "'";
    }
}

TEST_F(SocketClientTest, AddressFileIsReadLineByLineWithoutTrimming)
{
    struct FileCase {
        std::string content;
        bool valid;
        int port;
    };
    const FileCase cases[] = {
        {"127.0.0.1\n8080\n", true, 8080},
        {"127.0.0.1\n8080", true, 8080},                     // last line needs no line feed
        {"127.0.0.1\n8080\n#!garbage\n\n-1\n", true, 8080},  // later lines never matter
        {"127.0.0.1\r\n8080\r\n", false, 0},                 // carriage returns stay in the line
        {"127.0.0.1\n", false, 0},                           // one line only
        {"", false, 0},
        {"127.0.0.1,8080\n", false, 0},  // nothing is comma-separated
        {"127.0.0.1\n 8080\n", false, 0},
        {"10.0.0.300\n8080\n", false, 0},
    };
    ClientProbe client(cfg_);
    for (const auto& c : cases) {
        loopback::writeFile(cfg_, c.content);
        std::string ip;
        int port = 0;
        EXPECT_EQ(client.parseNetworkConfig_(ip, port), c.valid) << "file '" << c.content << "'";
        if (c.valid) {
            EXPECT_EQ(ip, "127.0.0.1");
            EXPECT_EQ(port, c.port);
        }
    }
    std::string ip;
    int port = 0;
    ClientProbe missing(dir_.file("absent.csv"));
    // A missing file is rejected just like a malformed one.
    EXPECT_FALSE(missing.parseNetworkConfig_(ip, port));
}

TEST_F(SocketClientTest, ConnectsToTheAddressOfTheFileAndHandsOutItsDescriptor)
{
    Listener listener;
    ASSERT_TRUE(listener.valid());
    loopback::writeAddressFile(cfg_, listener.port());

    // SIGPIPE is reset to its default first, so the later check proves that createSocket itself
    // set it to ignored.
    std::signal(SIGPIPE, SIG_DFL);
    ClientProbe client(cfg_);
    client.createSocket();
    ASSERT_TRUE(client.created());
    // Every socket creation makes a send to a vanished peer fail instead of killing the process.
    EXPECT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);

    int fd = -1;
    ASSERT_TRUE(client.initConnect(fd));
    // initConnect hands out the client's own descriptor, not a duplicate, and closeConnection
    // later closes it.
    EXPECT_EQ(fd, client.fd());
    Fd peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(loopback::sendAll(fd, "ping"));
    EXPECT_EQ(loopback::recvSome(peer.get(), loopback::kWaitMs), "ping");

    client.closeConnection();
    EXPECT_FALSE(client.created());
    EXPECT_TRUE(loopback::waitForClose(peer.get()));
}

TEST_F(SocketClientTest, InvalidFileFailsTheConnectUntilTheFileIsFixed)
{
    Listener listener;
    ASSERT_TRUE(listener.valid());
    // The port line ends in a blank, which the port rule rejects, so createSocket fails before any
    // socket stays open.
    loopback::writeFile(cfg_, "127.0.0.1\n" + std::to_string(listener.port()) + " \n");

    ClientProbe client(cfg_);
    const int fdsBefore = loopback::openDescriptorCount();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    client.createSocket();
    int fd = -1;
    const bool connected = client.initConnect(fd);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(connected);
    EXPECT_FALSE(client.created());
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out, "");
    // One diagnostic line from createSocket, nothing from initConnect.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    // An unchanged count shows the failed creation left no descriptor behind.
    EXPECT_EQ(loopback::openDescriptorCount(), fdsBefore);

    // Once the file is valid, the same client object creates a socket and connects normally.
    loopback::writeAddressFile(cfg_, listener.port());
    client.createSocket();
    ASSERT_TRUE(client.initConnect(fd));
    EXPECT_TRUE(listener.accept().valid());
    client.closeConnection();
}

TEST_F(SocketClientTest, SecondCreateSocketKeepsTheFirstAddress)
{
    Listener first;
    Listener second;
    ASSERT_TRUE(first.valid() && second.valid());
    loopback::writeAddressFile(cfg_, first.port());

    ClientProbe client(cfg_);
    client.createSocket();
    const int socketFd = client.fd();
    loopback::writeAddressFile(cfg_, second.port());
    // A second createSocket while a socket exists keeps the same descriptor and ignores the
    // changed file.
    client.createSocket();
    EXPECT_EQ(client.fd(), socketFd);

    int fd = -1;
    ASSERT_TRUE(client.initConnect(fd));
    EXPECT_TRUE(first.accept().valid());
    // 100 ms is enough to show that no connection attempt reached the second port.
    EXPECT_FALSE(second.accept(100).valid());
    client.closeConnection();

    // After closing, the file is read again.
    client.createSocket();
    ASSERT_TRUE(client.initConnect(fd));
    EXPECT_TRUE(second.accept().valid());
    client.closeConnection();
}

TEST_F(SocketClientTest, FailedConnectIsRetriedOnTheSameSocketAndAddress)
{
    const int port = loopback::unusedPort();
    loopback::writeAddressFile(cfg_, port);

    ClientProbe client(cfg_);
    client.createSocket();
    const int socketFd = client.fd();
    int fd = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client.initConnect(fd));
    // A refused connect prints its reason on stderr but keeps the socket, so the retry reuses
    // socketFd.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "connection failed reason being : Connection refused\n");
    EXPECT_TRUE(client.created());
    EXPECT_EQ(fd, -1);

    // The file now names another port, but a retry does not read it.
    Listener other;
    loopback::writeAddressFile(cfg_, other.port());
    // Binds the formerly unused port explicitly, so a retry on the stored address now succeeds.
    Listener listener(port);
    ASSERT_TRUE(listener.valid());
    ASSERT_TRUE(client.initConnect(fd));
    EXPECT_EQ(fd, socketFd);
    EXPECT_TRUE(listener.accept().valid());
    EXPECT_FALSE(other.accept(100).valid());
    client.closeConnection();
}

TEST_F(SocketClientTest, CloseAfterLostConnectionReleasesTheSocket)
{
    Listener listener;
    loopback::writeAddressFile(cfg_, listener.port());
    ClientProbe client(cfg_);
    client.createSocket();
    int fd = -1;
    ASSERT_TRUE(client.initConnect(fd));
    {
        Fd peer = listener.accept();
        ASSERT_TRUE(peer.valid());
        // The peer aborts with a reset, leaving the client socket in an error state.
        loopback::closeWithReset(peer);
    }
    // Give the reset time to arrive; shutdown may then report it, close must still happen.
    loopback::recvSome(fd, 200);
    const int fdsBefore = loopback::openDescriptorCount();
    testing::internal::CaptureStderr();
    client.closeConnection();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.empty() || err.rfind("shutdown() failed on client end : ", 0) == 0) << err;
    EXPECT_FALSE(client.created());
    // One descriptor fewer means closeConnection closed the socket even when shutdown reported the
    // reset.
    EXPECT_EQ(loopback::openDescriptorCount(), fdsBefore - 1);

    client.createSocket();
    ASSERT_TRUE(client.initConnect(fd));
    EXPECT_TRUE(listener.accept().valid());
    client.closeConnection();
}

TEST_F(SocketClientTest, CloseWithoutSocketDoesNothing)
{
    ClientProbe client(cfg_);
    const int fdsBefore = loopback::openDescriptorCount();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    client.closeConnection();
    // 42 shows whether initConnect writes fd when no socket exists; it must stay untouched.
    int fd = 42;
    EXPECT_FALSE(client.initConnect(fd));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(loopback::openDescriptorCount(), fdsBefore);
}

TEST_F(SocketClientTest, DestroyingAnEndpointReleasesItsSocket)
{
    Listener listener;
    loopback::writeAddressFile(cfg_, listener.port());
    const int fdsBefore = loopback::openDescriptorCount();
    {
        ClientProbe client(cfg_);
        client.createSocket();
        // createSocket opens exactly one descriptor, and the destructor closes it without
        // closeConnection being called.
        EXPECT_EQ(loopback::openDescriptorCount(), fdsBefore + 1);
    }
    EXPECT_EQ(loopback::openDescriptorCount(), fdsBefore);
}

}  // namespace
