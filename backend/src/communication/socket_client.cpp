#include "communication/socket_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

SocketClient::SocketClient(std::string configPath) : configPath_(std::move(configPath)) {}

SocketClient::~SocketClient()
{
    // The robot link closes its connection before it ends; this only keeps an
    // endpoint dropped while still holding a socket from leaking the descriptor.
    if (created_ && socketFd_ >= 0) {
        ::close(socketFd_);
    }
}

void SocketClient::createSocket()
{
    if (created_) {
        return;
    }
    if (!setServerSocket_()) {
        std::fprintf(stderr, "controller address file %s is missing or invalid\n", configPath_.c_str());
        return;
    }
    socketFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socketFd_ == -1) {
        const int err = errno;
        std::cout << "failed in socket creation" << std::endl;
        std::fprintf(stderr, "socket() failed: %s\n", std::strerror(err));
    }
    setSocketOptions_();
    // A send to a controller that has gone must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    serverAddr_ = sockaddr_in{};
    serverAddr_.sin_family = AF_INET;
    serverAddr_.sin_port = htons(static_cast<uint16_t>(port_));
    serverAddr_.sin_addr.s_addr = inet_addr(ip_);
    created_ = true;
}

bool SocketClient::initConnect(int& fd)
{
    if (!created_) {
        return false;
    }
    const int err = connectWithin_(kConnectTimeoutMs);
    if (err != 0) {
        std::fprintf(stderr, "connection failed reason being : %s\n", std::strerror(err));
        return false;
    }
    fd = socketFd_;
    return true;
}

// Connects without blocking and waits for the outcome at most timeoutMs; the
// socket is blocking again afterwards. Returns 0 or the error number.
int SocketClient::connectWithin_(int timeoutMs)
{
    const int flags = ::fcntl(socketFd_, F_GETFL);
    if (flags == -1 || ::fcntl(socketFd_, F_SETFL, flags | O_NONBLOCK) == -1) {
        return errno;
    }
    int err = 0;
    if (::connect(socketFd_, reinterpret_cast<const sockaddr*>(&serverAddr_), sizeof(serverAddr_)) < 0) {
        err = errno;
    }
    if (err == EINPROGRESS || err == EINTR) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        err = ETIMEDOUT;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{socketFd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                err = errno;
            } else if (ready > 0) {
                socklen_t len = sizeof(err);
                if (::getsockopt(socketFd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
            break;
        }
        if (err != 0) {
            // Abandon the attempt (still under way after a timeout) and reset the
            // socket, so that a retry on it starts afresh as after a blocking connect.
            sockaddr none{};
            none.sa_family = AF_UNSPEC;
            ::connect(socketFd_, &none, sizeof(none));
        }
    }
    ::fcntl(socketFd_, F_SETFL, flags);
    return err;
}

void SocketClient::closeConnection()
{
    if (!created_) {
        return;
    }
    // Not connected: the connection is already over (the robot link has ended it in order,
    // or the controller reset it), so there is nothing to shut down and nothing to report.
    if (::shutdown(socketFd_, SHUT_RDWR) < 0 && errno != ENOTCONN) {
        const int err = errno;
        std::fprintf(stderr, "shutdown() failed on client end : %s\n", std::strerror(err));
    }
    if (::close(socketFd_) < 0) {
        std::perror("close error");
    }
    // Forget the number so that nothing later closes a descriptor reused by someone else.
    socketFd_ = -1;
    created_ = false;
}

bool SocketClient::setServerSocket_()
{
    std::string ip;
    int port = 0;
    if (!parseNetworkConfig_(ip, port)) {
        return false;
    }
    // A valid address has at most 15 characters; the bound only guards the array.
    const std::size_t len = std::min(std::strlen(ip.c_str()), sizeof(ip_) - 1);
    std::memcpy(ip_, ip.c_str(), len);
    ip_[len] = '\0';
    port_ = port;
    return true;
}

void SocketClient::setSocketOptions_()
{
    const int reuse = 1;
    if (::setsockopt(socketFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == -1) {
        const int err = errno;
        std::fprintf(stderr, "setting socket option to reusing address failed : %s\n", std::strerror(err));
    }
}

bool SocketClient::parseNetworkConfig_(std::string& ip, int& port)
{
    std::ifstream file(configPath_);
    if (!file.is_open()) {
        return false;
    }
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    file.close();
    if (lines.size() < 2) {
        return false;
    }
    if (!isValidIP_(lines[0])) {
        return false;
    }
    ip = lines[0];
    return isValidPort_(lines[1], port);
}

bool SocketClient::isValidIP_(const std::string& ip)
{
    in_addr scratch{};
    return ::inet_pton(AF_INET, ip.c_str(), &scratch) == 1;
}

bool SocketClient::isValidPort_(const std::string& text, int& port)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    try {
        port = std::stoi(text);
    } catch (const std::out_of_range&) {
        return false;
    }
    return port > 0 && port <= 0xFFFF;
}
