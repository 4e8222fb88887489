#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "error/error_manager.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"
#include "store/recording_journal.h"
#include "store/store_files.h"

// Trajectory recordings of one connection. Points are collected in memory; a
// closed bucket is written as "<folder><label>.csv" holding the recording's JSON
// text, and every label is listed in "<folder>bucket_list.txt".
//
// Stores of different connections share the folder: every file is replaced
// atomically, and the list file is merged, not overwritten, so no store drops
// another store's labels or empties its recordings. A list file that exists but
// cannot be read is never written.
//
// The points of an open bucket also go to a journal beside it as they arrive, so
// a crash or a power loss loses at most the point being written; loading the list
// turns a journal left by a crash into a listed recording and clears leftovers. A
// journal that cannot be settled whole is renamed aside, never deleted.
//
// One store is used from one thread at a time.
class DataStore {
public:
    explicit DataStore(std::string folder = "/opt/kelvorn/recorded_scripts/");
    // Closes a bucket still open and writes one closed but not yet written, so a
    // connection that ends mid-recording keeps its points and its label. When that
    // write fails, the console tells how many answered points are lost with it.
    ~DataStore();

    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    bool initBucket(const std::string& label);

    bool store(const std::vector<double>& position, const double& time);
    bool store(const RobotFeedback& feedback, const double& time);
    bool store(const ControllerConfig& config);
    bool store(const AdditionalInput& input);

    // Writes and closes the open bucket, or else writes the sealed one; false when that file
    // could not be written. With neither, saves the list.
    bool closeBucket();
    // Closes the open bucket for good: no later point joins it. When its file cannot be
    // written now, its points wait with their journal and are written at the next
    // closeBucket or initBucket, or at the store's end; false then. Its label is listed only
    // once that file is written.
    bool sealBucket();
    // Drops the open bucket unwritten: its reserved file, its journal and its label go, so
    // the label is free again.
    void discardBucket();
    bool isBucketOpen_() const;
    int getNumOfEntries() const;

    bool isIDInStore(const std::string& label) const;
    // Whether initBucket would refuse the label as existing: it is in this store's list,
    // in the list file, or has a recording file.
    bool isLabelTaken(const std::string& label);
    // Whether the label's recording file name is within the folder's file-name limit, as its
    // file system reports it: the file of a longer label can never be created.
    bool fitsFileName(const std::string& label) const;
    std::vector<std::string> getStoredID() const;

    bool retreiveData(const std::string& label, RecordedDataSet& recording);
    bool retreiveData(const std::string& label, std::vector<std::vector<double>>& positions,
                      std::vector<double>& times);

    int getLabelId(const std::string& label);
    std::string getIdLabel(int index);

    void loadStore();
    bool setupStore(std::shared_ptr<ErrorManagerInterface>& manager);

private:
    void updateEntry_(const std::vector<double>& position, const double& time);
    RecordedDataEntry getEntry_(const std::vector<double>& position, const double& time) const;
    bool fillBucket_();
    bool writeRecording_(const std::string& label, const RecordedDataSet& recording);
    // Moves the open bucket, unwritten, to the sealed one.
    void sealBucketUnwritten_();
    // Takes the label out of this store's list.
    void unlist_(const std::string& label);
    // Writes the sealed bucket whose file could not be written before; true when none is left.
    bool writeSealed_();
    void load_();
    // False when the list file was not written.
    bool updateStore_();

    // Appends the list file's labels that this store does not know yet.
    store_files::ReadResult mergeListFile_();
    store_files::ReadResult readListFile_(std::vector<std::string>& labels) const;
    // Puts the points from index `first` on into the open bucket's journal.
    void journalFrom_(std::size_t first);
    // Removes temporary files of writes cut short, turns journals left by a crash into
    // listed recordings (or clears them when they hold no point, or keeps them aside when
    // they are damaged or their points are not all placed), and clears empty name-holding
    // files that nothing explains.
    void recoverFolder_();
    std::string recordingPath_(const std::string& label) const;
    std::string listPath_() const;
    // folderLocked: the caller holds the folder lock, which must not be taken twice.
    bool writeFileAtomic_(const std::string& target, const std::string& content, const char* tempPrefix,
                          bool folderLocked) const;

    std::vector<std::string> storedIds_;
    std::ofstream bucketStream_;
    std::shared_ptr<ErrorManagerInterface> errorManager_;
    RecordedDataSet recordedSet_;
    DataAdapter dataAdapter_;

    std::string folder_;
    std::string bucketLabel_;      // label of the open bucket; the list may grow past it
    RecordingJournal journal_;     // open exactly while a bucket is
    bool journalFailing_ = false;  // points not on disk since the last write that failed
    std::chrono::steady_clock::time_point journalReported_;  // last line telling so

    // A bucket closed by sealBucket whose file is still to be written; no bucket opens
    // while there is one. Its journal stays locked, so recovery leaves it alone meanwhile.
    bool hasSealed_ = false;
    std::string sealedLabel_;
    RecordedDataSet sealedSet_;
    RecordingJournal sealedJournal_;
};
