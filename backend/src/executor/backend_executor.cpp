// Construction, request dispatch and the actions; setup and the end of a connection.

#include "executor/backend_executor.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>

#include "executor/executor_constants.h"
#include "store/recording_labels.h"

using namespace executor_detail;

BackendExecutor::BackendExecutor(const std::string& addressFile, const std::string& recordingsFolder,
                                 std::chrono::milliseconds stopLimit)
    : dataHandler_(addressFile),
      dataStore_(recordingsFolder),
      scriptApis_{kRecordSequenceApi},
      controlApis_{static_cast<UIVisAPI>(12), static_cast<UIVisAPI>(13), static_cast<UIVisAPI>(15),
                   static_cast<UIVisAPI>(16)},
      stopLimit_(stopLimit)
{
    dataHolder_.reset();
}

BackendExecutor::~BackendExecutor()
{
    if (linkRunning_) {
        dataHandler_.shutdown();
    }
}

bool BackendExecutor::execute(const ExecTaskStruct& task, ExecDataStruct& data)
{
    switch (task.type) {
        case exec_handle_request:
            return handleRequest_(task.message);
        case exec_get_response:
            return setResponse_(data);
        default:
            return false;
    }
}

// ---------------------------------------------------------------- request half

bool BackendExecutor::handleRequest_(const std::string& request)
{
    RequestJSON parsed;
    if (!parseRequest(request, parsed)) {
        return false;
    }
    return runRequest(parsed);
}

bool BackendExecutor::parseRequest(std::string_view text, RequestJSON& request)
{
    return parseStream_(text, request);
}

bool BackendExecutor::runRequest(const RequestJSON& request)
{
    if (!executeAction_(request)) {
        return false;
    }
    return handleWrite_();
}

bool BackendExecutor::mayBlock(const RequestJSON& request) const
{
    switch (request.meta.action) {
        case ui_action_connect:
            return true;
        case ui_action_set_config: {
            // Recording a sequence writes a recording; playing one back reads it.
            if (!request.data || !request.data->control_config) {
                return false;
            }
            const int controller = request.data->control_config->controller;
            return controller == kRecordSequenceApi || controller == kPlaybackApi;
        }
        case ui_action_start_recording:
        case ui_action_stop_recording:
            return true;
        case ui_action_record_point:
            // The point is synced to the open recording's journal before the reply.
            return dataStore_.isBucketOpen_();
        case ui_action_stop_robot:
            // Stop writes the open recording.
            return dataStore_.isBucketOpen_();
        case ui_action_clear_error:
            return isConnected_ && dataStore_.isBucketOpen_();
        default:
            return false;
    }
}

bool BackendExecutor::parseStream_(std::string_view request, RequestJSON& out)
{
    return dataAdapter_.stringToStruct(request, out);
}

bool BackendExecutor::executeAction_(const RequestJSON& request)
{
    // Negative numbers wrap to large unsigned values, so one test refuses both ends.
    if (static_cast<unsigned int>(request.meta.action) >
        static_cast<unsigned int>(ui_action_get_stored_ids)) {
        return false;
    }
    switch (request.meta.action) {
        case ui_action_poll:
        case ui_action_no_op:
            return true;
        case ui_action_connect:
            return handleConnectReq_();
        case ui_action_set_config:
            if (!request.data || !request.data->control_config) {
                raise_(MivoErrors::empty_input);
                std::cout << "got action to set config but don't have any config\n";
                return true;
            }
            if (setConfig_(*request.data)) {
                response_.meta.status = task_status_configured;
            }
            return true;
        case ui_action_set_control_input:
            if (!request.data) {
                raise_(MivoErrors::empty_input);
                return true;
            }
            return setControlInput_(*request.data);
        case ui_action_start_robot:
            return startRobot_();
        case ui_action_stop_robot:
            return stopRobot_();
        case ui_action_reset_config:
            return resetConfig_();
        case ui_action_start_recording:
            return startRecording_();
        case ui_action_stop_recording:
            return stopRecording_();
        case ui_action_record_point:
            if (!request.data) {
                raise_(MivoErrors::empty_input);
                return true;
            }
            recordPoint_(*request.data);
            return true;
        case ui_action_clear_error:
            return clearError_();
        case ui_action_get_stored_ids: {
            Configuration config;
            config.scripts = dataStore_.getStoredID();
            dropUnlistableLabels(config.scripts);  // a hand-edited list must not break the reply
            response_.append(std::move(config));
            return true;
        }
        default:
            return false;
    }
}

bool BackendExecutor::handleWrite_()
{
    return dataHandler_.writeData();
}

void BackendExecutor::setPending_(int action)
{
    response_.meta.status = task_status_pending;
    isTaskPending_ = true;
    pendingAction_ = action;
}

void BackendExecutor::raise_(MivoErrors::Code code)
{
    errorManager_->updateError(code);
}

bool BackendExecutor::handleConnectReq_()
{
    std::cout << "requested to connect to robot\n";
    if (dataHandler_.connect()) {
        std::cout << "connected\n";
        isConnected_ = true;
        setPending_(ui_action_connect);
        dataHandler_.setAction(robot_action_stop);
    } else {
        std::cout << "socket not connected\n";
        raise_(MivoErrors::connect_failed);
    }
    return true;
}

bool BackendExecutor::startRobot_()
{
    dataHandler_.setAction(robot_action_start);
    setPending_(ui_action_start_robot);
    return true;
}

bool BackendExecutor::stopRobot_()
{
    dataHandler_.setAction(robot_action_stop);
    setPending_(ui_action_stop_robot);
    dataHolder_.reset();
    // Closed for good even when its file cannot be written now: later points must not join it.
    if (dataStore_.isBucketOpen_()) {
        dataStore_.sealBucket();
    }
    return true;
}

bool BackendExecutor::resetConfig_()
{
    dataHandler_.clearData(ui_data_config);
    dataHandler_.setAction(robot_action_stop);
    setPending_(ui_action_reset_config);
    dataHolder_.reset();
    return true;
}

bool BackendExecutor::clearError_()
{
    if (isConnected_) {
        dataHandler_.setAction(robot_action_stop);
        std::cout << "recvd error clearing request\n";
        setPending_(ui_action_clear_error);
        if (dataStore_.isBucketOpen_()) {
            dataStore_.sealBucket();
        }
        dataHolder_.reset();
    } else {
        errorManager_->clearError();
        response_.meta.status = task_status_disconnected;
    }
    return true;
}

bool BackendExecutor::startRecording_()
{
    if (dataStore_.initBucket(dataHolder_.label)) {
        response_.meta.status = task_status_recording;
    }
    return true;
}

bool BackendExecutor::stopRecording_()
{
    if (dataStore_.closeBucket()) {
        response_.meta.status = task_status_running;
    }
    return true;
}

bool BackendExecutor::setControlInput_(const RequestPayload& payload)
{
    if (!payload.control_int) {
        raise_(MivoErrors::empty_input);
        std::cout << "got action to set control input but don't have any input\n";
    } else {
        dataHandler_.setUserInput(*payload.control_int);
    }
    return true;
}

bool BackendExecutor::recordPoint_(const RequestPayload& payload)
{
    if (dataHolder_.mode == 1) {
        recordPoint_();
    } else {
        if (!payload.additional_input || !payload.additional_input->data_entry) {
            return true;
        }
        const RecordedDataEntry& entry = *payload.additional_input->data_entry;
        if (!isValidConfig_(entry.desired_pos, entry.desired_time)) {
            return true;
        }
        recordPoint_(*payload.additional_input);
    }
    return addControl_(payload);
}

bool BackendExecutor::recordPoint_()
{
    RobotFeedback feedback;
    if (!dataHandler_.getRobotFeedback(feedback)) {
        return false;
    }
    convert_(feedback);
    const double time = 0.05 * static_cast<double>(dataStore_.getNumOfEntries() + 1);
    return dataStore_.store(feedback, time);
}

bool BackendExecutor::recordPoint_(const AdditionalInput& input)
{
    return dataStore_.store(input);
}

bool BackendExecutor::addControl_(const RequestPayload& payload)
{
    if (contains(controlApis_, dataHolder_.controller)) {
        return setControlInput_(payload);
    }
    return true;
}

// ---------------------------------------------------------------- set-config path

bool BackendExecutor::setConfig_(const RequestPayload& payload)
{
    // Checked before it is copied: a refused configuration may be as large as a message can be.
    if (!isValidControllerConfig_(payload)) {
        return false;
    }
    // The parsed request stays as received; targets are converted on this copy.
    RequestPayload config = payload;
    addConfigTasks_(*config.control_config);
    saveConfig_(config);
    int api = 0;
    if (!getAPI_(*config.control_config, api)) {
        return false;
    }
    config.control_config->controller = api;
    if (config.payload) {
        std::cout << "before modification \n";
        config.payload->print();
        PayloadConfig adjusted = *config.payload;
        modifyPayload_(adjusted);
        dataHandler_.appendConfig(adjusted);
    }
    dataHandler_.appendConfig(*config.control_config);
    dataHandler_.setUserConfig();
    return true;
}

bool BackendExecutor::setup(std::shared_ptr<ErrorManagerInterface>& errorManager)
{
    errorManager_ = errorManager;
    response_.meta.status = task_status_disconnected;
    setupControllerMap_();
    const bool started = dataHandler_.setup();
    if (started) {
        linkRunning_ = true;
    }
    return started;
}

bool BackendExecutor::setupStore(std::shared_ptr<ErrorManagerInterface>& errorManager)
{
    const bool ok = dataStore_.setupStore(errorManager);
    dataStore_.loadStore();
    return ok;
}

bool BackendExecutor::terminate()
{
    std::cout << "called terminate from backend_executor\n";
    if (isConnected_) {
        abruptStopRobot_();
    }
    const bool down = dataHandler_.shutdown();
    if (down) {
        linkRunning_ = false;
    }
    return down;
}

bool BackendExecutor::abruptStopRobot_()
{
    std::cout << "in abrupt stop robot\n";
    using Clock = std::chrono::steady_clock;
    // A frame answers the stop only once the controller has taken the stop in: one that sends
    // on its own pace may still be taking in old frames queued ahead of it. Until the stop
    // is out the link bounds the wait; once it is, the controller has its limits to take it
    // in (the long one while a bulk frame is ahead of it). The limit for reporting idle
    // counts from the first answer.
    std::optional<Clock::time_point> deadline;
    std::uint64_t firstStop = 0;
    enum class Outcome { idle, linkLost, notIdle, notTakenIn } outcome = Outcome::idle;
    while (true) {
        dataHandler_.setAction(robot_action_stop);
        if (dataHandler_.writeData() && firstStop == 0) {
            firstStop = dataHandler_.writeCount();
            dataHandler_.awaitTakenIn(firstStop);
        }
        dataHandler_.readData();
        const auto now = Clock::now();
        const bool answered = dataHandler_.frameAnswers(firstStop);
        if (!deadline && answered) {
            deadline = now + stopLimit_;
        }
        RobotState state{};
        dataHandler_.getState(state);
        // An idle state sent before the controller took in the stop may be older than the
        // last command (a start, or a jog, still on its way), so while the link is up only an
        // answer ends the loop; the close that follows lets the stop's copies reach it too.
        const bool linkUp = dataHandler_.isConnected();
        if (state == robot_state_idle && (!linkUp || answered)) {
            break;
        }
        isConnected_ = linkUp;
        if (!isConnected_) {
            outcome = Outcome::linkLost;
            break;
        }
        if (deadline && now >= *deadline) {
            outcome = Outcome::notIdle;
            break;
        }
        // The robot's answer comes with a frame; reading again before the next one would only
        // find the same state.
        Clock::time_point wake = deadline.value_or(now + stopLimit_);
        if (!deadline && dataHandler_.delivery() == DataHandler::Delivery::outstanding) {
            const auto takeInBy = dataHandler_.takeInDeadline();
            if (now >= takeInBy) {
                outcome = Outcome::notTakenIn;
                break;
            }
            wake = takeInBy;
        }
        dataHandler_.waitForData(wake);
    }
    switch (outcome) {
        case Outcome::linkLost:
            std::cout << "broke out of stopping robot because connection was broken.\n";
            break;
        case Outcome::notIdle:
            std::cout << "gave up stopping robot: it did not report idle in time.\n";
            break;
        case Outcome::notTakenIn:
            std::cout << "gave up stopping robot: it did not take in the stop in time.\n";
            break;
        case Outcome::idle:
            std::cout << "stopped robot\n";
            break;
    }
    return true;
}
