// User-space instructions per poll of the real cobot_host process (one client, its robot link
// connected to the simulated controller) beside a bare Beast echo server process answering a
// text of the same size, both counted by callgrind in the same run. The host's robot link
// exchanges frames while nobody polls, so an idle window of the same length is counted first
// and taken off.
//   poll_instructions [--host PATH] [--polls N] [--threads N] [--rate FRAMES_PER_S]
//                     [--valgrind PATH] [--keep 1]
// --keep 1 keeps the callgrind files (host.callgrind.2, echo.callgrind.2: the polling windows)
// for callgrind_annotate and prints where they are.
// Needs valgrind (callgrind and callgrind_control).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "process_support.h"
#include "robot_sim.h"

using namespace loadbench;
using namespace benchproc;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kPoll = "{\"meta\": {\"action\": 0}}";

// Runs a command to the end with its output discarded. Returns its exit code, or -1 if it could
// not be spawned or waited for, or if it was ended by a signal.
int run(const std::vector<std::string>& args)
{
    const pid_t pid = spawnLogged(args, "/dev/null");
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process run under callgrind, its collection switched by callgrind_control.
class Counted {
public:
    // valgrind and its callgrind options are put in front of the program, and the output name is
    // fixed so that each callgrind_control -d writes that name plus .1, .2, and so on, in dump
    // order. The 120 s wait allows for a start under valgrind.
    Counted(const std::string& name, const std::string& valgrind, std::vector<std::string> program,
            const fs::path& dir, const std::regex& listening)
        : out_(dir / (name + ".callgrind")), log_(dir / (name + ".log"))
    {
        std::vector<std::string> args = {valgrind, "--tool=callgrind",
                                         "--callgrind-out-file=" + out_.string()};
        args.insert(args.end(), program.begin(), program.end());
        pid_ = spawnLogged(std::move(args), log_);
        port_ = waitForPort(pid_, log_, listening, std::chrono::seconds(120));
    }
    // SIGKILL ends the process. Dump files already written stay in the directory.
    ~Counted() { killAndReap(pid_); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    std::uint16_t port() const { return port_; }

    // Resets the counters, so the next dump covers only what follows. The exit code is not
    // checked.
    void zero() { run({"callgrind_control", "-z", std::to_string(pid_)}); }

    // Instructions counted since the last zero.
    double dump()
    {
        // The dump number picks the file. For each process the idle window is .1 and the polling
        // window is .2, which are the files kept by --keep.
        run({"callgrind_control", "-d", std::to_string(pid_)});
        ++dumps_;
        const std::string text = readFile(out_.string() + "." + std::to_string(dumps_));
        // The first totals or summary line at the start of a line gives the count. If neither is
        // found, the result is -1.
        static const std::regex totals("\n(?:totals|summary): ([0-9]+)");
        std::smatch m;
        return std::regex_search(text, m, totals) ? std::stod(m[1]) : -1.0;
    }

private:
    fs::path out_;
    fs::path log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    int dumps_ = 0;
};

// One process's result. perPoll is the figure compared between host and echo.
struct Count {
    double perPoll = 0;
    double idleShare = 0;  // of the polling window's instructions, the idle window's rate
    // Raw instruction counts and seconds of the idle and polling windows, kept for the printed
    // line.
    double idle = 0, idleSeconds = 0, busy = 0, busySeconds = 0;
};

// Instructions per poll over `polls` back-to-back polls, less the idle rate over as long.
Count measure(Counted& process, LoadClient& client, int polls)
{
    // The process is measured twice, each time after a zero and with a dump at the end: first 2 s
    // with nothing sent, then polls round trips. The idle count is scaled to the polling window's
    // length and subtracted. For example, 4e6 idle in 2 s and 30e6 busy in 3 s give 6e6 in the
    // window, a perPoll of 24e6/2000 = 12,000, and an idleShare of 0.2. Both durations include the
    // dump call itself.
    process.zero();
    const auto idle0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle = process.dump();
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idle0).count();

    process.zero();
    const auto t0 = Clock::now();
    // Each send waits for its reply, so exactly one poll is in flight at a time.
    for (int i = 0; i < polls; ++i)
        client.send(kPoll);
    const double busy = process.dump();
    const double busySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double idleInWindow = idle / idleSeconds * busySeconds;
    Count c;
    c.perPoll = (busy - idleInWindow) / polls;
    // The share is 0 when busy is not positive, which includes a failed dump's -1.
    c.idleShare = busy > 0 ? idleInWindow / busy : 0;
    c.idle = idle;
    c.idleSeconds = idleSeconds;
    c.busy = busy;
    c.busySeconds = busySeconds;
    return c;
}

// The mode the echo process runs in. The reply is replySize bytes of 'x', the length of the host's
// ready reply. The printed line, with its trailing space, is what the echo Counted matches, and
// endl flushes it into the log at once.
int serveEcho(std::size_t replySize, int threads)
{
    EchoServer echo(threads, std::string(replySize, 'x'));
    std::cout << "listening on port " << echo.port() << " " << std::endl;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The main thread blocks until SIGTERM or SIGINT arrives. It then returns, and echo's
    // destructor stops and joins its threads.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string host = COBOT_HOST_EXE;
    std::string valgrind = "valgrind";
    int polls = 2000;
    int threads = 1;
    double rate = 100.0;
    bool keep = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--serve-echo")
            return serveEcho(std::stoul(argv[i + 1]), i + 3 < argc ? std::stoi(argv[i + 3]) : 1);
        if (a == "--host")
            host = argv[i + 1];
        else if (a == "--polls")
            polls = std::stoi(argv[i + 1]);
        else if (a == "--threads")
            threads = std::stoi(argv[i + 1]);
        else if (a == "--rate")
            rate = std::stod(argv[i + 1]);
        else if (a == "--valgrind")
            valgrind = argv[i + 1];
        else if (a == "--keep")
            keep = std::stoi(argv[i + 1]) != 0;
    }

    // The simulator starts first so that its port can go into ip.csv for the host's robot link.
    robotsim::Options options;
    options.rate = rate;
    robotsim::RobotSim sim(options);
    if (!sim.start()) {
        std::cerr << "simulator: " << sim.lastError() << "\n";
        return 1;
    }
    char pattern[] = "/tmp/cobot_poll_instr_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    fs::create_directories(dir / "rec");
    std::ofstream(dir / "ip.csv") << "127.0.0.1\n" << sim.port() << "\n";

    std::size_t replySize = 0;
    Count hostCount;
    {
        // The scope ends the host before the echo starts, so the two never run under valgrind at
        // the same time.
        Counted process("host", valgrind,
                        {host, "--port", "0", "--threads", std::to_string(threads), "--ip-file",
                         (dir / "ip.csv").string(), "--recordings", (dir / "rec").string() + "/"},
                        dir, std::regex("listening on ws://127\\.0\\.0\\.1:([0-9]+) "));
        if (process.port() == 0) {
            std::cerr << "the host did not start under valgrind; see " << dir << "\n";
            return 1;
        }
        LoadClient client;
        client.open(process.port());
        // One different request is sent first. Polls then repeat every 10 ms, up to 2000 times,
        // until a reply's status is 2, which the check below treats as ready.
        client.send("{\"meta\": {\"action\": 1}}");
        std::string reply;
        for (int k = 0; k < 2000 && statusOf(reply = client.send(kPoll)) != 2; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (statusOf(reply) != 2) {
            std::cerr << "the robot did not report ready\n";
            return 1;
        }
        // The length of the last ready reply becomes the echo's reply size, so both servers answer
        // with texts of the same size.
        replySize = reply.size();
        hostCount = measure(process, client, polls);
    }
    Count echoCount;
    {
        Counted process("echo", valgrind,
                        {fs::canonical("/proc/self/exe").string(), "--serve-echo", std::to_string(replySize),
                         "--threads", std::to_string(threads)},
                        dir, std::regex("listening on port ([0-9]+) "));
        if (process.port() == 0) {
            std::cerr << "the echo server did not start under valgrind\n";
            return 1;
        }
        LoadClient client;
        client.open(process.port());
        // One poll before measuring, as with the host, so that the connection is fully set up.
        client.send(kPoll);
        echoCount = measure(process, client, polls);
    }
    sim.stop();
    std::printf(
        "user-space instructions per poll, %d polls, %d I/O thread(s), reply %zu bytes, robot at %g "
        "frames/s\n",
        polls, threads, replySize, rate);
    for (const auto* c : {&hostCount, &echoCount})
        std::printf(
            "%s %10.0f   (idle window %.0f instructions in %.2f s; polls %.0f in %.2f s; idle rate "
            "taken off: %.1f%%)\n",
            c == &hostCount ? "host" : "echo", c->perPoll, c->idle, c->idleSeconds, c->busy, c->busySeconds,
            100 * c->idleShare);
    // The ratio is 0 when the echo's count is not positive. For example, 12,000 and 3,000 give
    // 4.00.
    std::printf("ratio %9.2f\n", echoCount.perPoll > 0 ? hostCount.perPoll / echoCount.perPoll : 0.0);
    // With --keep, the function returns before the directory and its callgrind files are removed.
    if (keep) {
        std::printf("callgrind files in %s\n", dir.c_str());
        return 0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
