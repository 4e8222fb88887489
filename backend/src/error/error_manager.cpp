/*
 * Keeps one current error code with a raised flag and turns that code into a user-facing message.
 * updateError sets both the code and the flag, and clearError resets them together. isErrorFree
 * reads only the flag. getErrorMsg looks the code up in the table that setupErrorMap fills, so
 * until that call every code gets the internal-error text.
 */
#include "error/error_manager.h"

void ErrorManager::updateError(const MivoErrors::Code& code)
{
    // Any code, no_error included, counts as an error until cleared.
    errorCode_ = code;
    errorFlag_ = true;
}

void ErrorManager::clearError()
{
    // Resetting the code as well as the flag means getErrorCode reports no_error after a clear.
    errorCode_ = MivoErrors::no_error;
    errorFlag_ = false;
}

MivoErrors::Code ErrorManager::getErrorCode() const
{
    return errorCode_;
}

bool ErrorManager::isErrorFree() const
{
    return !errorFlag_;
}

std::string ErrorManager::getErrorMsg()
{
    // Codes with no entry fall through to the generic text without the clear-error hint. That
    // covers label_exists, and every code before setupErrorMap has run.
    const auto it = errorMap_.find(errorCode_);
    if (it == errorMap_.end()) {
        return "System Internal Error.";
    }
    // The hint is appended after the table's text, so connect_failed yields "Failed to connect.
    // Please click on 'Clear Error' to proceed further."
    return it->second + " Please click on 'Clear Error' to proceed further.";
}

void ErrorManager::setupErrorMap()
{
    using namespace MivoErrors;
    // Assignment through operator[] replaces any existing entry, so repeated calls leave the same
    // table.
    errorMap_[no_error] = "no error";
    errorMap_[connection_lost] = "Abrupt loss of connection.";
    errorMap_[fetch_data_failed] = "Failed to fetch data.";
    errorMap_[connect_failed] = "Failed to connect.";
    errorMap_[disconnect_failed] = "Failed to disconnect.";
    errorMap_[client_disconnected] = "Client Disconnected abruptly.";
    errorMap_[robot_config_setup_failed] =
        "Failed to setup robot with the given configuration. Please ensure the configuration "
        "paramaters to be within specified limits.";
    errorMap_[robot_operation_failed] =
        "Robot operation failed. Check the log file for error details. To recover, reset the "
        "robot to the 'Home' position with 'Human Safety Off' mode enabled.";
    errorMap_[state_setup_failed] = "Failed to setup robot state.";
    errorMap_[get_action_failed] = "Failed to get action for the robot.";
    errorMap_[remote_read_failed] = "Failed to read data from remote.";
    errorMap_[remote_write_failed] = "Failed to write data to remote.";
    errorMap_[get_live_feedback_failed] = "Failed to get live robot feedback.";
    errorMap_[set_live_feedback_failed] = "Failed to set live robot feedback.";
    errorMap_[user_input_retrieve_failed] = "Failed to retrieve User Input.";
    errorMap_[get_api_failed] = "Failed to get API to run the robot.";
    errorMap_[bad_config_data] = "Incorrect configuration data for configuring the robot.";
    errorMap_[bad_user_input] = "Incorrect user input data for running the robot.";
    errorMap_[api_not_supported] = "This API is not supported yet. Please try with a different API.";
    errorMap_[bad_json] = "Bad JSON file.";
    errorMap_[power_off_failed] = "Failed to power off robot.";
    errorMap_[invalid_action] = "Invalid action.";
    errorMap_[network_setup_failed] = "Failure in setting up network.";
    errorMap_[network_shutdown_failed] = "Failure in shutting down the network.";
    errorMap_[empty_input] = "Empty input received.";
}
