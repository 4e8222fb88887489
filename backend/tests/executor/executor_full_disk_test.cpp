// Recordings whose file cannot be written when they end: the disk refuses writes past a
// file-size limit, and no point recorded afterwards may join them.

#include <filesystem>
#include <set>

#include "../store/file_size_limit.h"
#include "executor_test_support.h"

namespace exectest {
namespace {

std::string userPoint(double first, double time)
{
    return request(9, R"({"additional_input": {"data_entry": {"desired_pos": [)" + std::to_string(first) +
                          R"(,0,0,0,0,0], "desired_time": )" + std::to_string(time) + "}}}");
}

std::set<std::string> folderEntries(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

RecordedDataSet storedRecording(const std::string& path)
{
    std::string text = readFile(path);
    RecordedDataSet stored;
    DataAdapter().stringToStruct(text, stored);
    return stored;
}

// A sequence whose recording fails is not recorded at all, whether the disk refuses its
// journal (limit 1) or only its points and its file (limit 8: the label line fits): no file,
// no journal, not listed, and a later point joins nothing. Its label is free again.
TEST_F(ExecutorFixture, SequenceThatCannotBeWrittenIsNotRecordedAndTakesNoLaterPoint)
{
    const std::string sequence = R"({"controller_config": {"controller": 8, )"
                                 R"("target_position_seq": [[1,0,0,0,0,0],[2,0,0,0,0,0],[3,0,0,0,0,0]], )"
                                 R"("target_time_seq": [1,2,3], )"
                                 R"("script_config": {"label": "seq", "iterations": 1, "mode": 2}}})";
    for (const rlim_t limit : {rlim_t(1), rlim_t(8)}) {
        SCOPED_TRACE(limit);
        makeExecutor();
        consoleInMemory_ = true;
        const std::set<std::string> before = folderEntries(recordings_);
        Exchange config;
        {
            FileSizeLimit full(limit);
            config = send(request(2, sequence));
        }
        EXPECT_EQ(config.status(), 3) << config.reply;
        EXPECT_EQ(config.errorCode(), 0);
        EXPECT_NE(config.out.find("sequence with ID seq not recorded\n"), std::string::npos) << config.out;
        EXPECT_EQ(folderEntries(recordings_), before) << "no file and no journal left";

        EXPECT_EQ(send(userPoint(9, 4)).status(), 3);
        EXPECT_EQ(send(request(8)).status(), 4);
        EXPECT_FALSE(std::filesystem::exists(recordings_ + "seq.csv"));
        const Exchange list = send(request(12));
        ASSERT_TRUE(list.parsed.data && list.parsed.data->config) << list.reply;
        EXPECT_TRUE(list.parsed.data->config->scripts.empty()) << list.reply;
        finish();
        consoleInMemory_ = false;
    }

    // With room, the same label records the sequence's own points.
    makeExecutor();
    EXPECT_EQ(send(request(2, sequence)).status(), 3);
    const RecordedDataSet stored = storedRecording(recordings_ + "seq.csv");
    ASSERT_EQ(stored.getSize(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stored.dataset[i].desired_pos[0], i + 1);
        EXPECT_EQ(stored.dataset[i].desired_time, i + 1);
    }
}

struct SealCase {
    const char* name;
    int action;          // the request that closes the recording as a side effect
    bool connected;      // clear error closes it only while the robot is connected
    bool writtenByStop;  // written by a stop recording once there is room, else at the end
};

void PrintTo(const SealCase& c, std::ostream* os)
{
    *os << c.name;
}

class SealedRecording : public ExecutorFixture, public ::testing::WithParamInterface<SealCase> {};

// A recording that stop robot or clear error closes while its file cannot be written takes no
// later point, and its own points reach the file once a write gets through.
TEST_P(SealedRecording, KeepsExactlyItsPointsOnceThereIsRoom)
{
    const SealCase& c = GetParam();
    if (c.connected) {
        startSim();
    }
    makeExecutor();
    if (c.connected) {
        connectReady();
    }
    consoleInMemory_ = true;
    ASSERT_EQ(send(request(2, R"({"controller_config": {"controller": 1, "script_config": )"
                              R"({"label": "live", "iterations": 1, "mode": 2}}})"))
                  .status(),
              3);
    ASSERT_EQ(send(request(7)).status(), 7);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(send(userPoint(i, i + 1)).status(), 7);
    }
    {
        FileSizeLimit full(1);
        const Exchange close = send(request(c.action));
        EXPECT_EQ(close.errorCode(), 0) << close.reply;
        EXPECT_NE(close.out.find("failing in filling bucket\n"
                                 "storage bucket with ID live closed, file not written yet , points : 5\n"),
                  std::string::npos)
            << close.out;
        send(userPoint(50, 6));
        send(userPoint(51, 7));
    }
    EXPECT_EQ(readFile(recordings_ + "live.csv"), "") << "still unwritten";

    const std::string written = "storage bucket with ID live written.\n";
    if (c.writtenByStop) {
        const Exchange stop = send(request(8));
        EXPECT_EQ(stop.status(), 4);
        EXPECT_NE(stop.out.find(written), std::string::npos) << stop.out;
    } else {
        const std::string out = finish();
        EXPECT_NE(out.find(written), std::string::npos) << out;
    }
    const RecordedDataSet stored = storedRecording(recordings_ + "live.csv");
    ASSERT_EQ(stored.getSize(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stored.dataset[i].desired_pos[0], i);
        EXPECT_EQ(stored.dataset[i].desired_time, i + 1);
    }
    EXPECT_EQ(readFile(recordings_ + "bucket_list.txt"), "live\n");
    EXPECT_EQ(folderEntries(recordings_), (std::set<std::string>{"bucket_list.txt", "live.csv"}))
        << "the journal goes once the recording is written and listed";
}

INSTANTIATE_TEST_SUITE_P(Executor, SealedRecording,
                         ::testing::Values(SealCase{"stop_robot_written_at_the_end", 5, false, false},
                                           SealCase{"clear_error_written_by_stop_recording", 11, true, true}),
                         [](const ::testing::TestParamInfo<SealCase>& info) { return info.param.name; });

}  // namespace
}  // namespace exectest
