#pragma once

#include <netinet/in.h>

#include <string>

// Blocking IPv4 TCP client towards the robot controller. The peer's address and
// port come from the address file, read anew each time a socket is created.
// The endpoint only opens and closes the connection; the descriptor it hands out
// is used by the framed transport for all sending and receiving.
class SocketClient {
public:
    static constexpr const char* kDefaultConfigPath = "/opt/kelvorn/cobot_backend/config/ip.csv";
    // A connect gives up after this long (the robot link's data-transfer limit)
    // instead of the kernel's SYN retries, which last about two minutes against a
    // controller whose accept queue is full.
    static constexpr int kConnectTimeoutMs = 5000;

    explicit SocketClient(std::string configPath = kDefaultConfigPath);
    ~SocketClient();

    // The endpoint owns its descriptor; a copy would close it twice.
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    void createSocket();
    bool initConnect(int& fd);
    void closeConnection();

protected:
    virtual bool setServerSocket_();
    virtual void setSocketOptions_();

    bool parseNetworkConfig_(std::string& ip, int& port);
    bool isValidIP_(const std::string& ip);
    bool isValidPort_(const std::string& text, int& port);
    int connectWithin_(int timeoutMs);

    sockaddr_in serverAddr_{};
    int socketFd_ = -1;
    char ip_[256] = {};
    int port_ = 0;
    bool created_ = false;

    std::string configPath_;
};
