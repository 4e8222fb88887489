// What a crash leaves in the recordings folder, set right when a store loads the list.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <utility>

#include "store/data_store.h"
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
};

}  // namespace

void DataStore::recoverFolder_()
{
    store_files::FolderLock lock(folder_);
    std::vector<std::string> temps;
    std::vector<std::string> journals;
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (isStoreFile(entry->d_name, store_files::kRecordingTempPrefix) ||
            isStoreFile(entry->d_name, store_files::kListTempPrefix)) {
            temps.push_back(folder_ + entry->d_name);
        } else if (isStoreFile(entry->d_name, store_files::kJournalPrefix)) {
            journals.push_back(folder_ + entry->d_name);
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
    if (journals.empty()) {
        return;
    }

    std::vector<std::string> liveLabels;
    std::vector<Abandoned> abandoned;
    for (const auto& path : journals) {
        const int fd = store_files::lockAbandonedFile(path);
        if (fd < 0) {
            liveLabels.push_back(journalLabel(path));
            continue;
        }
        Abandoned a;
        a.path = path;
        a.fd = fd;
        std::string text;
        if (store_files::readRegularFile(path, text) != ReadResult::ok) {
            ::close(fd);  // kept: its points may still be read by hand
            continue;
        }
        if (!readJournal(text, a.label, a.points) || !isValidRecordingLabel(a.label)) {
            // Cut short before its label line was written: it holds nothing to recover.
            ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        abandoned.push_back(std::move(a));
    }

    // The recording first, then the list, then the journal: a crash in between repeats a step.
    std::vector<std::string> recovered;
    std::vector<Abandoned*> settled;
    for (auto& a : abandoned) {
        if (std::find(liveLabels.begin(), liveLabels.end(), a.label) != liveLabels.end()) {
            continue;  // the name is another recording's now; keep the points for a person to see
        }
        const std::string path = recordingPath_(a.label);
        struct stat st {};
        const bool exists = ::lstat(path.c_str(), &st) == 0;
        if (exists && S_ISREG(st.st_mode) && st.st_size > 0) {
            // The close wrote the recording; the crash came before the list was saved.
            recovered.push_back(a.label);
            settled.push_back(&a);
        } else if (a.points.getSize() > 0) {
            std::string text;
            dataAdapter_.structToString(a.points, text);
            text += '\n';
            if (!writeFileAtomic_(path, text, store_files::kRecordingTempPrefix, true)) {
                std::cout << "failed to recover bucket with ID : " << a.label << std::endl;
                continue;
            }
            std::cout << "recovered bucket with ID : " << a.label << " , points : " << a.points.getSize()
                      << std::endl;
            recovered.push_back(a.label);
            settled.push_back(&a);
        } else {
            // No point: the reserved name is freed for a new recording.
            if (exists && S_ISREG(st.st_mode)) {
                ::unlink(path.c_str());
            }
            ::unlink(a.path.c_str());
            std::cout << "cleared unfinished bucket with ID : " << a.label << std::endl;
        }
    }

    bool listed = true;
    if (!recovered.empty()) {
        std::vector<std::string> labels;
        if (readListFile_(labels) == ReadResult::unreadable) {
            listed = false;
        } else {
            bool added = false;
            for (auto& label : recovered) {
                if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
                    labels.push_back(std::move(label));
                    added = true;
                }
            }
            if (added) {
                std::string content;
                for (const auto& label : labels) {
                    content += label;
                    content += '\n';
                }
                listed = writeFileAtomic_(listPath_(), content, store_files::kListTempPrefix, true);
            }
        }
        if (!listed) {
            std::cout << "failed to open bucket list\n";
        }
    }
    for (auto* a : settled) {
        if (listed) {
            ::unlink(a->path.c_str());  // kept otherwise, so the next load lists the label
        }
    }
    for (auto& a : abandoned) {
        ::close(a.fd);
    }
}
