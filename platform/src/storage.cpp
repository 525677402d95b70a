/*
 * Keeps state in plain POSIX files: new content is written to a temporary file that is renamed
 * over its target, old content is read back as one string, and writers are ordered by flock on a
 * separate file. ReplaceWhole takes no lock, so a caller that reads, changes and writes back has
 * to hold a LockFile around the whole sequence. The lock needs its own file because the rename
 * puts a new inode under the target path, and a lock on the old one would not meet later openers.
 */
#include "storage.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zplat::storage {

namespace {

// write may take only part of the bytes, so each round continues from done; empty content makes no
// call and succeeds.
bool WriteAll(int fd, const std::string& bytes, int* err) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = n < 0 ? errno : EIO;  // a short write that makes no progress
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string DirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "a" lies in ".", "/a" in "/", and "x/y/a" in "x/y".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SyncFolder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);  // the rename is done; a folder that can't be flushed keeps it in memory
    ::close(fd);
}

}  // namespace

bool ReplaceWhole(const std::string& path, const std::string& bytes, mode_t mode, int* err,
                  const std::string& keepModeOf) {
    // The counter tells threads of one process apart and the pid tells processes apart; if a
    // leftover file still has the name, O_EXCL fails with EEXIST and the next number is tried.
    static std::atomic<unsigned> counter{0};
    int e = 0;
    const std::string dir = DirOf(path);
    const std::string base = BaseOf(path);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "/.~" + base + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (err) *err = errno;
        return false;
    }
    struct stat st{};
    // fchmod sets the bits exactly, without the umask that open applied to mode.
    if (!keepModeOf.empty() && ::stat(keepModeOf.c_str(), &st) == 0) (void)::fchmod(fd, st.st_mode & 07777);
    bool ok = WriteAll(fd, bytes, &e);
    // The flush comes before the rename, or a crash could leave the final name on content that
    // never reached the disk.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        e = errno;
    }
    // close runs after a failure too, but its error counts only if nothing failed earlier, so the
    // first errno is the one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        if (err) *err = e;
        return false;
    }
    SyncFolder(dir);
    return true;
}

Read ReadWhole(const std::string& path, std::string* out, int* err) {
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return errno == ENOENT ? Read::Missing : Read::Failed;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (err) *err = errno;
            ::close(fd);
            return Read::Failed;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Read::Ok;
}

bool MakeDirs(const std::string& dir, int* err) {
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        const std::string cur = dir.substr(0, next);
        // "/a/b" gives the prefixes "", "/a" and "/a/b"; the empty one is skipped, and EEXIST lets
        // existing folders pass.
        if (!cur.empty() && ::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) {
            if (err) *err = errno;
            return false;
        }
        pos = next + 1;
    }
    return true;
}

LockFile::LockFile(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // When the folder can't be made, fd_ stays -1: both lock calls then return false and Error()
    // keeps the reason.
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), &err_)) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) err_ = errno;
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

bool LockFile::Lock(bool exclusive) {
    if (fd_ < 0) return false;
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            err_ = errno;
            return false;
        }
    }
    return true;
}

bool LockFile::TryLock() {
    if (fd_ < 0) return false;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) {
            // A lock held elsewhere ends here as well, with EWOULDBLOCK in Error().
            err_ = errno;
            return false;
        }
    }
}

}  // namespace zplat::storage
