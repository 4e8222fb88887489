#include "robot_link/data_handler.h"

#include <iostream>
#include <utility>

#include "robot_link/spare_capacity.h"

DataHandler::DataHandler(const std::string& addressFile) : networkManager_(addressFile) {}

bool DataHandler::setup()
{
    if (!networkManager_.setup()) {
        return false;
    }
    clearSendData_();
    sendData_.config.reset();
    return true;
}

bool DataHandler::isConnected() const
{
    return networkManager_.isPeerConnected();
}

bool DataHandler::connect()
{
    if (isConnected()) {
        return true;
    }
    setInitSendData_();
    if (!writeData()) {
        std::cout << "failed to write the initial data\n";
        return false;
    }
    return networkManager_.connect();
}

bool DataHandler::readData()
{
    // The controller sends far less often than clients poll: the same text read again would
    // give the same struct, so recvData_ is kept until a new frame is there.
    if (!networkManager_.getDataIfNewer(recvStream_, recvVersion_, recvAnswers_)) {
        return true;
    }
    // The copy keeps the capacity of an earlier, larger frame.
    SpareCapacity::shrink(recvStream_);
    recvData_.clear();
    return dataAdapter_.stringToStruct(recvStream_, recvData_);
}

bool DataHandler::waitForData(std::chrono::steady_clock::time_point deadline)
{
    return networkManager_.waitForData(recvVersion_, deadline);
}

bool DataHandler::writeData()
{
    carryUnsentCommand_();
    // A controller may apply the control input whatever the action: a stop must never
    // carry a jog, neither one set with it nor an unsent one carried over.
    if (sendData_.interrupt.action == robot_action_stop) {
        sendData_.control.reset();
    }
    if (!fillStream_()) {
        return false;
    }
    lastAction_ = sendData_.interrupt.action;
    lastControl_ = std::move(sendData_.control);  // cleared by the write anyway
    clearSendData_();
    return true;
}

// The frame in the send slot goes out only when the controller next speaks. A
// request that comes sooner must not wipe out that frame's robot action or
// control input, or a start (or a jog) followed at once by a poll never reaches
// the robot.
// While the link is down nothing is carried, so an old action never rides on the
// initial frame of a new connection.
void DataHandler::carryUnsentCommand_()
{
    if (!networkManager_.isPeerConnected() || networkManager_.isSendSlotTaken()) {
        lastAction_ = robot_action_none;
        lastControl_.reset();
        return;
    }
    if (sendData_.interrupt.action == robot_action_none) {
        sendData_.interrupt.action = lastAction_;
    }
    if (!sendData_.control) {
        sendData_.control = std::move(lastControl_);
    }
}

std::uint64_t DataHandler::writeCount() const
{
    return networkManager_.writeCount();
}

void DataHandler::awaitTakenIn(std::uint64_t write)
{
    networkManager_.awaitTakenIn(write);
}

bool DataHandler::frameAnswers(std::uint64_t write) const
{
    return write != 0 && recvAnswers_ >= write;
}

DataHandler::Delivery DataHandler::delivery() const
{
    return networkManager_.watchedDelivery();
}

std::chrono::steady_clock::time_point DataHandler::takeInDeadline()
{
    return networkManager_.takeInDeadline();
}

bool DataHandler::fillStream_()
{
    if (!dataAdapter_.structToString(sendData_, sendStream_)) {
        return false;
    }
    // Hand the text over without a copy; sendStream_ is emptied right after.
    const std::size_t handed = sendStream_.size();
    networkManager_.setData(std::move(sendStream_));
    // sendStream_ now holds the slot's previous text, which may have been a large frame.
    SpareCapacity::release(sendStream_, handed);
    return true;
}

void DataHandler::setInitSendData_()
{
    setAction(robot_action_none);
}

void DataHandler::clearSendData_()
{
    sendStream_.clear();
    sendData_.interrupt.action = 0;
    sendData_.interrupt.error = 0;
    sendData_.control.reset();
}

void DataHandler::clearData(UIDataType type)
{
    switch (type) {
        case ui_data_config:
            userConfig_.clear();
            sendData_.config.reset();
            break;
        case ui_data_control:
            setUserInput(ControlInterrupt());
            break;
        case ui_data_event:
            sendData_.event_config.reset();
            break;
        default:
            break;
    }
}

bool DataHandler::disconnect()
{
    if (isConnected()) {
        return networkManager_.disconnect();
    }
    return true;
}

void DataHandler::clearResources()
{
    networkManager_.clearResource();
}

bool DataHandler::shutdown()
{
    if (!disconnect()) {
        return false;
    }
    return networkManager_.shutdown();
}

void DataHandler::setAction(const RobotAction& action)
{
    sendData_.interrupt.action = action;
}

void DataHandler::setError(const MivoErrors::Code& code)
{
    sendData_.interrupt.error = code;
}

void DataHandler::appendConfig(const ScriptConfig& config)
{
    scriptConfig_ = config;
}

void DataHandler::appendConfig(const PayloadConfig& config)
{
    userConfig_.append(config);
}

void DataHandler::appendConfig(const ControllerConfig& config)
{
    // The motion configuration keeps its own script configuration: for a
    // playback the executor stores the same one just before, and a later plain
    // motion must not inherit an earlier playback's label.
    userConfig_.append(config);
}

void DataHandler::appendConfig(const AdvancedControllerConfig& config)
{
    userConfig_.append(config);
}

void DataHandler::setUserConfig()
{
    sendData_.config = userConfig_;
}

void DataHandler::setUserInput(ControlInterrupt input)
{
    sendData_.control = std::move(input);
}

void DataHandler::setEventConfig(const EventConfig& config)
{
    sendData_.event_config = config;
}

void DataHandler::getError(MivoErrors::Code& code)
{
    code = static_cast<MivoErrors::Code>(recvData_.interrupt.error);
}

void DataHandler::getState(RobotState& state)
{
    state = static_cast<RobotState>(recvData_.interrupt.state);
}

bool DataHandler::getRobotFeedback(RobotFeedback& feedback)
{
    if (recvData_.feedback.has_value()) {
        feedback = *recvData_.feedback;
        return true;
    }
    // The same as a default RobotFeedback after init, in the argument's own storage.
    feedback.init();
    feedback.time_stamp = 0.0;
    std::cout << "got no live robot data so retruning default struct\n";
    return true;
}

void DataHandler::getEventStatus(EventStatus& status)
{
    if (recvData_.event_status.has_value()) {
        status = *recvData_.event_status;
        return;
    }
    status = EventStatus();
    std::cout << "got no live event update so returning default struct\n";
}
