#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error_manager.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/data_holder.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "robot_link/data_handler.h"
#include "robot_link/robot_link_messages.h"
#include "store/data_store.h"

// Call type of BackendExecutor::execute.
enum ExecTaskType : std::int32_t {
    exec_handle_request = 0,
    exec_get_response = 1,
};

// One call of BackendExecutor::execute: what to do and, for a request, its text.
struct ExecTaskStruct {
    // Set by the caller before every call; an unset record is refused by execute.
    int type = -1;
    std::string message;
};

// The reply text that exec_get_response writes.
struct ExecDataStruct {
    std::string message;
};

// Action number of a request ("meta"."action").
enum UIAction : std::int32_t {
    ui_action_poll = 0,
    ui_action_connect = 1,
    ui_action_set_config = 2,
    ui_action_set_control_input = 3,
    ui_action_start_robot = 4,
    ui_action_stop_robot = 5,
    ui_action_reset_config = 6,
    ui_action_start_recording = 7,
    ui_action_stop_recording = 8,
    ui_action_record_point = 9,
    ui_action_no_op = 10,
    ui_action_clear_error = 11,
    ui_action_get_stored_ids = 12,
};

// Status of a reply ("meta"."status").
enum TaskStatus : std::int32_t {
    task_status_disconnected = 1,
    task_status_ready = 2,
    task_status_configured = 3,
    task_status_running = 4,
    task_status_pending = 5,
    task_status_error = 6,
    task_status_recording = 7,
};

// Controller numbers of the robot controller; the user interface's numbers (UIVisAPI)
// are mapped onto these before a configuration goes to the robot.
enum API : std::int32_t {
    api_1 = 1,
    api_2 = 2,
    api_3 = 3,
    api_4 = 4,
    api_5 = 5,
    api_6 = 6,
    api_7 = 7,
    api_8 = 8,
    api_9 = 9,
    api_10 = 10,
    api_11 = 11,
    api_12 = 12,
    api_17 = 17,
};

// Direction of an angle conversion.
enum ConvertedFormat : std::int32_t {
    format_deg_to_rad = 0,
    format_rad_to_deg = 1,
};

// Request executor of one user-interface connection: turns request texts into robot-link
// and recording-store calls, and builds the reply texts. Used from one thread only.
class BackendExecutor {
public:
    static constexpr const char* kDefaultAddressFile = "/opt/kelvorn/cobot_backend/config/ip.csv";
    static constexpr const char* kDefaultRecordingsFolder = "/opt/kelvorn/recorded_scripts/";

    // How long terminate keeps sending stop to a robot that keeps answering but never
    // reports idle (say it stays in its error state) before it gives up, counted from its
    // first answer to a stop, so a connection's end can never hang its thread.
    static constexpr std::chrono::milliseconds kDefaultStopLimit{10000};

    // addressFile: the robot controller's address file, read by the robot link at connect.
    // recordingsFolder: where recordings and their label list live.
    explicit BackendExecutor(const std::string& addressFile = kDefaultAddressFile,
                             const std::string& recordingsFolder = kDefaultRecordingsFolder,
                             std::chrono::milliseconds stopLimit = kDefaultStopLimit);
    // Shuts the robot link down when terminate has not, so its network thread never
    // outlives the executor.
    ~BackendExecutor();

    BackendExecutor(const BackendExecutor&) = delete;
    BackendExecutor& operator=(const BackendExecutor&) = delete;

    bool execute(const ExecTaskStruct& task, ExecDataStruct& data);

    // The request half of execute (exec_handle_request) in two steps, so that a caller can
    // run a request whose action may block somewhere else than where it reads requests.
    // execute(exec_handle_request) is parseRequest followed by runRequest.
    // The text is read where it lies, so it need not be copied out of a receive buffer.
    bool parseRequest(std::string_view text, RequestJSON& request);
    bool runRequest(const RequestJSON& request);
    // Whether runRequest may wait on the network or the disk for this request, given the
    // executor's present state: a connect, or file work of the recording store.
    bool mayBlock(const RequestJSON& request) const;
    bool setup(std::shared_ptr<ErrorManagerInterface>& errorManager);
    bool terminate();

    // Host side, before the first request: the recording store gets the error manager and
    // loads the stored labels. Nothing inside the executor calls it.
    bool setupStore(std::shared_ptr<ErrorManagerInterface>& errorManager);

private:
    // Request half.
    bool handleRequest_(const std::string& request);
    bool parseStream_(std::string_view request, RequestJSON& out);
    bool executeAction_(const RequestJSON& request);
    bool handleWrite_();

    // Actions.
    bool handleConnectReq_();
    bool startRobot_();
    bool stopRobot_();
    bool resetConfig_();
    bool clearError_();
    bool startRecording_();
    bool stopRecording_();
    bool setControlInput_(const RequestPayload& payload);
    bool recordPoint_(const RequestPayload& payload);
    bool recordPoint_();
    bool recordPoint_(const AdditionalInput& input);
    bool addControl_(const RequestPayload& payload);

    // Set-config path.
    bool setConfig_(const RequestPayload& payload);
    void setupControllerMap_();
    bool getAPI_(const ControllerConfig& config, int& api);
    bool saveConfig_(const RequestPayload& payload);
    bool saveConfig_(const ScriptConfig& config);
    bool addConfigTasks_(ControllerConfig& config);
    bool recMultiPoint_(const ControllerConfig& config);
    bool isValidControllerConfig_(const RequestPayload& payload);
    bool isValidConfig_(const ControllerConfig& config);
    bool isValidRecConfig_(const ScriptConfig& config, const bool& testMode);
    bool isValidConfig_(const ScriptConfig& config);
    bool isValidConfig_(const RecordedDataSet& dataSet);
    bool isValidConfig_(const std::vector<double>& pos, const double& time);
    bool isValidConfig_(const std::vector<double>& pos, const double& time, const double& flex);
    bool isValidConfig_(const std::vector<std::vector<double>>& posSeq, const std::vector<double>& timeSeq);
    void convert_(std::vector<double>& values, const ConvertedFormat& format);
    void convert_(std::vector<std::vector<double>>& values);
    void convert_(RecordedDataSet& dataSet);
    void convert_(ControllerConfig& config);
    void convert_(RobotFeedback& feedback);
    void modifyPayload_(PayloadConfig& payload);
    void addEps_(double& value, const int& factor);

    // Reply half.
    bool setResponse_(ExecDataStruct& data);
    bool updateResponse_();
    void updateRobotResponse_();
    void updateRobotFeedback_();
    void performAddComp_();
    void clearResponse_();
    void updateTaskStatus_(const RobotState& state);

    // Shutdown.
    bool abruptStopRobot_();

    void setPending_(int action);
    void raise_(MivoErrors::Code code);

    bool isConnected_ = false;
    bool isTaskPending_ = false;
    DataAdapter dataAdapter_;
    DataHandler dataHandler_;
    DataStore dataStore_;
    ResponseJSON response_;
    // Kept from reply to reply so that the feedback's vectors are not allocated for each one:
    // the reply's feedback between replies, and the copy the jogging limits read.
    RobotFeedback feedback_;
    RobotFeedback limitsFeedback_;
    RobotState robotState_{};
    std::shared_ptr<ErrorManagerInterface> errorManager_;
    int pendingAction_ = 0;
    std::map<UIVisAPI, API> controllerMap_;
    DataHolder dataHolder_;
    // Controllers whose configuration records a new recording; 11 (playback) is checked on
    // its own, since it needs an existing recording.
    std::vector<UIVisAPI> scriptApis_;
    // The Cartesian jogging controllers: a recorded point also forwards the live input.
    std::vector<UIVisAPI> controlApis_;
    // The network thread runs: setup started it and no successful shutdown has joined it.
    bool linkRunning_ = false;
    std::chrono::milliseconds stopLimit_;
};
