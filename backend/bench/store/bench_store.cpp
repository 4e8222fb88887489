// The cost of keeping a recorded point safe through a crash or a power loss, in the same run:
//   BM_PointInMemory      store() without an open recording: the point stays in memory only,
//                         which is all a point cost before the journal
//   BM_PointJournaled     store() into an open recording: the point is also appended to the
//                         journal and synced (fdatasync) before store() returns
//   BM_BareAppendSync     a plain write() of the same line and an fdatasync: the floor that any
//                         durable per-point write pays on this disk
// At the end the ratios journaled / in memory and journaled / bare append are printed, from the
// medians when run with --benchmark_repetitions (5 or more advised: disk syncs are noisy).
//
// The folder is a fresh one under COBOT_BENCH_DIR, or the system's temporary folder: put it on
// the disk that holds the recordings, since the sync cost is the disk's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "store/data_store.h"

namespace {

class BenchFolder {
public:
    BenchFolder()
    {
        const char* base = std::getenv("COBOT_BENCH_DIR");
        std::string tmpl =
            ((base && *base) ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
            "store-bench-XXXXXX";
        path_ = ::mkdtemp(&tmpl[0]) ? tmpl + "/" : std::string();
    }
    ~BenchFolder()
    {
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::vector<double> kPoint = {12.5, -45.25, 90.125, 0.5, -180, 33.333333333333336};

// The store prints a line per bucket; keep the report readable.
class Quiet {
public:
    Quiet() : old_(std::cout.rdbuf(nullptr)) {}
    ~Quiet() { std::cout.rdbuf(old_); }

private:
    std::streambuf* old_;
};

void BM_PointInMemory(benchmark::State& state)
{
    BenchFolder folder;
    Quiet quiet;
    DataStore store(folder.path());
    double time = 0;
    for (auto _ : state) {
        store.store(kPoint, time += 0.05);
    }
    benchmark::DoNotOptimize(store.getNumOfEntries());
}

void BM_PointJournaled(benchmark::State& state)
{
    BenchFolder folder;
    Quiet quiet;
    DataStore store(folder.path());
    if (!store.initBucket("bench")) {
        state.SkipWithError("cannot open a recording");
        return;
    }
    double time = 0;
    for (auto _ : state) {
        store.store(kPoint, time += 0.05);
    }
    store.closeBucket();  // after the timed loop
}

void BM_BareAppendSync(benchmark::State& state)
{
    BenchFolder folder;
    const std::string path = folder.path() + "bare";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot create a file");
        return;
    }
    const std::string line = "0.05 12.5 -45.25 90.125 0.5 -180 33.333333333333336\n";
    for (auto _ : state) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::fdatasync(fd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    ::close(fd);
}

// Bounded counts: the in-memory recording grows with every iteration, and a sync costs
// milliseconds on some disks.
BENCHMARK(BM_PointInMemory)->Iterations(200000);
BENCHMARK(BM_PointJournaled)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BareAppendSync)->Iterations(2000)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median stands for the case; the syncs of a shared disk are noisy.
        for (const auto& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = run.GetAdjustedRealTime();
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
                times_[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double journaled = times_["BM_PointJournaled"];
        const double memory = times_["BM_PointInMemory"];
        const double bare = times_["BM_BareAppendSync"];
        if (journaled > 0 && memory > 0 && bare > 0) {
            std::printf("journaled point / point in memory: %.0f\n", journaled / memory);
            std::printf("journaled point / bare append + fdatasync: %.2f\n", journaled / bare);
        }
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
