#pragma once

// File steps of the recording store: whole-file reads, atomic replacement, and the locks
// that keep the stores of all connections and processes on one folder apart.

#include <cstddef>
#include <string>

namespace store_files {

enum class ReadResult {
    ok,
    missing,     // no such file: an empty list, not a fault
    unreadable,  // there but not readable: permissions, not a regular file, too large
};

// Reads a whole regular file. Anything else in its place (a directory, a FIFO that would
// block the connection) counts as unreadable, and so does a file too large to hold.
ReadResult readRegularFile(const std::string& path, std::string& out);

// Splits text into lines the way getline does: a last line without a newline still
// counts, a final newline does not start an empty line.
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

bool writeAll(int fd, const char* data, std::size_t size);

// Makes the folder's entries (new, renamed, removed files) durable. False when that failed.
bool syncFolder(const std::string& folder);

// Serialises the steps that create, rename or clear the store's files, between stores in
// this process and in others. flock on separately opened descriptors excludes even threads
// of one process, so a thread must never take it twice.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// Creates a new file from a template ending in six 'X' (replaced by letters and digits, as
// mkstemp does) and locks it, so that a store clearing leftovers sees it is in use. The file
// gets the mode of any new file (0666 less the umask), since recordings and the list are
// made from such files. Call with the folder lock held: between creation and lock the file
// would look abandoned. Returns the descriptor, or -1.
int createLockedFile(std::string& pathTemplate);

// Opens the file and takes its lock without waiting: it succeeds only when no live store
// holds the file, that is when its writer is gone. Returns the descriptor (which keeps the
// lock), or -1.
int lockAbandonedFile(const std::string& path);

// The store's own files are one of these prefixes and mkstemp's six letters or digits;
// every recording name ends in ".csv", so none is ever taken for one of them.
constexpr const char kRecordingTempPrefix[] = ".recording.";
constexpr const char kListTempPrefix[] = ".bucket_list.";
constexpr const char kJournalPrefix[] = ".journal.";
constexpr const char kRecordingExt[] = ".csv";

}  // namespace store_files
