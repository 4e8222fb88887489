/*
 * These tests exercise DataStore, which collects position and time points for a labelled bucket,
 * writes them as JSON to label.csv in its folder when the bucket closes, and keeps the known
 * labels in bucket_list.txt, one per line. Each test builds a store over a fresh temporary folder
 * and drives initBucket, store, closeBucket, loadStore and retreiveData in the order a recording
 * session uses them. The tests then check the files on disk, the console lines captured from
 * stdout and, where one is set up, the ErrorManager code. Two scoped helpers simulate a full disk
 * and capture std::cout, so failing writes can be checked without killing the test process.
 */
#include "store/data_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "error/error_manager.h"
#include "store_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The exact text a bucket closed with no points writes. Tests compare against it to tell an empty
// close apart from a file that was reserved but never filled, which reads as "".
const std::string kEmptyRecording = "{\n \"dataset\": [\n ]\n}\n";

// Each test gets its own TempFolder, so files from one test never reach another. The path ends in
// a slash, which is why file names are appended to it directly.
class DataStoreTest : public testing::Test {
protected:
    // Stops the test before any store is built if the temporary folder has no path.
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    // Reads the label list, one label per line, as later expectations such as "empty\none\n" show.
    std::string listFile() const { return readFile(dir.file("bucket_list.txt")); }
    // The recording file is the label plus ".csv", although its content is JSON.
    std::string recording(const std::string& label) const { return readFile(dir.file(label + ".csv")); }

    // A store that has been through a successful bucket "label" holding the points.
    void makeRecording(DataStore& s, const std::string& label, int points)
    {
        // An ASSERT inside this void helper returns only from the helper, and the calling test
        // keeps running.
        ASSERT_TRUE(s.initBucket(label));
        for (int i = 0; i < points; ++i) {
            // Each point has six values, the first being the index, and the time is 0.05*(i+1).
            // For example, points=3 gives times 0.05, 0.1 and 0.15.
            s.store(std::vector<double>{double(i), 1.5, -2.0, 0.0, 10.0, 90.0}, 0.05 * (i + 1));
        }
        ASSERT_TRUE(s.closeBucket());
    }

    TempFolder dir;
};

RecordedDataEntry entry(std::vector<double> pos, double time)
{
    RecordedDataEntry e;
    e.desired_pos = std::move(pos);
    e.desired_time = time;
    return e;
}

// The size is asserted first so the loop never indexes past got.dataset. Positions must match
// exactly, while times use EXPECT_DOUBLE_EQ's few-ULP tolerance.
void expectSamePoints(const RecordedDataSet& got, const std::vector<RecordedDataEntry>& want)
{
    ASSERT_EQ(got.getSize(), static_cast<int>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.dataset[i].desired_pos, want[i].desired_pos) << "point " << i;
        EXPECT_DOUBLE_EQ(got.dataset[i].desired_time, want[i].desired_time) << "point " << i;
    }
}

// Records through all four store overloads and checks the file text and both retrieval forms,
// point by point and in the order stored.
TEST_F(DataStoreTest, RecordingFromEveryStoreFormIsWrittenAndReadBackInOrder)
{
    // A folder without trailing slash still puts the files inside it.
    std::string folder = dir.path();
    // Drops the trailing slash, so the store must add the separator itself.
    folder.pop_back();
    DataStore s(folder);

    CaptureStdout();
    ASSERT_TRUE(s.initBucket("pick"));
    EXPECT_EQ(GetCapturedStdout(), "created new bucket in store with ID : pick\n");
    EXPECT_TRUE(s.isBucketOpen_());
    // initBucket reserves the label's file at once but writes the points only at close.
    EXPECT_EQ(recording("pick"), "") << "the file stays empty until the close";

    RobotFeedback fb;
    fb.init();
    fb.jpos = {10, 20, 30, 40, 50, 60};
    ControllerConfig cfg;
    cfg.target_pos_seq = {{1, 2, 3, 4, 5, 6}, {-1, -2, -3, -4, -5, -6}};
    // Positions pair with times by index, so the two positions get 1.0 and 2.0 and the third time
    // has no partner.
    cfg.target_time_seq = {1.0, 2.0, 99.0};  // extra times are ignored
    AdditionalInput in;
    in.data_entry = entry({0.5, 0.25, 1e-05, 100000, 0, -0.5}, 3.5);

    EXPECT_TRUE(s.store(std::vector<double>{7, 8, 9}, 0.05));
    EXPECT_TRUE(s.store(fb, 0.1));
    EXPECT_TRUE(s.store(cfg));
    EXPECT_TRUE(s.store(in));
    // 5 = one vector + one feedback + two config positions + one additional input.
    EXPECT_EQ(s.getNumOfEntries(), 5);

    CaptureStdout();
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(GetCapturedStdout(),
              "storage bucket with ID pick closed.\n"
              "opened bucket list , number of elements I have : 1\n");
    EXPECT_FALSE(s.isBucketOpen_());
    EXPECT_EQ(s.getNumOfEntries(), 5) << "closing keeps the in-memory recording";
    EXPECT_EQ(listFile(), "pick\n");

    const std::vector<RecordedDataEntry> want = {
        entry({7, 8, 9}, 0.05),
        entry({10, 20, 30, 40, 50, 60}, 0.1),
        entry({1, 2, 3, 4, 5, 6}, 1.0),
        entry({-1, -2, -3, -4, -5, -6}, 2.0),
        entry({0.5, 0.25, 1e-05, 100000, 0, -0.5}, 3.5),
    };
    RecordedDataSet expected;
    for (const auto& e : want)
        expected.addEntry(e);
    std::string json;
    // The expected text is built with the same DataAdapter, so this checks what the store adds
    // (the trailing newline) and not the adapter's layout, which the next test pins down.
    DataAdapter().structToString(expected, json);
    EXPECT_EQ(recording("pick"), json + "\n");

    RecordedDataSet back;
    // retreiveData must clear its output before filling it, or this entry would lead the result.
    back.addEntry(entry({42}, 42));  // stale content must go
    ASSERT_TRUE(s.retreiveData("pick", back));
    expectSamePoints(back, want);

    // The vector overload likewise must replace, not append to, the {1} and 1 already present.
    std::vector<std::vector<double>> positions{{1}};
    std::vector<double> times{1};
    ASSERT_TRUE(s.retreiveData("pick", positions, times));
    ASSERT_EQ(positions.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(positions[i], want[i].desired_pos);
        EXPECT_DOUBLE_EQ(times[i], want[i].desired_time);
    }
}

// Pins the on-disk layout: one extra space per nesting level, and numbers printed without padding,
// so 2 and not 2.0.
TEST_F(DataStoreTest, RecordingFileLayout)
{
    DataStore s(dir.path());
    ASSERT_TRUE(s.initBucket("empty"));
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(recording("empty"), kEmptyRecording);

    ASSERT_TRUE(s.initBucket("one"));
    EXPECT_EQ(s.getNumOfEntries(), 0);
    s.store(std::vector<double>{1.5, 2}, 0.05);
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(recording("one"),
              "{\n"
              " \"dataset\": [\n"
              "  {\n"
              "   \"desired_pos\": [\n"
              "    1.5,\n"
              "    2\n"
              "   ],\n"
              "   \"desired_time\": 0.05\n"
              "  }\n"
              " ]\n"
              "}\n");
    // Labels are appended to the list in the order their buckets close.
    EXPECT_EQ(listFile(), "empty\none\n");
}

// Runs all four mixes of an error manager being set up and another bucket being open when the
// duplicate label is tried.
TEST_F(DataStoreTest, DuplicateLabelIsRefused)
{
    struct Case {
        const char* name;
        bool withManager;
        bool bucketOpen;
    };
    const Case cases[] = {
        {"no manager, no bucket open", false, false},
        {"manager, no bucket open", true, false},
        {"no manager, bucket open", false, true},
        {"manager, bucket open", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        DataStore s(folder.path());
        auto manager = std::make_shared<ErrorManager>();
        std::shared_ptr<ErrorManagerInterface> shared = manager;
        if (c.withManager) {
            ASSERT_TRUE(s.setupStore(shared));
        }

        ASSERT_TRUE(s.initBucket("dup"));
        s.store(std::vector<double>{1, 2, 3}, 0.5);
        ASSERT_TRUE(s.closeBucket());
        const std::string saved = readFile(folder.file("dup.csv"));
        if (c.bucketOpen) {
            ASSERT_TRUE(s.initBucket("other"));
        }
        // With "other" open this is its first point; without it, the point joins the in-memory
        // recording that closing "dup" kept, giving 2.
        s.store(std::vector<double>{4, 5, 6}, 1.0);

        CaptureStdout();
        EXPECT_FALSE(s.initBucket("dup"));
        EXPECT_EQ(GetCapturedStdout(), "label already exists\n");
        // The manager is only told of label_exists when it was handed over through setupStore;
        // otherwise it stays error free.
        EXPECT_EQ(manager->isErrorFree(), !c.withManager);
        EXPECT_EQ(manager->getErrorCode(), c.withManager ? MivoErrors::label_exists : MivoErrors::no_error);
        EXPECT_EQ(readFile(folder.file("dup.csv")), saved);
        EXPECT_EQ(s.isBucketOpen_(), c.bucketOpen);
        EXPECT_EQ(s.getNumOfEntries(), c.bucketOpen ? 1 : 2) << "refusal keeps the recording";

        if (c.bucketOpen) {
            CaptureStdout();
            ASSERT_TRUE(s.closeBucket());
            // The count is 2 because "dup" and "other" are both listed.
            EXPECT_EQ(GetCapturedStdout(),
                      "storage bucket with ID other closed.\n"
                      "opened bucket list , number of elements I have : 2\n");
        }
    }
}

// A null manager is refused, and a later duplicate then only prints to the console.
TEST_F(DataStoreTest, SetupStoreRefusesEmptyManager)
{
    DataStore s(dir.path());
    std::shared_ptr<ErrorManagerInterface> none;
    EXPECT_FALSE(s.setupStore(none));
    ASSERT_TRUE(s.initBucket("a"));
    EXPECT_FALSE(s.initBucket("a"));  // no manager: console line only, no crash
}

// Two stores share one folder, and neither holds the other's labels in memory at first.
TEST_F(DataStoreTest, SecondStoreDoesNotEmptyFirstStoresRecordingAndKeepsItsLabels)
{
    DataStore first(dir.path());
    DataStore second(dir.path());  // never loads the list
    auto manager = std::make_shared<ErrorManager>();
    std::shared_ptr<ErrorManagerInterface> shared = manager;
    ASSERT_TRUE(second.setupStore(shared));

    makeRecording(first, "alpha", 3);
    const std::string alpha = recording("alpha");
    ASSERT_NE(alpha, kEmptyRecording);

    CaptureStdout();
    // second never loaded the list, yet it refuses "alpha" because alpha.csv already exists on
    // disk.
    EXPECT_FALSE(second.initBucket("alpha"));
    EXPECT_EQ(GetCapturedStdout(), "label already exists\n");
    EXPECT_EQ(manager->getErrorCode(), MivoErrors::label_exists);
    EXPECT_EQ(recording("alpha"), alpha);
    EXPECT_FALSE(second.isBucketOpen_());

    // The second store's list save keeps the first store's label, and vice versa.
    makeRecording(second, "beta", 1);
    EXPECT_EQ(listFile(), "alpha\nbeta\n");
    EXPECT_EQ(second.getStoredID(), (std::vector<std::string>{"alpha", "beta"}));

    makeRecording(first, "gamma", 2);
    EXPECT_EQ(listFile(), "alpha\nbeta\ngamma\n");
    // first learned "beta" from the list file when it closed "gamma".
    EXPECT_FALSE(first.initBucket("beta"));
    EXPECT_EQ(recording("alpha"), alpha);

    // Once known, the other store's recording plays back.
    RecordedDataSet back;
    ASSERT_TRUE(first.retreiveData("beta", back));
    EXPECT_EQ(back.getSize(), 1);
}

// A label counts as taken when its .csv entry exists in the folder, even if the label is not
// listed. A dangling symlink counts too, so the check looks at the entry and not its target.
TEST_F(DataStoreTest, ExistingRecordingFileCountsAsTakenEvenWhenUnlisted)
{
    const std::string orphan = "{\n \"dataset\": [\n ]\n}\nhand-made\n";
    writeFile(dir.file("orphan.csv"), orphan);
    ASSERT_EQ(::symlink("/nonexistent-target", dir.file("link.csv").c_str()), 0);
    DataStore s(dir.path());
    for (const char* label : {"orphan", "link"}) {
        CaptureStdout();
        EXPECT_FALSE(s.initBucket(label));
        EXPECT_EQ(GetCapturedStdout(), "label already exists\n") << label;
    }
    EXPECT_EQ(recording("orphan"), orphan);
    // A refused label is not added to the in-memory list.
    EXPECT_TRUE(s.getStoredID().empty());
}

TEST_F(DataStoreTest, InvalidLabelsAreRefusedWithoutTouchingFiles)
{
    // A label is refused if it is empty or holds a slash, newline or NUL; a newline would break
    // the one-label-per-line list. The length argument is needed to keep the NUL, since a plain
    // char pointer would stop at it.
    const std::string invalid[] = {"", "a/b", "../escape", "/abs", "a\nb", std::string("a\0b", 3)};
    DataStore s(dir.path());
    for (const auto& label : invalid) {
        CaptureStdout();
        EXPECT_FALSE(s.initBucket(label));
        EXPECT_EQ(GetCapturedStdout(), "failed to create bucket with ID : " + label + "\n");
        EXPECT_FALSE(s.isBucketOpen_());
    }
    EXPECT_TRUE(s.getStoredID().empty());
    EXPECT_TRUE(listFolder(dir.path()).empty());
    // Because the path ends in a slash, this names a file beside the test folder, where
    // "../escape" would have landed.
    EXPECT_FALSE(fileExists(dir.path() + "../escape.csv"));
}

// ".." is valid because appending ".csv" gives "...csv", an ordinary name, and "x.csv" becomes
// "x.csv.csv". The 200-character label still fits a file name once ".csv" is added.
TEST_F(DataStoreTest, UnusualButValidLabelsWork)
{
    const std::string labels[] = {"with#hash",      "..",    "back\\slash",        "quote\"d",
                                  "tab\tand space", "x.csv", std::string(200, 'L')};
    DataStore s(dir.path());
    std::string list;
    for (const auto& label : labels) {
        ASSERT_TRUE(s.initBucket(label)) << label;
        s.store(std::vector<double>{1}, 2);
        ASSERT_TRUE(s.closeBucket()) << label;
        list += label + "\n";
        RecordedDataSet back;
        EXPECT_TRUE(s.retreiveData(label, back));
        EXPECT_EQ(back.getSize(), 1) << label;
    }
    EXPECT_EQ(listFile(), list);

    // A fresh store reading the list gets the same labels in the same order.
    DataStore other(dir.path());
    other.loadStore();
    EXPECT_EQ(other.getStoredID(), std::vector<std::string>(std::begin(labels), std::end(labels)));
}

// Opening a bucket while one is open closes and writes the old one first. The new label enters the
// in-memory list at once but reaches the file only at its own close.
TEST_F(DataStoreTest, OpeningWhileOpenClosesThePreviousBucketFirst)
{
    DataStore s(dir.path());
    ASSERT_TRUE(s.initBucket("first"));
    s.store(std::vector<double>{1, 2}, 0.1);
    CaptureStdout();
    ASSERT_TRUE(s.initBucket("second"));
    EXPECT_EQ(GetCapturedStdout(),
              "storage bucket with ID first closed.\n"
              "opened bucket list , number of elements I have : 1\n"
              "created new bucket in store with ID : second\n");
    EXPECT_NE(recording("first"), kEmptyRecording);
    EXPECT_EQ(listFile(), "first\n") << "the new label is saved at its own close";
    EXPECT_EQ(recording("second"), "");
    EXPECT_EQ(s.getNumOfEntries(), 0);
    EXPECT_EQ(s.getStoredID(), (std::vector<std::string>{"first", "second"}));
}

// Destroying the store with a bucket open closes it, so both the points and the label reach disk.
TEST_F(DataStoreTest, StoreDestroyedWhileRecordingKeepsThePointsAndTheLabel)
{
    // The connection ended without a stop recording.
    {
        DataStore s(dir.path());
        ASSERT_TRUE(s.initBucket("unfinished"));
        s.store(std::vector<double>{1, 2, 3, 4, 5, 6}, 0.05);
        s.store(std::vector<double>{7, 8, 9, 10, 11, 12}, 0.1);
        // Capture starts inside the scope so the destructor's output is caught. Only the close
        // line is checked, with find.
        CaptureStdout();
    }
    EXPECT_NE(GetCapturedStdout().find("storage bucket with ID unfinished closed.\n"), std::string::npos);

    DataStore next(dir.path());
    next.loadStore();
    ASSERT_TRUE(next.isIDInStore("unfinished"));
    RecordedDataSet back;
    ASSERT_TRUE(next.retreiveData("unfinished", back));
    expectSamePoints(back, {entry({1, 2, 3, 4, 5, 6}, 0.05), entry({7, 8, 9, 10, 11, 12}, 0.1)});
}

// With no bucket, points go to memory only, and closeBucket still saves the list and succeeds.
TEST_F(DataStoreTest, PointsWithoutBucketAreCountedButNeverWritten)
{
    DataStore s(dir.path());
    s.store(std::vector<double>{1}, 1);
    s.store(std::vector<double>{2}, 2);
    EXPECT_EQ(s.getNumOfEntries(), 2);

    CaptureStdout();
    EXPECT_TRUE(s.closeBucket()) << "no bucket: still saves the list";
    EXPECT_EQ(GetCapturedStdout(), "opened bucket list , number of elements I have : 0\n");
    EXPECT_EQ(listFile(), "");
    EXPECT_EQ(listFolder(dir.path()), (std::set<std::string>{"bucket_list.txt"}));

    ASSERT_TRUE(s.initBucket("clean"));
    // Opening a bucket resets the in-memory count.
    EXPECT_EQ(s.getNumOfEntries(), 0);
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(recording("clean"), kEmptyRecording);

    s.store(std::vector<double>{3}, 3);  // after the close: memory only
    EXPECT_EQ(s.getNumOfEntries(), 1);
    EXPECT_EQ(recording("clean"), kEmptyRecording);
}

// Three positions with two times is refused whole, unlike extra times, and so is a default
// AdditionalInput. An empty config returns true but adds nothing.
TEST_F(DataStoreTest, MalformedStoreInputsAddNothing)
{
    DataStore s(dir.path());
    ControllerConfig cfg;
    cfg.target_pos_seq = {{1}, {2}, {3}};
    cfg.target_time_seq = {1, 2};
    EXPECT_FALSE(s.store(cfg));
    EXPECT_FALSE(s.store(AdditionalInput{}));
    EXPECT_EQ(s.getNumOfEntries(), 0);
    EXPECT_TRUE(s.store(ControllerConfig{}));
    EXPECT_EQ(s.getNumOfEntries(), 0);
}

TEST_F(DataStoreTest, FailedRecordingWriteIsReportedAndBucketStaysOpen)
{
    DataStore s(dir.path());
    makeRecording(s, "kept", 2);
    ASSERT_TRUE(s.initBucket("lost"));
    s.store(std::vector<double>{1, 2, 3}, 0.5);

    // Removing the folder makes the recording write fail, while the bucket and its point stay in
    // memory.
    std::filesystem::remove_all(dir.path());
    CaptureStdout();
    EXPECT_FALSE(s.closeBucket());
    EXPECT_EQ(GetCapturedStdout(), "failing in filling bucket\n");
    EXPECT_TRUE(s.isBucketOpen_());

    CaptureStdout();
    EXPECT_FALSE(s.initBucket("next"));
    // initBucket first tries to close the open bucket and, when that fails, opens no new one.
    EXPECT_EQ(GetCapturedStdout(), "failing in filling bucket\nfailed to close pre-open bucket\n");
    EXPECT_TRUE(s.isBucketOpen_());
    EXPECT_EQ(s.getNumOfEntries(), 1);

    // Once the folder is back the same bucket closes with its points.
    std::filesystem::create_directory(dir.path());
    CaptureStdout();
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(GetCapturedStdout(),
              "storage bucket with ID lost closed.\n"
              "opened bucket list , number of elements I have : 2\n");
    RecordedDataSet back;
    ASSERT_TRUE(s.retreiveData("lost", back));
    expectSamePoints(back, {entry({1, 2, 3}, 0.5)});
    EXPECT_EQ(listFile(), "kept\nlost\n");
}

TEST_F(DataStoreTest, MissingFolderFailsCleanly)
{
    DataStore s(dir.path() + "missing/");
    CaptureStdout();
    EXPECT_FALSE(s.initBucket("a"));
    s.loadStore();
    EXPECT_TRUE(s.closeBucket());
    EXPECT_EQ(s.getLabelId("a"), -1);
    RecordedDataSet back;
    EXPECT_FALSE(s.retreiveData("a", back));
    EXPECT_EQ(GetCapturedStdout(),
              "failed to create bucket with ID : a\n"
              "failed to open file to take id from\n"
              "elements of the list : size 0\n"
              "failed to open bucket list\n"
              "failed to open bucket list\n"
              "id not in store\n");
    EXPECT_TRUE(s.getStoredID().empty());
}

// Makes writes past `bytes` fail as on a full disk, for the scope's lifetime.
class FileSizeLimit {
public:
    // Lowers only the soft file-size limit, leaving the hard limit, so the destructor may raise it
    // back. SIGXFSZ is ignored because its default action ends the process. With it ignored, a
    // write past the limit fails with an error instead.
    explicit FileSizeLimit(rlim_t bytes)
    {
        old_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Restores the limit before the handler, so no oversized write can meet the default signal
    // action in between.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_);
    }

private:
    rlimit saved_{};
    sighandler_t old_;
};

// Collects std::cout in memory for the scope's lifetime.
class CoutCapture {
public:
    // Swaps std::cout's buffer for an in-memory one. buf_ is declared before old_, so it is
    // already built when this initializer calls buf_.rdbuf().
    CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

// Under a 100-byte file limit, writes that fail must leave earlier file contents whole and must
// leave no extra files in the folder.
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
        // The close still returns true when only the list save fails, and it prints the list error
        // in place of the count line.
        EXPECT_TRUE(s.closeBucket());
        EXPECT_EQ(out.text(),
                  "storage bucket with ID " + longLabel + " closed.\nfailed to open bucket list\n");
    }
    // The old list is intact, so the failed save did not truncate it in place.
    EXPECT_EQ(listFile(), "first\n");
    EXPECT_EQ(recording(longLabel), kEmptyRecording);

    // A recording too big for the disk: reported, the reserved file stays empty.
    ASSERT_TRUE(s.initBucket("big"));
    // Fifty six-value points make a JSON text far beyond 100 bytes.
    for (int i = 0; i < 50; ++i)
        s.store(std::vector<double>{1, 2, 3, 4, 5, 6}, i);
    {
        CoutCapture out;
        FileSizeLimit limit(100);
        EXPECT_FALSE(s.closeBucket());
        EXPECT_EQ(out.text(), "failing in filling bucket\n");
    }
    EXPECT_TRUE(s.isBucketOpen_());
    // The reserved file is still empty, and the bucket stays open for a retry.
    EXPECT_EQ(recording("big"), "");
    EXPECT_EQ(recording("first"), firstRecording);
    EXPECT_EQ(listFile(), "first\n");
    EXPECT_EQ(listFolder(dir.path()),
              (std::set<std::string>{"bucket_list.txt", "first.csv", longLabel + ".csv", "big.csv"}))
        << "no temporary file is left behind";

    // With the limit lifted, the retry succeeds, and the list now holds the long label too, which
    // until now was in memory only.
    ASSERT_TRUE(s.closeBucket());
    RecordedDataSet back;
    ASSERT_TRUE(s.retreiveData("big", back));
    EXPECT_EQ(back.getSize(), 50);
    EXPECT_EQ(listFile(), "first\n" + longLabel + "\nbig\n");
}

// Every line of the list file is taken verbatim as a label, including empty lines, duplicates,
// quotes and backslashes. The final newline is optional, and loadStore prints the count followed
// by each label.
TEST_F(DataStoreTest, LoadStoreReadsEveryLineAsLabel)
{
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"plain", "a\nb\n", {"a", "b"}},
        {"no final newline", "a\nb", {"a", "b"}},
        {"empty lines", "a\n\nb\n\n", {"a", "", "b", ""}},
        {"quotes and backslashes", "say \"hi\"\nC:\\x\n", {"say \"hi\"", "C:\\x"}},
        {"empty file", "", {}},
        {"duplicates", "a\na\n", {"a", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        writeFile(folder.file("bucket_list.txt"), c.file);
        DataStore s(folder.path());
        CaptureStdout();
        s.loadStore();
        std::string expected = "elements of the list : size " + std::to_string(c.labels.size()) + "\n";
        for (const auto& l : c.labels)
            expected += l + "\n";
        EXPECT_EQ(GetCapturedStdout(), expected);
        EXPECT_EQ(s.getStoredID(), c.labels);
    }
}

// A missing list file leaves the labels already in memory in place rather than emptying them.
TEST_F(DataStoreTest, LoadStoreWithoutListFileKeepsTheList)
{
    DataStore s(dir.path());
    makeRecording(s, "x", 0);
    std::filesystem::remove(dir.file("bucket_list.txt"));
    CaptureStdout();
    s.loadStore();
    EXPECT_EQ(GetCapturedStdout(), "failed to open file to take id from\nelements of the list : size 1\nx\n");
    EXPECT_EQ(s.getStoredID(), std::vector<std::string>{"x"});
}

// Loading replaces the list with the file's content and keeps the open bucket's label, so "live"
// follows "other" and is listed once.
TEST_F(DataStoreTest, LoadWhileBucketOpenKeepsTheOpenLabel)
{
    writeFile(dir.file("bucket_list.txt"), "old\n");
    DataStore s(dir.path());
    ASSERT_TRUE(s.initBucket("live"));
    writeFile(dir.file("bucket_list.txt"), "old\nother\n");
    s.loadStore();
    EXPECT_EQ(s.getStoredID(), (std::vector<std::string>{"old", "other", "live"}));
    CaptureStdout();
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(GetCapturedStdout(),
              "storage bucket with ID live closed.\n"
              "opened bucket list , number of elements I have : 3\n");
    EXPECT_EQ(listFile(), "old\nother\nlive\n");
}

// A terabyte that takes no disk space: reading it whole would exhaust memory.
constexpr std::uintmax_t kHugeSize = std::uintmax_t(1) << 40;

// resize_file extends the empty file with a hole, so no disk space is used. It returns false where
// the filesystem refuses, and the caller's ASSERT then stops the test.
bool makeSparseFile(const std::string& path, std::uintmax_t size)
{
    writeFile(path, "");
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}

// An oversized list file is refused as unreadable instead of being read, and the store then writes
// a fresh list.
TEST_F(DataStoreTest, HugeListFileIsUnreadableButTheStoreKeepsWorking)
{
    ASSERT_TRUE(makeSparseFile(dir.file("bucket_list.txt"), kHugeSize));
    DataStore s(dir.path());
    CaptureStdout();
    s.loadStore();
    EXPECT_EQ(GetCapturedStdout(), "failed to open file to take id from\nelements of the list : size 0\n");
    makeRecording(s, "after", 1);
    EXPECT_EQ(listFile(), "after\n");
}

// Each of these labels is listed, but its file is missing, lies outside the folder, is a
// directory, is a FIFO (reading one with no writer would block) or is too big to load. Both
// overloads must fail and leave their outputs empty.
TEST_F(DataStoreTest, RetrieveRefusesUnlistedAndUnreadable)
{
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
        out.addEntry(entry({1}, 1));
        std::vector<std::vector<double>> positions{{1}};
        std::vector<double> times{1};
        CaptureStdout();
        EXPECT_FALSE(s.retreiveData(c.label, out));
        EXPECT_FALSE(s.retreiveData(c.label, positions, times));
        // Each of the two calls prints its line once.
        EXPECT_EQ(GetCapturedStdout(), c.line + c.line);
        EXPECT_EQ(out.getSize(), 0);
        EXPECT_TRUE(positions.empty());
        EXPECT_TRUE(times.empty());
    }
}

// Content that does not parse as a recording still counts as success, with an empty result and no
// console output. The 8 MiB of '[' is deeply nested input, and "nan" is no valid JSON number.
TEST_F(DataStoreTest, UnreadableRecordingContentGivesEmptyRecording)
{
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

// The file's lines are concatenated, so "1\n2" reads as 12 and "0.\n5" as 0.5.
TEST_F(DataStoreTest, RecordingLinesAreJoinedWithoutSeparator)
{
    // A number split over two lines reads as one: the newline is dropped, not blanked.
    writeFile(dir.file("split.csv"), "{\"dataset\": [{\"desired_pos\": [1\n2], \"desired_time\": 0.\n5}]}");
    writeFile(dir.file("bucket_list.txt"), "split\n");
    DataStore s(dir.path());
    s.loadStore();
    RecordedDataSet out;
    ASSERT_TRUE(s.retreiveData("split", out));
    expectSamePoints(out, {entry({12}, 0.5)});
}

// 20000 points round-trip with their count and values kept within the six-digit precision of the
// text.
TEST_F(DataStoreTest, LargeRecordingRoundTrip)
{
    DataStore s(dir.path());
    ASSERT_TRUE(s.initBucket("long"));
    std::vector<RecordedDataEntry> want;
    for (int i = 0; i < 20000; ++i) {
        std::vector<double> pos{i * 0.5, -i * 0.25, 1, 2, 3, double(i % 360)};
        s.store(pos, 0.05 * (i + 1));
        want.push_back(entry(pos, 0.05 * (i + 1)));
    }
    ASSERT_TRUE(s.closeBucket());
    RecordedDataSet back;
    ASSERT_TRUE(s.retreiveData("long", back));
    ASSERT_EQ(back.getSize(), 20000);
    // Six significant digits on disk: compare with what the text can hold.
    for (int i : {0, 1, 9999, 19999}) {
        for (std::size_t j = 0; j < 6; ++j) {
            // Relative tolerance 1e-5 with a floor of 1 for small values. For example, -4999.75 at
            // i=19999 needs six digits and fits.
            EXPECT_NEAR(back.dataset[i].desired_pos[j], want[i].desired_pos[j],
                        1e-5 * std::max(1.0, std::abs(want[i].desired_pos[j])));
        }
        // No floor is needed here, since time 0.05*(i+1) is always at least 0.05.
        EXPECT_NEAR(back.dataset[i].desired_time, want[i].desired_time, 1e-5 * want[i].desired_time);
    }
}

// getLabelId saves the list first, which both prints the count and creates the file, and then
// returns the label's index or -1.
TEST_F(DataStoreTest, LookupsByIndex)
{
    DataStore s(dir.path());
    EXPECT_FALSE(fileExists(dir.file("bucket_list.txt")));
    CaptureStdout();
    EXPECT_EQ(s.getLabelId("none"), -1);
    EXPECT_EQ(GetCapturedStdout(), "opened bucket list , number of elements I have : 0\n");
    EXPECT_TRUE(fileExists(dir.file("bucket_list.txt"))) << "getLabelId saves the list first";

    ASSERT_TRUE(s.initBucket("a"));
    // Opening "b" closes "a", which writes "a" to the list, while "b" waits in memory.
    ASSERT_TRUE(s.initBucket("b"));  // "b" is listed in memory only until a save
    EXPECT_EQ(listFile(), "a\n");
    EXPECT_EQ(s.getLabelId("b"), 1);
    EXPECT_EQ(listFile(), "a\nb\n");
    EXPECT_EQ(s.getLabelId("a"), 0);
    EXPECT_TRUE(s.isIDInStore("a"));
    // Label lookup is case-sensitive.
    EXPECT_FALSE(s.isIDInStore("A"));

    EXPECT_EQ(s.getIdLabel(0), "a");
    EXPECT_EQ(s.getIdLabel(1), "b");
    // Indexes past the end, and negative ones, give an empty label.
    EXPECT_EQ(s.getIdLabel(2), "");
    EXPECT_EQ(s.getIdLabel(-1), "");
    EXPECT_TRUE(s.closeBucket());
}

}  // namespace
