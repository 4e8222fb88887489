// Files that cannot be written or read: a full disk, a journal that cannot be written, a
// missing folder, unreadable recordings.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "error/error_manager.h"
#include "store/data_store.h"
#include "store_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST_F(DataStoreTest, FailedRecordingWriteIsReportedAndBucketStaysOpen)
{
    DataStore s(dir.path());
    makeRecording(s, "kept", 2);
    ASSERT_TRUE(s.initBucket("lost"));
    s.store(std::vector<double>{1, 2, 3}, 0.5);

    // Removing the whole folder makes the recording write at close fail.
    std::filesystem::remove_all(dir.path());
    CaptureStdout();
    EXPECT_FALSE(s.closeBucket());
    EXPECT_EQ(GetCapturedStdout(), "failing in filling bucket\n");
    // A failed close leaves the bucket open, still holding its point.
    EXPECT_TRUE(s.isBucketOpen_());

    CaptureStdout();
    // initBucket first closes the open bucket; that close fails as well, so the new bucket is
    // refused and the old one keeps its 1 entry.
    EXPECT_FALSE(s.initBucket("next"));
    EXPECT_EQ(GetCapturedStdout(), "failing in filling bucket\nfailed to close pre-open bucket\n");
    EXPECT_TRUE(s.isBucketOpen_());
    EXPECT_EQ(s.getNumOfEntries(), 1);

    // Once the folder is back the same bucket closes with its points.
    std::filesystem::create_directory(dir.path());
    CaptureStdout();
    ASSERT_TRUE(s.closeBucket());
    // The count of 2 covers kept and lost, listed in the order they were closed.
    EXPECT_EQ(GetCapturedStdout(),
              "storage bucket with ID lost closed.\n"
              "opened bucket list , number of elements I have : 2\n");
    RecordedDataSet back;
    ASSERT_TRUE(s.retreiveData("lost", back));
    expectSamePoints(back, {entry({1, 2, 3}, 0.5)});
    EXPECT_EQ(listFile(), "kept\nlost\n");
}

TEST_F(DataStoreTest, FullDiskNeverLeavesPartialFiles)
{
    DataStore s(dir.path());
    makeRecording(s, "first", 1);
    const std::string firstRecording = recording("first");

    // A list too big for the disk: the old list stays whole, the close succeeds.
    const std::string longLabel(150, 'q');
    ASSERT_TRUE(s.initBucket(longLabel));
    {
        CoutCapture out;  // stdout capture goes through a file, which the limit would cut
        FileSizeLimit limit(100);
        // The recording itself fits, so the close succeeds and only the list update fails; the
        // list keeps its old content.
        EXPECT_TRUE(s.closeBucket());
        EXPECT_EQ(out.text(),
                  "storage bucket with ID " + longLabel + " closed.\nfailed to open bucket list\n");
    }
    EXPECT_EQ(listFile(), "first\n");
    EXPECT_EQ(recording(longLabel), kEmptyRecording);

    // A recording too big for the disk: reported, the reserved file stays empty.
    ASSERT_TRUE(s.initBucket("big"));
    // 50 points of six values each need far more than 100 bytes.
    for (int i = 0; i < 50; ++i)
        s.store(std::vector<double>{1, 2, 3, 4, 5, 6}, i);
    {
        CoutCapture out;
        FileSizeLimit limit(100);
        EXPECT_FALSE(s.closeBucket());
        EXPECT_EQ(out.text(), "failing in filling bucket\n");
    }
    EXPECT_TRUE(s.isBucketOpen_());
    // The reserved file exists but stays empty, and the other files are untouched.
    EXPECT_EQ(recording("big"), "");
    EXPECT_EQ(recording("first"), firstRecording);
    EXPECT_EQ(listFile(), "first\n");
    EXPECT_EQ(listFolderWithoutJournals(dir.path()),
              (std::set<std::string>{"bucket_list.txt", "first.csv", longLabel + ".csv", "big.csv"}))
        << "no temporary file is left behind";

    // With the limit lifted, the close writes all 50 points and the list gains both labels.
    ASSERT_TRUE(s.closeBucket());
    RecordedDataSet back;
    ASSERT_TRUE(s.retreiveData("big", back));
    EXPECT_EQ(back.getSize(), 50);
    EXPECT_EQ(listFile(), "first\n" + longLabel + "\nbig\n");
}

// Runs fn in a child process, so that limits it sets stay there; returns what it printed.
std::string consoleOfChild(const std::function<void()>& fn)
{
    // A pipe carries the child's captured output back, since the child's memory ends with the
    // child.
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return std::string();
    }
    // Flushing before the fork keeps buffered output from being printed by both processes.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        {
            CoutCapture console;
            fn();
            text = console.text();
        }
        // The loop handles partial writes; a failed write exits with 1, which the parent reports.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                ::_exit(1);
            }
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes once the child exits; the parent closed its own write
    // end first, or the read would never see it.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must have exited normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

// While the journal cannot be written every failing point is told, at most once a second,
// with the points not on disk; the catch-up is told too. The points stay in memory, so the
// stop writes them all.
TEST_F(DataStoreTest, JournalThatCannotBeWrittenIsToldWhileItLastsAndTheStopKeepsEveryPoint)
{
    // Seven points at times 0.05 to 0.35.
    std::vector<RecordedDataEntry> points;
    for (int i = 0; i < 7; ++i) {
        points.push_back(entry({double(i), 1.5, -2.0, 0.0, 10.0, 90.0}, 0.05 * (i + 1)));
    }
    const std::string out = consoleOfChild([&] {
        DataStore s(dir.path());
        auto storePoint = [&](int i) { s.store(points[i].desired_pos, points[i].desired_time); };
        {
            CoutCapture quiet;
            s.initBucket("k");
            storePoint(0);
        }
        {
            FileSizeLimit full(1);  // the journal already holds more: no write gets through
            // Points 1 to 3 fail within one second, so only the first failure is told, with 1
            // point not on disk.
            storePoint(1);
            storePoint(2);
            storePoint(3);
            // After 1.1 s a failure may be told again; by then points 1 to 4 are not on disk,
            // hence the count of 4.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            storePoint(4);
        }
        // Without the limit the journal catches up and says so once.
        storePoint(5);
        {
            FileSizeLimit full(1);
            // A new run of failures starts and is told at once, again with 1 point not on disk.
            storePoint(6);
        }
        s.closeBucket();
    });
    EXPECT_EQ(out,
              "failed to write recording journal, points not on disk : 1\n"
              "failed to write recording journal, points not on disk : 4\n"
              "recording journal caught up\n"
              "failed to write recording journal, points not on disk : 1\n"
              "storage bucket with ID k closed.\n"
              "opened bucket list , number of elements I have : 1\n");
    // A fresh store loading the folder must find all seven points in k.
    DataStore next(dir.path());
    CoutCapture quiet;
    next.loadStore();
    RecordedDataSet back;
    ASSERT_TRUE(next.retreiveData("k", back));
    expectSamePoints(back, points);
}

// A store that ends (the connection's end) while its recording cannot be written tells how
// many answered points are lost: those its journal could not take. The journal's points are
// recovered by the next connection.
TEST_F(DataStoreTest, EndOnAFullDiskTellsTheAnsweredPointsItLoses)
{
    std::vector<RecordedDataEntry> points;
    for (int i = 0; i < 5; ++i) {
        points.push_back(entry({double(i), 1.5, -2.0, 0.0, 10.0, 90.0}, 0.05 * (i + 1)));
    }
    const std::string out = consoleOfChild([&] {
        auto s = std::make_unique<DataStore>(dir.path());
        auto storePoint = [&](int i) { s->store(points[i].desired_pos, points[i].desired_time); };
        {
            CoutCapture quiet;
            s->initBucket("k");
            storePoint(0);
            // Points 0 and 1 reach the journal.
            storePoint(1);
        }
        FileSizeLimit full(1);
        // Points 2 to 4 fail: the first failure is told with 1, and the next two fall in the same
        // second and are not told.
        storePoint(2);
        storePoint(3);
        storePoint(4);
        // Destroying the store under the limit ends the recording: its write fails, 3 answered
        // points are lost, and 2 remain in the journal.
        s.reset();
    });
    EXPECT_EQ(out,
              "failed to write recording journal, points not on disk : 1\n"
              "failing in filling bucket\n"
              "recording with ID k not written, answered points lost : 3 , kept in its journal : 2\n");
    // The next store recovers only the journal's two points.
    DataStore next(dir.path());
    CoutCapture quiet;
    next.loadStore();
    RecordedDataSet back;
    ASSERT_TRUE(next.retreiveData("k", back));
    expectSamePoints(back, {points[0], points[1]});
}

TEST_F(DataStoreTest, RetrieveRefusesUnlistedAndUnreadable)
{
    // Each listed label has a file that cannot be read as a recording: absent, outside the folder,
    // a directory, a fifo, or a sparse file of kHugeSize.
    writeFile(dir.file("bucket_list.txt"), "missing\n../etc/x\ndir\nfifo\nhuge\n");
    std::filesystem::create_directory(dir.file("dir.csv"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
    ASSERT_TRUE(makeSparseFile(dir.file("huge.csv"), kHugeSize));
    DataStore s(dir.path());
    s.loadStore();

    struct Case {
        std::string label;
        std::string line;
    };
    // "unlisted" is not in the list file, so it is refused before any file is touched.
    const Case cases[] = {
        {"unlisted", "id not in store\n"},
        {"missing", "failed to open file to retrive contents\n"},
        {"../etc/x", "failed to open file to retrive contents\n"},
        {"dir", "failed to open file to retrive contents\n"},
        {"fifo", "failed to open file to retrive contents\n"},  // must not block
        {"huge", "failed to open file to retrive contents\n"},  // must not abort on memory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordedDataSet out;
        // The outputs start non-empty, so the test shows that a refusal clears them.
        out.addEntry(entry({1}, 1));
        std::vector<std::vector<double>> positions{{1}};
        std::vector<double> times{1};
        CaptureStdout();
        EXPECT_FALSE(s.retreiveData(c.label, out));
        EXPECT_FALSE(s.retreiveData(c.label, positions, times));
        // Both overloads refuse, and each prints its line once.
        EXPECT_EQ(GetCapturedStdout(), c.line + c.line);
        EXPECT_EQ(out.getSize(), 0);
        EXPECT_TRUE(positions.empty());
        EXPECT_TRUE(times.empty());
    }
}

TEST_F(DataStoreTest, UnreadableRecordingContentGivesEmptyRecording)
{
    // Contents that hold no readable point: retrieval still succeeds, yields an empty set and
    // prints nothing.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not json", "desired_pos,desired_time\n1,2\n"},
        {"cut short", "{\n \"dataset\": [\n  {\n   \"desired_pos\": [\n    1.5,"},
        {"nan", "{\n \"dataset\": [\n  {\n   \"desired_pos\": [\n    nan\n   ]\n  }\n ]\n}\n"},
        {"huge garbage", std::string(8 << 20, '[')},
    };
    std::string list;
    for (const auto& c : cases) {
        writeFile(dir.file(std::string(c.first) + ".csv"), c.second);
        list += std::string(c.first) + "\n";
    }
    writeFile(dir.file("bucket_list.txt"), list);
    DataStore s(dir.path());
    s.loadStore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RecordedDataSet out;
        out.addEntry(entry({1}, 1));
        CaptureStdout();
        EXPECT_TRUE(s.retreiveData(c.first, out));
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(out.getSize(), 0);
    }
}

TEST_F(DataStoreTest, RecordingLinesAreJoinedWithoutSeparator)
{
    // A number split over two lines reads as one: the newline is dropped, not blanked.
    writeFile(dir.file("split.csv"), "{\"dataset\": [{\"desired_pos\": [1\n2], \"desired_time\": 0.\n5}]}");
    writeFile(dir.file("bucket_list.txt"), "split\n");
    DataStore s(dir.path());
    s.loadStore();
    RecordedDataSet out;
    ASSERT_TRUE(s.retreiveData("split", out));
    // "1\n2" reads as 12 and "0.\n5" as 0.5.
    expectSamePoints(out, {entry({12}, 0.5)});
}

// Permission bits of path, or 0 when stat fails.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(DataStoreTest, NewFilesGetTheModeOfAnyNewFileAndReplacedOnesKeepTheirs)
{
    // Under umask 027, a file created with mode 0666 gets 0666 & ~027 = 0640.
    const mode_t oldMask = ::umask(027);
    {
        DataStore s(dir.path());
        makeRecording(s, "made", 1);
        // A recording that recovery writes without its name-holding file.
        writeFile(dir.file(".journal.Zz9876"), "lost\n0.05 1 2 3 4 5 6\n");
        DataStore other(dir.path());
        // Loading the folder with another store runs that recovery, which writes lost.csv.
        other.loadStore();
    }
    ::umask(oldMask);
    for (const char* name : {"made.csv", "lost.csv", "bucket_list.txt"}) {
        EXPECT_EQ(modeOf(dir.file(name)), 0640u) << name;
    }
    // A list file set to 0604 must keep that mode when the next close replaces it.
    ASSERT_EQ(::chmod(dir.file("bucket_list.txt").c_str(), 0604), 0);
    DataStore s(dir.path());
    makeRecording(s, "later", 1);
    EXPECT_EQ(modeOf(dir.file("bucket_list.txt")), 0604u);
}

}  // namespace
