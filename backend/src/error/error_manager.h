#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace MivoErrors {

// Bases of the code ranges; codes above a base are base + a fixed offset.
const int robot_base_val = 1;
const int hardware_base_val = 1001;
const int socket_base_val = 2001;
const int robot_fsm_base_val = 2501;

enum Code : std::int32_t {
    no_error = 0,

    connection_lost = socket_base_val,
    fetch_data_failed = socket_base_val + 1,
    connect_failed = socket_base_val + 2,
    disconnect_failed = socket_base_val + 3,

    client_disconnected = robot_fsm_base_val,
    robot_config_setup_failed = robot_fsm_base_val + 1,
    robot_operation_failed = robot_fsm_base_val + 2,
    state_setup_failed = robot_fsm_base_val + 3,
    get_action_failed = robot_fsm_base_val + 19,
    remote_read_failed = robot_fsm_base_val + 22,
    remote_write_failed = robot_fsm_base_val + 23,
    get_live_feedback_failed = robot_fsm_base_val + 24,
    set_live_feedback_failed = robot_fsm_base_val + 26,
    user_input_retrieve_failed = robot_fsm_base_val + 27,
    get_api_failed = robot_fsm_base_val + 28,
    bad_config_data = robot_fsm_base_val + 5,
    bad_user_input = robot_fsm_base_val + 6,
    api_not_supported = robot_fsm_base_val + 7,
    bad_json = robot_fsm_base_val + 8,
    power_off_failed = robot_fsm_base_val + 10,
    invalid_action = robot_fsm_base_val + 11,
    network_setup_failed = robot_fsm_base_val + 29,
    network_shutdown_failed = robot_fsm_base_val + 30,
    empty_input = robot_fsm_base_val + 31,
    label_exists = robot_fsm_base_val + 32,
};

}  // namespace MivoErrors

// The one current error shared by a connection's components.
class ErrorManagerInterface {
public:
    virtual ~ErrorManagerInterface() = default;

    virtual void updateError(const MivoErrors::Code& code) = 0;
    virtual void clearError() = 0;
    virtual MivoErrors::Code getErrorCode() const = 0;
    virtual bool isErrorFree() const = 0;
    virtual std::string getErrorMsg() = 0;

    // The flag, the code and its text read together: true with the code and text while an
    // error is held. Managers shared between threads override it to read all three under one
    // lock, so a reply never pairs one error's code with another's text.
    virtual bool getErrorSnapshot(MivoErrors::Code& code, std::string& message)
    {
        if (isErrorFree()) {
            return false;
        }
        code = getErrorCode();
        message = getErrorMsg();
        return true;
    }
};

// Not thread-safe: callers sharing one manager across threads must serialise.
class ErrorManager : public ErrorManagerInterface {
public:
    ErrorManager() = default;

    void updateError(const MivoErrors::Code& code) override;
    void clearError() override;
    MivoErrors::Code getErrorCode() const override;
    bool isErrorFree() const override;
    std::string getErrorMsg() override;

    // Fills the user-facing message table; safe to call again.
    void setupErrorMap();

private:
    MivoErrors::Code errorCode_ = MivoErrors::no_error;
    bool errorFlag_ = false;
    std::map<MivoErrors::Code, std::string> errorMap_;
};
