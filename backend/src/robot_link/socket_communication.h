#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

#include "communication/socket_client.h"
#include "robot_link/comm_config.h"

// The framed transport towards the robot controller, from the raw socket up:
//   SocketCommunication       descriptor + TCP endpoint
//   SocketCommunicationJSON   text over the socket with a read time limit
//   SocketCommWrapperBaseline opening/closing the link, init data
//   SocketCommWrapper         '#' framing: send / read of whole frames
//   SocketClientCommWrapper   the client-role wrapper the network thread holds
// send/read run on the network thread, connect/disconnect on the caller's
// thread; the network manager keeps the two apart.

template <class TX, class RX, class Endpoint>
class SocketCommunication {
public:
    explicit SocketCommunication(const std::string& configPath = SocketClient::kDefaultConfigPath)
        : endpoint_(configPath)
    {
    }

    void setup() { endpoint_.createSocket(); }
    bool initConnect() { return endpoint_.initConnect(socketFd_); }
    void closeConnection()
    {
        endpoint_.closeConnection();
        // The number may be reused by the next open(); never touch it again.
        socketFd_ = -1;
    }
    // Makes a read or send blocked on the socket, and every later one, fail at
    // once; the descriptor stays open until closeConnection. Safe from another
    // thread than the one using the socket, since only closeConnection, on this
    // caller's thread, changes the descriptor.
    void interrupt()
    {
        if (socketFd_ >= 0) {
            ::shutdown(socketFd_, SHUT_RDWR);
        }
    }

protected:
    int socketFd_ = -1;
    Endpoint endpoint_;
};

template <class Endpoint>
class SocketCommunicationJSON : public SocketCommunication<std::string, std::string, Endpoint> {
    using Base = SocketCommunication<std::string, std::string, Endpoint>;

public:
    using Clock = std::chrono::steady_clock;

    explicit SocketCommunicationJSON(const std::string& configPath = SocketClient::kDefaultConfigPath)
        : Base(configPath)
    {
    }

    // A fresh socket has no receive time limit yet, and nothing sent or received.
    bool initConnect();
    void closeConnection()
    {
        Base::closeConnection();
        appliedWaitMs_ = -1;
    }

    // Within the read limit; a peer that takes no data for that long fails the send. The
    // controller then has as long again to take in what was sent (see finishSending).
    bool sendData(const std::string& text) { return sendData(text, readTimeout_ * 1000); }
    bool sendData(const std::string& text, int timeoutMs);

    // Lets what has been sent (a stop above all) reach the controller before the socket is
    // closed: ends the sending side, then waits until the controller has acknowledged all of
    // it or has closed or reset the connection, at most until takeInDeadline (a take-in wait
    // of its own, or with `goOn` the one already running). What the controller sends
    // meanwhile is read and dropped, so one that writes as it reads is not held up, and the
    // close finds nothing unread, which would reset the connection. A controller usually
    // acknowledges the end with its next frame, so a prompt one costs about one of its frame
    // intervals.
    void finishSending(bool goOn = false);

    // Waits for data at most the read limit.
    bool receiveData(std::string& text) { return receiveData(text, readTimeout_ * 1000); }
    bool receiveData(std::string& text, int timeoutMs);
    bool setReadTimeout(int seconds)
    {
        if (seconds < 1) {
            return false;
        }
        readTimeout_ = seconds;
        return true;
    }
    int getReadTimeout() const { return readTimeout_; }

    // What the controller has taken in. A frame is outstanding from the start of its send
    // until TCP has acknowledged its last byte, whatever the controller sent meanwhile: one
    // that sends on its own pace may leave several queued. Safe from the thread that opens
    // and closes the socket while the network thread sends.
    //
    // Bytes of this connection the controller has acknowledged.
    std::uint64_t takenIn() const;
    // The longest limit among the frames still outstanding, 0 when none is.
    int outstandingLimitMs() const;

    // The wait for the controller to take in what was sent, on the thread that closes the
    // socket. It runs from startTakeIn: the longest limit among the outstanding frames holds
    // from there; once the frames with that limit have been taken in, the longest limit of
    // what is left holds from then, and so on; a frame that comes later with a longer limit
    // does not move the start. So the whole wait is at most the longest limit plus the next.
    // `fresh` starts it anew; otherwise a wait already running goes on. endTakeIn lets the
    // next look start a new one.
    void startTakeIn(bool fresh);
    void endTakeIn() { takeInRunning_ = false; }
    // When the wait ends (starting it if it is not running).
    Clock::time_point takeInDeadline();

    // Network thread: bytes sent so far, the stream offset where the last chunk read began,
    // and the offset up to which data has arrived (read, or waiting in the socket).
    std::uint64_t sentBytes() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t chunkStart() const { return chunkStart_; }
    std::uint64_t arrived() const;

protected:
    bool setReceiveWait_(int timeoutMs);

    int readTimeout_ = CommConfig::data_transfer_timeout;

private:
    static constexpr int kShortLimitMs = CommConfig::data_transfer_timeout * 1000;
    // Bytes that may wait unsent in the socket beyond what the controller's window takes.
    static constexpr int kUnsentLimit = 16 * 1024;

    // Notes a frame about to be sent: where it will end in the stream, with its limit.
    void noteOutstanding_(std::uint64_t end, int limitMs);

    // The receive time limit set on the socket (SO_RCVTIMEO), so that the usual
    // wait costs no system call of its own; -1 while none is set.
    int appliedWaitMs_ = -1;

    // Bytes handed to the socket on this connection (network thread; read by the closing one).
    std::atomic<std::uint64_t> sent_{0};
    // Per limit, where the last frame sent with it ends: a limit is in force while that frame
    // is outstanding. Only a few limits ever occur (the short and the long one).
    struct LastWithLimit {
        int limitMs = 0;
        std::uint64_t end = 0;
    };
    mutable std::mutex outstandingMutex_;
    std::array<LastWithLimit, 4> lastWithLimit_{};
    // The sending side has been ended: the socket's queue then counts the end too.
    bool finSent_ = false;

    // The take-in wait (closing thread only).
    bool takeInRunning_ = false;
    Clock::time_point takeInStart_{};
    Clock::time_point takeInFrom_{};  // since when takeInLimitMs_ holds
    int takeInLimitMs_ = 0;
    int takeInLongestMs_ = 0;

    // Network thread: bytes read so far, and where the last chunk began.
    std::uint64_t received_ = 0;
    std::uint64_t chunkStart_ = 0;
};

template <class TX, class RX>
class SocketCommWrapperBaseline {
public:
    explicit SocketCommWrapperBaseline(const std::string& configPath = SocketClient::kDefaultConfigPath)
        : comm_(configPath)
    {
    }
    virtual ~SocketCommWrapperBaseline() = default;

    SocketCommWrapperBaseline(const SocketCommWrapperBaseline&) = delete;
    SocketCommWrapperBaseline& operator=(const SocketCommWrapperBaseline&) = delete;

    bool setInitData(const TX& data)
    {
        initData_ = data;
        return true;
    }

    bool connect()
    {
        comm_.setup();
        if (!comm_.initConnect()) {
            return false;
        }
        if (handleDataLine_()) {
            return true;
        }
        print_("handle data line fails");
        return false;
    }

    bool disconnect()
    {
        comm_.closeConnection();
        return true;
    }

    // Ends a read or send under way on another thread; see SocketCommunication::interrupt.
    void interrupt() { comm_.interrupt(); }
    // Before a disconnect, with no read or send under way; see SocketCommunicationJSON.
    void finishSending(bool goOn = false) { comm_.finishSending(goOn); }

    // What the controller has taken in, and the wait for it; see SocketCommunicationJSON.
    using Clock = std::chrono::steady_clock;
    std::uint64_t takenIn() const { return comm_.takenIn(); }
    int outstandingLimitMs() const { return comm_.outstandingLimitMs(); }
    void startTakeIn(bool fresh) { comm_.startTakeIn(fresh); }
    void endTakeIn() { comm_.endTakeIn(); }
    Clock::time_point takeInDeadline() { return comm_.takeInDeadline(); }

protected:
    void print_(const std::string& text) { std::cout << text << std::endl; }

    // Runs once after each successful TCP connect, on the caller's thread.
    virtual bool handleDataLine_() = 0;

    SocketCommunicationJSON<SocketClient> comm_;
    TX initData_{};
};

class SocketCommWrapper : public SocketCommWrapperBaseline<std::string, std::string> {
public:
    using SocketCommWrapperBaseline::SocketCommWrapperBaseline;

    bool send(const std::string& message);
    bool read(std::string& message);

    // Network thread: where in the stream the last frame sent ends, where the last frame read
    // began, and up to where data has arrived (read, or waiting in the socket).
    std::uint64_t sentBytes() const { return comm_.sentBytes(); }
    std::uint64_t frameStart() const { return frameStart_; }
    std::uint64_t arrived() const { return comm_.arrived(); }

    // Whether a message goes out as a bulk transfer: its frame is longer than the quick limit.
    static bool isBulk(std::size_t messageSize)
    {
        return messageSize + CommConfig::start_delim.size() + CommConfig::end_delim.size() >
               static_cast<std::size_t>(CommConfig::quick_transfer_limit);
    }
    // Seconds the controller may take for its next frame: the long limit while a bulk
    // transfer is outstanding. Network thread only, like send and read.
    int readLimit() const
    {
        return bulkTransfer_ ? CommConfig::file_transfer_timeout : comm_.getReadTimeout();
    }

protected:
    bool readChunks_(std::string& chunk, int timeoutMs);
    bool containsDelim_(const char& delim, const std::string& text, int& index);
    bool appendToFrame_(const std::string& chunk, std::size_t length);
    bool failRead_();

    std::string frame_;
    std::string pending_;
    bool hasPending_ = false;
    bool bulkTransfer_ = false;
    std::uint64_t frameStart_ = 0;  // stream offset of the last frame's start delimiter
    std::size_t maxFrameSize_ = CommConfig::max_frame_size;

private:
    // Reused between calls so that a steady exchange allocates nothing.
    std::string txFrame_;
    std::string chunk_;
};

class SocketClientCommWrapper : public SocketCommWrapper {
public:
    using SocketCommWrapper::SocketCommWrapper;

protected:
    // The controller speaks first in every exchange, so nothing is sent here.
    bool handleDataLine_() override { return true; }
};

extern template class SocketCommunication<std::string, std::string, SocketClient>;
extern template class SocketCommunicationJSON<SocketClient>;
extern template class SocketCommWrapperBaseline<std::string, std::string>;
