#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "communication/socket_client.h"
#include "error/error_manager.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "robot_link/network_manager.h"
#include "robot_link/robot_link_messages.h"
#include "robot_link/socket_communication.h"

// The robot link as the request executor sees it: the next frame for the
// controller and the last frame from it as structs, converted to and from text
// on the caller's thread and handed to the network thread through its slots.
// All operations run on one thread, the owning connection's handler thread.
class DataHandler {
public:
    explicit DataHandler(const std::string& addressFile = SocketClient::kDefaultConfigPath);

    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    bool setup();
    bool isConnected() const;
    bool connect();
    bool readData();
    // Sleeps until a frame newer than the one the last readData saw arrives, the link is
    // down or `deadline` passes; returns whether a newer frame is there.
    bool waitForData(std::chrono::steady_clock::time_point deadline);
    bool writeData();
    // Writes that reached the send slot so far: the number of the last one.
    std::uint64_t writeCount() const;
    // From now on, whether a frame answers write number `write` (see writeCount) is known:
    // the controller sent it after it had taken in that write's frame.
    void awaitTakenIn(std::uint64_t write);
    // Whether the frame that the last readData saw answers the write given to awaitTakenIn.
    bool frameAnswers(std::uint64_t write) const;
    // Where the write given to awaitTakenIn is: not sent yet, sent and not yet taken in by
    // the controller (TCP has not acknowledged its last byte), or taken in.
    using Delivery = NetworkManager<SocketClientCommWrapper, std::string, std::string, comm_client>::Delivery;
    Delivery delivery() const;
    // By when the controller must have taken in what was sent, counted from the first call
    // after awaitTakenIn: the long limit while a bulk frame is outstanding, then the short
    // one from when the last was taken in.
    std::chrono::steady_clock::time_point takeInDeadline();
    void clearData(UIDataType type);
    bool disconnect();
    void clearResources();
    bool shutdown();

    void setAction(const RobotAction& action);
    void setError(const MivoErrors::Code& code);
    void appendConfig(const ScriptConfig& config);
    void appendConfig(const PayloadConfig& config);
    void appendConfig(const ControllerConfig& config);
    void appendConfig(const AdvancedControllerConfig& config);
    void setUserConfig();
    void setUserInput(ControlInterrupt input);
    void setEventConfig(const EventConfig& config);

    void getError(MivoErrors::Code& code);
    void getState(RobotState& state);
    bool getRobotFeedback(RobotFeedback& feedback);
    void getEventStatus(EventStatus& status);

private:
    bool fillStream_();
    void setInitSendData_();
    void clearSendData_();
    void carryUnsentCommand_();

    // Declared first so that it is destroyed last: its destructor joins the
    // network thread, which touches nothing else of this class.
    NetworkManager<SocketClientCommWrapper, std::string, std::string, comm_client> networkManager_;
    UserConfig userConfig_;
    SocketTx sendData_;
    SocketRx recvData_;
    std::string sendStream_;
    std::string recvStream_;
    // Version of the receive slot that recvData_ was read from: a frame is parsed once, by
    // the first readData after it arrived.
    std::uint64_t recvVersion_ = 0;
    // The write that recvData_'s frame answers (0: none on its connection).
    std::uint64_t recvAnswers_ = 0;
    DataAdapter dataAdapter_;
    ScriptConfig scriptConfig_;
    // Robot action and control input of the frame last handed to the send slot.
    int lastAction_ = robot_action_none;
    std::optional<ControlInterrupt> lastControl_;
};
