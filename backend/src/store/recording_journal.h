#pragma once

// The points of the open recording, kept on disk as they arrive, so that a crash of the
// host or a power loss loses no point that was stored before it. The recording file itself
// is still written whole at the close; the journal is removed once that file and the label
// list are safe.
//
// File "<folder>.journal.XXXXXX": the label on the first line, then one line per point: the
// time and the joint positions, separated by blanks, each number in its shortest form that
// reads back to the same double. No label makes that name, and the list never holds it.
// The owning store keeps the file locked (flock), so a store that loads the list can tell
// a journal left by a crash from one in use.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "messages/config_messages.h"

class RecordingJournal {
public:
    RecordingJournal() = default;
    // Closes the file and leaves it for recovery.
    ~RecordingJournal();
    RecordingJournal(const RecordingJournal&) = delete;
    RecordingJournal& operator=(const RecordingJournal&) = delete;
    // The file, its lock and the lines not yet on disk go with the move.
    RecordingJournal(RecordingJournal&& other) noexcept;
    RecordingJournal& operator=(RecordingJournal&& other) noexcept;

    // Creates and locks the journal of a new recording and makes its label line durable.
    // Call with the folder lock held.
    bool create(const std::string& folder, const std::string& label);

    // Appends one line per entry and waits until they are on disk (fdatasync). On failure
    // the file is cut back to its last complete line, and the lines that did not get there
    // are written first by the next append.
    bool append(const RecordedDataEntry* entries, std::size_t count);
    // Tries once more to write the lines that earlier appends could not; returns the points
    // still not on disk.
    std::size_t catchUp();

    // The recording is safe elsewhere: deletes the file.
    void remove();
    // Closes the file without deleting it; recovery will finish the job.
    void release();

    bool isOpen() const { return fd_ >= 0; }
    // Points that the appends so far have not got on disk.
    std::size_t pendingPoints() const { return pendingPoints_; }

private:
    int fd_ = -1;
    std::string path_;
    off_t size_ = 0;       // bytes of complete lines on disk
    std::string pending_;  // lines not yet on disk
    std::size_t pendingPoints_ = 0;
};

// Reads a journal: the label from its first line, then every point line that reads. A last
// line without its newline is a write cut short; any other line that does not read makes the
// journal damaged and is skipped. False without a complete label line.
bool readJournal(const std::string& text, std::string& label, RecordedDataSet& points, bool& damaged);
