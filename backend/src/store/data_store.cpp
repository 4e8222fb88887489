#include "store/data_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <new>
#include <unordered_set>
#include <utility>

namespace {

const char kListFile[] = "bucket_list.txt";
const char kRecordingExt[] = ".csv";

// Labels become file names: anything that could leave the folder, split a
// list line or cut the path short is refused.
bool isValidLabel(const std::string& label)
{
    return !label.empty() && label.find_first_of(std::string("/\n\0", 3)) == std::string::npos;
}

// Far beyond any real recording (a day of points at 20 Hz is about 250 MB of
// text) or label list; reading a larger file would only exhaust memory and
// abort the process.
constexpr std::size_t kMaxFileSize = std::size_t(1) << 30;

// Reads a whole regular file. Anything else in its place (a directory, a
// FIFO that would block the connection) counts as unreadable, and so does a
// file too large to hold in memory.
bool readRegularFile(const std::string& path, std::string& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    try {
        if (st.st_size > 0) {
            out.reserve(static_cast<std::size_t>(st.st_size));
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                if (out.size() > kMaxFileSize) {  // grew while being read
                    ok = false;
                    break;
                }
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                ok = false;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ::close(fd);
    if (!ok) {
        std::string().swap(out);
    }
    return ok;
}

// Splits list text into lines the way getline does: a last line without a
// newline still counts, a final newline does not start an empty line.
template <class Fn>
void forEachLine(const std::string& text, Fn&& fn)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            fn(text.substr(pos));
            return;
        }
        fn(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Serialises the read-merge-write of the list file between stores, in this
// process and in others. flock on separately opened descriptors excludes
// even threads of one process.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock()
    {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

}  // namespace

DataStore::DataStore(std::string folder) : folder_(std::move(folder))
{
    if (!folder_.empty() && folder_.back() != '/') {
        folder_ += '/';
    }
}

std::string DataStore::recordingPath_(const std::string& label) const
{
    return folder_ + label + kRecordingExt;
}

std::string DataStore::listPath_() const
{
    return folder_ + kListFile;
}

bool DataStore::initBucket(const std::string& label)
{
    if (!isValidLabel(label)) {
        std::cout << "failed to create bucket with ID : " << label << std::endl;
        return false;
    }

    // A label counts as taken when any store listed it or its file exists,
    // so a new bucket never empties someone else's recording.
    mergeListFile_();
    struct stat st {};
    const std::string path = recordingPath_(label);
    const bool listed = std::find(storedIds_.begin(), storedIds_.end(), label) != storedIds_.end();
    if (listed || ::lstat(path.c_str(), &st) == 0) {
        std::cout << "label already exists\n";
        if (errorManager_) {
            errorManager_->updateError(MivoErrors::label_exists);
        }
        return false;
    }

    if (isBucketOpen_() && !closeBucket()) {
        std::cout << "failed to close pre-open bucket\n";
        return false;
    }

    // O_EXCL: another store may have taken the name since the check above.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) {
            std::cout << "label already exists\n";
            if (errorManager_) {
                errorManager_->updateError(MivoErrors::label_exists);
            }
        } else {
            std::cout << "failed to create bucket with ID : " << label << std::endl;
        }
        return false;
    }
    ::close(fd);

    // The empty file reserves the name until closeBucket replaces it.
    bucketStream_.open(path, std::ios::out | std::ios::app);
    if (!bucketStream_.is_open()) {
        ::unlink(path.c_str());
        std::cout << "failed to create bucket with ID : " << label << std::endl;
        return false;
    }

    storedIds_.push_back(label);
    bucketLabel_ = label;
    std::cout << "created new bucket in store with ID : " << label << std::endl;
    recordedSet_.clear();
    return true;
}

bool DataStore::store(const std::vector<double>& position, const double& time)
{
    updateEntry_(position, time);
    return true;
}

bool DataStore::store(const RobotFeedback& feedback, const double& time)
{
    updateEntry_(feedback.jpos, time);
    return true;
}

bool DataStore::store(const ControllerConfig& config)
{
    // A target without its time would make a recording that cannot be played.
    if (config.target_time_seq.size() < config.target_pos_seq.size()) {
        return false;
    }
    for (std::size_t i = 0; i < config.target_pos_seq.size(); ++i) {
        updateEntry_(config.target_pos_seq[i], config.target_time_seq[i]);
    }
    return true;
}

bool DataStore::store(const AdditionalInput& input)
{
    if (!input.data_entry) {
        return false;
    }
    updateEntry_(input.data_entry->desired_pos, input.data_entry->desired_time);
    return true;
}

void DataStore::updateEntry_(const std::vector<double>& position, const double& time)
{
    recordedSet_.addEntry(getEntry_(position, time));
}

RecordedDataEntry DataStore::getEntry_(const std::vector<double>& position, const double& time) const
{
    RecordedDataEntry entry;
    entry.desired_pos = position;
    entry.desired_time = time;
    return entry;
}

DataStore::~DataStore()
{
    if (!isBucketOpen_()) {
        return;
    }
    try {
        closeBucket();
    } catch (const std::exception&) {
        // Nothing more can be done for the points from a destructor.
    }
}

bool DataStore::closeBucket()
{
    if (isBucketOpen_()) {
        if (!fillBucket_()) {
            std::cout << "failing in filling bucket\n";
            return false;
        }
        bucketStream_.close();
        std::cout << "storage bucket with ID " << bucketLabel_ << " closed." << std::endl;
        bucketLabel_.clear();
    }
    updateStore_();
    return true;
}

bool DataStore::fillBucket_()
{
    std::string text;
    if (!dataAdapter_.structToString(recordedSet_, text)) {
        return false;
    }
    text += '\n';
    return writeFileAtomic_(recordingPath_(bucketLabel_), text, ".recording.");
}

// Writes a temporary file beside the target and renames it over the target,
// so a crash, a full disk or a failed write never leaves a partial file.
bool DataStore::writeFileAtomic_(const std::string& target, const std::string& content,
                                 const char* tempPrefix) const
{
    // Short fixed name: a long label must not push the temporary name past
    // the file-name limit. The random suffix never ends in ".csv".
    std::string temp = folder_ + tempPrefix + "XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    const mode_t mode = (::stat(target.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0;
    ok = ok && writeAll(fd, content.data(), content.size());
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; the data is already safe either way.
    const int dirFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void DataStore::mergeListFile_()
{
    std::string text;
    if (!readRegularFile(listPath_(), text)) {
        return;
    }
    std::unordered_set<std::string> known(storedIds_.begin(), storedIds_.end());
    forEachLine(text, [&](std::string line) {
        if (known.insert(line).second) {
            storedIds_.push_back(std::move(line));
        }
    });
}

void DataStore::updateStore_()
{
    FolderLock lock(folder_);
    mergeListFile_();

    std::string content;
    for (const auto& label : storedIds_) {
        content += label;
        content += '\n';
    }
    if (!writeFileAtomic_(listPath_(), content, ".bucket_list.")) {
        std::cout << "failed to open bucket list\n";
        return;
    }
    std::cout << "opened bucket list , number of elements I have : " << storedIds_.size() << std::endl;
}

void DataStore::loadStore()
{
    load_();
}

void DataStore::load_()
{
    std::string text;
    if (readRegularFile(listPath_(), text)) {
        storedIds_.clear();
        forEachLine(text, [&](std::string line) { storedIds_.push_back(std::move(line)); });
        // The open bucket's label reaches the file only at its close; keep it
        // listed so the recording does not end up unlisted.
        if (isBucketOpen_() &&
            std::find(storedIds_.begin(), storedIds_.end(), bucketLabel_) == storedIds_.end()) {
            storedIds_.push_back(bucketLabel_);
        }
    } else {
        std::cout << "failed to open file to take id from\n";
    }
    std::cout << "elements of the list : size " << storedIds_.size() << "\n";
    for (const auto& label : storedIds_) {
        std::cout << label << std::endl;
    }
}

bool DataStore::isBucketOpen_() const
{
    return bucketStream_.is_open();
}

int DataStore::getNumOfEntries() const
{
    return recordedSet_.getSize();
}

bool DataStore::isIDInStore(const std::string& label) const
{
    return std::find(storedIds_.begin(), storedIds_.end(), label) != storedIds_.end();
}

std::vector<std::string> DataStore::getStoredID() const
{
    return storedIds_;
}

bool DataStore::retreiveData(const std::string& label, RecordedDataSet& recording)
{
    recording.clear();
    if (!isIDInStore(label)) {
        std::cout << "id not in store\n";
        return false;
    }
    std::string text;
    if (!isValidLabel(label) || !readRegularFile(recordingPath_(label), text)) {
        std::cout << "failed to open file to retrive contents\n";
        return false;
    }
    // The lines are joined without separators.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return dataAdapter_.stringToStruct(text, recording);
}

bool DataStore::retreiveData(const std::string& label, std::vector<std::vector<double>>& positions,
                             std::vector<double>& times)
{
    positions.clear();
    times.clear();
    RecordedDataSet recording;
    if (!retreiveData(label, recording)) {
        return false;
    }
    positions.reserve(recording.dataset.size());
    times.reserve(recording.dataset.size());
    for (auto& entry : recording.dataset) {
        positions.push_back(std::move(entry.desired_pos));
        times.push_back(entry.desired_time);
    }
    return true;
}

int DataStore::getLabelId(const std::string& label)
{
    updateStore_();
    const auto it = std::find(storedIds_.begin(), storedIds_.end(), label);
    return it == storedIds_.end() ? -1 : static_cast<int>(it - storedIds_.begin());
}

std::string DataStore::getIdLabel(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= storedIds_.size()) {
        return std::string();
    }
    return storedIds_[static_cast<std::size_t>(index)];
}

bool DataStore::setupStore(std::shared_ptr<ErrorManagerInterface>& manager)
{
    if (!manager) {
        return false;
    }
    errorManager_ = manager;
    return true;
}
