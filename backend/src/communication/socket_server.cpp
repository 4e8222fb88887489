/*
 * Server-role TCP endpoint. createSocket makes a socket and binds it to the IP and port on the
 * first two lines of the address file. initConnect then listens with a backlog of one and blocks
 * in accept, handing out the peer's descriptor. closeConnection shuts down and closes both
 * sockets, so the next cycle has to start with createSocket again. The destructor closes whichever
 * descriptors are still open.
 */
#include "communication/socket_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

SocketServer::SocketServer(std::string configPath) : configPath_(std::move(configPath)) {}

SocketServer::~SocketServer()
{
    if (clientFd_ >= 0) {
        ::close(clientFd_);
    }
    if (serverFd_ >= 0) {
        ::close(serverFd_);
    }
}

void SocketServer::createSocket()
{
    if (created_) {
        std::cout << "passing creation of socket, just going to listen on existing socket\n";
        return;
    }
    serverFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (serverFd_ == -1) {
        const int err = errno;
        std::fprintf(stderr, "server socket creation failed: %s\n", std::strerror(err));
    }
    // Ignored for the whole process, so a send to a peer that has gone fails with EPIPE instead of
    // ending the program.
    std::signal(SIGPIPE, SIG_IGN);

    // On a bad address file the fresh socket is closed and created_ stays false, so initConnect
    // refuses.
    if (!getServerAddr_()) {
        if (serverFd_ >= 0) {
            ::close(serverFd_);
            serverFd_ = -1;
        }
        std::fprintf(stderr, "controller address file %s is missing or invalid\n", configPath_.c_str());
        return;
    }
    if (::bind(serverFd_, reinterpret_cast<const sockaddr*>(&serverAddr_), sizeof(serverAddr_)) < 0) {
        // listen() on an unbound socket would pick a port of its own that no
        // peer can know, so an endpoint that failed to bind stays not created.
        const int err = errno;
        std::fprintf(stderr, "server bind failed: %s\n", std::strerror(err));
        if (serverFd_ >= 0) {
            ::close(serverFd_);
            serverFd_ = -1;
        }
        return;
    }
    created_ = true;
    std::cout << "method to create socket called\n";
}

bool SocketServer::initConnect(int& fd)
{
    if (!created_) {
        return false;
    }
    std::cout << "listening\n";
    // Backlog 1: at most one pending peer is queued while none is accepted.
    if (::listen(serverFd_, 1) != 0) {
        return false;
    }
    std::cout << "heard\n";
    socklen_t len = sizeof(clientAddr_);
    // Blocks until a peer connects; clientAddr_ receives its address.
    const int accepted = ::accept(serverFd_, reinterpret_cast<sockaddr*>(&clientAddr_), &len);
    if (accepted == -1) {
        return false;
    }
    clientFd_ = accepted;
    std::cout << "accepted\n";
    fd = clientFd_;
    return true;
}

void SocketServer::closeConnection()
{
    // If shutdown fails, as it does when no peer was accepted and clientFd_ is -1, nothing is
    // closed and created_ stays true.
    if (::shutdown(clientFd_, SHUT_RDWR) < 0) {
        std::perror("server shutdown error\n");
        return;
    }
    ::close(clientFd_);
    ::close(serverFd_);
    clientFd_ = -1;
    serverFd_ = -1;
    created_ = false;
    std::cout << "shutdown client FD\n";
}

bool SocketServer::getServerAddr_()
{
    serverAddr_.sin_family = AF_INET;
    std::string ip;
    int port = 0;
    if (!parseNetworkConfig_(ip, port)) {
        return false;
    }
    // Only the low 16 bits are kept: a port of 70000 binds to 4464.
    serverAddr_.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    // The text is not checked here; inet_addr gives INADDR_NONE for text it cannot parse, and the
    // bind in createSocket then reports the failure.
    serverAddr_.sin_addr.s_addr = inet_addr(ip.c_str());
    return true;
}

bool SocketServer::parseNetworkConfig_(std::string& ip, int& port)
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
    // Lines after the second are ignored. stoi accepts leading spaces and stops at the first
    // non-digit, so "5000 x" gives 5000; text with no number, or a number too large, throws and is
    // rejected.
    ip = lines[0];
    try {
        port = std::stoi(lines[1]);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
