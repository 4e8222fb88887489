#pragma once

#include <chrono>
#include <cstdint>

// How far the peer has taken in what was sent on a TCP connection.
struct SendProgress {
    // Bytes the peer has acknowledged so far: grows while the peer takes data in, and stands
    // still while it reads nothing, however full the send buffer is kept.
    std::uint64_t acked = 0;
    // Bytes sent or waiting to be sent that the peer has not acknowledged yet.
    std::uint64_t queued = 0;
    // How long ago the last acknowledgement came: when the peer last took something in.
    std::chrono::milliseconds lastAck{0};
};

// Zeros when the system cannot tell.
SendProgress sendProgress(int socket);
