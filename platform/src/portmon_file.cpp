// Local ports: "NUL" drops the job, "FILE:" and file path ports write it to
// a file. The file is created (or emptied) at the start of the document and
// takes every byte; it can't be read back through the port.
#include "portmon_internal.h"

#include "win32/kernel.h"
#include "zplat/root.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zplat::portmon {

namespace {

class NulPort : public PortObject {
public:
    using PortObject::PortObject;
    bool StartDoc(const std::u16string&, DWORD, const DOC_INFO_1W*) override {
        inDoc_ = true;
        return true;
    }
    bool Write(const BYTE*, DWORD size, DWORD* written) override {
        *written = size;
        return true;
    }
    bool EndDoc() override {
        inDoc_ = false;
        return true;
    }
};

DWORD ErrnoToError(int e) {
    switch (e) {
        case ENOENT: case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES: case EPERM: case EISDIR: case EROFS: return ERROR_ACCESS_DENIED;
        case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
        default: return ERROR_WRITE_FAULT;
    }
}

class FilePort : public PortObject {
public:
    FilePort(const std::u16string& name, Kind kind) : PortObject(name), kind_(kind) {}
    ~FilePort() override { CloseFile(); }

    bool StartDoc(const std::u16string&, DWORD, const DOC_INFO_1W* doc) override {
        if (inDoc_) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        // A job's own output file comes first; "FILE:" falls back to the
        // configured path, a path port is its own file.
        std::u16string path = doc && doc->pOutputFile && *doc->pOutputFile ? std::u16string(doc->pOutputFile)
                              : kind_ == Kind::Path                        ? name_
                                                                           : FilePortPath();
        if (path.empty()) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        const std::string real = MapPath(path);
        if (real.empty()) {
            SetLastError(ERROR_BAD_PATHNAME);
            return false;
        }
        fd_ = ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            SetLastError(ErrnoToError(errno));
            return false;
        }
        inDoc_ = true;
        return true;
    }

    bool Write(const BYTE* data, DWORD size, DWORD* written) override {
        if (fd_ < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        DWORD done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *written = done;
                SetLastError(n < 0 ? ErrnoToError(errno) : ERROR_WRITE_FAULT);
                return false;
            }
            done += static_cast<DWORD>(n);
        }
        *written = done;
        return true;
    }

    bool EndDoc() override {
        inDoc_ = false;
        return CloseFile();
    }
    void Close() override { CloseFile(); }

private:
    bool CloseFile() {
        if (fd_ < 0) return true;
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0 && errno != EINTR) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        return true;
    }

    Kind kind_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<PortObject> NewNulPort(const std::u16string& name) { return std::make_unique<NulPort>(name); }
std::unique_ptr<PortObject> NewFilePort(const std::u16string& name, Kind kind) {
    return std::make_unique<FilePort>(name, kind);
}

}  // namespace zplat::portmon
