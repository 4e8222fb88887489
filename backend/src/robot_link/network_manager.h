#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "communication/socket_client.h"

// The role of a robot link.
enum CommType : std::int32_t {
    comm_server = 1,  // send, then read
    comm_client = 2,  // read, then send: the controller speaks first
};

// One background thread per robot link that exchanges frames with the
// controller over Wrapper, plus two text slots for the caller: the send slot
// (sent again at every exchange until replaced) and the receive slot (the last
// frame received whole).
//
// Two locks: slotMutex_ guards the slots and flags and is never held during
// socket work, so the caller's reply path never waits on the controller;
// exchangeMutex_ is held for each exchange and around opening and closing the
// socket, so a close waits until no exchange is under way. Lock order:
// exchangeMutex_ before slotMutex_.
template <class Wrapper, class TX, class RX, CommType Role>
class NetworkManager {
public:
    explicit NetworkManager(const std::string& configPath = SocketClient::kDefaultConfigPath)
        : wrapper_(configPath)
    {
    }

    // The thread refers to this object: it must be stopped before the members go.
    ~NetworkManager() { stopThread_(); }

    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    bool setup()
    {
        stopThread_();
        peerConnected_ = false;
        commFn_ = nullptr;
        networkFlag_ = true;
        switch (role_) {
            case comm_server:
                commFn_ = std::bind(&NetworkManager::serverComm_, this);
                std::cout << "server communication setup\n";
                break;
            case comm_client:
                commFn_ = std::bind(&NetworkManager::clientComm_, this);
                std::cout << "communication pipeline setup - acting as client\n";
                break;
            default:
                std::cout << "No know type of communication\n";
                return false;
        }
        thread_ = std::thread(&NetworkManager::startReadWrite_, this);
        return true;
    }

    bool connect()
    {
        TX init;
        {
            std::lock_guard<std::mutex> slot(slotMutex_);
            init = sendSlot_;
        }
        bool connected = false;
        {
            SocketWork work(*this);
            wrapper_.setInitData(init);
            connected = wrapper_.connect();
            std::lock_guard<std::mutex> slot(slotMutex_);
            peerConnected_ = connected;
        }
        if (connected) {
            std::cout << "Connection established with peer.\n";
        }
        return connected;
    }

    bool isPeerConnected() const
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        return peerConnected_;
    }

    bool getData(RX& text)
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        text = recvSlot_;
        return true;
    }

    bool setData(const TX& text)
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        sendSlot_ = text;
        sendSlotTaken_ = false;
        return true;
    }

    // Takes the text over without copying; `text` is left with unspecified content.
    bool setData(TX&& text)
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        using std::swap;
        swap(sendSlot_, text);
        sendSlotTaken_ = false;
        return true;
    }

    // Whether the network thread has taken the send slot's current text for an
    // answer since the last setData.
    bool isSendSlotTaken() const
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        return sendSlotTaken_;
    }

    bool disconnect()
    {
        {
            SocketWork work(*this);
            {
                std::lock_guard<std::mutex> slot(slotMutex_);
                peerConnected_ = false;
            }
            wrapper_.disconnect();
        }
        std::cout << "socket connection closed\n";
        return true;
    }

    void clearResource()
    {
        SocketWork work(*this);
        wrapper_.disconnect();
    }

    bool shutdown()
    {
        stopThread_();
        std::cout << "shutdown network\n";
        return true;
    }

protected:
    bool getNetworkFlag_()
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        return networkFlag_;
    }

    void setNetworkFlag_(const bool& flag)
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        networkFlag_ = flag;
    }

    void startReadWrite_()
    {
        while (getNetworkFlag_()) {
            if (isPeerConnected() && socketWorkWaiting_.load(std::memory_order_acquire) == 0) {
                std::lock_guard<std::mutex> exchange(exchangeMutex_);
                // A disconnect may have closed the socket since the first test.
                if (isPeerConnected()) {
                    commFn_();
                }
            } else {
                // Not connected, or the caller's thread waits to open or close
                // the socket: no new step, so that it never waits for more than
                // the step already under way.
                std::this_thread::sleep_for(std::chrono::nanoseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::nanoseconds(10));
        }
    }

    void clientComm_()
    {
        bool ok = wrapper_.read(rxText_);
        if (ok) {
            takeSendSlot_();
            ok = wrapper_.send(txText_);
        }
        endStep_(ok);
    }

    void serverComm_()
    {
        takeSendSlot_();
        bool ok = wrapper_.send(txText_);
        if (ok) {
            ok = wrapper_.read(rxText_);
        }
        endStep_(ok);
    }

    // The frame goes out from a copy, so writes may replace the slot while it is on the wire.
    void takeSendSlot_()
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        txText_ = sendSlot_;
        sendSlotTaken_ = true;
    }

    void endStep_(bool ok)
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        peerConnected_ = ok;
        if (ok) {
            // The old slot text comes back as the next read's buffer.
            using std::swap;
            swap(recvSlot_, rxText_);
        }
    }

    // Holds exchangeMutex_ for socket work on the caller's thread. A mutex does
    // not hand itself to a waiter: right after a step the network thread could
    // take it again and start another read of up to the full time limit, so the
    // waiting is announced first and the thread starts no step meanwhile.
    class SocketWork {
    public:
        explicit SocketWork(NetworkManager& manager) : manager_(manager)
        {
            manager_.socketWorkWaiting_.fetch_add(1, std::memory_order_acq_rel);
            manager_.exchangeMutex_.lock();
            manager_.socketWorkWaiting_.fetch_sub(1, std::memory_order_acq_rel);
        }
        ~SocketWork() { manager_.exchangeMutex_.unlock(); }
        SocketWork(const SocketWork&) = delete;
        SocketWork& operator=(const SocketWork&) = delete;

    private:
        NetworkManager& manager_;
    };

    // Clears the run flag and joins the thread if there is one.
    void stopThread_()
    {
        setNetworkFlag_(false);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::function<void()> commFn_;
    std::thread thread_;
    mutable std::mutex slotMutex_;
    std::mutex exchangeMutex_;
    Wrapper wrapper_;
    TX sendSlot_{};
    RX recvSlot_{};
    CommType role_ = Role;
    bool peerConnected_ = false;
    bool sendSlotTaken_ = false;
    bool networkFlag_ = false;

private:
    std::atomic<int> socketWorkWaiting_{0};
    // Used by the network thread only: buffers of one exchange.
    TX txText_{};
    RX rxText_{};
};
