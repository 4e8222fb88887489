// What a crash leaves in the recordings folder, set right when a store loads the list.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <unordered_set>
#include <utility>

#include "store/data_store.h"
#include "store/recording_journal.h"
#include "store/recording_labels.h"

using store_files::ReadResult;

namespace {

// Exactly the prefix and mkstemp's six letters or digits: a recording whose label starts
// like one of the store's own files still ends in ".csv", so it never matches.
bool isStoreFile(const char* name, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0 || std::strlen(name) != n + 6) {
        return false;
    }
    return std::all_of(name + n, name + n + 6,
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The first line of a journal in use: enough for its label, without reading its points.
std::string journalLabel(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::string();
    }
    char buf[512];  // longer than any label that fits a file name
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    const char* end =
        n > 0 ? static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n))) : nullptr;
    return end ? std::string(static_cast<const char*>(buf), end) : std::string();
}

// A journal whose store is gone; the descriptor holds its lock until it is settled.
struct Abandoned {
    std::string path;
    int fd = -1;
    std::string label;
    RecordedDataSet points;
    bool damaged = false;  // lines that did not read: the file goes aside, never away
    bool keepAside = false;
    bool remove = false;
};

// Renames a journal that recovery must not delete to a name that loading never reads again
// (".journal.XXXXXX.damaged"), for a person to look at. Call with the folder lock held.
void setAside(const std::string& path)
{
    std::string target = path + ".damaged";
    struct stat st {};
    for (int i = 1; ::lstat(target.c_str(), &st) == 0; ++i) {
        if (i == 1000) {
            return;  // left where it is: the next load tries again
        }
        target = path + ".damaged." + std::to_string(i);
    }
    if (::rename(path.c_str(), target.c_str()) == 0) {
        std::cout << "journal kept aside : " << printableLabel(target) << std::endl;
    }
}

// Whether every point of the journal is in the finished recording, in its order and as the
// recording writes numbers; then the journal is only a copy of what the close wrote.
bool holdsEveryPoint(const std::string& recordingPath, const RecordedDataSet& points)
{
    if (points.getSize() == 0) {
        return true;
    }
    std::string text;
    if (store_files::readRegularFile(recordingPath, text) != ReadResult::ok) {
        return false;
    }
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    DataAdapter adapter;
    RecordedDataSet finished;
    adapter.stringToStruct(text, finished);
    if (finished.dataset.size() < points.dataset.size()) {
        return false;
    }
    finished.dataset.resize(points.dataset.size());
    std::string journalText;
    std::string finishedText;
    adapter.structToString(points, journalText);
    adapter.structToString(finished, finishedText);
    return journalText == finishedText;
}

bool contains(const std::vector<std::string>& labels, const std::string& label)
{
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

void DataStore::recoverFolder_()
{
    store_files::FolderLock lock(folder_);
    std::vector<std::string> temps;
    std::vector<std::string> journals;
    std::vector<std::string> recordings;  // labels with a file
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) {
        return;
    }
    const std::size_t extLen = std::strlen(store_files::kRecordingExt);
    while (const dirent* entry = ::readdir(dir)) {
        const std::size_t len = std::strlen(entry->d_name);
        if (isStoreFile(entry->d_name, store_files::kRecordingTempPrefix) ||
            isStoreFile(entry->d_name, store_files::kListTempPrefix)) {
            temps.push_back(folder_ + entry->d_name);
        } else if (isStoreFile(entry->d_name, store_files::kJournalPrefix)) {
            journals.push_back(folder_ + entry->d_name);
        } else if (len > extLen &&
                   std::strcmp(entry->d_name + len - extLen, store_files::kRecordingExt) == 0) {
            recordings.emplace_back(entry->d_name, len - extLen);
        }
    }
    ::closedir(dir);

    // Temporary files of writes that a crash cut short; a write in progress holds its lock.
    for (const auto& path : temps) {
        const int fd = store_files::lockAbandonedFile(path);
        if (fd >= 0) {
            ::unlink(path.c_str());
            ::close(fd);
        }
    }

    // Labels whose name-holding file must stay: journals in use, and journals kept in place.
    std::vector<std::string> heldLabels;
    bool unknownHolder = false;
    std::vector<Abandoned> abandoned;
    for (const auto& path : journals) {
        const int fd = store_files::lockAbandonedFile(path);
        if (fd < 0) {
            heldLabels.push_back(journalLabel(path));
            // A journal in use whose label cannot be read may hold any name: no name is freed.
            unknownHolder = unknownHolder || heldLabels.back().empty();
            continue;
        }
        Abandoned a;
        a.path = path;
        a.fd = fd;
        std::string text;
        if (store_files::readRegularFile(path, text) != ReadResult::ok) {
            setAside(path);  // its points may still be read by hand
            ::close(fd);
            continue;
        }
        if (!readJournal(text, a.label, a.points, a.damaged)) {
            // Cut short before its label line was written: it holds nothing to recover.
            ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        if (!isValidRecordingLabel(a.label)) {
            setAside(path);  // no label to put its points under
            ::close(fd);
            continue;
        }
        abandoned.push_back(std::move(a));
    }

    // The recording first, then the list, then the journal: a crash in between repeats a step.
    std::vector<std::string> recovered;
    std::vector<std::string> keptNothing;  // recordings that ended with none of their points on disk
    for (auto& a : abandoned) {
        const std::string path = recordingPath_(a.label);
        struct stat st {};
        const bool exists = ::lstat(path.c_str(), &st) == 0;
        if (contains(heldLabels, a.label)) {
            a.keepAside = true;  // the name is another recording's now
        } else if (exists && S_ISREG(st.st_mode) && st.st_size > 0) {
            // The close wrote the recording; the crash came before the list was saved. The
            // journal goes only when that recording holds all its points.
            recovered.push_back(a.label);
            a.keepAside = a.damaged || !holdsEveryPoint(path, a.points);
            a.remove = !a.keepAside;
        } else if (a.points.getSize() > 0) {
            std::string text;
            dataAdapter_.structToString(a.points, text);
            text += '\n';
            if (!writeFileAtomic_(path, text, store_files::kRecordingTempPrefix, true)) {
                std::cout << "failed to recover bucket with ID : " << a.label << std::endl;
                heldLabels.push_back(a.label);  // kept in place for the next load
                continue;
            }
            std::cout << "recovered bucket with ID : " << a.label << " , points : " << a.points.getSize()
                      << std::endl;
            recovered.push_back(a.label);
            a.keepAside = a.damaged;
            a.remove = !a.damaged;
        } else {
            // No point: the name-holding file is cleared below, which frees the label.
            a.keepAside = a.damaged;
            a.remove = !a.damaged;
            if (a.remove) {
                keptNothing.push_back(a.label);
            }
            if (!exists && a.remove) {
                std::cout << "cleared unfinished bucket with ID : " << a.label << std::endl;
            }
        }
    }

    std::vector<std::string> labels;
    const ReadResult listResult = readListFile_(labels);
    bool listed = listResult != ReadResult::unreadable;
    // Empty name-holding files that nothing explains any more (a crash before the first point,
    // a journal set aside, a recording that ended with none of its points on disk) would block
    // their labels for ever. Listed, only the last of these is freed: its file never held a
    // point, and a list must not offer it.
    std::vector<std::string> cleared;
    if (listed) {
        bool changed = false;
        for (const auto& label : recovered) {
            if (!contains(labels, label)) {
                labels.push_back(label);
                changed = true;
            }
        }
        if (!unknownHolder) {
            const std::unordered_set<std::string> held(heldLabels.begin(), heldLabels.end());
            const std::unordered_set<std::string> keep(labels.begin(), labels.end());
            for (const auto& label : recordings) {
                const std::string path = recordingPath_(label);
                struct stat st {};
                if (held.count(label) == 0 && (keep.count(label) == 0 || contains(keptNothing, label)) &&
                    isValidRecordingLabel(label) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size == 0) {
                    cleared.push_back(label);
                }
            }
        }
        const auto kept = std::remove_if(labels.begin(), labels.end(),
                                         [&](const std::string& label) { return contains(cleared, label); });
        changed = changed || kept != labels.end();
        labels.erase(kept, labels.end());
        if (changed) {
            std::string content;
            for (const auto& label : labels) {
                content += label;
                content += '\n';
            }
            listed = writeFileAtomic_(listPath_(), content, store_files::kListTempPrefix, true);
        }
    }
    if (!listed && (!recovered.empty() || !cleared.empty())) {
        std::cout << "failed to open bucket list\n";
    }
    for (auto& a : abandoned) {
        // A journal whose label did not reach the list, or did not leave it, stays, so the next
        // load settles it.
        if (!listed && (contains(recovered, a.label) || contains(cleared, a.label))) {
            heldLabels.push_back(a.label);
        } else if (a.keepAside) {
            setAside(a.path);
        } else if (a.remove) {
            ::unlink(a.path.c_str());
        }
        ::close(a.fd);
    }

    // Only once the list no longer names them: a label listed without its file stays taken.
    if (listed) {
        for (const auto& label : cleared) {
            ::unlink(recordingPath_(label).c_str());
            std::cout << "cleared unfinished bucket with ID : " << label << std::endl;
        }
    }
}
