// Page spool storage: the per-page files of a job's spool folder and the
// job-build file that collects the pages of several documents.
//
// Records are raw little-endian structures; every length read back is
// checked against the file's size and SP_MAX_RECORD_BYTES before anything
// is allocated or read for it, so a file cut short by a crash or written
// by someone else is met by a read failure, never by a huge allocation or a
// read past the record.
//
// The job-build file lies in the shared data folder, which every user may
// write to: it is never opened through a link (a link in its place fails
// the access), it is created open to its owner only, and each user has a
// file of their own, so that one user's flush sends only that user's pages.
#include "common/dbg.h"
#include "common/misc.h"
#include "spool/spool.h"
#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kRecordBytes = sizeof(SP_PAGEHEADER);

// A file handle closed on every path out.
class File {
public:
    explicit File(HANDLE h) : h_(h) {}
    ~File() {
        if (ok()) CloseHandle(h_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// Holds the job-build file's named mutex for the scope.
class JobBuildLock {
public:
    JobBuildLock() : h_(CreateMutexW(nullptr, FALSE, SP_JOBBUILD_MUTEX)) {
        if (!h_) return;
        const DWORD r = WaitForSingleObject(h_, INFINITE);
        owned_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
    ~JobBuildLock() {
        if (owned_) ReleaseMutex(h_);
        if (h_) CloseHandle(h_);
    }
    JobBuildLock(const JobBuildLock&) = delete;
    JobBuildLock& operator=(const JobBuildLock&) = delete;
    bool owned() const { return owned_; }

private:
    HANDLE h_;
    bool owned_ = false;
};

bool ReadExact(HANDLE h, void* buffer, DWORD bytes) {
    auto* p = static_cast<BYTE*>(buffer);
    DWORD done = 0;
    while (done < bytes) {
        DWORD got = 0;
        if (!ReadFile(h, p + done, bytes - done, &got, nullptr) || got == 0) return false;
        done += got;
    }
    return true;
}

bool WriteExact(HANDLE h, const void* buffer, DWORD bytes) {
    const auto* p = static_cast<const BYTE*>(buffer);
    DWORD done = 0;
    while (done < bytes) {
        DWORD put = 0;
        if (!WriteFile(h, p + done, bytes - done, &put, nullptr) || put == 0) return false;
        done += put;
    }
    return true;
}

bool SeekTo(HANDLE h, LONGLONG at) { return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0; }

LONGLONG FileSize(HANDLE h) {
    LONGLONG size = -1;
    if (!GetFileSizeEx(h, &size)) return -1;
    return size;
}

// A record header whose payload fits in the file from `at` on and under the
// maximum.
bool RecordFits(const SP_PAGEHEADER& rec, LONGLONG at, LONGLONG fileSize) {
    if (rec.dataLen > SP_MAX_RECORD_BYTES) return false;
    return at + kRecordBytes + static_cast<LONGLONG>(rec.dataLen) <= fileSize;
}

std::u16string PagePath(LPCWSTR folder, DWORD page) {
    std::u16string path(folder ? folder : WSTR(""));
    if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
    WCHAR name[16];
    StringCchPrintfW(name, 16, WSTR("%08d"), static_cast<int>(page));
    return path + name;
}

// Never through a link planted in the file's place.
HANDLE OpenExisting(LPCWSTR path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The job-build file opened and its header read and checked; *fileSize
// gets the file's size. Messages as the callers' traces name them.
bool OpenJobBuild(LPCWSTR fn, LPCWSTR file, File* out, SP_FILEHEADER* header, LONGLONG* fileSize, bool withPath) {
    if (!out->ok()) {
        if (withPath)
            Dbg_Error(fn, WSTR("create Spool file for read fail, %s"), file ? file : WSTR(""));
        else
            Dbg_Error(fn, WSTR("create Spool file for read fail"));
        return false;
    }
    *fileSize = FileSize(out->get());
    if (*fileSize < 0 || !SeekTo(out->get(), 0)) {
        Dbg_Error(fn, WSTR("seek file pointer fail"));
        return false;
    }
    if (*fileSize < static_cast<LONGLONG>(SP_FILEHEADER_BYTES) || !ReadExact(out->get(), header, sizeof *header) ||
        header->headerSize != SP_FILEHEADER_BYTES) {
        Dbg_Error(fn, WSTR("read spool file header fail"));
        return false;
    }
    Dbg_Print(1, WSTR("spHeader.pages = %d"), static_cast<int>(header->pages));
    return true;
}

// Walks `count` records from the first one; *at ends at the record after
// them. The current record header is left in *rec.
bool SkipRecords(LPCWSTR fn, HANDLE h, DWORD count, LONGLONG fileSize, LONGLONG* at, SP_PAGEHEADER* rec) {
    *at = SP_FILEHEADER_BYTES;
    for (DWORD k = 0; k < count; ++k) {
        if (!SeekTo(h, *at)) {
            Dbg_Error(fn, WSTR("llseek spool file start pos fail"));
            return false;
        }
        if (*at + kRecordBytes > fileSize || !ReadExact(h, rec, kRecordBytes)) {
            Dbg_Error(fn, WSTR("read spool file header fail"));
            return false;
        }
        if (!RecordFits(*rec, *at, fileSize)) {
            Dbg_Error(fn, WSTR("record %d: data length %d passes the end of the file"), static_cast<int>(k),
                      static_cast<int>(rec->dataLen));
            return false;
        }
        *at += kRecordBytes + rec->dataLen;
    }
    return true;
}

// The record of page `page`: its header in *rec, the file positioned at its
// payload.
bool FindRecord(LPCWSTR fn, LPCWSTR file, DWORD page, File* f, SP_PAGEHEADER* rec) {
    SP_FILEHEADER header{};
    LONGLONG size = 0;
    if (!OpenJobBuild(fn, file, f, &header, &size, false)) return false;
    if (header.pages == 0 || page > header.pages - 1) {
        Dbg_Error(fn, WSTR("index %d error, total pages %d"), static_cast<int>(page), static_cast<int>(header.pages));
        return false;
    }
    LONGLONG at = 0;
    if (!SkipRecords(fn, f->get(), page, size, &at, rec)) return false;
    if (!SeekTo(f->get(), at)) {
        Dbg_Error(fn, WSTR("llseek spool file start pos fail"));
        return false;
    }
    if (at + kRecordBytes > size || !ReadExact(f->get(), rec, kRecordBytes)) {
        Dbg_Error(fn, WSTR("read spool file header fail"));
        return false;
    }
    if (!RecordFits(*rec, at, size)) {
        Dbg_Error(fn, WSTR("record %d: data length %d passes the end of the file"), static_cast<int>(page),
                  static_cast<int>(rec->dataLen));
        return false;
    }
    return true;
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

// --- per-page files ---

int SP_WritePageFile(LPCWSTR folder, DWORD page, const SP_PAGEHEADER* header, const BYTE* payload) {
    DbgScope scope(WSTR("SP_WritePageFile"));
    Dbg_Print(1, WSTR("Open Spool file %s for read"), folder ? folder : WSTR(""));
    if (!folder || !folder[0] || !header || (header->dataLen && !payload)) {
        Dbg_Error(WSTR("SP_WritePageFile"), WSTR("create Spool file for read fail"));
        return 0;
    }
    const std::u16string path = PagePath(folder, page);
    Dbg_Print(1, WSTR("Create %s"), path.c_str());
    File f(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f.ok()) {
        Dbg_Error(WSTR("SP_WritePageFile"), WSTR("create Spool file for read fail"));
        return 0;
    }
    Dbg_Print(1, WSTR("lpPageHeader.width = %d"), static_cast<int>(header->width));
    Dbg_Print(1, WSTR("lpPageHeader.height = %d"), static_cast<int>(header->height));
    if (!WriteExact(f.get(), header, kRecordBytes)) {
        Dbg_Error(WSTR("SP_WritePageFile"), WSTR("write spool page header fail"));
        return 0;
    }
    Dbg_Print(1, WSTR("write page info done"));
    if (header->dataLen && !WriteExact(f.get(), payload, header->dataLen)) {
        Dbg_Error(WSTR("SP_WritePageFile"), WSTR("write spool page data fail"));
        return 0;
    }
    Dbg_Print(1, WSTR("out rc = %d"), 1);
    return 1;
}

int SP_ReadPageFile(LPCWSTR folder, DWORD page, SP_PAGEHEADER* header, BYTE* buffer, DWORD bufferSize) {
    DbgScope scope(WSTR("SP_ReadPageFile"));
    const std::u16string path = PagePath(folder, page);
    Dbg_Print(1, WSTR("Read file %s"), path.c_str());
    if (!header) return 0;
    File f(OpenExisting(path.c_str()));
    if (!folder || !folder[0] || !f.ok()) {
        Dbg_Error(WSTR("SP_ReadPageFile"), WSTR("create Spool file for read fail"));
        return 0;
    }
    const LONGLONG size = FileSize(f.get());
    SP_PAGEHEADER rec{};
    if (size < static_cast<LONGLONG>(kRecordBytes) || !ReadExact(f.get(), &rec, kRecordBytes)) {
        Dbg_Error(WSTR("SP_ReadPageFile"), WSTR("read spool file header fail"));
        return 0;
    }
    if (!RecordFits(rec, 0, size)) {
        Dbg_Error(WSTR("SP_ReadPageFile"), WSTR("data length %d passes the end of the file (%d bytes)"),
                  static_cast<int>(rec.dataLen), static_cast<int>(size));
        return 0;
    }
    *header = rec;
    if (!buffer) return 1;
    if (bufferSize < rec.dataLen) {
        Dbg_Error(WSTR("SP_ReadPageFile"), WSTR("buffer to small %d / %d"), static_cast<int>(bufferSize),
                  static_cast<int>(rec.dataLen));
        return 0;
    }
    if (rec.dataLen && !ReadExact(f.get(), buffer, rec.dataLen)) {
        Dbg_Error(WSTR("SP_ReadPageFile"), WSTR("read spool file header fail"));
        return 0;
    }
    return 1;
}

// --- the job-build file ---

int MISC_SP_WritePageData(LPCWSTR file, const SP_PAGEHEADER* header, const BYTE* payload) {
    DbgScope scope(WSTR("MISC_SP_WritePageData"));
    constexpr LPCWSTR fn = WSTR("MISC_SP_WritePageData");
    Dbg_Print(1, WSTR("Open Spool file %s for read"), file ? file : WSTR(""));
    if (!file || !file[0] || !header || (header->dataLen && !payload) || header->dataLen > SP_MAX_RECORD_BYTES) {
        Dbg_Error(fn, WSTR("create Spool file for read fail"));
        return 0;
    }
    JobBuildLock lock;
    if (!lock.owned()) {
        Dbg_Error(fn, WSTR("job build file is locked"));
        return 0;
    }
    SP_FILEHEADER head{0, SP_FILEHEADER_BYTES};
    LONGLONG size = 0;
    File f(OpenExisting(file));
    HANDLE h = f.get();
    // A new file, never one that appeared meanwhile (nor a link).
    File created(f.ok() ? INVALID_HANDLE_VALUE
                        : MISC_OpenPrivateFile(file, GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
    if (!f.ok()) {
        Dbg_Print(1, WSTR("Create new spool file!"));
        if (!created.ok()) {
            Dbg_Error(fn, WSTR("create Spool file for read fail"));
            return 0;
        }
        h = created.get();
        if (!WriteExact(h, &head, sizeof head)) {
            Dbg_Error(fn, WSTR("write spool file header fail"));
            return 0;
        }
        size = SP_FILEHEADER_BYTES;
        Dbg_Print(1, WSTR("spHeader.pages = %d"), 0);
    } else {
        size = FileSize(h);
        if (size < 0 || !SeekTo(h, 0)) {
            Dbg_Error(fn, WSTR("seek file pointer fail"));
            return 0;
        }
        if (size < static_cast<LONGLONG>(SP_FILEHEADER_BYTES) || !ReadExact(h, &head, sizeof head) ||
            head.headerSize != SP_FILEHEADER_BYTES) {
            Dbg_Error(fn, WSTR("read spool file header fail"));
            return 0;
        }
        Dbg_Print(1, WSTR("spHeader.pages = %d"), static_cast<int>(head.pages));
    }
    LONGLONG at = 0;
    SP_PAGEHEADER rec{};
    if (!SkipRecords(fn, h, head.pages, size, &at, &rec)) return 0;
    Dbg_Print(1, WSTR("count = %d"), static_cast<int>(head.pages));
    Dbg_Print(1, WSTR("lpPageHeader.width = %d"), static_cast<int>(header->width));
    Dbg_Print(1, WSTR("lpPageHeader.height = %d"), static_cast<int>(header->height));
    if (!SeekTo(h, at) || !WriteExact(h, header, kRecordBytes)) {
        Dbg_Error(fn, WSTR("write spool page header fail"));
        return 0;
    }
    Dbg_Print(1, WSTR("write page info done"));
    if (header->dataLen && !WriteExact(h, payload, header->dataLen)) {
        Dbg_Error(fn, WSTR("write spool page data fail"));
        return 0;
    }
    Dbg_Print(1, WSTR("write page data done"));
    // Whatever followed the counted records (a record cut short) goes.
    SetEndOfFile(h);
    const SP_FILEHEADER updated{head.pages + 1, head.headerSize};
    if (!SeekTo(h, 0) || !WriteExact(h, &updated, sizeof updated)) {
        Dbg_Error(fn, WSTR("update spool file header fail"));
        return 0;
    }
    Dbg_Print(1, WSTR("write page rec header done"));
    Dbg_Print(1, WSTR("out rc = %d"), 1);
    return 1;
}

int MISC_SP_GetPageData(LPCWSTR file, DWORD page, SP_PAGEHEADER* header, BYTE* buffer, DWORD bufferSize) {
    DbgScope scope(WSTR("MISC_SP_GetPageData"));
    constexpr LPCWSTR fn = WSTR("MISC_SP_GetPageData");
    if (!file || !header) return 0;
    JobBuildLock lock;
    if (!lock.owned()) return 0;
    File f(OpenExisting(file));
    SP_PAGEHEADER rec{};
    if (!FindRecord(fn, file, page, &f, &rec)) return 0;
    *header = rec;
    if (!buffer) return 1;
    if (bufferSize < rec.dataLen) {
        Dbg_Error(fn, WSTR("buffer to small %d / %d"), static_cast<int>(bufferSize), static_cast<int>(rec.dataLen));
        return 0;
    }
    if (rec.dataLen && !ReadExact(f.get(), buffer, rec.dataLen)) {
        Dbg_Error(fn, WSTR("read spool file header fail"));
        return 0;
    }
    return 1;
}

DWORD MISC_SP_GetPageDataSize(LPCWSTR file, DWORD page, DWORD* paperCode) {
    DbgScope scope(WSTR("MISC_SP_GetPageDataSize"));
    if (!file) return 0;
    JobBuildLock lock;
    if (!lock.owned()) return 0;
    File f(OpenExisting(file));
    SP_PAGEHEADER rec{};
    if (!FindRecord(WSTR("MISC_SP_GetPageDataSize"), file, page, &f, &rec)) return 0;
    if (paperCode) *paperCode = rec.paperCode;
    return rec.dataLen;
}

DWORD MISC_SP_GetPageCount(LPCWSTR file) {
    DbgScope scope(WSTR("MISC_SP_GetPageCount"));
    if (!file) return 0;
    JobBuildLock lock;
    if (!lock.owned()) return 0;
    File f(OpenExisting(file));
    SP_FILEHEADER header{};
    LONGLONG size = 0;
    if (!OpenJobBuild(WSTR("MISC_SP_GetPageCount"), file, &f, &header, &size, true)) return 0;
    return header.pages;
}

int MISC_SP_EmptyFile(LPCWSTR file) {
    DbgScope scope(WSTR("MISC_SP_EmptyFile"));
    if (!file || !file[0]) return 0;
    JobBuildLock lock;
    if (!lock.owned()) return 0;
    File f(OpenExisting(file));
    if (!f.ok()) {
        Dbg_Error(WSTR("MISC_SP_EmptyFile"), WSTR("create Spool file for read fail, %s"), file);
        return 0;
    }
    const SP_FILEHEADER empty{0, SP_FILEHEADER_BYTES};
    if (!SeekTo(f.get(), 0) || !WriteExact(f.get(), &empty, sizeof empty) || !SetEndOfFile(f.get())) {
        Dbg_Error(WSTR("MISC_SP_EmptyFile"), WSTR("update spool file header fail"));
        return 0;
    }
    Dbg_Print(1, WSTR("job build file %s emptied"), file);
    return 1;
}

bool SP_JobBuildPathAllowed(LPCWSTR path) {
    if (!path || !path[0]) return false;
    WCHAR folder[MAX_PATH] = {};
    if (!MISC_GetPathName(folder, MAX_PATH, MISC_REQ_SHARED_FOLDER) || !folder[0]) return false;
    std::u16string base(folder);
    if (base.back() != u'\\') base.push_back(u'\\');
    const std::u16string given(path);
    // No step may lead out of a folder, whatever the full-path function makes of it.
    for (size_t i = 0; i < given.size();) {
        size_t j = i;
        while (j < given.size() && !IsSep(given[j])) ++j;
        if (given.compare(i, j - i, u"..") == 0) return false;
        i = j + 1;
    }
    WCHAR full[MAX_PATH] = {};
    const DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) return false;
    const std::u16string f(full);
    if (f.size() <= base.size()) return false;
    for (size_t i = 0; i < base.size(); ++i) {
        const char16_t a = IsSep(f[i]) ? u'\\' : Lower(f[i]);
        const char16_t b = IsSep(base[i]) ? u'\\' : Lower(base[i]);
        if (a != b) return false;
    }
    return !IsSep(f.back());
}

int SP_DefaultJobBuildFile(LPWSTR buffer, DWORD capacity) {
    WCHAR folder[MAX_PATH] = {};
    if (!buffer || !MISC_GetPathName(folder, MAX_PATH, MISC_REQ_SHARED_FOLDER) || !folder[0]) return 0;
    std::u16string path(folder);
    if (path.back() != u'\\') path.push_back(u'\\');
    path += u"Zep7k1JobBuild.spl";
    if (path.size() + 1 > capacity) return 0;
    StringCchCopyW(buffer, capacity, path.c_str());
    return 1;
}

// --- one job-build file per user ---

int SP_UserJobBuildFile(LPCWSTR file, LPCWSTR user, LPWSTR buffer, DWORD capacity) {
    if (!file || !file[0] || !user || !user[0] || !buffer) return 0;
    // The user's name as a part of a file name: letters (ASCII, folded to
    // lower case, as Windows names users without regard to case), digits,
    // '-' and '_' stand for themselves, every other character is '~' and
    // its four hexadecimal digits; so two users never share a name.
    std::u16string part;
    for (LPCWSTR c = user; *c; ++c) {
        const char16_t ch = Lower(*c);
        if ((ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') || ch == u'-' || ch == u'_') {
            part.push_back(ch);
        } else {
            WCHAR hex[8];
            StringCchPrintfW(hex, 8, WSTR("~%04X"), static_cast<unsigned>(*c));
            part += hex;
        }
    }
    std::u16string path(file);
    size_t slash = path.find_last_of(u"\\/");
    slash = slash == std::u16string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind(u'.');
    const size_t at = dot != std::u16string::npos && dot > slash ? dot : path.size();
    path.insert(at, u"." + part);
    if (path.size() + 1 > capacity) return 0;
    StringCchCopyW(buffer, capacity, path.c_str());
    return 1;
}

int SP_JobOwner(HANDLE printer, DWORD jobId, LPWSTR buffer, DWORD capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    if (printer && jobId) {
        DWORD needed = 0;
        GetJobW(printer, jobId, 1, nullptr, 0, &needed);
        if (needed >= sizeof(JOB_INFO_1W)) {
            std::vector<uint64_t> storage((needed + 7) / 8, 0);
            if (GetJobW(printer, jobId, 1, reinterpret_cast<LPBYTE>(storage.data()), needed, &needed)) {
                const auto* info = reinterpret_cast<const JOB_INFO_1W*>(storage.data());
                if (info->pUserName && info->pUserName[0])
                    return SUCCEEDED(StringCchCopyW(buffer, capacity, info->pUserName)) ? 1 : 0;
            }
        }
    }
    // No job record (a document without a spooler job): the user this
    // process runs as.
    DWORD size = capacity;
    if (!GetUserNameW(buffer, &size) || !buffer[0]) {
        buffer[0] = 0;
        return 0;
    }
    return 1;
}

int SP_UseOwnersJobBuildFile(PDEV* pdev) {
    DbgScope scope(WSTR("SP_UseOwnersJobBuildFile"));
    WCHAR user[PDEV_TEXT_CHARS] = {};
    WCHAR path[PDEV_TEXT_CHARS] = {};
    if (!SP_JobOwner(pdev->hPrinter, pdev->JobId, user, PDEV_TEXT_CHARS) ||
        !SP_UserJobBuildFile(pdev->SpoolFileName, user, path, PDEV_TEXT_CHARS)) {
        Dbg_Error(WSTR("SP_OpenFile"), WSTR("no job build file for the owner of job %d"), static_cast<int>(pdev->JobId));
        pdev->SpoolFileName[0] = 0;
        return 0;
    }
    Dbg_Print(1, WSTR("pUserName = %s"), user);
    StringCchCopyW(pdev->SpoolFileName, PDEV_TEXT_CHARS, path);
    Dbg_Print(1, WSTR("SP_OpenFile SpoolFile = %s"), pdev->SpoolFileName);
    return 1;
}
