// The file API on Windows paths: CreateFileW and friends, finds, folders of
// the machine, temporary names and the C runtime's wide file functions.
//
// Paths are mapped to real paths (zplat::MapPath) at entry; Linux errors
// become the Windows last errors that callers test for. Share modes are
// accepted and ignored: Linux has no mandatory sharing, and the package's
// readers and writers of shared files rely on whole-file replacement and
// their own locks, not on sharing violations. Handles are never inherited by
// started programs (every descriptor is close-on-exec).
#include "win32/files.h"
#include "names.h"

#include "handles.h"
#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111L
#endif
#ifndef ERROR_NEGATIVE_SEEK
#define ERROR_NEGATIVE_SEEK 131L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif

namespace zplat {

// Defined in root.cpp.
std::u16string FullWindowsPath(const std::u16string& path);
bool IsDevicePath(const std::u16string& path);

// Linux errno -> Windows last error. `path` (the real path involved, may be
// empty) tells a missing file from a missing folder.
DWORD LastErrorFromErrno(int err, const std::string& path) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT: {
        if (path.empty()) return ERROR_FILE_NOT_FOUND;
        size_t slash = path.find_last_of('/');
        std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        struct stat st;
        return (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND
                                                                        : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EIO:
        return ERROR_WRITE_FAULT;
    case EAGAIN:
        return ERROR_LOCK_VIOLATION;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

namespace {

std::mutex g_deviceMutex;
DeviceOpener g_deviceOpener = nullptr;

struct FileObject : KObject {
    explicit FileObject(int f) : KObject(KType::File), fd(f) {}
    ~FileObject() override {
        if (fd >= 0) close(fd);
    }
    bool Close() override {
        if (fd >= 0) close(fd);
        fd = -1;
        return true;
    }
    int fd;
};

struct FindObject : KObject {
    FindObject() : KObject(KType::Find) {}
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

void Fail(DWORD code) { SetLastError(code); }

void FailErrno(int err, const std::string& path = {}) { SetLastError(LastErrorFromErrno(err, path)); }

// The real path for a Windows path argument; empty (last error set) when it
// can't be mapped.
std::string Real(LPCWSTR path) {
    if (!path || !*path) {
        Fail(ERROR_PATH_NOT_FOUND);
        return {};
    }
    std::string real = MapPath(path);
    if (real.empty()) Fail(ERROR_BAD_PATHNAME);
    return real;
}

FileObject* LookupFile(HANDLE h) { return LookupHandleAs<FileObject>(h, KType::File); }

// Windows counts characters: on success the length without the terminator,
// when the buffer is too small the size needed including it.
UINT CopyOut(const std::u16string& s, LPWSTR buffer, size_t capacity) {
    if (!buffer || capacity <= s.size()) return static_cast<UINT>(s.size() + 1);
    std::copy(s.begin(), s.end(), buffer);
    buffer[s.size()] = 0;
    return static_cast<UINT>(s.size());
}

DWORD AttributesOf(const struct stat& st, bool isLink, bool targetIsDir) {
    DWORD attr = 0;
    if (isLink) {
        attr |= FILE_ATTRIBUTE_REPARSE_POINT;
        if (targetIsDir) attr |= FILE_ATTRIBUTE_DIRECTORY;
        return attr;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR)) attr |= FILE_ATTRIBUTE_READONLY;
    return attr ? attr : FILE_ATTRIBUTE_NORMAL;
}

// Attributes of a real path without following a final link.
bool RealAttributes(const std::string& real, DWORD* attr, struct stat* out = nullptr) {
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) return false;
    bool isLink = S_ISLNK(st.st_mode);
    bool targetDir = false;
    if (isLink) {
        struct stat target;
        targetDir = stat(real.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    *attr = AttributesOf(st, isLink, targetDir);
    if (out) *out = st;
    return true;
}

FILETIME ToFileTime(const struct timespec& ts) {
    // 100 ns intervals since 1601-01-01.
    uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

bool IsReadOnlyFile(const std::string& real, bool followLink = false) {
    struct stat st;
    int r = followLink ? stat(real.c_str(), &st) : lstat(real.c_str(), &st);
    return r == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}

int OpenRetry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Copies file contents; false with errno set on failure.
bool CopyContents(int in, int out) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (w == 0) {
                errno = ENOSPC;
                return false;
            }
            off += w;
        }
    }
}

// Copy of a real file; `exclusive` fails on an existing target. Sets the
// last error on failure and removes a partial target it created.
bool CopyReal(const std::string& from, const std::string& to, bool exclusive) {
    int in = OpenRetry(from.c_str(), O_RDONLY, 0);
    if (in < 0) {
        FailErrno(errno, from);
        return false;
    }
    struct stat sst;
    if (fstat(in, &sst) != 0 || S_ISDIR(sst.st_mode)) {
        close(in);
        Fail(ERROR_ACCESS_DENIED);
        return false;
    }
    mode_t mode = sst.st_mode & 0777;
    bool created = false;
    int out = OpenRetry(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode | S_IWUSR);
    if (out >= 0) {
        created = true;
    } else if (errno == EEXIST && !exclusive) {
        out = OpenRetry(to.c_str(), O_WRONLY, 0);
    } else if (errno == EEXIST) {
        close(in);
        Fail(ERROR_FILE_EXISTS);
        return false;
    }
    if (out < 0) {
        int e = errno;
        close(in);
        FailErrno(e, to);
        return false;
    }
    struct stat dst;
    if (fstat(out, &dst) == 0 && dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino) {
        // Copying a file onto itself would truncate the source.
        close(in);
        close(out);
        Fail(ERROR_SHARING_VIOLATION);
        return false;
    }
    bool ok = (created || ftruncate(out, 0) == 0) && CopyContents(in, out);
    int e = errno;
    close(in);
    if (close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        if (created) unlink(to.c_str());
        FailErrno(e, to);
        return false;
    }
    if (created && !(sst.st_mode & S_IWUSR)) chmod(to.c_str(), mode);
    return true;
}


// '*' any run, '?' one character; both strings already in one case (FoldCase).
bool WildMatch(const std::u16string& pat, const std::u16string& name) {
    size_t p = 0, n = 0, starP = std::u16string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == u'?' || pat[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pat.size() && pat[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::u16string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == u'*') ++p;
    return p == pat.size();
}

// As on Windows, a trailing ".*" also matches names without an extension
// ("*.*" matches everything, "name.*" matches "name").
bool FindMatch(const std::u16string& pat, const std::u16string& name) {
    if (WildMatch(pat, name)) return true;
    if (pat.size() >= 2 && pat.compare(pat.size() - 2, 2, u".*") == 0) {
        return WildMatch(pat.substr(0, pat.size() - 2), name);
    }
    return false;
}

std::string JoinReal(const std::string& dir, const std::string& name) {
    return (dir == "/" ? "" : dir) + "/" + name;
}

}  // namespace

void SetDeviceOpener(DeviceOpener opener) {
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    g_deviceOpener = opener;
}

}  // namespace zplat

using namespace zplat;

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD /*share*/, LPSECURITY_ATTRIBUTES /*sa*/, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    // The null device, as Windows names it.
    if (path &&
        (lstrcmpiW(path, u"NUL") == 0 || lstrcmpiW(path, u"NUL:") == 0 || lstrcmpiW(path, u"\\\\.\\NUL") == 0)) {
        int fd = OpenRetry("/dev/null", O_RDWR, 0);
        if (fd < 0) {
            FailErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = RegisterHandle(new FileObject(fd));
        if (h && h != INVALID_HANDLE_VALUE) SetLastError(ERROR_SUCCESS);
        return h ? h : INVALID_HANDLE_VALUE;
    }
    if (path && IsDevicePath(path)) {
        DeviceOpener opener;
        {
            std::lock_guard<std::mutex> lock(g_deviceMutex);
            opener = g_deviceOpener;
        }
        if (!opener) {
            Fail(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return opener(path, access, flagsAndAttributes);
    }
    std::string real = Real(path);
    if (real.empty()) return INVALID_HANDLE_VALUE;

    constexpr DWORD kReadData = 0x0001, kWriteData = 0x0002, kGenericAll = 0x10000000;
    const bool wantRead = access & (GENERIC_READ | kReadData | kGenericAll);
    const bool wantWrite = access & (GENERIC_WRITE | kWriteData | kGenericAll);
    const bool wantAppend = !wantWrite && (access & FILE_APPEND_DATA);
    int flags;
    if ((wantWrite || wantAppend) && wantRead) {
        flags = O_RDWR;
    } else if (wantWrite || wantAppend) {
        flags = O_WRONLY;
    } else {
        flags = O_RDONLY;
    }
    if (wantAppend) flags |= O_APPEND;
    if (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
    const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

    // Windows refuses to write to a file with the read-only attribute (here:
    // no owner write permission), whoever asks.
    if ((wantWrite || wantAppend || disposition == CREATE_ALWAYS) && disposition != CREATE_NEW &&
        IsReadOnlyFile(real, !(flags & O_NOFOLLOW))) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int fd = -1;
    bool existed = false;
    switch (disposition) {
    case CREATE_NEW:
        fd = OpenRetry(real.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
            Fail(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        fd = OpenRetry(real.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
            // It exists: open it (not creating again: a link is refused above
            // through O_NOFOLLOW, and a dangling link is created through, as a
            // plain open would).
            existed = true;
            if (disposition == CREATE_ALWAYS) {
                fd = OpenRetry(real.c_str(), flags | O_CREAT | O_TRUNC, mode);
            } else {
                fd = OpenRetry(real.c_str(), flags | O_CREAT, mode);
            }
        }
        break;
    case OPEN_EXISTING:
        fd = OpenRetry(real.c_str(), flags, 0);
        break;
    case TRUNCATE_EXISTING:
        if (!wantWrite) {
            Fail(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        fd = OpenRetry(real.c_str(), flags | O_TRUNC, 0);
        break;
    default:
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        if (errno == ELOOP && (flags & O_NOFOLLOW)) {
            Fail(ERROR_ACCESS_DENIED);
        } else {
            FailErrno(errno, real);
        }
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder is not a file (Windows needs backup semantics for that).
        close(fd);
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = RegisterHandle(new FileObject(fd));
    if (!h || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    if (!path) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0) {
        Fail(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string wide(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), n);
    return CreateFileW(wide.c_str(), access, share, sa, disposition, flagsAndAttributes, templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped) {
    if (read) *read = 0;
    FileObject* f = LookupFile(file);
    if (!f) return FALSE;
    if (overlapped || (!buffer && toRead)) {
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD total = 0;
    auto* p = static_cast<char*>(buffer);
    while (total < toRead) {
        ssize_t n = ::read(f->fd, p + total, toRead - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (read) *read = total;
            Fail(errno == EBADF ? ERROR_ACCESS_DENIED : (errno == EIO ? ERROR_READ_FAULT : LastErrorFromErrno(errno, {})));
            return FALSE;
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
    }
    if (read) *read = total;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped) {
    if (written) *written = 0;
    FileObject* f = LookupFile(file);
    if (!f) return FALSE;
    if (overlapped || (!buffer && toWrite)) {
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD total = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (total < toWrite) {
        ssize_t n = ::write(f->fd, p + total, toWrite - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = total;
            Fail(errno == EBADF ? ERROR_ACCESS_DENIED : LastErrorFromErrno(errno, {}));
            return FALSE;
        }
        if (n == 0) {
            if (written) *written = total;
            Fail(ERROR_DISK_FULL);
            return FALSE;
        }
        total += static_cast<DWORD>(n);
    }
    if (written) *written = total;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    FileObject* f = LookupFile(file);
    if (!f) return FALSE;
    if (fsync(f->fd) != 0 && errno != EINVAL) {
        FailErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LONGLONG distance, LONGLONG* newPosition, DWORD method) {
    FileObject* f = LookupFile(file);
    if (!f) return FALSE;
    int whence;
    switch (method) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    off_t r = lseek(f->fd, static_cast<off_t>(distance), whence);
    if (r < 0) {
        Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : LastErrorFromErrno(errno, {}));
        return FALSE;
    }
    if (newPosition) *newPosition = static_cast<LONGLONG>(r);
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    LONGLONG off;
    if (distanceHigh) {
        off = static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                    static_cast<uint32_t>(distance));
    } else {
        off = distance;
    }
    LONGLONG pos = 0;
    if (!SetFilePointerEx(file, off, &pos, method)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) {
        *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
    } else if (static_cast<uint64_t>(pos) > 0xFFFFFFFFull) {
        // The position doesn't fit the single 32-bit result.
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    SetLastError(NO_ERROR);  // callers tell 0xFFFFFFFF apart by the last error
    return static_cast<DWORD>(pos);
}

BOOL SetEndOfFile(HANDLE file) {
    FileObject* f = LookupFile(file);
    if (!f) return FALSE;
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->fd, pos) != 0) {
        Fail(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : LastErrorFromErrno(errno, {}));
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LONGLONG* size) {
    FileObject* f = LookupFile(file);
    if (!f) return FALSE;
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        FailErrno(errno);
        return FALSE;
    }
    if (size) *size = static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LONGLONG size = 0;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(size);
}

BOOL DeleteFileW(LPCWSTR path) {
    std::string real = Real(path);
    if (real.empty()) return FALSE;
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) {
        FailErrno(errno, real);
        return FALSE;
    }
    // A folder isn't deleted as a file, and a read-only file isn't deleted
    // at all, as on Windows.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))) {
        Fail(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (unlink(real.c_str()) != 0) {
        FailErrno(errno, real);
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (!to) {
        Fail(ERROR_INVALID_PARAMETER);  // delayed deletion at reboot is not offered
        return FALSE;
    }
    std::string src = Real(from);
    if (src.empty()) return FALSE;
    std::string dst = Real(to);
    if (dst.empty()) return FALSE;
    struct stat sst;
    if (lstat(src.c_str(), &sst) != 0) {
        FailErrno(errno, src);
        return FALSE;
    }
    if (dst == src) {
        // The names differ only in case (the target matched the source
        // ignoring case): rename to the name as given.
        std::u16string t = to;
        size_t cut = t.find_last_of(u"\\/");
        std::string last = Utf16ToUtf8(cut == std::u16string::npos ? t : t.substr(cut + 1));
        size_t slash = src.find_last_of('/');
        dst = src.substr(0, slash + 1) + last;
        if (dst == src) return TRUE;
    }
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    int r;
    if (replace) {
        if (IsReadOnlyFile(dst)) {
            Fail(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        r = rename(src.c_str(), dst.c_str());
    } else {
        r = renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS) && !S_ISDIR(sst.st_mode)) {
            // A file system without no-replace renames: link() fails on an
            // existing target just as atomically.
            r = link(src.c_str(), dst.c_str());
            if (r == 0) unlink(src.c_str());
        }
    }
    if (r == 0) return TRUE;
    int e = errno;
    if (e == EEXIST || (e == ENOTEMPTY && !replace)) {
        Fail(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (e == EXDEV) {
        if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(sst.st_mode)) {
            Fail(ERROR_NOT_SAME_DEVICE);
            return FALSE;
        }
        if (!replace) {
            struct stat dstat;
            if (lstat(dst.c_str(), &dstat) == 0) {
                Fail(ERROR_ALREADY_EXISTS);
                return FALSE;
            }
        }
        if (!CopyReal(src, dst, !replace)) {
            if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        unlink(src.c_str());
        return TRUE;
    }
    FailErrno(e, e == ENOENT ? dst : src);
    return FALSE;
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    std::string src = Real(from);
    if (src.empty()) return FALSE;
    std::string dst = Real(to);
    if (dst.empty()) return FALSE;
    return CopyReal(src, dst, failIfExists) ? TRUE : FALSE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES /*sa*/) {
    std::string real = Real(path);
    if (real.empty()) return FALSE;
    if (mkdir(real.c_str(), 0777) != 0) {
        if (errno == ENOENT) {
            Fail(ERROR_PATH_NOT_FOUND);
        } else {
            FailErrno(errno, real);
        }
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    std::string real = Real(path);
    if (real.empty()) return FALSE;
    struct stat st;
    if (lstat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        Fail(ERROR_DIRECTORY);
        return FALSE;
    }
    if (rmdir(real.c_str()) != 0) {
        FailErrno(errno == EEXIST ? ENOTEMPTY : errno, real);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    std::string real = Real(path);
    if (real.empty()) return INVALID_FILE_ATTRIBUTES;
    DWORD attr = 0;
    if (!RealAttributes(real, &attr)) {
        FailErrno(errno, real);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attr;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (!pattern || !*pattern || !data) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string pat = pattern;
    size_t cut = pat.find_last_of(u"\\/");
    std::u16string dirPart, namePart;
    if (cut != std::u16string::npos) {
        dirPart = pat.substr(0, cut + 1);
        namePart = pat.substr(cut + 1);
    } else if (pat.size() >= 2 && pat[1] == u':') {
        dirPart = pat.substr(0, 2);
        namePart = pat.substr(2);
    } else {
        dirPart = u".";
        namePart = pat;
    }
    if (namePart.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir = MapPath(dirPart);
    if (dir.empty()) {
        Fail(ERROR_BAD_PATHNAME);
        return INVALID_HANDLE_VALUE;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : LastErrorFromErrno(errno, dir));
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string lowPat = zplat::FoldCase(namePart);
    std::vector<std::pair<std::u16string, WIN32_FIND_DATAW>> found;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::u16string wname = Utf8ToUtf16(e->d_name);
        if (wname.size() >= MAX_PATH) continue;
        std::u16string low = zplat::FoldCase(wname);
        if (!FindMatch(lowPat, low)) continue;
        std::string full = JoinReal(dir, e->d_name);
        DWORD attr = 0;
        struct stat st;
        if (!RealAttributes(full, &attr, &st)) continue;  // vanished meanwhile
        WIN32_FIND_DATAW fd{};
        fd.dwFileAttributes = attr;
        fd.ftCreationTime = ToFileTime(st.st_ctim);
        fd.ftLastAccessTime = ToFileTime(st.st_atim);
        fd.ftLastWriteTime = ToFileTime(st.st_mtim);
        if (!S_ISDIR(st.st_mode)) {
            fd.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
            fd.nFileSizeLow = static_cast<DWORD>(st.st_size);
        }
        std::copy(wname.begin(), wname.end(), fd.cFileName);
        fd.cFileName[wname.size()] = 0;
        found.emplace_back(low, fd);
    }
    closedir(d);
    if (found.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Sorted without regard to case, as NTFS lists a folder.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto* obj = new FindObject();
    for (auto& f : found) obj->entries.push_back(f.second);
    *data = obj->entries[0];
    obj->next = 1;
    HANDLE h = RegisterHandle(obj);
    if (!h || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
    auto* f = LookupHandleAs<FindObject>(find, KType::Find);
    if (!f) return FALSE;
    if (!data) {
        Fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (f->next >= f->entries.size()) {
        Fail(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = f->entries[f->next++];
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    if (!LookupHandleAs<FindObject>(find, KType::Find)) return FALSE;
    return CloseHandle(find);
}

namespace {

std::u16string SystemDir() { return u"C:\\Windows\\System32"; }
std::u16string WindowsDir() { return u"C:\\Windows"; }
std::u16string UserTempDir() { return u"C:\\Users\\" + UserName() + u"\\AppData\\Local\\Temp\\"; }

}  // namespace

UINT GetSystemDirectoryW(LPWSTR buffer, UINT capacity) {
    RootDir();  // the folders exist once their names are handed out
    return CopyOut(SystemDir(), buffer, capacity);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT capacity) {
    RootDir();
    std::u16string w = SystemDir();
    int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return 0;
    if (!buffer || capacity <= static_cast<UINT>(n)) return static_cast<UINT>(n + 1);
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), buffer, n, nullptr, nullptr);
    buffer[n] = 0;
    return static_cast<UINT>(n);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT capacity) {
    RootDir();
    return CopyOut(WindowsDir(), buffer, capacity);
}

DWORD GetTempPathW(DWORD capacity, LPWSTR buffer) {
    RootDir();
    return CopyOut(UserTempDir(), buffer, capacity);
}

DWORD GetCurrentDirectoryW(DWORD capacity, LPWSTR buffer) {
    std::u16string cwd = FullWindowsPath(u".");
    if (cwd.empty()) {
        Fail(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    return CopyOut(cwd, buffer, capacity);
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD capacity, LPWSTR buffer, LPWSTR* filePart) {
    if (filePart) *filePart = nullptr;
    if (!path || !*path) {
        Fail(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string full = FullWindowsPath(path);
    if (full.empty()) {
        Fail(ERROR_INVALID_NAME);
        return 0;
    }
    UINT n = CopyOut(full, buffer, capacity);
    if (n == full.size() && filePart && full.back() != u'\\') {
        size_t cut = full.find_last_of(u'\\');
        *filePart = buffer + (cut == std::u16string::npos ? 0 : cut + 1);
    }
    return n;
}

UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
    if (!folder || !tempFileName) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string dir = *folder ? folder : u".";
    DWORD attr = GetFileAttributesW(dir.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
        Fail(ERROR_DIRECTORY);
        return 0;
    }
    if (dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
    std::u16string pre;
    if (prefix) {
        for (int i = 0; i < 3 && prefix[i]; ++i) pre += prefix[i];
    }
    if (dir.size() + pre.size() + 8 >= MAX_PATH) {
        Fail(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    auto nameFor = [&](UINT n) {
        WCHAR hex[8];
        StringCchPrintfW(hex, 8, u"%04X", n & 0xFFFF);
        return dir + pre + hex + u".tmp";
    };
    auto deliver = [&](const std::u16string& name) {
        std::copy(name.begin(), name.end(), tempFileName);
        tempFileName[name.size()] = 0;
    };
    if (unique != 0) {
        deliver(nameFor(unique));
        SetLastError(ERROR_SUCCESS);
        return unique;
    }
    static thread_local std::mt19937 rng{std::random_device{}()};
    const UINT start = std::uniform_int_distribution<UINT>(1, 0xFFFF)(rng);
    for (UINT i = 0; i < 0xFFFF; ++i) {
        const UINT n = (start - 1 + i) % 0xFFFF + 1;
        const std::u16string name = nameFor(n);
        const std::string real = MapPath(name);
        if (real.empty()) {
            Fail(ERROR_BAD_PATHNAME);
            return 0;
        }
        int fd = OpenRetry(real.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            close(fd);
            deliver(name);
            SetLastError(ERROR_SUCCESS);
            return n;
        }
        if (errno != EEXIST) {
            FailErrno(errno, real);
            return 0;
        }
    }
    Fail(ERROR_FILE_EXISTS);
    return 0;
}

FILE* _wfopen(LPCWSTR path, LPCWSTR mode) {
    if (!path || !mode) {
        errno = EINVAL;
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Windows mode letters: r w a + and x are the fopen ones; b and t (no
    // newline translation here: files are always binary), and the commit and
    // caching hints c n N S R T D are dropped; an encoding (", ccs=") is not
    // offered.
    std::string m;
    for (const WCHAR* c = mode; *c; ++c) {
        switch (*c) {
        case u'r':
        case u'w':
        case u'a':
        case u'+':
        case u'x':
            m += static_cast<char>(*c);
            break;
        case u'b':
        case u't':
        case u'c':
        case u'n':
        case u'N':
        case u'S':
        case u'R':
        case u'T':
        case u'D':
        case u' ':
            break;
        default:
            errno = EINVAL;
            Fail(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    if (m.empty() || (m[0] != 'r' && m[0] != 'w' && m[0] != 'a')) {
        errno = EINVAL;
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string real = Real(path);
    if (real.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    m += 'e';  // close-on-exec
    FILE* f = fopen(real.c_str(), m.c_str());
    if (!f) {
        FailErrno(errno, real);
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EACCES;
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return f;
}

namespace {

int ErrnoFromLastError(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;  // what the Windows runtime reports for these
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DISK_FULL:
        return ENOSPC;
    default:
        return EINVAL;
    }
}

}  // namespace

int _wrename(LPCWSTR from, LPCWSTR to) {
    if (MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED)) return 0;
    errno = ErrnoFromLastError(GetLastError());
    return -1;
}

int _wremove(LPCWSTR path) {
    if (DeleteFileW(path)) return 0;
    errno = ErrnoFromLastError(GetLastError());
    return -1;
}
