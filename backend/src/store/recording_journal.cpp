#include "store/recording_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "store/store_files.h"

namespace {

constexpr std::size_t kKeptCapacity = 64 * 1024;

bool writeAllAt(int fd, const char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

void appendNumber(std::string& text, double value)
{
    char buf[32];  // the shortest form of any double fits in 24 characters
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    text.append(buf, res.ptr);
}

// One point line without its newline; false when any number does not read.
bool readPoint(const char* begin, const char* end, RecordedDataEntry& entry)
{
    const char* p = begin;
    bool first = true;
    while (p < end) {
        double value = 0;
        const auto res = std::from_chars(p, end, value);
        if (res.ec != std::errc() || (res.ptr != end && *res.ptr != ' ')) {
            return false;
        }
        if (first) {
            entry.desired_time = value;
            first = false;
        } else {
            entry.desired_pos.push_back(value);
        }
        p = res.ptr == end ? end : res.ptr + 1;
    }
    return !first;
}

}  // namespace

RecordingJournal::~RecordingJournal()
{
    release();
}

RecordingJournal::RecordingJournal(RecordingJournal&& other) noexcept
{
    *this = std::move(other);
}

RecordingJournal& RecordingJournal::operator=(RecordingJournal&& other) noexcept
{
    if (this != &other) {
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        size_ = other.size_;
        pending_ = std::move(other.pending_);
        pendingPoints_ = other.pendingPoints_;
        other.fd_ = -1;
        other.release();
    }
    return *this;
}

bool RecordingJournal::create(const std::string& folder, const std::string& label)
{
    release();
    std::string path = folder + store_files::kJournalPrefix + "XXXXXX";
    const int fd = store_files::createLockedFile(path);
    if (fd < 0) {
        return false;
    }
    const std::string first = label + '\n';
    // The journal's name must survive a power loss before the recording's name does.
    if (!writeAllAt(fd, first.data(), first.size(), 0) || ::fdatasync(fd) != 0 ||
        !store_files::syncFolder(folder)) {
        ::unlink(path.c_str());
        ::close(fd);
        return false;
    }
    fd_ = fd;
    path_ = std::move(path);
    size_ = static_cast<off_t>(first.size());
    return true;
}

bool RecordingJournal::append(const RecordedDataEntry* entries, std::size_t count)
{
    if (fd_ < 0) {
        return false;
    }
    // Lines an earlier append could not write stay in front, so no point is ever skipped.
    for (std::size_t i = 0; i < count; ++i) {
        appendNumber(pending_, entries[i].desired_time);
        for (const double x : entries[i].desired_pos) {
            pending_ += ' ';
            appendNumber(pending_, x);
        }
        pending_ += '\n';
    }
    pendingPoints_ += count;
    if (!writeAllAt(fd_, pending_.data(), pending_.size(), size_) || ::fdatasync(fd_) != 0) {
        // A partial line would hide every later point from recovery. Should the cut fail,
        // the next append still writes the same bytes from the same place.
        [[maybe_unused]] const int cut = ::ftruncate(fd_, size_);
        return false;
    }
    size_ += static_cast<off_t>(pending_.size());
    pending_.clear();
    pendingPoints_ = 0;
    if (pending_.capacity() > kKeptCapacity) {
        std::string().swap(pending_);  // after a long failure
    }
    return true;
}

std::size_t RecordingJournal::catchUp()
{
    if (pendingPoints_ > 0) {
        append(nullptr, 0);
    }
    return pendingPoints_;
}

void RecordingJournal::remove()
{
    if (fd_ < 0) {
        return;
    }
    ::unlink(path_.c_str());  // still locked: no other store looks at it meanwhile
    release();
}

void RecordingJournal::release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    path_.clear();
    size_ = 0;
    pending_.clear();
    pendingPoints_ = 0;
}

bool readJournal(const std::string& text, std::string& label, RecordedDataSet& points, bool& damaged)
{
    points.clear();
    damaged = false;
    const std::size_t labelEnd = text.find('\n');
    if (labelEnd == std::string::npos) {
        return false;
    }
    label.assign(text, 0, labelEnd);
    std::size_t pos = labelEnd + 1;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            break;  // the write of this point was cut short
        }
        RecordedDataEntry entry;
        if (readPoint(text.data() + pos, text.data() + end, entry)) {
            points.addEntry(std::move(entry));
        } else {
            damaged = true;
        }
        pos = end + 1;
    }
    return true;
}
