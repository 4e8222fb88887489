// cobot_host: serves the robot's user interface over WebSocket on the given address.
#include <malloc.h>
#include <pthread.h>
#include <csignal>
#include <iostream>

#include "console_lines.h"
#include "host_server.h"

int main(int argc, char* argv[])
{
    // Lines reach a log file or a pipe as they are written, whole, from whichever thread.
    installLineConsole();
    // A request may be 16 MiB and reading it takes several times that. Blocks of a megabyte
    // or more get mappings of their own, unmapped when freed, and free space at the top of
    // every heap is handed back; by default both limits grow with the largest block freed,
    // and memory once used would stay with the process.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);

    HostOptions options;
    bool help = false;
    std::string error;
    if (!parseHostOptions(argc, argv, options, help, error)) {
        std::cerr << error << "\n" << hostUsage(argv[0]);
        return 2;
    }
    if (help) {
        std::cout << hostUsage(argv[0]);
        return 0;
    }

    // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    HostServer host(options);
    if (!host.start()) {
        std::cerr << host.lastError() << "\n";
        return 1;
    }
    std::cout << "cobot_host listening on ws://" << options.address << ":" << host.port() << " (capacity "
              << options.capacity << ", " << options.threads << " I/O threads, controller address file "
              << options.ipFile << ", recordings " << options.recordings << ")" << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    std::cout << "cobot_host: signal " << received << ", ending "
              << host.sharedState()->getNConnectedClients_() << " connection(s)" << std::endl;
    host.stop();
    std::cout << "cobot_host stopped" << std::endl;
    return 0;
}
