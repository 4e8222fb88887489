/*
 * Low-level POSIX file steps for the recording store: size-bounded whole-file reads, complete
 * writes, directory syncs, a blocking folder-wide flock, and creation or takeover of per-file
 * flocks. createLockedFile must run under the folder lock so that a fresh file is locked before
 * another store scans for leftovers. lockAbandonedFile only succeeds on files whose holding
 * descriptor is closed.
 */
#include "store/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>

namespace store_files {

namespace {

// Far beyond any real recording (a day of points at 20 Hz is about 250 MB of text) or label
// list; reading a larger file would only exhaust memory and abort the process.
constexpr std::size_t kMaxFileSize = std::size_t(1) << 30;

}  // namespace

ReadResult readRegularFile(const std::string& path, std::string& out)
{
    out.clear();
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the S_ISREG check after fstat
    // then rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? ReadResult::missing : ReadResult::unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return ReadResult::unreadable;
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
        // reserve or append can throw on a very large file; that becomes unreadable instead of
        // ending the process.
        ok = false;
    }
    ::close(fd);
    if (!ok) {
        // Swapping with an empty string frees the buffer, which clear would keep, so out is empty
        // and small on every failure.
        std::string().swap(out);
        return ReadResult::unreadable;
    }
    return ReadResult::ok;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // write may accept only part of the buffer, so the loop advances by what was written and
        // retries calls cut short by a signal.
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

bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

FolderLock::FolderLock(const std::string& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ >= 0) {
        // Waits until every other holder releases the lock, retrying only when a signal interrupts
        // the wait.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

FolderLock::~FolderLock()
{
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
    }
}

int createLockedFile(std::string& pathTemplate)
{
    // Not mkstemp: it makes files of mode 0600 whatever the umask.
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::minstd_rand rng(std::random_device{}());
    if (pathTemplate.size() < 6) {
        return -1;
    }
    const std::size_t at = pathTemplate.size() - 6;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        for (std::size_t i = 0; i < 6; ++i) {
            // sizeof kChars - 1 leaves out the terminating NUL, so each of the 62 letters and
            // digits can be picked.
            pathTemplate[at + i] = kChars[rng() % (sizeof kChars - 1)];
        }
        // With O_EXCL a taken name fails with EEXIST, which alone earns another try, up to 100;
        // any other error ends the search at once.
        fd = ::open(pathTemplate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) {
        return -1;
    }
    // A new file: nobody else can hold its lock yet.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::unlink(pathTemplate.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

int lockAbandonedFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    // LOCK_NB makes a file still held by a live store fail at once instead of waiting for that
    // store to finish.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace store_files
