// The platform's one way to keep state in files, for the profile files, the
// registry store and the spooler's records: whole files replaced at once
// (a reader, and a process killed in the middle of a write, see the old
// content or the new one, never a part), lock files that order writers
// across threads and processes, and folder creation. Errors are errno
// values; each caller maps them to its own error codes.
#pragma once

#include <string>
#include <sys/types.h>

namespace zplat::storage {

// Replaces `path` by `bytes`: an exclusive temporary file in the same folder
// (a hidden name that no folder listing of the platform takes for a record),
// written, flushed to disk, renamed over the original, and the folder
// flushed so that the rename survives a crash. The original is untouched on
// any failure, and false comes with *err. `mode` is the new file's
// permission (the umask applies); `keepModeOf`, when it names an existing
// file, gives its permission instead.
bool ReplaceWhole(const std::string& path, const std::string& bytes, mode_t mode, int* err,
                  const std::string& keepModeOf = std::string());

enum class Read { Ok, Missing, Failed };
// The whole content of `path`; Missing when there is no such file.
Read ReadWhole(const std::string& path, std::string* out, int* err = nullptr);

// Creates `dir` and its missing parents.
bool MakeDirs(const std::string& dir, int* err = nullptr);

// A lock file: flock() on a file of its own, created (with its folder) on
// first use. flock() locks belong to the open file description, so each
// LockFile object excludes the others in this process as well as other
// processes. The lock goes with the object (or with the process).
class LockFile {
public:
    explicit LockFile(const std::string& path);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    bool Lock(bool exclusive = true);  // waits
    bool TryLock();                    // exclusive, without waiting
    bool IsOpen() const { return fd_ >= 0; }
    int Error() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
};

}  // namespace zplat::storage
