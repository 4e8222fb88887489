#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "communication/socket_client.h"
#include "robot_link/answer_watch.h"
#include "robot_link/comm_config.h"
#include "robot_link/spare_capacity.h"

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
//
// The thread never polls: while the link is down it sleeps on a condition that
// connect and shutdown signal, and while it is up it sleeps in the socket until
// the controller speaks. Closing waits for the exchange under way as long as the
// controller may take over it (kCloseWait, or kBulkCloseWait while a bulk frame
// is outstanding); an exchange that is still blocked then is ended by shutting
// the socket down under it, so no controller can hold a close.
template <class Wrapper, class TX, class RX, CommType Role>
class NetworkManager {
public:
    // How long a close waits for the exchange under way before it ends it: the
    // limit in force for that exchange, so a controller that stays within its
    // limits still gets its answer (the stop at a connection's end) before the
    // socket closes. The long one holds while a bulk frame is outstanding or
    // going out, as for the exchange's own read and send.
    static constexpr std::chrono::seconds kCloseWait{CommConfig::data_transfer_timeout};
    static constexpr std::chrono::seconds kBulkCloseWait{CommConfig::file_transfer_timeout};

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
        {
            // No thread runs here; the lock only keeps the analysers' view simple.
            std::lock_guard<std::mutex> slot(slotMutex_);
            peerConnected_ = false;
            networkFlag_ = true;
        }
        commFn_ = nullptr;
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
            sentWrite_ = 0;  // nothing has been sent on the new connection yet
            answerWatch_.reset();
            {
                std::lock_guard<std::mutex> slot(slotMutex_);
                watched_ = 0;
                watchEnd_ = 0;
            }
            wrapper_.setInitData(init);
            connected = wrapper_.connect();
            std::lock_guard<std::mutex> slot(slotMutex_);
            peerConnected_ = connected;
        }  // the end of the socket work wakes the thread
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

    // Copies the receive slot only when a frame was stored since `version`, which then
    // becomes the slot's version; returns whether it did. A caller that keeps what it made of
    // the last text thus works on each frame once.
    bool getDataIfNewer(RX& text, std::uint64_t& version)
    {
        std::uint64_t answered = 0;
        return getDataIfNewer(text, version, answered);
    }

    // The same; `answered` becomes the write watched with awaitTakenIn when the
    // controller sent that frame after it had taken in that write, else 0.
    bool getDataIfNewer(RX& text, std::uint64_t& version, std::uint64_t& answered)
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        if (recvVersion_ == version) {
            return false;
        }
        text = recvSlot_;
        version = recvVersion_;
        answered = recvAnswers_;
        return true;
    }

    // Sleeps until a frame newer than `version` is stored, the link is down or `deadline`
    // passes. Returns whether a newer frame is there.
    bool waitForData(std::uint64_t version, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> slot(slotMutex_);
        linkChanged_.wait_until(slot, deadline,
                                [&] { return recvVersion_ != version || !peerConnected_ || !networkFlag_; });
        return recvVersion_ != version;
    }

    bool setData(const TX& text)
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        sendSlot_ = text;
        // Assignment keeps the old capacity, which a large frame may have left.
        SpareCapacity::shrink(sendSlot_);
        sendSlotTaken_ = false;
        ++slotWrites_;
        return true;
    }

    // Takes the text over without copying; `text` is left with unspecified content.
    bool setData(TX&& text)
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        using std::swap;
        swap(sendSlot_, text);
        sendSlotTaken_ = false;
        ++slotWrites_;
        return true;
    }

    // Texts handed to setData so far; the last one's number.
    std::uint64_t writeCount() const
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        return slotWrites_;
    }

    // From now on a frame counts as the controller's answer to write `write` (see
    // getDataIfNewer) only once the controller has taken in that write's frame: TCP has
    // acknowledged its last byte. A controller that sends on its own pace may send many
    // frames before it has, with old frames of the host's still queued ahead of it.
    void awaitTakenIn(std::uint64_t write)
    {
        {
            std::lock_guard<std::mutex> slot(slotMutex_);
            watched_ = write;
            watchEnd_ = 0;
        }
        wrapper_.endTakeIn();
    }

    // Where the write given to awaitTakenIn is.
    enum class Delivery { unsent, outstanding, takenIn };
    Delivery watchedDelivery() const
    {
        std::uint64_t end = 0;
        {
            std::lock_guard<std::mutex> slot(slotMutex_);
            end = watchEnd_;
        }
        if (end == 0) {
            return Delivery::unsent;
        }
        return wrapper_.takenIn() >= end ? Delivery::takenIn : Delivery::outstanding;
    }

    // By when the controller must have taken in what was sent, counted from the first call
    // after awaitTakenIn: the longest limit among the outstanding frames (the long one while
    // a bulk frame is) holds from there, then the short one from when the last bulk frame
    // was taken in.
    std::chrono::steady_clock::time_point takeInDeadline() { return wrapper_.takeInDeadline(); }

    // Whether the network thread has taken the send slot's current text for an
    // answer since the last setData.
    bool isSendSlotTaken() const
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        return sendSlotTaken_;
    }

    bool disconnect()
    {
        // A watched write (the stop) not yet taken in keeps the wait for it that began then:
        // a controller that has let its limit pass loses the link at once.
        const bool goOn = watchedDelivery() == Delivery::outstanding;
        {
            SocketWork work(*this, goOn);
            bool up = false;
            {
                std::lock_guard<std::mutex> slot(slotMutex_);
                up = peerConnected_;
                peerConnected_ = false;
            }
            linkChanged_.notify_all();
            // What was sent, the stop at a connection's end above all, reaches a controller
            // that keeps to its limits before the socket closes.
            if (up && !work.interrupted()) {
                wrapper_.finishSending(goOn);
            }
            wrapper_.disconnect();
            std::lock_guard<std::mutex> slot(slotMutex_);
            watched_ = 0;
            watchEnd_ = 0;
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
        {
            std::lock_guard<std::mutex> slot(slotMutex_);
            networkFlag_ = flag;
        }
        threadWake_.notify_all();
        linkChanged_.notify_all();
    }

    void startReadWrite_()
    {
        // Named so that it can be told apart in top -H and in tests.
        pthread_setname_np(pthread_self(), "robot-link");
        std::unique_lock<std::mutex> slot(slotMutex_);
        for (;;) {
            // No new step while the caller's thread waits to open or close the
            // socket, so that it never waits for more than the step under way.
            threadWake_.wait(slot,
                             [this] { return !networkFlag_ || (peerConnected_ && socketWorkWaiting_ == 0); });
            if (!networkFlag_) {
                return;
            }
            stepUnderWay_ = true;
            stepWait_ = std::chrono::seconds(wrapper_.readLimit());
            const std::uint64_t sentEnd = answerWatch_.pickUp(watched_);
            if (sentEnd != AnswerWatch::kNone) {
                watchEnd_ = sentEnd;
            }
            slot.unlock();
            {
                std::lock_guard<std::mutex> exchange(exchangeMutex_);
                // A disconnect may have closed the socket since the test.
                if (isPeerConnected()) {
                    commFn_();
                }
            }
            slot.lock();
            stepUnderWay_ = false;
            stepEnded_.notify_all();
        }
    }

    void clientComm_()
    {
        const std::uint64_t mark = answerWatch_.markBeforeRead(wrapper_, watchedEnd_());
        bool ok = wrapper_.read(rxText_);
        const std::uint64_t answered = ok ? answerWatch_.answerOf(wrapper_, mark, watchedEnd_()) : 0;
        if (ok) {
            takeSendSlot_();
            ok = wrapper_.send(txText_);
            SpareCapacity::release(txText_, txText_.size());
            noteSent_(ok);
        }
        endStep_(ok, answered);
    }

    void serverComm_()
    {
        takeSendSlot_();
        bool ok = wrapper_.send(txText_);
        SpareCapacity::release(txText_, txText_.size());
        noteSent_(ok);
        std::uint64_t answered = 0;
        if (ok) {
            const std::uint64_t mark = answerWatch_.markBeforeRead(wrapper_, watchedEnd_());
            ok = wrapper_.read(rxText_);
            answered = ok ? answerWatch_.answerOf(wrapper_, mark, watchedEnd_()) : 0;
        }
        endStep_(ok, answered);
    }

    // Where the watched write's first frame ends (0: not sent); a lock only while one is watched.
    std::uint64_t watchedEnd_()
    {
        if (answerWatch_.write() == 0) {
            return 0;
        }
        std::lock_guard<std::mutex> slot(slotMutex_);
        return watchEnd_;
    }

    void noteSent_(bool ok)
    {
        if (!ok) {
            return;
        }
        const std::uint64_t end = answerWatch_.noteSent(sentWrite_, wrapper_.sentBytes());
        if (end != 0) {
            std::lock_guard<std::mutex> slot(slotMutex_);
            if (watchEnd_ == 0 && watched_ == answerWatch_.write()) {
                watchEnd_ = end;
            }
        }
    }

    // The frame goes out from a copy, so writes may replace the slot while it is on the wire.
    void takeSendSlot_()
    {
        std::lock_guard<std::mutex> slot(slotMutex_);
        txText_ = sendSlot_;
        sendSlotTaken_ = true;
        sentWrite_ = slotWrites_;
        if (Wrapper::isBulk(txText_.size())) {
            stepWait_ = kBulkCloseWait;
        }
    }

    void endStep_(bool ok, std::uint64_t answered)
    {
        std::size_t received = 0;
        {
            std::lock_guard<std::mutex> slot(slotMutex_);
            peerConnected_ = ok;
            if (ok) {
                // The old slot text comes back as the next read's buffer.
                using std::swap;
                swap(recvSlot_, rxText_);
                received = recvSlot_.size();
                ++recvVersion_;
                recvAnswers_ = answered;
            }
        }
        linkChanged_.notify_all();
        // Outside the lock: a large buffer is given back here, not on the reply path.
        SpareCapacity::release(rxText_, received);
    }

    // Holds exchangeMutex_ for socket work on the caller's thread. A mutex does
    // not hand itself to a waiter: right after a step the network thread could
    // take it again and start another read of up to the full time limit, so the
    // waiting is announced first and the thread starts no step meanwhile. The
    // step under way gets its limit in force to end (with `takeInBound`, at most
    // until the take-in wait ends while something is outstanding); after that the
    // socket is shut down under it, which makes its read or send fail at once.
    class SocketWork {
    public:
        explicit SocketWork(NetworkManager& manager, bool takeInBound = false) : manager_(manager)
        {
            interrupted_ = !manager_.endStepUnderWay_(true, takeInBound);
            manager_.exchangeMutex_.lock();
        }
        ~SocketWork()
        {
            manager_.exchangeMutex_.unlock();
            {
                std::lock_guard<std::mutex> slot(manager_.slotMutex_);
                --manager_.socketWorkWaiting_;
            }
            manager_.threadWake_.notify_all();
        }
        SocketWork(const SocketWork&) = delete;
        SocketWork& operator=(const SocketWork&) = delete;

        // The step under way outran its limit and was ended under it.
        bool interrupted() const { return interrupted_; }

    private:
        NetworkManager& manager_;
        bool interrupted_ = false;
    };

    // Waits for the step under way to end at most its limit in force, then ends
    // it; false when it had to. With `hold`, the thread starts no new step until the
    // socket work is over. With `takeInBound`, the wait also ends when the take-in wait
    // does while something sent is still outstanding.
    bool endStepUnderWay_(bool hold, bool takeInBound = false)
    {
        using Clock = std::chrono::steady_clock;
        const auto begun = Clock::now();
        bool ended = false;
        {
            std::unique_lock<std::mutex> slot(slotMutex_);
            if (hold) {
                ++socketWorkWaiting_;
            }
            // The limit grows when the step goes on to send a bulk frame; the wait
            // then goes on to the new end.
            while (stepUnderWay_) {
                auto end = begun + stepWait_;
                bool bound = false;
                if (takeInBound) {
                    slot.unlock();
                    const auto takeIn = wrapper_.takeInDeadline();
                    const bool outstanding = wrapper_.outstandingLimitMs() > 0;
                    slot.lock();
                    if (!stepUnderWay_) {
                        break;
                    }
                    // While the controller has not taken in what was sent, the step can end
                    // only once it does: the take-in wait's end is the step's too.
                    if (outstanding) {
                        end = takeIn;
                        bound = true;
                    }
                }
                if (Clock::now() >= end) {
                    if (bound || !extendStepWait_(slot, begun)) {
                        break;
                    }
                    continue;
                }
                stepEnded_.wait_until(slot, end);
            }
            ended = !stepUnderWay_;
        }
        if (!ended) {
            wrapper_.interrupt();
        }
        return ended;
    }

    // The step's limit has run out, but a send of it may wait for room behind frames with a
    // longer limit that the controller has not taken in yet: the wait goes on to that limit.
    // Under slotMutex_, which is let go for the look at the socket.
    bool extendStepWait_(std::unique_lock<std::mutex>& slot, std::chrono::steady_clock::time_point begun)
    {
        slot.unlock();
        const auto outstanding = std::chrono::milliseconds(wrapper_.outstandingLimitMs());
        slot.lock();
        if (!stepUnderWay_) {
            return true;
        }
        if (outstanding <= stepWait_ || std::chrono::steady_clock::now() >= begun + outstanding) {
            return false;
        }
        stepWait_ = outstanding;
        return true;
    }

    // Clears the run flag and joins the thread if there is one; a step under way
    // gets the same bounded wait as a close.
    void stopThread_()
    {
        setNetworkFlag_(false);
        if (thread_.joinable()) {
            endStepUnderWay_(false);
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
    // Guarded by slotMutex_, like the flags above.
    int socketWorkWaiting_ = 0;
    bool stepUnderWay_ = false;
    std::uint64_t recvVersion_ = 0;  // frames stored in recvSlot_
    std::uint64_t recvAnswers_ = 0;  // the write that recvSlot_'s frame answers
    std::uint64_t slotWrites_ = 0;   // texts handed to setData
    // How long the controller may take over the step under way.
    std::chrono::milliseconds stepWait_{kCloseWait};
    std::condition_variable threadWake_;   // flag, link or socket work changed
    std::condition_variable linkChanged_;  // a frame stored, the link down or the thread stopping
    std::condition_variable stepEnded_;
    // Used by the network thread only: buffers of one exchange.
    TX txText_{};
    RX rxText_{};
    // Number of the last text sent on this connection; under exchangeMutex_.
    std::uint64_t sentWrite_ = 0;
    // The write given to awaitTakenIn (0: none) and where its first frame ends once sent
    // (0: not yet); under slotMutex_. The network thread's side of it is answerWatch_.
    std::uint64_t watched_ = 0;
    std::uint64_t watchEnd_ = 0;
    AnswerWatch answerWatch_;
};
