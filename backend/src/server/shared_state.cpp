#include "server/shared_state.h"

#include <iostream>

SharedState::SharedState(std::int32_t maxClients) : maxClients_(maxClients < 0 ? 0 : maxClients) {}

bool SharedState::addClient()
{
    bool admitted = false;
    {
        // Test and increment in one step, so two callers never both take the last place.
        std::lock_guard<std::mutex> lock(mutex_);
        if (nConnectedClients_ != maxClients_) {
            ++nConnectedClients_;
            admitted = true;
        }
    }
    std::cout << (admitted ? "Added client.\n" : "Sorry. Cannot connect client because queue is already full.\n");
    return admitted;
}

void SharedState::removeClient()
{
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (nConnectedClients_ > 0) {
            --nConnectedClients_;
            removed = true;
        }
    }
    if (removed)
        std::cout << "removed client\n";
}

bool SharedState::hasConnectedClient()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nConnectedClients_ > 0;
}

int SharedState::getNConnectedClients_()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nConnectedClients_;
}
