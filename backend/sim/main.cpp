// cobot_sim: the simulated robot controller as a program, for running the host
// against without an arm. Faults can be switched at run time with one-word
// commands on standard input (see --help).

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "robot_sim.h"

namespace {

// Also printed by --help.
void usage(std::ostream& out)
{
    out << "usage: cobot_sim [--address A] [--port P] [--rate HZ] [--write-address-file PATH]\n"
           "  --address A               IPv4 address to listen on (default 127.0.0.1)\n"
           "  --port P                  TCP port, 0 picks a free one (default 0)\n"
           "  --rate HZ                 state frames per second per connection (default 100)\n"
           "  --write-address-file PATH write the controller address file (address, port)\n"
           "commands on standard input, one per line:\n"
           "  normal | silent | close | garbage | double | oversized   set the fault mode\n"
           "  error CODE | clear        report the error state with CODE / leave it\n"
           "  disconnect                close every open connection\n"
           "  status                    print connections and frame count\n"
           "  quit                      stop\n";
}

// Only plain decimal digits are accepted, with no sign or spaces, up to ten characters. out is
// written before the range check, so callers must ignore it on false; "65536" fails against a max
// of 65535.
bool parseUnsigned(const std::string& text, unsigned long max, unsigned long& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
        return false;
    out = std::stoul(text);
    return out <= max;
}

// Written to a temporary file and renamed, so a reader never sees half a file.
bool writeAddressFile(const std::string& path, const std::string& address, unsigned port)
{
    // The temporary file sits beside the target, so the rename replaces the target in one step.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        if (!f)
            return false;
        // The format is the address on one line and the port on the next.
        f << address << "\n" << port << "\n";
        // Flushing before the stream closes lets a write error surface here rather than go
        // unnoticed.
        if (!f.flush())
            return false;
    }
    // On a failed rename the temporary file is removed, and any earlier file at path is left as it
    // was.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Returns false when the program should end.
bool handleCommand(robotsim::RobotSim& sim, const std::string& line)
{
    // Only the first word selects the command, and trailing words are ignored except the code
    // after "error". A blank line does nothing.
    std::istringstream in(line);
    std::string word;
    if (!(in >> word))
        return true;
    using robotsim::Fault;
    if (word == "normal")
        sim.setFault(Fault::none);
    else if (word == "silent")
        sim.setFault(Fault::silent);
    else if (word == "close")
        sim.setFault(Fault::close);
    else if (word == "garbage")
        sim.setFault(Fault::garbage);
    else if (word == "double")
        sim.setFault(Fault::double_frame);
    else if (word == "oversized")
        sim.setFault(Fault::oversized);
    else if (word == "clear")
        sim.clearErrorState();
    else if (word == "disconnect")
        sim.disconnectAll();
    else if (word == "quit" || word == "exit")
        return false;
    else if (word == "status") {
        std::cout << "connections: " << sim.openClientCount() << " open, " << sim.clientCount()
                  << " accepted; frames received: " << sim.frameCount() << std::endl;
        return true;
    } else if (word == "error") {
        long code = 0;
        // The code is read as a long so that out-of-range values are rejected before the cast to
        // int. Zero is refused because the simulator treats an error code of 0 as no error.
        if (!(in >> code) || code == 0 || code < INT32_MIN || code > INT32_MAX) {
            std::cout << "error needs a non-zero code" << std::endl;
            return true;
        }
        sim.setErrorState(static_cast<int>(code));
    } else {
        std::cout << "unknown command: " << word << std::endl;
        return true;
    }
    // Only commands that changed something reach here; status, bad input and unknown words print
    // their own reply.
    std::cout << "ok" << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    robotsim::Options options;
    // A cap of 0 would disable recording altogether, in the simulator's publish step.
    options.record_limit = 1000;  // a long run must not grow without bound
    std::string addressFile;
    // Every option except --help consumes the following argument as its value. --help is checked
    // first, so it works with nothing after it.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--address") {
            in_addr scratch{};
            // The address is checked here so a bad value gets a plain message; scratch is
            // discarded.
            if (::inet_pton(AF_INET, value.c_str(), &scratch) != 1) {
                std::cerr << "invalid IPv4 address: " << value << "\n";
                return 2;
            }
            options.address = value;
        } else if (arg == "--port") {
            unsigned long port = 0;
            if (!parseUnsigned(value, 65535, port)) {
                std::cerr << "invalid port: " << value << "\n";
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--rate") {
            char* end = nullptr;
            const double rate = std::strtod(value.c_str(), &end);
            // strtod must consume the whole string. The bounds match the check in RobotSim::start.
            if (end == value.c_str() || *end != '\0' || !std::isfinite(rate) || rate <= 0.0 || rate > 1e6) {
                std::cerr << "invalid rate: " << value << "\n";
                return 2;
            }
            options.rate = rate;
        } else if (arg == "--write-address-file") {
            addressFile = value;
        } else {
            std::cerr << "unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
    }

    // Block the stop signals before any thread exists, so only the signalfd sees them.
    sigset_t stopSignals;
    // Threads created later inherit this mask, so SIGINT and SIGTERM are only ever delivered
    // through sigFd.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::cerr << "cannot block signals\n";
        return 1;
    }
    const int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) {
        std::cerr << "signalfd: " << std::strerror(errno) << "\n";
        return 1;
    }

    robotsim::RobotSim sim(options);
    if (!sim.start()) {
        std::cerr << "cobot_sim: " << sim.lastError() << "\n";
        ::close(sigFd);
        return 1;
    }
    // The file is written after start, so it holds the port actually bound, for example the one
    // picked with --port 0.
    if (!addressFile.empty() && !writeAddressFile(addressFile, options.address, sim.port())) {
        std::cerr << "cobot_sim: cannot write " << addressFile << "\n";
        sim.stop();
        ::close(sigFd);
        return 1;
    }
    std::cout << "cobot_sim listening on " << options.address << ":" << sim.port() << std::endl;

    bool stdinOpen = true;
    std::string pending;
    for (bool running = true; running;) {
        // A negative fd is ignored by poll, so once stdin has closed only the signal descriptor is
        // watched.
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A signal is checked before stdin and ends the loop even with commands pending. The
        // signal record is never read, because the program is exiting.
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents != 0) {
            char buf[512];
            // The raw descriptor is read rather than std::cin, so input can share the poll with
            // the signal.
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                stdinOpen = false;  // no more commands; keep serving until a signal
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            // A trailing partial line stays in pending until its newline arrives. A quit stops
            // handling of any lines after it.
            while (running && (eol = pending.find('\n')) != std::string::npos) {
                running = handleCommand(sim, pending.substr(0, eol));
                pending.erase(0, eol + 1);
            }
            // A line that grows past 4096 bytes without a newline is discarded.
            if (pending.size() > 4096)
                pending.clear();
        }
    }
    // Joins every simulator thread before the descriptor is closed.
    sim.stop();
    ::close(sigFd);
    std::cout << "cobot_sim stopped" << std::endl;
    return 0;
}
