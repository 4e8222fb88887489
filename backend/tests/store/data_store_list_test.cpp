// The label list: loading, saving, merging with other stores, and lookups.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "error/error_manager.h"
#include "store/data_store.h"
#include "store_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Two stores on one folder: only the second gets an error manager, and it never loads the list, so
// what it knows of "alpha" can come only from the folder and from merging during its own list
// saves.
TEST_F(DataStoreTest, SecondStoreDoesNotEmptyFirstStoresRecordingAndKeepsItsLabels)
{
    DataStore first(dir.path());
    DataStore second(dir.path());  // never loads the list
    auto manager = std::make_shared<ErrorManager>();
    std::shared_ptr<ErrorManagerInterface> shared = manager;
    // With the manager set, a refusal shows up as an error code as well as a console line.
    ASSERT_TRUE(second.setupStore(shared));

    makeRecording(first, "alpha", 3);
    const std::string alpha = recording("alpha");
    // A recording that is not empty lets the later comparisons catch any overwrite of alpha.csv.
    ASSERT_NE(alpha, kEmptyRecording);

    CaptureStdout();
    // The second store's list lacks "alpha", yet the label is refused: the recording already on
    // disk is enough.
    EXPECT_FALSE(second.initBucket("alpha"));
    EXPECT_EQ(GetCapturedStdout(), "label already exists\n");
    EXPECT_EQ(manager->getErrorCode(), MivoErrors::label_exists);
    EXPECT_EQ(recording("alpha"), alpha);
    // A refused label opens no bucket.
    EXPECT_FALSE(second.isBucketOpen_());

    // The second store's list save keeps the first store's label, and vice versa.
    makeRecording(second, "beta", 1);
    EXPECT_EQ(listFile(), "alpha\nbeta\n");
    // After that save, the second store's in-memory list holds the labels from the file first,
    // then its own.
    EXPECT_EQ(second.getStoredID(), (std::vector<std::string>{"alpha", "beta"}));

    makeRecording(first, "gamma", 2);
    // The first store's save keeps "beta", which it never recorded, and adds "gamma" after it.
    EXPECT_EQ(listFile(), "alpha\nbeta\ngamma\n");
    // The save merged "beta" into the first store's list, so it is now refused there too.
    EXPECT_FALSE(first.initBucket("beta"));
    EXPECT_EQ(recording("alpha"), alpha);

    // Once known, the other store's recording plays back.
    RecordedDataSet back;
    // The merge also makes "beta" retrievable through the first store.
    ASSERT_TRUE(first.retreiveData("beta", back));
    EXPECT_EQ(back.getSize(), 1);
}

// A name already in the folder blocks its label, even when the list does not hold it.
TEST_F(DataStoreTest, ExistingRecordingFileCountsAsTakenEvenWhenUnlisted)
{
    const std::string orphan = "{\n \"dataset\": [\n ]\n}\nhand-made\n";
    writeFile(dir.file("orphan.csv"), orphan);
    // The link points nowhere, so only the link's own name takes the label.
    ASSERT_EQ(::symlink("/nonexistent-target", dir.file("link.csv").c_str()), 0);
    DataStore s(dir.path());
    for (const char* label : {"orphan", "link"}) {
        CaptureStdout();
        EXPECT_FALSE(s.initBucket(label));
        EXPECT_EQ(GetCapturedStdout(), "label already exists\n") << label;
    }
    EXPECT_EQ(recording("orphan"), orphan);
    // A refusal adds nothing to the in-memory list.
    EXPECT_TRUE(s.getStoredID().empty());
}

// With a folder that does not exist, each call fails with a console line and does not throw, and
// closeBucket still returns true.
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
    // One line per call in order: initBucket, two from loadStore, closeBucket's list save,
    // getLabelId's list save, then retreiveData.
    EXPECT_EQ(GetCapturedStdout(),
              "failed to create bucket with ID : a\n"
              "failed to open file to take id from\n"
              "elements of the list : size 0\n"
              "failed to open bucket list\n"
              "failed to open bucket list\n"
              "id not in store\n");
    EXPECT_TRUE(s.getStoredID().empty());
}

// Each line of the file becomes one label, kept verbatim: empty lines and duplicates are kept, and
// a last line without a newline still counts.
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
        // For "empty lines" this gives "size 4" followed by "a", "", "b" and "", each on its own
        // line.
        std::string expected = "elements of the list : size " + std::to_string(c.labels.size()) + "\n";
        for (const auto& l : c.labels)
            expected += l + "\n";
        EXPECT_EQ(GetCapturedStdout(), expected);
        EXPECT_EQ(s.getStoredID(), c.labels);
    }
}

// When the list file is missing, loadStore reports it but keeps what the store already had in
// memory.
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

// Reloading while "live" is open puts the file's labels first and keeps the open label after them.
TEST_F(DataStoreTest, LoadWhileBucketOpenKeepsTheOpenLabel)
{
    writeFile(dir.file("bucket_list.txt"), "old\n");
    DataStore s(dir.path());
    // "live" is listed in memory only until a save, so the file is rewritten below without it.
    ASSERT_TRUE(s.initBucket("live"));
    writeFile(dir.file("bucket_list.txt"), "old\nother\n");
    s.loadStore();
    EXPECT_EQ(s.getStoredID(), (std::vector<std::string>{"old", "other", "live"}));
    CaptureStdout();
    ASSERT_TRUE(s.closeBucket());
    EXPECT_EQ(GetCapturedStdout(),
              "storage bucket with ID live closed.\n"
              "opened bucket list , number of elements I have : 3\n");
    // The close saves all three labels in the merged order.
    EXPECT_EQ(listFile(), "old\nother\nlive\n");
}

// Only a missing list counts as empty: one that cannot be read holds labels that a save would
// drop, so it is left as it was, and the recording's label is listed once it can be read again.
TEST_F(DataStoreTest, UnreadableListIsNeverWritten)
{
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;    // puts the unreadable list in place
        std::function<void(const std::string&)> expect;  // checks it is still what it was
    };
    // Three ways to have a list file that exists but cannot be read.
    const std::vector<Case> cases = {
        {"larger than any list", [](const std::string& path) { return makeSparseFile(path, kHugeSize); },
         [](const std::string& path) {
             EXPECT_TRUE(std::filesystem::is_regular_file(path));
             // The size is unchanged, so nothing truncated or rewrote the file.
             EXPECT_EQ(std::filesystem::file_size(path), kHugeSize);
         }},
        {"not a regular file", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
         [](const std::string& path) {
             // symlink_status inspects the entry itself, so this checks that the fifo is still in
             // place.
             EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(path)));
         }},
        {"no read permission",
         [](const std::string& path) {
             writeFile(path, "seq1\nlive1\n");
             return ::chmod(path.c_str(), 0200) == 0;
         },
         [](const std::string& path) {
             // The mode must still be write-only; read permission is then restored only so the
             // content can be compared.
             EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_write);
             ::chmod(path.c_str(), 0600);
             EXPECT_EQ(readFile(path), "seq1\nlive1\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root ignores permission bits, so this case cannot be set up when running as root.
        if (std::string(c.name) == "no read permission" && ::geteuid() == 0) {
            continue;  // root reads it anyway; the other cases cover the path
        }
        TempFolder folder;
        const std::string list = folder.file("bucket_list.txt");
        ASSERT_TRUE(c.make(list));
        DataStore s(folder.path());
        CaptureStdout();
        s.loadStore();
        // On load, an unreadable list looks like a missing one: an empty list.
        EXPECT_EQ(GetCapturedStdout(),
                  "failed to open file to take id from\nelements of the list : size 0\n");

        ASSERT_TRUE(s.initBucket("new"));
        s.store(std::vector<double>{1, 2, 3, 4, 5, 6}, 0.05);
        CaptureStdout();
        EXPECT_TRUE(s.closeBucket());
        // The in-memory list holds only "new", so its index is 0.
        EXPECT_EQ(s.getLabelId("new"), 0);
        EXPECT_EQ(
            GetCapturedStdout(),
            "storage bucket with ID new closed.\nfailed to open bucket list\nfailed to open bucket list\n");
        c.expect(list);
        EXPECT_NE(readFile(folder.file("new.csv")), "") << "the recording itself is written";

        // Readable again: the next store that loads the list finds the label.
        std::filesystem::remove(list);
        // Removing the entry first also replaces the fifo or the sparse file with a plain file.
        writeFile(list, "seq1\nlive1\n");
        DataStore next(folder.path());
        CaptureStdout();
        next.loadStore();
        // Loading adds "new" after the file's two labels, and the list on disk is rewritten to
        // include it.
        EXPECT_EQ(GetCapturedStdout(), "elements of the list : size 3\nseq1\nlive1\nnew\n");
        EXPECT_EQ(readFile(list), "seq1\nlive1\nnew\n");
        RecordedDataSet back;
        EXPECT_TRUE(next.retreiveData("new", back));
        EXPECT_EQ(back.getSize(), 1);
        // Nothing else is left in the folder after recovery: only the list and the recording.
        EXPECT_EQ(listFolder(folder.path()), (std::set<std::string>{"bucket_list.txt", "new.csv"}));
    }
}

// getLabelId saves the list before it looks a label up, even when nothing is recorded.
TEST_F(DataStoreTest, LookupsByIndex)
{
    DataStore s(dir.path());
    EXPECT_FALSE(fileExists(dir.file("bucket_list.txt")));
    CaptureStdout();
    EXPECT_EQ(s.getLabelId("none"), -1);
    EXPECT_EQ(GetCapturedStdout(), "opened bucket list , number of elements I have : 0\n");
    EXPECT_TRUE(fileExists(dir.file("bucket_list.txt"))) << "getLabelId saves the list first";

    ASSERT_TRUE(s.initBucket("a"));
    ASSERT_TRUE(s.initBucket("b"));  // "b" is listed in memory only until a save
    // Opening "b" closed "a" and saved the list, which did not include "b" yet.
    EXPECT_EQ(listFile(), "a\n");
    // This lookup's save adds "b" to the file.
    EXPECT_EQ(s.getLabelId("b"), 1);
    EXPECT_EQ(listFile(), "a\nb\n");
    EXPECT_EQ(s.getLabelId("a"), 0);
    EXPECT_TRUE(s.isIDInStore("a"));
    // Lookups match case exactly.
    EXPECT_FALSE(s.isIDInStore("A"));

    EXPECT_EQ(s.getIdLabel(0), "a");
    EXPECT_EQ(s.getIdLabel(1), "b");
    // Indexes past the end, and negative ones, give an empty string.
    EXPECT_EQ(s.getIdLabel(2), "");
    EXPECT_EQ(s.getIdLabel(-1), "");
    EXPECT_TRUE(s.closeBucket());
}

}  // namespace
