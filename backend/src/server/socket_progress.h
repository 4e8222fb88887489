#pragma once

#include <cstdint>

// Bytes of the connection's outgoing stream that its peer has acknowledged so far (0 when the
// system cannot tell). It grows while the peer takes in what is sent, and stands still while the
// peer reads nothing, however full the send buffer is kept.
std::uint64_t bytesAcknowledged(int socket);
