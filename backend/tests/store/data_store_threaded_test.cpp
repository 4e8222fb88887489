/*
 * Four DataStore connections on their own threads share one temporary folder. Each records fifteen
 * labels of its own and, midway through, tries the shared label "contested". Afterwards the test
 * checks four things: exactly one thread won "contested", every thread closed all of its own
 * buckets, the bucket list names each label once, and a fresh reader finds "contested" holding the
 * winner's single point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/data_store.h"
#include "store_test_util.h"

namespace {

// Connections on different threads share the folder: no label any of them
// wrote may vanish from the list, and a contested label goes to exactly one.
TEST(DataStoreThreaded, ConcurrentStoresKeepEveryLabel)
{
    TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    constexpr int kStores = 4;
    constexpr int kLabelsEach = 15;

    // A null buffer sets badbit on std::cout, so every thread's output is discarded until the old
    // buffer is restored.
    std::streambuf* old = std::cout.rdbuf(nullptr);  // silence; the lines are checked elsewhere
    std::atomic<int> contestedWins{0};
    std::vector<int> created(kStores, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kStores; ++t) {
        threads.emplace_back([&, t] {
            DataStore s(dir.path());
            for (int i = 0; i < kLabelsEach; ++i) {
                // Labels are unique per thread and index; thread 2 at i = 7 writes "s2_7".
                if (s.initBucket("s" + std::to_string(t) + "_" + std::to_string(i))) {
                    s.store(std::vector<double>{double(t), double(i)}, 0.05);
                    if (s.closeBucket())
                        ++created[t];
                }
                // kLabelsEach / 2 is 7, so each thread contests once, at its eighth label.
                if (i == kLabelsEach / 2 && s.initBucket("contested")) {
                    s.store(std::vector<double>{double(t)}, 1.0);
                    if (s.closeBucket())
                        ++contestedWins;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::cout.rdbuf(old);

    EXPECT_EQ(contestedWins.load(), 1);
    std::set<std::string> want{"contested"};
    for (int t = 0; t < kStores; ++t) {
        EXPECT_EQ(created[t], kLabelsEach) << "store " << t;
        for (int i = 0; i < kLabelsEach; ++i)
            want.insert("s" + std::to_string(t) + "_" + std::to_string(i));
    }

    std::istringstream list(readFile(dir.file("bucket_list.txt")));
    // A multiset keeps duplicate lines, so the size check below can catch a label listed twice.
    std::multiset<std::string> listed;
    for (std::string line; std::getline(list, line);)
        listed.insert(line);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), want);
    // want holds 4 × 15 + 1 = 61 labels.
    EXPECT_EQ(listed.size(), want.size()) << "no label listed twice";

    DataStore reader(dir.path());
    old = std::cout.rdbuf(nullptr);
    reader.loadStore();
    RecordedDataSet contested;
    EXPECT_TRUE(reader.retreiveData("contested", contested));
    std::cout.rdbuf(old);
    // The winning thread stored one point, so any other count means a loser's data reached the
    // file.
    EXPECT_EQ(contested.getSize(), 1);
}

}  // namespace
