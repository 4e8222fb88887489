#pragma once

#include <netinet/in.h>

#include <string>

// Blocking IPv4 TCP server endpoint: binds to the address and port of the
// address file, listens and accepts one peer at a time, whose descriptor it
// hands out. The server-role counterpart of SocketClient.
class SocketServer {
public:
    static constexpr const char* kDefaultConfigPath = "/opt/kelvorn/cobot_backend/config/ip.csv";

    explicit SocketServer(std::string configPath = kDefaultConfigPath);
    ~SocketServer();

    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    void createSocket();
    bool initConnect(int& fd);
    void closeConnection();

protected:
    virtual bool getServerAddr_();

    bool parseNetworkConfig_(std::string& ip, int& port);

    sockaddr_in serverAddr_{};
    sockaddr_in clientAddr_{};
    int serverFd_ = -1;
    int clientFd_ = -1;
    bool created_ = false;

    std::string configPath_;
};
