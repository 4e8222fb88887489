// Configuration checks, controller numbers, angle conversion and the payload adjustment.

#include "executor/backend_executor.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "executor/executor_constants.h"
#include "store/recording_labels.h"

using namespace executor_detail;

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
    // The open recording ends here, as at stop, even when its file cannot be written now:
    // left open, it would take in the points that follow the sequence.
    if (dataStore_.isBucketOpen_()) {
        dataStore_.sealBucket();
    }
    if (!dataStore_.initBucket(config.script_config->label)) {
        std::cout << "failed to open bucket\n";
        std::cout << "sequence with ID " << config.script_config->label << " not recorded" << std::endl;
        return false;
    }
    // A sequence that cannot be written whole is not recorded at all: left open, it would
    // take in the points of a later recording.
    if (!dataStore_.store(config) || !dataStore_.closeBucket()) {
        dataStore_.discardBucket();
        std::cout << "sequence with ID " << config.script_config->label << " not recorded" << std::endl;
        return false;
    }
    return true;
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
    // The label names a file, a line of the label list and a string in replies written
    // without escaping, and travels to the robot inside a '#'-delimited frame. An empty
    // label is refused below, with its own message.
    if (config.script_config && !config.script_config->label.empty() &&
        (!isValidRecordingLabel(config.script_config->label) ||
         config.script_config->label.find('#') != std::string::npos)) {
        std::cout << "invalid character in label\n";
        raise_(MivoErrors::bad_config_data);
        return false;
    }
    // Its recording file could never be created: refused here, before anything is recorded
    // or sent, whether the recording is made now (controller 8) or started later.
    if (config.script_config && !dataStore_.fitsFileName(config.script_config->label)) {
        std::cout << "label too long for a file name\n";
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
    // What the store will consult when it opens the recording, so a label it would refuse
    // is refused before the configuration goes to the robot.
    if (dataStore_.isLabelTaken(config.label)) {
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
