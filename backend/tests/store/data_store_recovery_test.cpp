// What a crash leaves behind: journals of unfinished recordings and temporary files, set right
// when a store loads the list, while everything a live store uses is left alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crash.h"
#include "store/data_store.h"
#include "store_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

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

// An empty file is never a written recording: a label listed with one (as an earlier version
// left a recording that ended with none of its points on disk) is freed, unless a live store
// holds it.
TEST_F(DataStoreTest, ListedLabelWhoseFileIsEmptyIsFreedUnlessAStoreHoldsIt)
{
    DataStore first(dir.path());
    makeRecording(first, "kept", 2);
    DataStore live(dir.path());
    ASSERT_TRUE(live.initBucket("held"));
    writeFile(dir.file("old.csv"), "");
    writeFile(dir.file(".journal.Old123"), "old\n");  // its store could write no point
    writeFile(dir.file("bucket_list.txt"), "kept\nold\nheld\n");

    {
        // The list cannot be rewritten: nothing is cleared, and the next load tries again.
        DataStore full(dir.path());
        CoutCapture out;
        FileSizeLimit limit(4);
        full.loadStore();
        EXPECT_NE(out.text().find("failed to open bucket list\n"), std::string::npos) << out.text();
    }
    EXPECT_EQ(listFile(), "kept\nold\nheld\n");
    EXPECT_TRUE(fileExists(dir.file("old.csv")));
    EXPECT_FALSE(journalOf(dir.path(), "old").empty());

    DataStore next(dir.path());
    CaptureStdout();
    next.loadStore();
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("cleared unfinished bucket with ID : old\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("elements")), "elements of the list : size 2\nkept\nheld\n");
    EXPECT_EQ(listFile(), "kept\nheld\n");
    EXPECT_EQ(listFolderWithoutJournals(dir.path()),
              (std::set<std::string>{"bucket_list.txt", "kept.csv", "held.csv"}));
    EXPECT_TRUE(journalOf(dir.path(), "old").empty());
    EXPECT_FALSE(journalOf(dir.path(), "held").empty());
    EXPECT_TRUE(next.initBucket("old"));
    CaptureStdout();
    EXPECT_FALSE(next.initBucket("held"));
    EXPECT_EQ(GetCapturedStdout(), "label already exists\n");
}

// A point line of a journal: the time, then the joints.
std::string journalLine(const RecordedDataEntry& e)
{
    std::ostringstream line;
    line.precision(17);
    line << e.desired_time;
    for (const double x : e.desired_pos) {
        line << ' ' << x;
    }
    return line.str() + "\n";
}

std::vector<RecordedDataEntry> somePoints(int count, int from = 0)
{
    std::vector<RecordedDataEntry> points;
    for (int i = from; i < from + count; ++i) {
        points.push_back(entry({double(i), 1.5, -2.0, 0.0, 10.0, 90.0}, 0.05 * (i + 1)));
    }
    return points;
}

TEST_F(DataStoreTest, PointsThatAFailedJournalWriteMissedAreWrittenByTheNextOne)
{
    const std::vector<RecordedDataEntry> points = somePoints(9);
    runAndCrash([&] {
        DataStore s(dir.path());
        s.initBucket("k");
        for (int i = 0; i < 3; ++i) {
            s.store(points[i].desired_pos, points[i].desired_time);
        }
        {
            // The disk fills up: a few more bytes fit, then nothing.
            FileSizeLimit full(std::filesystem::file_size(journalOf(dir.path(), "k")) + 10);
            for (int i = 3; i < 6; ++i) {
                s.store(points[i].desired_pos, points[i].desired_time);
            }
        }
        for (int i = 6; i < 9; ++i) {  // room again
            s.store(points[i].desired_pos, points[i].desired_time);
        }
        crashNow();
    });
    DataStore next(dir.path());
    CaptureStdout();
    next.loadStore();
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("recovered bucket with ID : k , points : 9\n"), std::string::npos) << out;
    RecordedDataSet back;
    ASSERT_TRUE(next.retreiveData("k", back));
    expectSamePoints(back, points);
}

// Recovery never deletes a point it could not place: what reads is recovered, and a journal
// with anything more in it is renamed aside and never read again.
TEST_F(DataStoreTest, RecoveryKeepsAsideEveryJournalItCannotSettleWhole)
{
    const std::vector<RecordedDataEntry> three = somePoints(3);
    std::string lines;
    for (const auto& p : three) {
        lines += journalLine(p);
    }
    // Holds the three points, with numbers that six digits round.
    auto finishedRecording = [](const std::string& folder) {
        DataStore s(folder);
        ASSERT_TRUE(s.initBucket("k"));
        s.store(std::vector<double>{1.0 / 3, 2, 3, 4, 5, 6}, 0.05);
        s.store(std::vector<double>{2, 2, 3, 4, 5, 6}, 0.1);
        s.store(std::vector<double>{3, 2, 3, 4, 5, 6}, 0.15);
        ASSERT_TRUE(s.closeBucket());
        ::unlink((folder + "bucket_list.txt").c_str());  // the crash came before the list was saved
    };
    struct Case {
        const char* name;
        std::string journal;
        bool finished;                          // a finished recording "k" stands beside it
        std::vector<RecordedDataEntry> points;  // in "k.csv" afterwards, when not finished
        bool keptAside;
        std::string list;
    };
    const Case cases[] = {
        {"label line damaged", "k\x01\n" + lines, false, {}, true, ""},
        {"label not UTF-8", "k\xe9\n" + lines, false, {}, true, ""},
        {"bad line in the middle",
         "k\n" + journalLine(three[0]) + "0.1 x\n" + journalLine(three[2]),
         false,
         {three[0], three[2]},
         true,
         "k\n"},
        {"only a bad line", "k\nnot a point\n", false, {}, true, ""},
        {"beside a recording holding its points",
         "k\n0.05 0.33333333333333331 2 3 4 5 6\n0.1 2 2 3 4 5 6\n",
         true,
         {},
         false,
         "k\n"},
        {"beside a recording without one of its points",
         "k\n0.05 0.33333333333333331 2 3 4 5 6\n0.1 7 2 3 4 5 6\n",
         true,
         {},
         true,
         "k\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::string finished;
        if (c.finished) {
            finishedRecording(folder.path());
            finished = readFile(folder.file("k.csv"));
            ASSERT_NE(finished, "");
        } else {
            writeFile(folder.file("k.csv"), "");  // what the crashed store reserved the name with
        }
        const std::string journal = folder.file(".journal.Ab12cd");
        writeFile(journal, c.journal);

        DataStore s(folder.path());
        CaptureStdout();
        s.loadStore();
        const std::string out = GetCapturedStdout();
        std::set<std::string> names = {"k.csv"};
        if (c.keptAside) {
            EXPECT_EQ(readFile(journal + ".damaged"), c.journal) << "kept byte for byte";
            EXPECT_NE(out.find("journal kept aside : " + journal + ".damaged\n"), std::string::npos) << out;
            names.insert(".journal.Ab12cd.damaged");
        }
        if (!c.list.empty()) {
            names.insert("bucket_list.txt");
        }
        if (c.finished) {
            EXPECT_EQ(readFile(folder.file("k.csv")), finished) << "a finished recording is never rewritten";
        } else if (c.points.empty()) {
            names.erase("k.csv");  // an empty leftover: the label is free
            EXPECT_NE(out.find("cleared unfinished bucket with ID : k\n"), std::string::npos) << out;
        } else {
            RecordedDataSet back;
            ASSERT_TRUE(s.retreiveData("k", back));
            expectSamePoints(back, c.points);
        }
        EXPECT_EQ(listFolder(folder.path()), names);
        EXPECT_EQ(readFile(folder.file("bucket_list.txt")), c.list);

        // Set aside for good: the next load finds nothing to do.
        DataStore again(folder.path());
        CaptureStdout();
        again.loadStore();
        EXPECT_EQ(GetCapturedStdout().find("journal"), std::string::npos);
        EXPECT_EQ(listFolder(folder.path()), names);
        EXPECT_EQ(again.initBucket("k"), c.list.empty()) << "a label without points is never blocked";
    }
}

}  // namespace
