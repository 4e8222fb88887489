// Recordings whose file cannot be written when they end: the disk refuses writes past a
// file-size limit, and no point recorded afterwards may join them.

#include <filesystem>
#include <optional>
#include <set>

#include "../store/crash.h"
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

std::string liveConfig(const std::string& label)
{
    return request(2, R"({"controller_config": {"controller": 1, "script_config": {"label": ")" + label +
                          R"(", "iterations": 1, "mode": 2}}})");
}

std::vector<std::string> listed(const Exchange& ex)
{
    if (!ex.parsed.data || !ex.parsed.data->config) {
        ADD_FAILURE() << "no list in " << ex.reply;
        return {};
    }
    return ex.parsed.data->config->scripts;
}

// The points userPoint(i, i + 1) for i from 0 to count - 1, and nothing else.
void expectUserPoints(const std::string& path, int count)
{
    const RecordedDataSet stored = storedRecording(path);
    ASSERT_EQ(stored.getSize(), count) << readFile(path);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(stored.dataset[i].desired_pos[0], i);
        EXPECT_EQ(stored.dataset[i].desired_time, i + 1);
    }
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

// Room for the label list ("sealed\n") but not for a point of the journal or the recording:
// as a disk with one free page.
constexpr rlim_t kListFits = 16;

struct JournalCase {
    const char* name;
    bool journalKept;  // the journal took the points, or the disk refused all of them
};

void PrintTo(const JournalCase& c, std::ostream* os)
{
    *os << c.name;
}

class SealedRecordingNotWritten : public ExecutorFixture, public ::testing::WithParamInterface<JournalCase> {
protected:
    struct FirstConnection {
        Exchange seal;  // stop robot
        Exchange stop;  // stop recording
        Exchange list;
    };

    // Records five points under "sealed", then on a disk with room for the label list only
    // stop robot seals the recording and stop recording cannot write it. The limit is lifted
    // on return; the connection stays.
    FirstConnection sealAndFailToStop()
    {
        makeExecutor();
        send(liveConfig("sealed"));
        send(request(7));
        std::optional<FileSizeLimit> full;
        if (!GetParam().journalKept) {
            full.emplace(kListFits);
        }
        for (int i = 0; i < 5; ++i) {
            send(userPoint(i, i + 1));
        }
        if (!full) {
            full.emplace(kListFits);
        }
        FirstConnection first;
        first.seal = send(request(5));
        first.stop = send(request(8));
        first.list = send(request(12));
        return first;
    }

    // What the next connection finds once there is room: the journal's points as the listed
    // recording, or, with none kept, a free label.
    void expectNextConnection()
    {
        makeExecutor();
        const Exchange list = send(request(12));
        ASSERT_EQ(send(liveConfig("sealed")).status(), 3);
        const Exchange start = send(request(7));
        if (GetParam().journalKept) {
            EXPECT_EQ(listed(list), std::vector<std::string>{"sealed"}) << list.reply;
            expectUserPoints(recordings_ + "sealed.csv", 5);
            EXPECT_EQ(readFile(recordings_ + "bucket_list.txt"), "sealed\n");
            EXPECT_EQ(start.errorCode(), MivoErrors::label_exists) << start.reply;
        } else {
            EXPECT_TRUE(listed(list).empty()) << list.reply;
            EXPECT_EQ(readFile(recordings_ + "bucket_list.txt"), "");
            EXPECT_EQ(start.status(), 7) << "the label is free: " << start.reply;
            EXPECT_EQ(start.errorCode(), 0);
        }
    }
};

// A stop recording that cannot write the sealed recording is answered as a failure, as for an
// open one: the status does not move on. Until its file holds its points the label is listed
// nowhere, neither on this connection nor on another one, which cannot play an empty file.
TEST_P(SealedRecordingNotWritten, FailedStopRecordingIsToldAndTheLabelListedOnlyOnceWritten)
{
    consoleInMemory_ = true;
    const FirstConnection first = sealAndFailToStop();
    EXPECT_NE(
        first.seal.out.find("storage bucket with ID sealed closed, file not written yet , points : 5\n"),
        std::string::npos)
        << first.seal.out;
    EXPECT_EQ(first.seal.status(), 5);
    EXPECT_EQ(first.stop.status(), 5)
        << "not the answer of a stop recording that wrote: " << first.stop.reply;
    EXPECT_EQ(first.stop.errorCode(), 0);
    EXPECT_EQ(first.stop.out, "failing in filling bucket\n");
    EXPECT_TRUE(listed(first.list).empty()) << first.list.reply;
    EXPECT_EQ(readFile(recordings_ + "bucket_list.txt"), "");
    EXPECT_EQ(readFile(recordings_ + "sealed.csv"), "");

    // Another connection, with room again: nothing listed, and the label still held.
    auto otherErrors = std::make_shared<ErrorManager>();
    otherErrors->setupErrorMap();
    auto other = newExecutor(otherErrors);
    ASSERT_TRUE(other);
    const Exchange otherList = send(*other, request(12));
    EXPECT_TRUE(listed(otherList).empty()) << otherList.reply;
    ASSERT_EQ(send(*other, liveConfig("sealed")).status(), 3);
    EXPECT_EQ(send(*other, request(7)).errorCode(), MivoErrors::label_exists);
    finish(other);

    // The first connection ends while the disk still refuses the file.
    std::string end;
    {
        FileSizeLimit full(kListFits);
        end = finish();
    }
    const std::string told = GetParam().journalKept ? "answered points lost : 0 , kept in its journal : 5\n"
                                                    : "answered points lost : 5 , kept in its journal : 0\n";
    EXPECT_NE(end.find("recording with ID sealed not written, " + told), std::string::npos) << end;
    EXPECT_EQ(readFile(recordings_ + "bucket_list.txt"), "");

    expectNextConnection();
}

// A crash after the failed stop recording keeps what the journal holds, and no more.
TEST_P(SealedRecordingNotWritten, KillNineAfterTheFailedStopRecordingKeepsWhatTheJournalHolds)
{
    consoleInMemory_ = true;
    runAndCrash([&] {
        if (sealAndFailToStop().stop.status() == 5) {
            crashNow();
        }
    });
    EXPECT_EQ(readFile(recordings_ + "bucket_list.txt"), "") << "never listed with an empty file";
    expectNextConnection();
}

INSTANTIATE_TEST_SUITE_P(Executor, SealedRecordingNotWritten,
                         ::testing::Values(JournalCase{"journal_kept_the_points", true},
                                           JournalCase{"journal_kept_nothing", false}),
                         [](const ::testing::TestParamInfo<JournalCase>& info) { return info.param.name; });

// A sequence that cannot close the open recording on a full disk still ends it: the recording
// is sealed with its own points, no later point joins it, and its file gets exactly those.
TEST_F(ExecutorFixture, SequenceThatCannotCloseTheOpenRecordingSealsIt)
{
    const std::string sequence = R"({"controller_config": {"controller": 8, )"
                                 R"("target_position_seq": [[1,0,0,0,0,0],[2,0,0,0,0,0]], )"
                                 R"("target_time_seq": [1,2], )"
                                 R"("script_config": {"label": "seq", "iterations": 1, "mode": 2}}})";
    consoleInMemory_ = true;
    // Returns the set config's exchange; the later points are recorded with room again, so
    // they would reach the open recording's journal.
    auto recordThenSequence = [&](std::vector<Exchange>& later) {
        makeExecutor();
        send(liveConfig("open"));
        send(request(7));
        for (int i = 0; i < 5; ++i) {
            send(userPoint(i, i + 1));
        }
        Exchange config;
        {
            FileSizeLimit full(1);
            config = send(request(2, sequence));
        }
        for (int i = 0; i < 3; ++i) {
            later.push_back(send(userPoint(60 + i, 10 + i)));
        }
        return config;
    };

    std::vector<Exchange> later;
    const Exchange config = recordThenSequence(later);
    EXPECT_EQ(config.status(), 3) << config.reply;
    EXPECT_EQ(config.errorCode(), 0);
    EXPECT_NE(config.out.find("storage bucket with ID open closed, file not written yet , points : 5\n"),
              std::string::npos)
        << config.out;
    EXPECT_NE(config.out.find("sequence with ID seq not recorded\n"), std::string::npos) << config.out;
    for (const Exchange& point : later) {
        EXPECT_EQ(point.status(), 3);
    }
    const Exchange stop = send(request(8));
    EXPECT_EQ(stop.status(), 4);
    EXPECT_NE(stop.out.find("storage bucket with ID open written.\n"), std::string::npos) << stop.out;
    expectUserPoints(recordings_ + "open.csv", 5);
    EXPECT_EQ(listed(send(request(12))), std::vector<std::string>{"open"});
    finish();
    EXPECT_EQ(folderEntries(recordings_), (std::set<std::string>{"bucket_list.txt", "open.csv"}));

    // The same, ended by a crash right after the later points: recovery finds only the
    // recording's own points in its journal.
    std::filesystem::remove_all(recordings_);
    std::filesystem::create_directories(recordings_);
    runAndCrash([&] {
        std::vector<Exchange> points;
        if (recordThenSequence(points).status() == 3) {
            crashNow();
        }
    });
    makeExecutor();
    EXPECT_EQ(listed(send(request(12))), std::vector<std::string>{"open"});
    expectUserPoints(recordings_ + "open.csv", 5);
    EXPECT_FALSE(std::filesystem::exists(recordings_ + "seq.csv"));
}

}  // namespace
}  // namespace exectest
