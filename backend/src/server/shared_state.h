#pragma once

#include <cstdint>
#include <mutex>

// Counts the user-interface clients admitted at one time, up to a fixed capacity.
class SharedState {
public:
    // A negative capacity would never equal the count and so admit everyone; it counts as 0.
    explicit SharedState(std::int32_t maxClients = 16);

    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    bool addClient();
    void removeClient();
    bool hasConnectedClient();
    // Public despite the underscore: the host reads it for its status page.
    int getNConnectedClients_();

private:
    const std::int32_t maxClients_;
    std::int32_t nConnectedClients_ = 0;
    std::mutex mutex_;
};
