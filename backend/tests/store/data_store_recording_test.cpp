// A recording from its opening to its file: every way of storing points, the file layout,
// refused labels, and what happens to the points in memory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error/error_manager.h"
#include "store/data_store.h"
#include "store_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Each kind of store input adds points; at the close they are written as JSON in the order stored,
// then read back both as a data set and as parallel position and time vectors.
TEST_F(DataStoreTest, RecordingFromEveryStoreFormIsWrittenAndReadBackInOrder)
{
    // A folder without trailing slash still puts the files inside it.
    std::string folder = dir.path();
    folder.pop_back();
    DataStore s(folder);

    CaptureStdout();
    ASSERT_TRUE(s.initBucket("pick"));
    EXPECT_EQ(GetCapturedStdout(), "created new bucket in store with ID : pick\n");
    EXPECT_TRUE(s.isBucketOpen_());
    EXPECT_EQ(recording("pick"), "") << "the file stays empty until the close";

    RobotFeedback fb;
    // init() runs before jpos is set, so the position set below is the one that gets stored.
    fb.init();
    fb.jpos = {10, 20, 30, 40, 50, 60};
    ControllerConfig cfg;
    cfg.target_pos_seq = {{1, 2, 3, 4, 5, 6}, {-1, -2, -3, -4, -5, -6}};
    cfg.target_time_seq = {1.0, 2.0, 99.0};  // extra times are ignored
    AdditionalInput in;
    in.data_entry = entry({0.5, 0.25, 1e-05, 100000, 0, -0.5}, 3.5);

    EXPECT_TRUE(s.store(std::vector<double>{7, 8, 9}, 0.05));
    EXPECT_TRUE(s.store(fb, 0.1));
    EXPECT_TRUE(s.store(cfg));
    EXPECT_TRUE(s.store(in));
    // One point each from the vector and the feedback, two from the config, and one from the
    // input: 1 + 1 + 2 + 1 = 5.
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
    // The file must match the adapter's JSON for the same points exactly, plus a final newline.
    DataAdapter().structToString(expected, json);
    EXPECT_EQ(recording("pick"), json + "\n");

    RecordedDataSet back;
    back.addEntry(entry({42}, 42));  // stale content must go
    ASSERT_TRUE(s.retreiveData("pick", back));
    expectSamePoints(back, want);

    // Both vectors start with one element; the size check shows that retrieval replaces their
    // contents instead of appending.
    std::vector<std::vector<double>> positions{{1}};
    std::vector<double> times{1};
    ASSERT_TRUE(s.retreiveData("pick", positions, times));
    ASSERT_EQ(positions.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(positions[i], want[i].desired_pos);
        EXPECT_DOUBLE_EQ(times[i], want[i].desired_time);
    }
}

// A bucket closed with no points gets kEmptyRecording; a single point is written as indented JSON.
TEST_F(DataStoreTest, RecordingFileLayout)
{
    DataStore s(dir.path());
    ASSERT_TRUE(s.initBucket("empty"));
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(recording("empty"), kEmptyRecording);

    ASSERT_TRUE(s.initBucket("one"));
    // A new bucket starts counting from zero.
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
    // Labels are listed in the order their buckets closed.
    EXPECT_EQ(listFile(), "empty\none\n");
}

// Every mix of having an error manager and having another bucket open: each refusal of "dup"
// prints a line, leaves dup.csv and the open bucket as they were, and keeps the points in memory.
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
        // Without setupStore the manager is never reached, so it stays error-free.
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
        // With no bucket open, this point joins the one still in memory from "dup", giving 2; with
        // "other" open, whose bucket started at zero, it is the only point, giving 1.
        s.store(std::vector<double>{4, 5, 6}, 1.0);

        CaptureStdout();
        EXPECT_FALSE(s.initBucket("dup"));
        EXPECT_EQ(GetCapturedStdout(), "label already exists\n");
        EXPECT_EQ(manager->isErrorFree(), !c.withManager);
        EXPECT_EQ(manager->getErrorCode(), c.withManager ? MivoErrors::label_exists : MivoErrors::no_error);
        EXPECT_EQ(readFile(folder.file("dup.csv")), saved);
        EXPECT_EQ(s.isBucketOpen_(), c.bucketOpen);
        EXPECT_EQ(s.getNumOfEntries(), c.bucketOpen ? 1 : 2) << "refusal keeps the recording";

        if (c.bucketOpen) {
            CaptureStdout();
            ASSERT_TRUE(s.closeBucket());
            EXPECT_EQ(GetCapturedStdout(),
                      "storage bucket with ID other closed.\n"
                      "opened bucket list , number of elements I have : 2\n");
        }
    }
}

// An empty manager pointer is refused, and the store keeps working without one.
TEST_F(DataStoreTest, SetupStoreRefusesEmptyManager)
{
    DataStore s(dir.path());
    std::shared_ptr<ErrorManagerInterface> none;
    EXPECT_FALSE(s.setupStore(none));
    ASSERT_TRUE(s.initBucket("a"));
    EXPECT_FALSE(s.initBucket("a"));  // no manager: console line only, no crash
}

// Labels name files, list lines and strings in replies written without escaping, which must
// be valid UTF-8.
std::vector<std::string> invalidLabels()
{
    // The NUL label is built with an explicit length of 3, since a plain literal would end at the
    // NUL.
    std::vector<std::string> labels = {"",     "a/b",  "../escape",           "/abs",
                                       "a\"b", "a\\b", std::string("a\0b", 3)};
    // Every control character from 0x01 to 0x1f, placed between two letters.
    for (int c = 0x01; c < 0x20; ++c) {
        labels.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
    }
    // The literal is split so that "b" is not read as another hex digit of the \x7f escape.
    labels.push_back(
        "a\x7f"
        "b");
    // Each of these byte sequences is invalid UTF-8.
    for (const char* bad :
         {"a\x80", "\xc1\xbf", "\xed\xbf\xbf", "a\xc3", "\xf5\x80\x80\x80", "bad\xff\xfe"}) {
        labels.push_back(bad);
    }
    return labels;
}

// Every invalid label is refused before any file is touched: no bucket opens, the label is not
// taken, the folder stays empty and nothing is written outside it.
TEST_F(DataStoreTest, InvalidLabelsAreRefusedWithoutTouchingFiles)
{
    DataStore s(dir.path());
    for (const auto& label : invalidLabels()) {
        SCOPED_TRACE(testing::PrintToString(label));
        CaptureStdout();
        EXPECT_FALSE(s.initBucket(label));
        // The message repeats the label as given, bytes and all.
        EXPECT_EQ(GetCapturedStdout(), "failed to create bucket with ID : " + label + "\n");
        EXPECT_FALSE(s.isBucketOpen_());
        EXPECT_FALSE(s.isLabelTaken(label));
    }
    EXPECT_TRUE(s.getStoredID().empty());
    EXPECT_TRUE(listFolder(dir.path()).empty());
    EXPECT_FALSE(fileExists(dir.path() + "../escape.csv"));
}

// Each label is recorded, closed and read back; then a second store loads the list and must find
// every label in order, with its recording.
TEST_F(DataStoreTest, UnusualButValidLabelsWork)
{
    // Names like the store's own files included: loading the list must not take them for leftovers.
    const std::string labels[] = {"with#hash",       "..",
                                  "x.csv",           "space and \xc3\xa9",
                                  ".journal.abc123", ".recording.abc123",
                                  "bucket_list.txt", std::string(200, 'L')};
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

    DataStore other(dir.path());
    other.loadStore();
    // None of the names that look like the store's own files was dropped while loading.
    EXPECT_EQ(other.getStoredID(), std::vector<std::string>(std::begin(labels), std::end(labels)));
    for (const auto& label : labels) {
        RecordedDataSet back;
        EXPECT_TRUE(other.retreiveData(label, back));
        EXPECT_EQ(back.getSize(), 1) << label;
    }
}

// initBucket on an open bucket first closes it, which saves the list, and only then creates the
// new one.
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
    // The new label is in memory already, after the previous one.
    EXPECT_EQ(s.getStoredID(), (std::vector<std::string>{"first", "second"}));
}

// Destroying a store with an open bucket closes it, so its points are written and its label is
// listed for the next store.
TEST_F(DataStoreTest, StoreDestroyedWhileRecordingKeepsThePointsAndTheLabel)
{
    // The connection ended without a stop recording.
    {
        DataStore s(dir.path());
        ASSERT_TRUE(s.initBucket("unfinished"));
        s.store(std::vector<double>{1, 2, 3, 4, 5, 6}, 0.05);
        s.store(std::vector<double>{7, 8, 9, 10, 11, 12}, 0.1);
        // Capturing starts inside the scope so the destructor's output is caught.
        CaptureStdout();
    }
    // Only this line is searched for, since the capture may hold more.
    EXPECT_NE(GetCapturedStdout().find("storage bucket with ID unfinished closed.\n"), std::string::npos);

    DataStore next(dir.path());
    next.loadStore();
    ASSERT_TRUE(next.isIDInStore("unfinished"));
    RecordedDataSet back;
    ASSERT_TRUE(next.retreiveData("unfinished", back));
    expectSamePoints(back, {entry({1, 2, 3, 4, 5, 6}, 0.05), entry({7, 8, 9, 10, 11, 12}, 0.1)});
}

// Points stored with no bucket open are counted in memory only; initBucket discards them.
TEST_F(DataStoreTest, PointsWithoutBucketAreCountedButNeverWritten)
{
    DataStore s(dir.path());
    s.store(std::vector<double>{1}, 1);
    s.store(std::vector<double>{2}, 2);
    EXPECT_EQ(s.getNumOfEntries(), 2);

    CaptureStdout();
    // With no bucket open, closeBucket only saves the list, here with no labels.
    EXPECT_TRUE(s.closeBucket()) << "no bucket: still saves the list";
    EXPECT_EQ(GetCapturedStdout(), "opened bucket list , number of elements I have : 0\n");
    EXPECT_EQ(listFile(), "");
    // No recording file came from the two points.
    EXPECT_EQ(listFolder(dir.path()), (std::set<std::string>{"bucket_list.txt"}));

    ASSERT_TRUE(s.initBucket("clean"));
    EXPECT_EQ(s.getNumOfEntries(), 0);
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(recording("clean"), kEmptyRecording);

    s.store(std::vector<double>{3}, 3);  // after the close: memory only
    EXPECT_EQ(s.getNumOfEntries(), 1);
    EXPECT_EQ(recording("clean"), kEmptyRecording);
}

// Three positions with two times are refused, as is a default input; a config with no points is
// accepted but adds nothing.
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

TEST_F(DataStoreTest, LargeRecordingRoundTrip)
{
    DataStore s(dir.path());
    ASSERT_TRUE(s.initBucket("long"));
    // One sequence: its points reach the journal in one write.
    ControllerConfig sequence;
    // 20000 points, each different: the first joint goes up by 0.5 and the last wraps at 360.
    for (int i = 0; i < 20000; ++i) {
        sequence.target_pos_seq.push_back({i * 0.5, -i * 0.25, 1, 2, 3, double(i % 360)});
        // Times run from 0.05 to 0.05 × 20000 = 1000.
        sequence.target_time_seq.push_back(0.05 * (i + 1));
    }
    ASSERT_TRUE(s.store(sequence));
    ASSERT_TRUE(s.closeBucket());
    RecordedDataSet back;
    ASSERT_TRUE(s.retreiveData("long", back));
    ASSERT_EQ(back.getSize(), 20000);
    // Six significant digits on disk: compare with what the text can hold.
    for (int i : {0, 1, 9999, 19999}) {
        const auto& want = sequence.target_pos_seq[i];
        for (std::size_t j = 0; j < 6; ++j) {
            // The tolerance is relative, with a floor of 1: for i = 19999, j = 0 the value is
            // 9999.5 and the tolerance is about 0.1, while a value of 0 gets 1e-5.
            EXPECT_NEAR(back.dataset[i].desired_pos[j], want[j], 1e-5 * std::max(1.0, std::abs(want[j])));
        }
        // The tolerance here is relative only; the smallest time is 0.05, so it never drops to
        // zero.
        EXPECT_NEAR(back.dataset[i].desired_time, sequence.target_time_seq[i],
                    1e-5 * sequence.target_time_seq[i]);
    }
}

}  // namespace
