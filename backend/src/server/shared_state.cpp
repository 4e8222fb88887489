#include "server/shared_state.h"

#include <iostream>

SharedState::SharedState(std::int32_t maxClients) : maxClients_(maxClients < 0 ? 0 : maxClients) {}

// Test, change and line form one step under the lock: two callers never both take the last
// place, and whoever reads the count afterwards also finds its line already printed.
bool SharedState::addClient()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (nConnectedClients_ == maxClients_) {
        std::cout << "Sorry. Cannot connect client because queue is already full.\n";
        return false;
    }
    ++nConnectedClients_;
    std::cout << "Added client.\n";
    return true;
}

void SharedState::removeClient()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (nConnectedClients_ > 0) {
        --nConnectedClients_;
        std::cout << "removed client\n";
    }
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
