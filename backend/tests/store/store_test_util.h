/*
 * Helpers for the store tests. They cover a temporary folder that removes itself, plain file read,
 * write and listing helpers, a fixture that records buckets into that folder, a capture of
 * std::cout, and a maker of huge sparse files.
 */
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "store/data_store.h"

// A fresh recordings folder per test, removed afterwards.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the string's buffer must be writable
        // and end in exactly those six characters.
        std::string tmpl = (std::filesystem::temp_directory_path() / "pembrel-XXXXXX").string();
        // The trailing slash lets file() join folder and name by concatenation; on failure path_
        // stays empty, which callers assert against.
        path_ = ::mkdtemp(&tmpl[0]) ? tmpl + "/" : std::string();
    }
    ~TempFolder()
    {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path)
{
    // If the file cannot be opened, the result is an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool fileExists(const std::string& path)
{
    std::error_code ec;
    // symlink_status counts a dangling link as present; on error exists() reports false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Every entry of the folder, hidden ones included.
inline std::set<std::string> listFolder(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    // A missing folder sets ec and gives an empty set instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// Every entry of the folder but the journals of open or unfinished recordings.
inline std::set<std::string> listFolderWithoutJournals(const std::string& folder)
{
    std::set<std::string> names = listFolder(folder);
    for (auto it = names.begin(); it != names.end();) {
        // rfind with position 0 tests the prefix, so ".journal.x" is dropped; erase returns the
        // next iterator, keeping the loop valid.
        it = it->rfind(".journal.", 0) == 0 ? names.erase(it) : std::next(it);
    }
    return names;
}

inline const std::string kEmptyRecording = "{\n \"dataset\": [\n ]\n}\n";

inline RecordedDataEntry entry(std::vector<double> pos, double time)
{
    RecordedDataEntry e;
    e.desired_pos = std::move(pos);
    e.desired_time = time;
    return e;
}

inline void expectSamePoints(const RecordedDataSet& got, const std::vector<RecordedDataEntry>& want)
{
    // ASSERT returns before indexing when the sizes differ.
    ASSERT_EQ(got.getSize(), static_cast<int>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.dataset[i].desired_pos, want[i].desired_pos) << "point " << i;
        EXPECT_DOUBLE_EQ(got.dataset[i].desired_time, want[i].desired_time) << "point " << i;
    }
}

// Collects std::cout in memory for the scope's lifetime.
class CoutCapture {
public:
    // buf_ is declared before old_, so it already exists when its buffer is swapped into
    // std::cout.
    CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return buf_.str(); }

private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

class DataStoreTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    std::string listFile() const { return readFile(dir.file("bucket_list.txt")); }
    std::string recording(const std::string& label) const { return readFile(dir.file(label + ".csv")); }

    // A store that has been through a successful bucket "label" holding the points.
    void makeRecording(DataStore& s, const std::string& label, int points)
    {
        ASSERT_TRUE(s.initBucket(label));
        for (int i = 0; i < points; ++i) {
            // Point i starts with i and has time 0.05 × (i + 1), so three points get times 0.05,
            // 0.10 and 0.15.
            s.store(std::vector<double>{double(i), 1.5, -2.0, 0.0, 10.0, 90.0}, 0.05 * (i + 1));
        }
        ASSERT_TRUE(s.closeBucket());
    }

    TempFolder dir;
};

// A terabyte that takes no disk space: reading it whole would exhaust memory.
inline constexpr std::uintmax_t kHugeSize = std::uintmax_t(1) << 40;

inline bool makeSparseFile(const std::string& path, std::uintmax_t size)
{
    writeFile(path, "");
    std::error_code ec;
    // Growing the file leaves a hole that uses no blocks; false if the resize fails.
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}
