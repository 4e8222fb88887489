/*
 * Pins down the error manager's contract: the 32-bit wire value of each error code, the text each
 * code reads as once setupErrorMap has filled the table, and the state changes around it. A new
 * manager is error free and has no table. updateError stores the code and clears the error-free
 * flag, whatever the code. clearError restores both. A code with no table entry, or any code
 * before setup, reads as the internal-error text. The last test drives the manager through shared
 * and owning pointers to the interface.
 */
#include "error/error_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

// Every message from the table ends with this suffix, and its leading space separates it from the
// message's last word. For example, "Bad JSON file." becomes "Bad JSON file. Please click on
// 'Clear Error' to proceed further."
const std::string kClear = " Please click on 'Clear Error' to proceed further.";
// Expected instead of a table message whenever the code has no entry or setupErrorMap was never
// called; no suffix is added to it.
const std::string kInternal = "System Internal Error.";

// Enum size is checked at compile time, so a code always fits the 32-bit int it is sent as.
static_assert(sizeof(MivoErrors::Code) == 4, "codes travel as 32-bit ints");
static_assert(std::has_virtual_destructor<ErrorManagerInterface>::value,
              "managers are owned through the interface");
static_assert(std::is_abstract<ErrorManagerInterface>::value, "interface only");

// One row per code: the enumerator, the integer it must equal, and its expected table text.
struct CodeCase {
    MivoErrors::Code code;
    int value;
    const char* message;
};

// Every code with its wire value and its table text (nullptr: no entry).
const CodeCase kCodes[] = {
    {MivoErrors::no_error, 0, "no error"},
    {MivoErrors::connection_lost, 2001, "Abrupt loss of connection."},
    {MivoErrors::fetch_data_failed, 2002, "Failed to fetch data."},
    {MivoErrors::connect_failed, 2003, "Failed to connect."},
    {MivoErrors::disconnect_failed, 2004, "Failed to disconnect."},
    {MivoErrors::client_disconnected, 2501, "Client Disconnected abruptly."},
    {MivoErrors::robot_config_setup_failed, 2502,
     "Failed to setup robot with the given configuration. Please ensure the configuration "
     "paramaters to be within specified limits."},
    {MivoErrors::robot_operation_failed, 2503,
     "Robot operation failed. Check the log file for error details. To recover, reset the robot "
     "to the 'Home' position with 'Human Safety Off' mode enabled."},
    {MivoErrors::state_setup_failed, 2504, "Failed to setup robot state."},
    {MivoErrors::get_action_failed, 2520, "Failed to get action for the robot."},
    {MivoErrors::remote_read_failed, 2523, "Failed to read data from remote."},
    {MivoErrors::remote_write_failed, 2524, "Failed to write data to remote."},
    {MivoErrors::get_live_feedback_failed, 2525, "Failed to get live robot feedback."},
    {MivoErrors::set_live_feedback_failed, 2527, "Failed to set live robot feedback."},
    {MivoErrors::user_input_retrieve_failed, 2528, "Failed to retrieve User Input."},
    {MivoErrors::get_api_failed, 2529, "Failed to get API to run the robot."},
    {MivoErrors::bad_config_data, 2506, "Incorrect configuration data for configuring the robot."},
    {MivoErrors::bad_user_input, 2507, "Incorrect user input data for running the robot."},
    {MivoErrors::api_not_supported, 2508, "This API is not supported yet. Please try with a different API."},
    {MivoErrors::bad_json, 2509, "Bad JSON file."},
    {MivoErrors::power_off_failed, 2511, "Failed to power off robot."},
    {MivoErrors::invalid_action, 2512, "Invalid action."},
    {MivoErrors::network_setup_failed, 2530, "Failure in setting up network."},
    {MivoErrors::network_shutdown_failed, 2531, "Failure in shutting down the network."},
    {MivoErrors::empty_input, 2532, "Empty input received."},
    {MivoErrors::label_exists, 2533, nullptr},
};

// The group bases coincide with the first code of their group: socket_base_val 2001 equals
// connection_lost and robot_fsm_base_val 2501 equals client_disconnected.
TEST(ErrorCodes, BaseValues)
{
    EXPECT_EQ(MivoErrors::robot_base_val, 1);
    EXPECT_EQ(MivoErrors::hardware_base_val, 1001);
    EXPECT_EQ(MivoErrors::socket_base_val, 2001);
    EXPECT_EQ(MivoErrors::robot_fsm_base_val, 2501);
}

// One manager serves every row, since each updateError replaces the previous code. A row with
// nullptr, such as label_exists, expects the internal-error text without the suffix.
TEST(ErrorManager, EveryCodeHasItsValueAndText)
{
    ErrorManager manager;
    manager.setupErrorMap();
    for (const auto& c : kCodes) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(static_cast<int>(c.code), c.value);
        manager.updateError(c.code);
        EXPECT_EQ(manager.getErrorCode(), c.code);
        EXPECT_FALSE(manager.isErrorFree());
        const std::string expected = c.message ? std::string(c.message) + kClear : kInternal;
        EXPECT_EQ(manager.getErrorMsg(), expected);
    }
}

// Without setupErrorMap every code reads as the internal-error text, even codes that have a
// message once the table is set up.
TEST(ErrorManager, NewManagerIsErrorFreeAndHasNoTable)
{
    ErrorManager manager;
    EXPECT_TRUE(manager.isErrorFree());
    EXPECT_EQ(manager.getErrorCode(), MivoErrors::no_error);
    for (const auto& c : kCodes) {
        manager.updateError(c.code);
        EXPECT_EQ(manager.getErrorMsg(), kInternal) << c.value;
    }
}

TEST(ErrorManager, UnknownRobotCodeReadsInternalError)
{
    ErrorManager manager;
    manager.setupErrorMap();
    // 2600 is cast to a code that matches no listed enumerator, so the lookup finds nothing.
    const auto robotCode = static_cast<MivoErrors::Code>(2600);
    manager.updateError(robotCode);
    EXPECT_EQ(manager.getErrorCode(), robotCode);
    EXPECT_EQ(manager.getErrorMsg(), kInternal);
    EXPECT_EQ(manager.getErrorMsg(), kInternal);  // reading does not change the state
    EXPECT_FALSE(manager.isErrorFree());
}

// no_error still clears the flag, and because it has a table entry it reads "no error" plus the
// suffix.
TEST(ErrorManager, RaisingNoErrorStillSetsTheFlag)
{
    ErrorManager manager;
    manager.setupErrorMap();
    manager.updateError(MivoErrors::no_error);
    EXPECT_FALSE(manager.isErrorFree());
    EXPECT_EQ(manager.getErrorCode(), MivoErrors::no_error);
    EXPECT_EQ(manager.getErrorMsg(), "no error" + kClear);
}

// Only the latest code is kept. clearError resets both the flag and the code to no_error.
TEST(ErrorManager, LaterCodeReplacesEarlierAndClearResets)
{
    ErrorManager manager;
    manager.setupErrorMap();
    manager.updateError(MivoErrors::connect_failed);
    manager.updateError(MivoErrors::empty_input);
    EXPECT_EQ(manager.getErrorCode(), MivoErrors::empty_input);
    EXPECT_EQ(manager.getErrorMsg(), "Empty input received." + kClear);

    manager.clearError();
    EXPECT_TRUE(manager.isErrorFree());
    EXPECT_EQ(manager.getErrorCode(), MivoErrors::no_error);
}

// A second setup leaves each message exactly as one setup makes it, with nothing doubled or lost.
TEST(ErrorManager, SetupTwiceKeepsTheSameTable)
{
    ErrorManager manager;
    manager.setupErrorMap();
    manager.setupErrorMap();
    for (const auto& c : kCodes) {
        manager.updateError(c.code);
        const std::string expected = c.message ? std::string(c.message) + kClear : kInternal;
        EXPECT_EQ(manager.getErrorMsg(), expected) << c.value;
    }
}

// The manager stays alive through the interface pointer after its own pointer goes out of scope.
// The owning reset depends on the virtual destructor asserted above.
TEST(ErrorManager, UsableThroughSharedInterfacePointer)
{
    std::shared_ptr<ErrorManagerInterface> shared;
    {
        auto manager = std::make_shared<ErrorManager>();
        manager->setupErrorMap();
        shared = manager;
    }
    shared->updateError(MivoErrors::connection_lost);
    EXPECT_EQ(shared->getErrorMsg(), "Abrupt loss of connection." + kClear);
    std::unique_ptr<ErrorManagerInterface> owned(new ErrorManager());
    owned.reset();  // destroyed through the interface
}

}  // namespace
