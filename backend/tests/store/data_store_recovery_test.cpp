// What a crash leaves behind: journals of unfinished recordings and temporary files, set right
// when a store loads the list, while everything a live store uses is left alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "store/data_store.h"
#include "store_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Ends the process as a host crash would: no destructor runs.
[[noreturn]] void crashNow()
{
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
}

// Runs fn, which ends with crashNow(), in a child process.
void runAndCrash(const std::function<void()>& fn)
{
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::cout.rdbuf(nullptr);
        fn();
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The journal of the recording under the label (its first line), or "".
std::string journalOf(const std::string& folder, const std::string& label)
{
    for (const auto& name : listFolder(folder)) {
        if (name.rfind(".journal.", 0) == 0 && readFile(folder + name).rfind(label + "\n", 0) == 0) {
            return folder + name;
        }
    }
    return std::string();
}

TEST_F(DataStoreTest, CrashMidRecordingLeavesAListedRecordingWithItsPoints)
{
    // Numbers that six digits would round: the journal keeps them exactly until the close.
    const std::vector<RecordedDataEntry> points = {
        entry({1.0 / 3, -2.5, 1e-7, 123456789.125, 0, 90}, 0.05),
        entry({10, 20, 30, 40, 50, 60}, 0.1),
    };
    runAndCrash([&] {
        DataStore empty(dir.path());
        empty.initBucket("k0");  // no point before the crash
        DataStore s(dir.path());
        s.initBucket("k9");
        s.store(points[0].desired_pos, points[0].desired_time);
        RobotFeedback feedback;
        feedback.jpos = points[1].desired_pos;
        s.store(feedback, points[1].desired_time);
        crashNow();
    });
    EXPECT_EQ(recording("k9"), "") << "the close never came";
    EXPECT_FALSE(fileExists(dir.file("bucket_list.txt")));
    // A third point whose write the crash cut short.
    const std::string journal = journalOf(dir.path(), "k9");
    ASSERT_FALSE(journal.empty());
    std::ofstream(journal, std::ios::app) << "0.15 1 2 3";

    DataStore next(dir.path());
    CaptureStdout();
    next.loadStore();
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("recovered bucket with ID : k9 , points : 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cleared unfinished bucket with ID : k0\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("elements")), "elements of the list : size 1\nk9\n");

    // Exactly the file that the close would have written.
    RecordedDataSet expected;
    for (const auto& p : points) {
        expected.addEntry(p);
    }
    std::string json;
    DataAdapter().structToString(expected, json);
    EXPECT_EQ(recording("k9"), json + "\n");
    EXPECT_EQ(listFile(), "k9\n");
    EXPECT_EQ(listFolder(dir.path()), (std::set<std::string>{"bucket_list.txt", "k9.csv"}));

    RecordedDataSet back;
    ASSERT_TRUE(next.retreiveData("k9", back));
    EXPECT_EQ(back.getSize(), 2);
    CaptureStdout();
    EXPECT_FALSE(next.initBucket("k9"));
    EXPECT_EQ(GetCapturedStdout(), "label already exists\n");
    EXPECT_TRUE(next.initBucket("k0")) << "an empty leftover frees its label";
}

TEST_F(DataStoreTest, LoadingTheListClearsAbandonedTemporaryFilesButNothingInUse)
{
    DataStore live(dir.path());
    ASSERT_TRUE(live.initBucket("live"));
    live.store(std::vector<double>{1, 2, 3, 4, 5, 6}, 0.05);

    // Left by writes that a crash cut short; one is still held by its writer.
    for (const char* name : {".recording.abc123", ".bucket_list.XYZ789", ".recording.held12"}) {
        writeFile(dir.file(name), "partial");
    }
    writeFile(dir.file(".journal.Cut0ff"), "k");  // the crash came before its label line ended
    const int held = ::open(dir.file(".recording.held12").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    DataStore other(dir.path());
    CaptureStdout();
    other.loadStore();
    EXPECT_EQ(GetCapturedStdout(), "failed to open file to take id from\nelements of the list : size 0\n");
    EXPECT_EQ(listFolderWithoutJournals(dir.path()),
              (std::set<std::string>{".recording.held12", "live.csv"}));
    EXPECT_FALSE(fileExists(dir.file(".journal.Cut0ff")));
    EXPECT_NE(journalOf(dir.path(), "live"), "") << "the live journal is kept";

    // The live recording closes as if nothing had happened.
    live.store(std::vector<double>{7, 8, 9, 10, 11, 12}, 0.1);
    ASSERT_TRUE(live.closeBucket());
    RecordedDataSet back;
    ASSERT_TRUE(live.retreiveData("live", back));
    expectSamePoints(back, {entry({1, 2, 3, 4, 5, 6}, 0.05), entry({7, 8, 9, 10, 11, 12}, 0.1)});

    ::close(held);  // its writer is gone now
    other.loadStore();
    EXPECT_EQ(listFolder(dir.path()), (std::set<std::string>{"bucket_list.txt", "live.csv"}));
}

}  // namespace
