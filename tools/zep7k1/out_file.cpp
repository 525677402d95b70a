// The --out writer: atomic replacement of regular files, in-place writing
// of devices and FIFOs.
#include "out_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zcli {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; the close's own error counts (NFS reports late writes there).
    bool Close() {
        const int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }
};

std::string Why(int err) { return err == ENOSPC ? "no space left on the device" : std::strerror(err); }

// Writes all of the open file `in` to `out`; false with errno set.
bool CopyAll(int in, int out) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (w == 0) {
                errno = EIO;
                return false;
            }
            done += w;
        }
    }
}

std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A device or FIFO: opened without creating or truncating, written in place.
bool WriteInPlace(int in, const std::string& target, const std::string& shown, std::string* error) {
    Fd out(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (out.fd < 0) return (*error = "cannot write '" + shown + "': " + Why(errno), false);
    struct stat st {};
    if (::fstat(out.fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)))
        return (*error = "cannot write '" + shown + "': it changed while it was opened", false);
    if (!CopyAll(in, out.fd)) return (*error = "cannot write '" + shown + "': " + Why(errno), false);
    // A block device keeps data in the cache until synced; character devices
    // and FIFOs have nothing to sync.
    if (S_ISBLK(st.st_mode) && ::fsync(out.fd) != 0)
        return (*error = "cannot write '" + shown + "': " + Why(errno), false);
    if (!out.Close()) return (*error = "cannot write '" + shown + "': " + Why(errno), false);
    return true;
}

// A regular file or a new name: a temporary file beside it, synced and
// renamed over it.
bool ReplaceAtomically(int in, const std::string& target, const struct stat* old, const std::string& shown,
                       std::string* error) {
    const std::string folder = Folder(target);
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = folder + "/." + base + ".XXXXXX";
    Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
    if (out.fd < 0) return (*error = "cannot write '" + shown + "': " + Why(errno), false);
    auto failed = [&](int err) {
        ::unlink(tmp.c_str());
        *error = "cannot write '" + shown + "': " + Why(err);
        return false;
    };
    // The permissions an existing file had, else those a new file gets.
    mode_t mode = 0;
    if (old) {
        mode = old->st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(out.fd, mode) != 0) return failed(errno);
    // An existing file keeps its owner where we may give it (as root).
    if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) (void)::fchown(out.fd, old->st_uid, old->st_gid);
    if (!CopyAll(in, out.fd)) return failed(errno);
    if (::fsync(out.fd) != 0) return failed(errno);
    if (!out.Close()) return failed(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);
    // The rename itself is on the disk once the folder is.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) (void)::fsync(dir.fd);
    return true;
}

}  // namespace

bool WriteOutFile(const std::string& from, const std::string& to, std::string* error) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return (*error = "cannot read the job's stream: " + Why(errno), false);

    std::string target = to;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // The link stays; what it points to is written.
        char* real = ::realpath(to.c_str(), nullptr);
        if (!real) return (*error = "cannot write '" + to + "': it is a link to nothing", false);
        target = real;
        std::free(real);
    }
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return (*error = "cannot write '" + to + "': " + Why(errno), false);
        return ReplaceAtomically(in.fd, target, nullptr, to, error);
    }
    if (S_ISREG(st.st_mode)) return ReplaceAtomically(in.fd, target, &st, to, error);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) return WriteInPlace(in.fd, target, to, error);
    *error = "cannot write '" + to + "': " + (S_ISDIR(st.st_mode) ? "is a folder" : "is not a file, device or FIFO");
    return false;
}

}  // namespace zcli
