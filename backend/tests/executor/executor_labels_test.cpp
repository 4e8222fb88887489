// Recording labels at the executor: refused wherever a configuration names one (characters that
// break something, or a file name too long for the folder), a controller 8 label already taken
// anywhere in the folder refused before the robot gets anything, and a hand-edited list that
// cannot break the stored-ids reply.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "executor_test_support.h"
#include "messages/utf8.h"

namespace exectest {
namespace {

std::string config(const std::string& controllerConfig)
{
    return request(2, "{\"controller_config\": " + controllerConfig + "}");
}

// A label as it stands in the request text; the reader takes string characters unchanged.
std::string scriptConfig(const std::string& label)
{
    return "\"script_config\": {\"label\": \"" + label + "\", \"iterations\": 1, \"mode\": 1}";
}

TEST_F(ExecutorFixture, LabelsWithCharactersThatBreakFilesListsOrFramesAreRefused)
{
    std::vector<std::string> labels = {"a/b", "a\\b", "a#b", std::string("a\0b", 3),
                                       "a\x7f"
                                       "b"};
    for (int c = 0x01; c < 0x20; ++c) {
        labels.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
    }
    // Not UTF-8: a lone continuation byte, overlong forms, a surrogate, sequences cut short,
    // a code point past U+10FFFF, bytes no sequence holds.
    for (const char* bad : {"a\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "a\xe2\x82", "\xf0\x9f\xa4",
                            "\xf4\x90\x80\x80", "bad\xff\xfe", "caf\xe9"}) {
        labels.push_back(bad);
    }
    // Recording a sequence, playback, and a configuration whose label a later recording opens.
    const std::string configs[] = {
        R"({"controller": 8, "target_position_seq": [[1,2,3,4,5,6]], "target_time_seq": [1], )",
        R"({"controller": 11, )",
        R"({"controller": 18, "target_position": [1,2,3,4,5,6], "target_time": 1, )",
    };
    makeExecutor();
    for (const auto& label : labels) {
        for (const auto& start : configs) {
            SCOPED_TRACE(testing::PrintToString(label) + " in " + start);
            const Exchange ex = send(config(start + scriptConfig(label) + "}"));
            EXPECT_EQ(ex.errorCode(), 2506) << ex.reply;
            EXPECT_EQ(ex.out, "invalid character in label\n");
            ASSERT_EQ(send(request(ui_action_clear_error)).status(), task_status_disconnected);
            // Nothing was saved for a later recording either.
            const Exchange start7 = send(request(ui_action_start_recording));
            EXPECT_EQ(start7.status(), task_status_disconnected) << start7.out;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(recordings_));
}

// A label whose file name ("<label>.csv") the folder cannot hold is refused at set config for a
// sequence recorded at once and for a live recording alike, before anything is stored; the
// longest label that fits records and plays back.
TEST_F(ExecutorFixture, LabelsTooLongForAFileNameAreRefusedForSequencesAndLiveRecordingsAlike)
{
    const long nameMax = ::pathconf(recordings_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(nameMax, 4);
    const std::size_t fits = static_cast<std::size_t>(nameMax) - std::strlen(".csv");
    std::string twoByte;  // fewer characters than fit, more bytes
    while (twoByte.size() <= fits) {
        twoByte += "\xc3\xa9";
    }
    const std::pair<std::string, bool> cases[] = {
        {std::string(fits + 1, 'a'), true},
        {twoByte, true},
        {std::string(5000, 'a'), true},
        {std::string(fits, 'a'), false},
    };
    const std::string sequence =
        R"({"controller": 8, "target_position_seq": [[1,2,3,4,5,6]], "target_time_seq": [1], )";
    for (const bool live : {false, true}) {
        makeExecutor();
        for (const auto& [label, refused] : cases) {
            SCOPED_TRACE(std::string(live ? "live, " : "sequence, ") + std::to_string(label.size()) +
                         " bytes");
            const std::string script =
                "\"script_config\": {\"label\": \"" + label + "\", \"iterations\": 1, \"mode\": 2}}";
            const Exchange set = send(config((live ? R"({"controller": 1, )" : sequence) + script));
            if (refused) {
                EXPECT_EQ(set.errorCode(), 2506) << set.reply;
                EXPECT_EQ(set.out, "label too long for a file name\n");
                EXPECT_TRUE(std::filesystem::is_empty(recordings_));
                ASSERT_EQ(send(request(ui_action_clear_error)).status(), task_status_disconnected);
                continue;
            }
            ASSERT_EQ(set.status(), task_status_configured) << set.reply;
            if (live) {
                ASSERT_EQ(send(request(ui_action_start_recording)).status(), task_status_recording);
                send(request(ui_action_record_point,
                             R"({"additional_input": {"data_entry": )"
                             R"({"desired_pos": [1,2,3,4,5,6], "desired_time": 1}}})"));
                ASSERT_EQ(send(request(ui_action_stop_recording)).status(), task_status_running);
            }
            const Exchange play = send(config(R"({"controller": 11, )" + scriptConfig(label) + "}"));
            EXPECT_EQ(play.status(), task_status_configured) << play.reply << play.out;
        }
        finish();
        std::filesystem::remove_all(recordings_);
        std::filesystem::create_directories(recordings_);
    }
}

class LabelsOnTheWire : public ExecutorFixture {
protected:
    void SetUp() override
    {
        ExecutorFixture::SetUp();
        startSim();
        std::ofstream(recordings_ + "bucket_list.txt") << "mine\n";
        std::ofstream(recordings_ + "mine.csv") << "{\"dataset\": []}\n";
        makeExecutor();
        connectReady();
    }
};

// What the store would refuse at the recording is refused before the configuration goes out.
TEST_F(LabelsOnTheWire, SequenceLabelTakenAnywhereInTheFolderIsRefusedBeforeTheRobotGetsIt)
{
    // After this executor loaded the list: a file without a list line, and a list line from
    // another connection without a file yet.
    std::ofstream(recordings_ + "orphan.csv") << "";
    std::ofstream(recordings_ + "bucket_list.txt") << "mine\nlisted\n";
    for (const char* label : {"mine", "orphan", "listed"}) {
        SCOPED_TRACE(label);
        ASSERT_EQ(send(config(R"({"controller": 1})")).status(), task_status_configured);
        const Exchange ex = send(config(
            std::string(
                R"({"controller": 8, "target_position_seq": [[1,2,3,4,5,6]], "target_time_seq": [1], )") +
            scriptConfig(label) + "}"));
        EXPECT_EQ(ex.errorCode(), 2506) << ex.reply;
        EXPECT_EQ(ex.out, "") << "refused by the recording check, before the store is asked to record";
        const auto frame = latestFrame();
        ASSERT_TRUE(frame.tx.config && frame.tx.config->controller_config) << frame.text;
        EXPECT_EQ(frame.tx.config->controller_config->controller, 1) << "the earlier configuration stays";
        ASSERT_EQ(send(request(ui_action_clear_error)).errorCode(), 0);
        pollUntilStatus(task_status_ready);
    }
    EXPECT_EQ(readFile(recordings_ + "orphan.csv"), "");
}

TEST_F(ExecutorFixture, HandEditedListLinesThatWouldBreakTheReplyAreLeftOutButKept)
{
    const std::string list =
        "good\nta\tb\nsay "
        "\"hi\"\nC:\\x\nfine#\ncaf\xe9\ncaf\xc3\xa9\na\x80z\n\xc0\xaf\n\xed\xa0\x80\ncut\xe2\x82\n";
    std::ofstream(recordings_ + "bucket_list.txt") << list;
    makeExecutor();
    const Exchange ex = send(request(ui_action_get_stored_ids));
    ASSERT_TRUE(ex.parsed.data && ex.parsed.data->config) << ex.reply;
    EXPECT_EQ(ex.parsed.data->config->scripts, (std::vector<std::string>{"good", "fine#", "caf\xc3\xa9"}));
    EXPECT_EQ(ex.reply.find_first_of("\t\\"), std::string::npos) << ex.reply;
    EXPECT_TRUE(utf8::isValid(ex.reply.data(), ex.reply.size())) << ex.reply;
    EXPECT_EQ(ex.out,
              "label left out of the list, invalid characters : ta\\x09b\n"
              "label left out of the list, invalid characters : say \"hi\"\n"
              "label left out of the list, invalid characters : C:\\\\x\n"
              "label left out of the list, invalid characters : caf\\xe9\n"
              "label left out of the list, invalid characters : a\\x80z\n"
              "label left out of the list, invalid characters : \\xc0\\xaf\n"
              "label left out of the list, invalid characters : \\xed\\xa0\\x80\n"
              "label left out of the list, invalid characters : cut\\xe2\\x82\n");

    // A save keeps them in the file.
    ASSERT_EQ(send(config(R"({"controller": 8, "target_position_seq": [], "target_time_seq": [], )" +
                          scriptConfig("new") + "}"))
                  .status(),
              task_status_configured);
    EXPECT_EQ(readFile(recordings_ + "bucket_list.txt"), list + "new\n");
}

}  // namespace
}  // namespace exectest
