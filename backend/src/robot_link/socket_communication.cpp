#include "robot_link/socket_communication.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

template <class Endpoint>
bool SocketCommunicationJSON<Endpoint>::sendData(const std::string& text)
{
    const ssize_t sent = ::send(this->socketFd_, text.data(), text.size(), 0);
    if (sent <= 0) {
        return false;
    }
    // A blocking send transfers everything unless a signal cuts it short; the
    // rest of a cut frame still has to go out, or the peer would wait for an
    // end delimiter that never comes.
    std::size_t done = static_cast<std::size_t>(sent);
    while (done < text.size()) {
        const ssize_t more = ::send(this->socketFd_, text.data() + done, text.size() - done, 0);
        if (more <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(more);
    }
    return true;
}

template <class Endpoint>
bool SocketCommunicationJSON<Endpoint>::receiveData(std::string& text)
{
    int available = 0;
    if (!isDataAvailable_(available)) {
        return false;
    }
    std::array<char, CommConfig::read_buffer_size> buffer;
    const ssize_t n = ::read(this->socketFd_, buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        return false;
    }
    // The text ends at the first NUL, as if read into a zeroed buffer.
    const void* nul = std::memchr(buffer.data(), '\0', static_cast<std::size_t>(n));
    const std::size_t len = nul != nullptr
                                ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data())
                                : static_cast<std::size_t>(n);
    text.assign(buffer.data(), len);
    return true;
}

template <class Endpoint>
bool SocketCommunicationJSON<Endpoint>::isDataAvailable_(int& available)
{
    pollFd_.fd = this->socketFd_;
    pollFd_.revents = 0;
    available = 0;
    if (::poll(&pollFd_, 1, readTimeout_ * 1000) <= 0) {
        return false;
    }
    if ((pollFd_.revents & POLLIN) == 0) {
        return false;
    }
    int count = 0;
    if (::ioctl(this->socketFd_, FIONREAD, &count) == -1) {
        return false;
    }
    // A closed peer shows as readable with nothing to read.
    if (count <= 0) {
        return false;
    }
    available = count;
    return true;
}

template class SocketCommunication<std::string, std::string, SocketClient>;
template class SocketCommunicationJSON<SocketClient>;
template class SocketCommWrapperBaseline<std::string, std::string>;

bool SocketCommWrapper::send(const std::string& message)
{
    txFrame_.clear();
    txFrame_.reserve(CommConfig::start_delim.size() + message.size() + CommConfig::end_delim.size());
    txFrame_.append(CommConfig::start_delim).append(message).append(CommConfig::end_delim);
    if (txFrame_.size() > static_cast<std::size_t>(CommConfig::quick_transfer_limit)) {
        bulkTransfer_ = true;
    }
    return comm_.sendData(txFrame_);
}

bool SocketCommWrapper::read(std::string& message)
{
    message.clear();
    if (bulkTransfer_ && !comm_.setReadTimeout(CommConfig::file_transfer_timeout)) {
        return false;
    }
    const char start = CommConfig::start_delim[0];
    const char end = CommConfig::end_delim[0];
    bool started = false;
    for (;;) {
        if (hasPending_) {
            // The text after the start delimiter is examined once, then the socket is read.
            chunk_.swap(pending_);
            pending_.clear();
            hasPending_ = false;
        } else if (!readChunks_(chunk_)) {
            frame_.clear();
            pending_.clear();
            hasPending_ = false;
            return false;
        }
        int index = 0;
        if (!started) {
            if (containsDelim_(start, chunk_, index)) {
                pending_.assign(chunk_, static_cast<std::size_t>(index) + 1, std::string::npos);
                hasPending_ = true;
                started = true;
            }
            continue;
        }
        if (containsDelim_(end, chunk_, index)) {
            frame_.append(chunk_, 0, static_cast<std::size_t>(index));
            break;
        }
        frame_.append(chunk_);
    }
    // Whatever followed the end delimiter, a second frame included, is dropped.
    pending_.clear();
    hasPending_ = false;
    message.swap(frame_);
    frame_.clear();
    if (bulkTransfer_) {
        bulkTransfer_ = false;
        if (!comm_.setReadTimeout(CommConfig::data_transfer_timeout)) {
            return false;
        }
    }
    return true;
}

bool SocketCommWrapper::readChunks_(std::string& chunk)
{
    chunk.clear();
    return comm_.receiveData(chunk);
}

bool SocketCommWrapper::containsDelim_(const char& delim, const std::string& text, int& index)
{
    const std::size_t pos = text.find(delim);
    if (pos == std::string::npos) {
        return false;
    }
    index = static_cast<int>(pos);
    return true;
}
