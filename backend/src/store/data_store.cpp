#include "store/data_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unordered_set>
#include <utility>

#include "store/recording_labels.h"

using store_files::FolderLock;
using store_files::ReadResult;

namespace {

const char kListFile[] = "bucket_list.txt";

void reportLabelExists(const std::shared_ptr<ErrorManagerInterface>& errorManager)
{
    std::cout << "label already exists\n";
    if (errorManager) {
        errorManager->updateError(MivoErrors::label_exists);
    }
}

}  // namespace

DataStore::DataStore(std::string folder) : folder_(std::move(folder))
{
    if (!folder_.empty() && folder_.back() != '/') {
        folder_ += '/';
    }
}

std::string DataStore::recordingPath_(const std::string& label) const
{
    return folder_ + label + store_files::kRecordingExt;
}

std::string DataStore::listPath_() const
{
    return folder_ + kListFile;
}

bool DataStore::initBucket(const std::string& label)
{
    if (!isValidRecordingLabel(label)) {
        std::cout << "failed to create bucket with ID : " << label << std::endl;
        return false;
    }
    // A label counts as taken when any store listed it or its file exists,
    // so a new bucket never empties someone else's recording.
    if (isLabelTaken(label)) {
        reportLabelExists(errorManager_);
        return false;
    }

    if ((hasSealed_ && !writeSealed_()) || (isBucketOpen_() && !closeBucket())) {
        std::cout << "failed to close pre-open bucket\n";
        return false;
    }

    const std::string path = recordingPath_(label);
    {
        // Under the lock a store loading the list never takes the new journal, or the
        // reserved name, for a crash's leftovers. The journal comes first, so a crash
        // never leaves the reserved name without a journal that clears it.
        FolderLock lock(folder_);
        if (!journal_.create(folder_, label)) {
            std::cout << "failed to create bucket with ID : " << label << std::endl;
            return false;
        }
        // O_EXCL: another store may have taken the name since the check above.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            journal_.remove();
            if (err == EEXIST) {
                reportLabelExists(errorManager_);
            } else {
                std::cout << "failed to create bucket with ID : " << label << std::endl;
            }
            return false;
        }
        ::close(fd);
    }

    // The empty file reserves the name until closeBucket replaces it.
    bucketStream_.open(path, std::ios::out | std::ios::app);
    if (!bucketStream_.is_open()) {
        ::unlink(path.c_str());
        journal_.remove();
        std::cout << "failed to create bucket with ID : " << label << std::endl;
        return false;
    }

    storedIds_.push_back(label);
    bucketLabel_ = label;
    journalFailing_ = false;
    std::cout << "created new bucket in store with ID : " << label << std::endl;
    recordedSet_.clear();
    return true;
}

bool DataStore::isLabelTaken(const std::string& label)
{
    if (!isValidRecordingLabel(label)) {
        return false;  // never names a file; initBucket refuses it on its own
    }
    mergeListFile_();
    if (isIDInStore(label) || (hasSealed_ && label == sealedLabel_)) {
        return true;
    }
    struct stat st {};
    return ::lstat(recordingPath_(label).c_str(), &st) == 0;
}

bool DataStore::fitsFileName(const std::string& label) const
{
    long limit = ::pathconf(folder_.c_str(), _PC_NAME_MAX);
    if (limit <= 0) {
        limit = NAME_MAX;  // the folder is missing, or its file system names no limit
    }
    return label.size() + std::strlen(store_files::kRecordingExt) <= static_cast<std::size_t>(limit);
}

bool DataStore::store(const std::vector<double>& position, const double& time)
{
    updateEntry_(position, time);
    journalFrom_(recordedSet_.dataset.size() - 1);
    return true;
}

bool DataStore::store(const RobotFeedback& feedback, const double& time)
{
    updateEntry_(feedback.jpos, time);
    journalFrom_(recordedSet_.dataset.size() - 1);
    return true;
}

bool DataStore::store(const ControllerConfig& config)
{
    // A target without its time would make a recording that cannot be played.
    if (config.target_time_seq.size() < config.target_pos_seq.size()) {
        return false;
    }
    const std::size_t first = recordedSet_.dataset.size();
    for (std::size_t i = 0; i < config.target_pos_seq.size(); ++i) {
        updateEntry_(config.target_pos_seq[i], config.target_time_seq[i]);
    }
    journalFrom_(first);
    return true;
}

bool DataStore::store(const AdditionalInput& input)
{
    if (!input.data_entry) {
        return false;
    }
    updateEntry_(input.data_entry->desired_pos, input.data_entry->desired_time);
    journalFrom_(recordedSet_.dataset.size() - 1);
    return true;
}

void DataStore::updateEntry_(const std::vector<double>& position, const double& time)
{
    recordedSet_.addEntry(getEntry_(position, time));
}

void DataStore::journalFrom_(std::size_t first)
{
    // Points stored without an open bucket stay in memory only, as ever.
    if (!journal_.isOpen() || first >= recordedSet_.dataset.size()) {
        return;
    }
    const bool written =
        journal_.append(recordedSet_.dataset.data() + first, recordedSet_.dataset.size() - first);
    if (written) {
        if (journalFailing_) {
            journalFailing_ = false;
            std::cout << "recording journal caught up" << std::endl;
        }
        return;
    }
    // Told at once, then at most once a second: a point may come every few milliseconds.
    const auto now = std::chrono::steady_clock::now();
    if (!journalFailing_ || now - journalReported_ >= std::chrono::seconds(1)) {
        journalFailing_ = true;
        journalReported_ = now;
        std::cout << "failed to write recording journal, points not on disk : " << journal_.pendingPoints()
                  << std::endl;
    }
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
    try {
        if (isBucketOpen_()) {
            if (closeBucket()) {
                return;
            }
            sealBucketUnwritten_();
        } else if (!hasSealed_ || writeSealed_()) {
            return;
        }
        // The journal keeps what reached it for the next connection; the rest goes with
        // this store, and the user must hear how much.
        const std::size_t lost = sealedJournal_.catchUp();
        std::cout << "recording with ID " << sealedLabel_ << " not written, answered points lost : " << lost
                  << " , kept in its journal : " << sealedSet_.dataset.size() - lost << std::endl;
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
        // The journal goes only once the label is listed; otherwise the next load lists it.
        if (updateStore_()) {
            journal_.remove();
        } else {
            journal_.release();
        }
        return true;
    }
    // No bucket is open: the close writes the sealed one. Until that gets through, the close
    // fails and the label stays out of the list, since its file holds none of its points.
    if (hasSealed_) {
        return writeSealed_();  // saves the list with it
    }
    updateStore_();
    return true;
}

bool DataStore::sealBucket()
{
    if (!isBucketOpen_() || closeBucket()) {
        return true;
    }
    sealBucketUnwritten_();
    std::cout << "storage bucket with ID " << sealedLabel_
              << " closed, file not written yet , points : " << sealedSet_.dataset.size() << std::endl;
    return false;
}

void DataStore::sealBucketUnwritten_()
{
    // The points stay in memory as after any close; the sealed copy alone is written.
    sealedSet_ = recordedSet_;
    sealedLabel_ = std::move(bucketLabel_);
    sealedJournal_ = std::move(journal_);
    hasSealed_ = true;
    bucketStream_.close();
    bucketLabel_.clear();
    journalFailing_ = false;
    // Listed again once its file holds its points: until then a list would offer an empty file.
    unlist_(sealedLabel_);
}

bool DataStore::writeSealed_()
{
    if (!writeRecording_(sealedLabel_, sealedSet_)) {
        std::cout << "failing in filling bucket\n";
        sealedJournal_.catchUp();  // what reaches the journal survives a crash
        return false;
    }
    std::cout << "storage bucket with ID " << sealedLabel_ << " written." << std::endl;
    hasSealed_ = false;
    if (!isIDInStore(sealedLabel_)) {
        storedIds_.push_back(sealedLabel_);
    }
    if (updateStore_()) {
        sealedJournal_.remove();
    } else {
        sealedJournal_.release();
    }
    sealedLabel_.clear();
    sealedSet_.clear();
    return true;
}

void DataStore::discardBucket()
{
    if (!isBucketOpen_()) {
        return;
    }
    bucketStream_.close();
    {
        // Under the lock no other store takes the freed name before its file is gone.
        FolderLock lock(folder_);
        journal_.remove();
        ::unlink(recordingPath_(bucketLabel_).c_str());
    }
    unlist_(bucketLabel_);
    bucketLabel_.clear();
    journalFailing_ = false;
}

void DataStore::unlist_(const std::string& label)
{
    storedIds_.erase(std::remove(storedIds_.begin(), storedIds_.end(), label), storedIds_.end());
}

bool DataStore::fillBucket_()
{
    return writeRecording_(bucketLabel_, recordedSet_);
}

bool DataStore::writeRecording_(const std::string& label, const RecordedDataSet& recording)
{
    std::string text;
    if (!dataAdapter_.structToString(recording, text)) {
        return false;
    }
    text += '\n';
    return writeFileAtomic_(recordingPath_(label), text, store_files::kRecordingTempPrefix, false);
}

// Writes a temporary file beside the target and renames it over the target,
// so a crash, a full disk or a failed write never leaves a partial file.
bool DataStore::writeFileAtomic_(const std::string& target, const std::string& content,
                                 const char* tempPrefix, bool folderLocked) const
{
    // Short fixed name: a long label must not push the temporary name past
    // the file-name limit. The random suffix never ends in ".csv".
    std::string temp = folder_ + tempPrefix + "XXXXXX";
    int fd = -1;
    if (folderLocked) {
        fd = store_files::createLockedFile(temp);
    } else {
        FolderLock lock(folder_);
        fd = store_files::createLockedFile(temp);
    }
    if (fd < 0) {
        return false;
    }
    // A file that is replaced keeps its mode; a new one has the mode it was created with.
    struct stat st {};
    bool ok = ::stat(target.c_str(), &st) != 0 || ::fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && store_files::writeAll(fd, content.data(), content.size());
    ok = ok && ::fsync(fd) == 0;
    // Renamed while still locked, so a store clearing leftovers never takes it meanwhile.
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    ::close(fd);
    // The rename counts once it is durable: the file may still be lost with it otherwise.
    return ok && store_files::syncFolder(folder_);
}

ReadResult DataStore::readListFile_(std::vector<std::string>& labels) const
{
    std::string text;
    const ReadResult result = store_files::readRegularFile(listPath_(), text);
    if (result == ReadResult::ok) {
        store_files::forEachLine(text, [&](std::string line) { labels.push_back(std::move(line)); });
    }
    return result;
}

ReadResult DataStore::mergeListFile_()
{
    std::vector<std::string> lines;
    const ReadResult result = readListFile_(lines);
    std::unordered_set<std::string> known(storedIds_.begin(), storedIds_.end());
    if (hasSealed_) {
        known.insert(sealedLabel_);  // listed once written, not before
    }
    for (auto& line : lines) {
        if (known.insert(line).second) {
            storedIds_.push_back(std::move(line));
        }
    }
    return result;
}

bool DataStore::updateStore_()
{
    FolderLock lock(folder_);
    // Only a missing file counts as an empty list: one that cannot be read holds labels
    // this store would drop.
    if (mergeListFile_() == ReadResult::unreadable) {
        std::cout << "failed to open bucket list\n";
        return false;
    }

    std::string content;
    for (const auto& label : storedIds_) {
        content += label;
        content += '\n';
    }
    if (!writeFileAtomic_(listPath_(), content, store_files::kListTempPrefix, true)) {
        std::cout << "failed to open bucket list\n";
        return false;
    }
    std::cout << "opened bucket list , number of elements I have : " << storedIds_.size() << std::endl;
    return true;
}

void DataStore::loadStore()
{
    recoverFolder_();
    load_();
}

void DataStore::load_()
{
    std::vector<std::string> labels;
    if (readListFile_(labels) == ReadResult::ok) {
        storedIds_ = std::move(labels);
        // The open bucket's label reaches the file only once it is written; keep it listed so
        // the recording does not end up unlisted. The sealed one is listed when it is written.
        if (hasSealed_) {
            unlist_(sealedLabel_);
        }
        if (isBucketOpen_() && !isIDInStore(bucketLabel_)) {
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
    if (!isValidRecordingLabel(label) ||
        store_files::readRegularFile(recordingPath_(label), text) != ReadResult::ok) {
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
