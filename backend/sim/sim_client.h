#pragma once

// One accepted controller connection of the simulator; shared by its source files.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include "robot_sim.h"

namespace robotsim {

struct RobotSim::Client {
    int index = 0;
    std::mutex fdMutex;  // the fd is closed by the client thread, shut down by others
    int fd = -1;
    std::thread thread;  // guarded by RobotSim::threadsMutex_
    std::atomic<bool> done{false};
    // Guarded by RobotSim::mutex_:
    ArmSnapshot snapshot;
    std::size_t framesReceived = 0;

    void shutdownSocket()
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    void closeSocket()
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

}  // namespace robotsim
