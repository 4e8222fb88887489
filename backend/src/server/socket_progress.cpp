/*
 * Reads TCP_INFO for the bytes acknowledged and the time since the last acknowledgement, and
 * SIOCOUTQ for the bytes not yet acknowledged; any reading that fails leaves its field at zero.
 */
#include "server/socket_progress.h"

// The kernel's own struct: the C library's copy stops before the acknowledged-bytes count.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

SendProgress sendProgress(int socket)
{
    SendProgress progress;
    struct tcp_info info {};
    socklen_t size = sizeof info;
    // The kernel may fill less than the whole struct, so acked and lastAck are taken only when
    // what it filled reaches past tcpi_bytes_acked.
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        progress.acked = info.tcpi_bytes_acked;
        progress.lastAck = std::chrono::milliseconds(info.tcpi_last_ack_recv);
    }
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0)
        progress.queued = static_cast<std::uint64_t>(queued);
    return progress;
}
