// The spooler's store: records in files under the machine root, the lock
// that orders changes across processes, the packing of results into the
// caller's buffer, and the printer handle objects.
#include "spooler_internal.h"
#include "names.h"

#include "storage.h"
#include "win32/strings.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zplat::spool {

// --- text ---
std::u16string FromW(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

std::u16string Fold(const std::u16string& s) { return FoldCase(s); }

bool SameName(const std::u16string& a, const std::u16string& b) { return EqualNoCase(a, b); }

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }
std::u16string U16(const std::string& s) { return Utf8ToUtf16(s); }

bool StartsWithI(const std::u16string& s, const std::u16string& prefix) { return StartsWithNoCase(s, prefix); }

// --- records ---
namespace {

std::string Escape(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::u16string GetStr(const Record& r, const std::string& key) {
    auto it = r.find(key);
    return it == r.end() ? std::u16string() : U16(it->second);
}

DWORD GetDword(const Record& r, const std::string& key, DWORD def) {
    auto it = r.find(key);
    if (it == r.end() || it->second.empty()) return def;
    char* end = nullptr;
    unsigned long v = std::strtoul(it->second.c_str(), &end, 10);
    return (end && *end == 0) ? static_cast<DWORD>(v) : def;
}

std::string GetBlob(const Record& r, const std::string& key) {
    auto it = r.find(key);
    if (it == r.end()) return {};
    const std::string& h = it->second;
    std::string out;
    out.reserve(h.size() / 2);
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        int hi = HexDigit(h[i]), lo = HexDigit(h[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

void SetStr(Record& r, const std::string& key, const std::u16string& value) { r[key] = U8(value); }
void SetDword(Record& r, const std::string& key, DWORD value) { r[key] = std::to_string(value); }
void SetBlob(Record& r, const std::string& key, const std::string& bytes) {
    if (bytes.empty()) {
        r.erase(key);
    } else {
        r[key] = Hex(bytes);
    }
}

std::string ReadText(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

bool ReadRecord(const std::string& path, Record* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    out->clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        (*out)[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
    }
    return true;
}

bool WriteText(const std::string& path, const std::string& text) {
    int err = 0;
    if (storage::ReplaceWhole(path, text, 0644, &err)) return true;
    SetLastError(err == ENOSPC || err == EDQUOT ? ERROR_DISK_FULL
                 : err == EACCES || err == EPERM || err == EROFS ? ERROR_ACCESS_DENIED
                                                                  : ERROR_WRITE_FAULT);
    return false;
}

bool WriteRecord(const std::string& path, const Record& r) {
    std::string text;
    for (const auto& [k, v] : r) text += k + "=" + Escape(v) + "\n";
    return WriteText(path, text);
}

// --- folders ---
namespace {

std::string Mapped(const char16_t* windowsPath, const std::string& fallbackRel) {
    std::string p = MapPath(std::u16string(windowsPath));
    return p.empty() ? RootDir() + "/" + fallbackRel : p;
}

}  // namespace

Paths Dirs() {
    static std::mutex m;
    static std::string forRoot;
    static Paths cached;
    std::lock_guard<std::mutex> g(m);
    const std::string root = RootDir();
    if (root == forRoot) return cached;
    Paths p;
    p.spool = Mapped(u"C:\\Windows\\System32\\spool", "C/Windows/System32/spool");
    p.config = p.spool + "/config";
    p.jobs = Mapped(u"C:\\Windows\\System32\\spool\\PRINTERS", "C/Windows/System32/spool/PRINTERS");
    p.history = Mapped(u"C:\\Windows\\System32\\spool\\HISTORY", "C/Windows/System32/spool/HISTORY");
    p.driverX64 = Mapped(u"C:\\Windows\\System32\\spool\\drivers\\x64\\3", "C/Windows/System32/spool/drivers/x64/3");
    p.driverX86 =
        Mapped(u"C:\\Windows\\System32\\spool\\drivers\\W32X86\\3", "C/Windows/System32/spool/drivers/W32X86/3");
    p.lockFile = root + "/.locks/spooler/spooler.lock";
    std::error_code ec;
    for (const char* sub : {"printers", "ports", "drivers", "forms"}) fs::create_directories(p.config + "/" + sub, ec);
    fs::create_directories(p.jobs, ec);
    fs::create_directories(p.history, ec);
    fs::create_directories(p.driverX64, ec);
    fs::create_directories(p.driverX86, ec);
    fs::create_directories(fs::path(p.lockFile).parent_path(), ec);
    cached = p;
    forRoot = root;
    return p;
}

// Without its folder the lock does nothing, but then nothing else can be
// stored either.
Lock::Lock(bool exclusive) : file_(Dirs().lockFile) { file_.Lock(exclusive); }

// --- tables ---
Table::Table(std::string dir, std::string ext, std::string counter, int digits)
    : dir_(std::move(dir)), ext_(std::move(ext)), counter_(std::move(counter)), digits_(digits) {}

std::string Table::PathOf(DWORD serial) const {
    char name[32];
    std::snprintf(name, sizeof name, "%0*u", digits_, serial);
    return dir_ + "/" + name + ext_;
}

std::vector<Entry> Table::All() const {
    std::vector<Entry> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= ext_.size() || name.compare(name.size() - ext_.size(), ext_.size(), ext_) != 0) continue;
        const std::string stem = name.substr(0, name.size() - ext_.size());
        if (stem.empty() || !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        Entry e;
        e.serial = static_cast<DWORD>(std::strtoul(stem.c_str(), nullptr, 10));
        if (e.serial == 0 || !ReadRecord(it->path().string(), &e.rec)) continue;  // gone meanwhile
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.serial < b.serial; });
    return out;
}

std::optional<Entry> Table::Find(const std::u16string& name) const {
    for (auto& e : All()) {
        if (SameName(GetStr(e.rec, "Name"), name)) return e;
    }
    return std::nullopt;
}

std::optional<Entry> Table::Get(DWORD serial) const {
    if (serial == 0) return std::nullopt;
    Entry e;
    e.serial = serial;
    if (!ReadRecord(PathOf(serial), &e.rec)) return std::nullopt;
    return e;
}

DWORD Table::NextSerial() {
    DWORD next = 1;
    std::string text = ReadText(counter_);
    if (!text.empty()) next = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
    if (next == 0) next = 1;
    // Never reuse a serial whose record still exists (a lost counter file).
    while (fs::exists(PathOf(next))) ++next;
    WriteText(counter_, std::to_string(next + 1) + "\n");
    return next;
}

bool Table::Put(DWORD serial, const Record& r) { return WriteRecord(PathOf(serial), r); }

void Table::Remove(DWORD serial) { ::unlink(PathOf(serial).c_str()); }

Table Printers() {
    Paths p = Dirs();
    return Table(p.config + "/printers", ".rec", p.config + "/printers.next", 1);
}
Table Ports() {
    Paths p = Dirs();
    return Table(p.config + "/ports", ".rec", p.config + "/ports.next", 1);
}
Table Drivers() {
    Paths p = Dirs();
    return Table(p.config + "/drivers", ".rec", p.config + "/drivers.next", 1);
}
Table Forms() {
    Paths p = Dirs();
    return Table(p.config + "/forms", ".rec", p.config + "/forms.next", 1);
}
Table History() { return Table(Dirs().history, ".rec", std::string(), 5); }

Table Jobs() {
    Paths p = Dirs();
    return Table(p.jobs, ".SHD", p.config + "/jobs.next", 5);
}

std::string StreamPath(DWORD jobId) {
    char name[32];
    std::snprintf(name, sizeof name, "%05u.SPL", jobId);
    return Dirs().jobs + "/" + name;
}

// --- packing ---
LPWSTR Packer::Str(const std::u16string& s) {
    off_ = (off_ + 1) & ~size_t{1};
    LPWSTR at = base_ ? reinterpret_cast<LPWSTR>(base_ + off_) : nullptr;
    if (at) {
        std::memcpy(at, s.data(), s.size() * sizeof(WCHAR));
        at[s.size()] = 0;
    }
    off_ += (s.size() + 1) * sizeof(WCHAR);
    return at;
}

LPWSTR Packer::OptStr(const std::u16string& s) { return s.empty() ? nullptr : Str(s); }

LPWSTR Packer::MultiSz(const std::vector<std::u16string>& items) {
    if (items.empty()) return nullptr;
    std::u16string all;
    for (const auto& i : items) {
        all += i;
        all += u'\0';
    }
    return Str(all);  // Str adds the list's final terminator
}

void* Packer::Blob(const std::string& bytes, size_t align) {
    if (bytes.empty()) return nullptr;
    off_ = (off_ + align - 1) / align * align;
    void* at = base_ ? base_ + off_ : nullptr;
    if (at) std::memcpy(at, bytes.data(), bytes.size());
    off_ += bytes.size();
    return at;
}

BOOL PackRecords(size_t recSize, size_t count, const FillFn& fill, LPBYTE buffer, DWORD size, LPDWORD needed,
                 LPDWORD returned) {
    if (!needed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (returned) *returned = 0;
    std::vector<BYTE> scratch(recSize);
    Packer measure(nullptr, recSize * count);
    for (size_t i = 0; i < count; ++i) {
        std::fill(scratch.begin(), scratch.end(), BYTE{0});
        fill(measure, scratch.data(), i);
    }
    const size_t total = measure.End();
    if (total > 0xFFFFFFFFu) {
        *needed = 0;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *needed = static_cast<DWORD>(total);
    if (total == 0) return TRUE;
    if (!buffer || size < total) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memset(buffer, 0, recSize * count);
    Packer write(buffer, recSize * count);
    for (size_t i = 0; i < count; ++i) fill(write, buffer + i * recSize, i);
    if (returned) *returned = static_cast<DWORD>(count);
    return TRUE;
}

// --- handles ---
bool SpoolHandle::Close() {
    EndDocOnClose(this);
    return true;
}

SpoolHandle* LookupAny(HANDLE h) { return LookupHandleAs<SpoolHandle>(h, KType::Printer); }

SpoolHandle* LookupPrinter(HANDLE h) {
    SpoolHandle* s = LookupAny(h);
    if (s && s->kind != SpoolHandle::Kind::Printer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return s;
}

HANDLE NewHandle(SpoolHandle* h) { return RegisterHandle(h); }

bool LoadPrinter(DWORD printerId, Record* rec) {
    auto e = Printers().Get(printerId);
    if (!e) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return false;
    }
    *rec = std::move(e->rec);
    return true;
}

namespace {

std::string UsersDir() { return Mapped(u"C:\\Users", "C/Users"); }

std::string SerialName(DWORD printerId) { return std::to_string(printerId) + ".rec"; }

std::string UserDevModeDir(const std::u16string& user) {
    return UsersDir() + "/" + U8(user) + "/AppData/Local/Spooler/DevModes";
}

}  // namespace

std::string UserDevMode(DWORD printerId) {
    if (printerId == 0) return {};
    Record r;
    if (!ReadRecord(UserDevModeDir(UserName()) + "/" + SerialName(printerId), &r)) return {};
    return GetBlob(r, "DevMode");
}

bool SetUserDevModeLocked(DWORD printerId, const std::string& bytes) {
    const std::string dir = UserDevModeDir(UserName());
    const std::string path = dir + "/" + SerialName(printerId);
    if (bytes.empty()) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    int err = 0;
    if (!storage::MakeDirs(dir, &err)) {
        SetLastError(err == ENOSPC ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED);
        return false;
    }
    Record r;
    SetBlob(r, "DevMode", bytes);
    return WriteRecord(path, r);
}

void ForgetUserDevModesLocked(DWORD printerId) {
    std::error_code ec;
    for (fs::directory_iterator it(UsersDir(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path() / "AppData/Local/Spooler/DevModes" / SerialName(printerId);
        ::unlink(file.c_str());
    }
}

bool CopyDevMode(const DEVMODEW* dm, std::string* out) {
    out->clear();
    if (!dm) return true;
    // The public part must at least reach dmFields; anything beyond the
    // documented sizes is someone else's record.
    if (dm->dmSize < offsetof(DEVMODEW, dmFields) + sizeof(DWORD) || dm->dmSize > 1024) return false;
    const size_t total = size_t{dm->dmSize} + dm->dmDriverExtra;
    out->assign(reinterpret_cast<const char*>(dm), total);
    return true;
}

}  // namespace zplat::spool

namespace zplat {

std::string JobStreamPath(DWORD jobId) { return spool::StreamPath(jobId); }

std::u16string JobStreamWindowsPath(DWORD jobId) {
    char name[32];
    std::snprintf(name, sizeof name, "%05u.SPL", jobId);
    return u"C:\\Windows\\System32\\spool\\PRINTERS\\" + spool::U16(name);
}

}  // namespace zplat
