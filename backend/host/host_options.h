#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct HostOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 9002;  // 0: any free port
    int capacity = 16;
    // Nothing blocks an I/O thread (blocking work runs on the blocking pool), so one thread
    // serves a user interface's load with the least latency and CPU per reply: a second idle
    // thread costs a wake-up on many replies. Many clients polling flat out get more throughput
    // from --threads 2 or 4.
    int threads = 1;
    std::string ipFile = "/opt/kelvorn/cobot_backend/config/ip.csv";
    std::string recordings = "/opt/kelvorn/recorded_scripts/";
    // A client from which nothing (no message, no answer to a ping) arrives for this long is
    // taken as gone, and its robot is stopped.
    std::chrono::milliseconds clientTimeout{5000};
    // Web pages admitted beside those served by this host itself (and, on a loopback address,
    // by any local server): origins such as "https://ui.example:8443", or "*" for any.
    std::vector<std::string> allowedOrigins;
    // How long a new TCP connection may take to send its HTTP request.
    std::chrono::milliseconds requestTimeout{5000};
    // Connections still sending their HTTP request; a new one beyond this drops the oldest.
    int maxPendingRequests = 64;
    // How long stop() waits for the connections to end before it tears the loop down.
    std::chrono::milliseconds drainTimeout{30000};
};

// Parses the command line into options. Returns false with a message in `error` on a bad
// option; sets `help` when --help was given.
bool parseHostOptions(int argc, const char* const argv[], HostOptions& options, bool& help,
                      std::string& error);
std::string hostUsage(const std::string& program);
