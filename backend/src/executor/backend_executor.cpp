#include "executor/backend_executor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <thread>

namespace {

constexpr double kPi = 3.14;  // the controller and the recordings agree on this value

constexpr UIVisAPI kRecordSequenceApi = static_cast<UIVisAPI>(8);
constexpr UIVisAPI kPlaybackApi = static_cast<UIVisAPI>(11);
constexpr UIVisAPI kSinglePointApi = static_cast<UIVisAPI>(18);
constexpr UIVisAPI kFlexPointApi = static_cast<UIVisAPI>(19);
constexpr UIVisAPI kSequenceApi = static_cast<UIVisAPI>(21);

constexpr int kDof = 6;

// Bounds of the Cartesian jogging workspace: a hollow cylinder around the z axis.
constexpr double kInnerRadius = 0.3;
constexpr double kOuterRadius = 0.45;
constexpr double kLowerPlane = 0.46;
constexpr double kUpperPlane = 0.58;
constexpr double kInnerRadiusSq = 0.09;
constexpr double kOuterRadiusSq = 0.2025;
constexpr double kBand = 0.04;

bool contains(const std::vector<UIVisAPI>& apis, int controller)
{
    return std::find(apis.begin(), apis.end(), static_cast<UIVisAPI>(controller)) != apis.end();
}

}  // namespace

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
    if (!parseStream_(request, parsed)) {
        return false;
    }
    if (!executeAction_(parsed)) {
        return false;
    }
    return handleWrite_();
}

bool BackendExecutor::parseStream_(const std::string& request, RequestJSON& out)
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
    if (dataStore_.isBucketOpen_()) {
        dataStore_.closeBucket();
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
            dataStore_.closeBucket();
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
    // The parsed request stays as received; targets are converted on this copy.
    RequestPayload config = payload;
    if (!isValidControllerConfig_(config)) {
        return false;
    }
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

void BackendExecutor::setupControllerMap_()
{
    controllerMap_.clear();
    static constexpr int kPairs[21][2] = {
        {1, 1},  {2, 3},  {3, 5},  {4, 2},  {5, 4},  {6, 6},  {7, 9},  {8, 10}, {9, 11}, {10, 12}, {11, 17},
        {12, 1}, {13, 3}, {14, 5}, {15, 2}, {16, 4}, {17, 6}, {18, 7}, {19, 8}, {20, 9}, {21, 10},
    };
    for (const auto& pair : kPairs) {
        controllerMap_[static_cast<UIVisAPI>(pair[0])] = static_cast<API>(pair[1]);
    }
}

bool BackendExecutor::getAPI_(const ControllerConfig& config, int& api)
{
    const auto it = controllerMap_.find(static_cast<UIVisAPI>(config.controller));
    if (it == controllerMap_.end()) {
        raise_(MivoErrors::api_not_supported);
        return false;
    }
    api = it->second;
    return true;
}

bool BackendExecutor::saveConfig_(const RequestPayload& payload)
{
    dataHolder_.controller = static_cast<UIVisAPI>(payload.control_config->controller);
    if (payload.control_config->script_config) {
        return saveConfig_(*payload.control_config->script_config);
    }
    return true;
}

bool BackendExecutor::saveConfig_(const ScriptConfig& config)
{
    dataHolder_.mode = config.mode;
    dataHolder_.label = config.label;
    dataHolder_.iterations = config.iterations;
    return true;
}

bool BackendExecutor::addConfigTasks_(ControllerConfig& config)
{
    switch (config.controller) {
        case kRecordSequenceApi:
            // The recording keeps degrees; the robot gets radians.
            recMultiPoint_(config);
            convert_(config);
            break;
        case kPlaybackApi: {
            RecordedDataSet dataSet;
            if (dataStore_.retreiveData(config.script_config->label, dataSet)) {
                convert_(dataSet);
                AdvancedControllerConfig advanced;
                advanced.dataset = std::move(dataSet);
                dataHandler_.appendConfig(advanced);
                dataHandler_.appendConfig(*config.script_config);
            } else {
                std::cout << "fails to retrieve data\n";
            }
            break;
        }
        case kSinglePointApi:
        case kFlexPointApi:
            convert_(config.target_pos, format_deg_to_rad);
            break;
        case kSequenceApi:
            convert_(config.target_pos_seq);
            break;
        default:
            break;
    }
    return true;
}

bool BackendExecutor::recMultiPoint_(const ControllerConfig& config)
{
    if (!dataStore_.initBucket(config.script_config->label)) {
        std::cout << "failed to open bucket\n";
        return false;
    }
    if (!dataStore_.store(config)) {
        return false;
    }
    return dataStore_.closeBucket();
}

bool BackendExecutor::isValidControllerConfig_(const RequestPayload& payload)
{
    if (!payload.control_config) {
        raise_(MivoErrors::empty_input);
        return false;
    }
    return isValidConfig_(*payload.control_config);
}

bool BackendExecutor::isValidConfig_(const ControllerConfig& config)
{
    // The label travels to the robot inside a '#'-delimited frame; a '#' would cut it.
    if (config.script_config && config.script_config->label.find('#') != std::string::npos) {
        std::cout << "invalid character in label\n";
        raise_(MivoErrors::bad_config_data);
        return false;
    }
    if (contains(scriptApis_, config.controller)) {
        if (!config.script_config) {
            raise_(MivoErrors::empty_input);
            return false;
        }
        if (!isValidRecConfig_(*config.script_config, config.controller != kRecordSequenceApi)) {
            raise_(MivoErrors::bad_config_data);
            return false;
        }
    }
    bool valid = true;
    switch (config.controller) {
        case kRecordSequenceApi:
        case kSequenceApi:
            valid = isValidConfig_(config.target_pos_seq, config.target_time_seq);
            break;
        case kPlaybackApi:
            // Playback needs a recording to play; without one nothing can be handed over.
            if (!config.script_config) {
                raise_(MivoErrors::empty_input);
                return false;
            }
            valid = isValidConfig_(*config.script_config);
            break;
        case kSinglePointApi:
            valid = isValidConfig_(config.target_pos, config.target_time);
            break;
        case kFlexPointApi:
            valid = isValidConfig_(config.target_pos, config.target_time, config.flex_factor);
            break;
        default:
            break;
    }
    if (!valid) {
        raise_(MivoErrors::bad_config_data);
        return false;
    }
    return true;
}

bool BackendExecutor::isValidRecConfig_(const ScriptConfig& config, const bool& testMode)
{
    if (config.label.empty()) {
        std::cout << "empty label to play\n";
        return false;
    }
    if (dataStore_.isIDInStore(config.label)) {
        return false;
    }
    if (testMode && config.mode == 0) {
        std::cout << "invalid recording mode\n";
        return false;
    }
    return true;
}

bool BackendExecutor::isValidConfig_(const ScriptConfig& config)
{
    if (config.label.empty()) {
        std::cout << "empty label\n";
        return false;
    }
    if (config.iterations <= 0) {
        std::cout << "iterations cannot be negative\n";
        return false;
    }
    if (!dataStore_.isIDInStore(config.label)) {
        std::cout << "ID not in store\n";
        return false;
    }
    RecordedDataSet dataSet;
    if (!dataStore_.retreiveData(config.label, dataSet)) {
        std::cout << "could not retrieve datset\n";
        return false;
    }
    if (!isValidConfig_(dataSet)) {
        std::cout << "invalid data\n";
        return false;
    }
    return true;
}

bool BackendExecutor::isValidConfig_(const RecordedDataSet& dataSet)
{
    for (const RecordedDataEntry& entry : dataSet.dataset) {
        if (!isValidConfig_(entry.desired_pos, entry.desired_time)) {
            std::cout << "invalid data entry\n";
            return false;
        }
    }
    return true;
}

bool BackendExecutor::isValidConfig_(const std::vector<double>& pos, const double& time)
{
    if (pos.size() != kDof) {
        std::cout << "size of Target pos is less than N_DOF\n";
        return false;
    }
    if (time <= 0) {
        std::cout << "time is zero or negative\n";
        return false;
    }
    for (std::size_t i = 0; i < pos.size(); ++i) {
        if (std::isnan(pos[i])) {
            std::cout << "nan target value encountered at id : " << i << std::endl;
            return false;
        }
    }
    return true;
}

bool BackendExecutor::isValidConfig_(const std::vector<double>& pos, const double& time, const double& flex)
{
    if (flex < 0 || flex > 1.0) {
        return false;
    }
    return isValidConfig_(pos, time);
}

bool BackendExecutor::isValidConfig_(const std::vector<std::vector<double>>& posSeq,
                                     const std::vector<double>& timeSeq)
{
    // Every position set needs its own time; a short time list is refused before any is read.
    if (timeSeq.size() < posSeq.size()) {
        return false;
    }
    for (std::size_t i = 0; i < posSeq.size(); ++i) {
        if (!isValidConfig_(posSeq[i], timeSeq[i])) {
            return false;
        }
    }
    return true;
}

void BackendExecutor::convert_(std::vector<double>& values, const ConvertedFormat& format)
{
    if (format == format_deg_to_rad) {
        for (double& x : values) {
            x = x / 180.0 * kPi;
        }
    } else {
        for (double& x : values) {
            x = x / kPi * 180.0;
        }
    }
}

void BackendExecutor::convert_(std::vector<std::vector<double>>& values)
{
    for (std::vector<double>& inner : values) {
        convert_(inner, format_deg_to_rad);
    }
}

void BackendExecutor::convert_(RecordedDataSet& dataSet)
{
    for (RecordedDataEntry& entry : dataSet.dataset) {
        convert_(entry.desired_pos, format_deg_to_rad);
    }
}

void BackendExecutor::convert_(ControllerConfig& config)
{
    convert_(config.target_pos_seq);
}

void BackendExecutor::convert_(RobotFeedback& feedback)
{
    convert_(feedback.jpos, format_rad_to_deg);
}

void BackendExecutor::modifyPayload_(PayloadConfig& payload)
{
    constexpr int kFactor = 1000000;
    addEps_(payload.mass, kFactor);
    // Short vectors are adjusted as far as they go.
    for (std::size_t i = 0; i < 6; ++i) {
        if (i <= 2 && i < payload.com.size()) {
            addEps_(payload.com[i], kFactor);
        }
        if (i < payload.moi.size()) {
            addEps_(payload.moi[i], kFactor);
        }
    }
    std::cout << "modified payload\n";
}

void BackendExecutor::addEps_(double& value, const int& factor)
{
    value = std::numeric_limits<double>::epsilon() * factor + value;
}

// ---------------------------------------------------------------- reply half

bool BackendExecutor::setResponse_(ExecDataStruct& data)
{
    updateResponse_();
    if (!errorManager_->isErrorFree()) {
        ErrorContainer error;
        error.code = errorManager_->getErrorCode();
        error.desc = errorManager_->getErrorMsg();
        response_.error = std::move(error);
        response_.meta.status = task_status_error;
    }
    // Writing from response_ before emptying it gives the same text as writing a copy,
    // without copying the feedback vectors.
    const bool written = dataAdapter_.structToString(response_, data.message);
    clearResponse_();
    return written;
}

bool BackendExecutor::updateResponse_()
{
    if (isConnected_) {
        updateRobotResponse_();
        performAddComp_();
    }
    if (isTaskPending_) {
        updateTaskStatus_(robotState_);
    }
    return true;
}

void BackendExecutor::updateRobotResponse_()
{
    if (!dataHandler_.isConnected()) {
        raise_(MivoErrors::connection_lost);
        std::cout << "lost connection\n";
        isConnected_ = false;
        dataHandler_.clearResources();
        return;
    }
    if (!dataHandler_.readData()) {
        raise_(MivoErrors::remote_read_failed);
        return;
    }
    dataHandler_.getState(robotState_);
    if (robotState_ == robot_state_error) {
        MivoErrors::Code code = MivoErrors::no_error;
        dataHandler_.getError(code);
        std::cout << "getting error from here\n";
        raise_(code);
    }
    updateRobotFeedback_();
}

void BackendExecutor::updateRobotFeedback_()
{
    RobotFeedback feedback;
    if (dataHandler_.getRobotFeedback(feedback)) {
        response_.append(std::move(feedback));
    } else {
        raise_(MivoErrors::get_live_feedback_failed);
    }
}

void BackendExecutor::performAddComp_()
{
    if (!contains(controlApis_, dataHolder_.controller)) {
        return;
    }
    CartJoggingLimits limits;
    RobotFeedback feedback;
    dataHandler_.getRobotFeedback(feedback);
    // A short position counts its missing coordinates as 0.
    const std::vector<double>& ee = feedback.ee_pos;
    const double x = ee.size() > 0 ? ee[0] : 0.0;
    const double y = ee.size() > 1 ? ee[1] : 0.0;
    const double z = ee.size() > 2 ? ee[2] : 0.0;
    const double r2 = x * x + y * y;

    int plane = 0;
    double scale = 0.0;
    double d = 0.0;
    if (kInnerRadiusSq > r2) {
        plane = 3;
        scale = 1.0;
    } else if (r2 > kOuterRadiusSq) {
        plane = 4;
        scale = 1.0;
    } else if (z > kUpperPlane) {
        plane = 1;
        scale = 1.0;
    } else if (kLowerPlane > z) {
        plane = 2;
        scale = 1.0;
    } else if (d = std::sqrt(r2 - kInnerRadiusSq), kBand > d) {
        plane = 3;
        scale = 1.0 - d / kBand;
    } else if (d = std::sqrt(kOuterRadiusSq - r2), kBand > d) {
        plane = 4;
        scale = 1.0 - d / kBand;
    } else if (d = z - kLowerPlane, kBand > d) {
        plane = 2;
        scale = 1.0 - d / kBand;
    } else if (d = kUpperPlane - z, kBand > d) {
        plane = 1;
        scale = 1.0 - d / kBand;
    }
    limits.plane_id = plane;
    limits.proximity_scale = static_cast<float>(scale);
    limits.inner_radius = static_cast<float>(kInnerRadius);
    limits.outer_radius = static_cast<float>(kOuterRadius);
    limits.lower_plane = static_cast<float>(kLowerPlane);
    limits.upper_plane = static_cast<float>(kUpperPlane);
    limits.centre_x = 0.0f;
    limits.centre_y = 0.0f;

    if (!response_.data) {
        response_.data.emplace();
    }
    response_.data->cart_jogging_limits = limits;
}

void BackendExecutor::clearResponse_()
{
    response_.error.reset();
    response_.data.reset();
}

void BackendExecutor::updateTaskStatus_(const RobotState& state)
{
    bool done = false;
    switch (pendingAction_) {
        case ui_action_connect:
            if (dataHandler_.isConnected() && state == robot_state_idle) {
                response_.meta.status = task_status_ready;
                done = true;
            }
            break;
        case ui_action_start_robot:
            if (state == robot_state_running) {
                dataHandler_.clearData(ui_data_config);
                response_.meta.status = task_status_running;
                done = true;
            }
            break;
        case ui_action_stop_robot:
        case ui_action_reset_config:
            if (state == robot_state_idle) {
                response_.meta.status = task_status_ready;
                done = true;
            }
            break;
        case ui_action_clear_error:
            if (state == robot_state_idle) {
                response_.meta.status = task_status_ready;
                errorManager_->clearError();
                dataHandler_.clearData(ui_data_config);
                std::cout << "calling clear error\n";
                done = true;
            }
            break;
        default:
            break;
    }
    if (done) {
        pendingAction_ = 0;
        isTaskPending_ = false;
    }
}

// ---------------------------------------------------------------- setup and shutdown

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
    const auto deadline = std::chrono::steady_clock::now() + stopLimit_;
    bool gaveUp = false;
    while (true) {
        dataHandler_.setAction(robot_action_stop);
        dataHandler_.writeData();
        std::this_thread::sleep_for(std::chrono::nanoseconds(1));
        dataHandler_.readData();
        RobotState state{};
        dataHandler_.getState(state);
        if (state == robot_state_idle) {
            break;
        }
        isConnected_ = dataHandler_.isConnected();
        if (!isConnected_) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            gaveUp = true;
            break;
        }
    }
    if (!isConnected_) {
        std::cout << "broke out of stopping robot because connection was broken.\n";
    } else if (gaveUp) {
        std::cout << "gave up stopping robot: it did not report idle in time.\n";
    } else {
        std::cout << "stopped robot\n";
    }
    return true;
}
