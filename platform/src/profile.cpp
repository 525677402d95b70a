// Wide profile (".ini") functions over real files of the machine root.
//
// Every call reads the settings file whole and interprets it afresh; nothing
// is cached, so a value another process wrote is seen at the next read.
// Writers serialise on a lock file under the machine root
// (<root>/.locks/profile/<hash of the real path>.lock: never beside the
// settings file, so shared folders hold nothing but the settings files and a
// reader needs no lock at all), read the current file under the lock, apply
// their one change and replace the file whole: a temporary file in the same
// folder, flushed to disk, renamed over the original. A reader therefore
// never waits and always sees one complete version of the file, a crash
// leaves the old or the new file, and two processes writing different keys
// at once both keep their value.
//
// Lines a write does not change go back with the bytes they had (only the
// line end becomes CR LF), so comments, unknown lines and bytes the code
// page can't express survive a rewrite untouched.
#include "win32/profile.h"

#include "names.h"
#include "storage.h"

#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/root.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- text helpers ---

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool EqualI(const std::u16string& a, const std::u16string& b) { return zplat::EqualNoCase(a, b); }

// A value in matching double or single quotes loses them on reading.
std::u16string Unquote(const std::u16string& v) {
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

bool HasLineBreak(const std::u16string& s) { return s.find_first_of(u"\r\n") != std::u16string::npos; }

// --- file contents ---

enum class Encoding { Ansi, Utf8, Utf16 };

struct Line {
    std::u16string text;
    std::string raw;       // the line's bytes as read (byte encodings)
    bool keepRaw = false;  // unchanged line of a byte-encoded file: write raw back
};

struct Profile {
    Encoding enc = Encoding::Ansi;
    std::vector<Line> lines;
};

std::u16string DecodeAnsi(const char* p, size_t n) {
    if (n == 0) return {};
    if (n <= static_cast<size_t>(INT_MAX)) {
        int len = MultiByteToWideChar(CP_ACP, 0, p, static_cast<int>(n), nullptr, 0);
        if (len > 0) {
            std::u16string out(static_cast<size_t>(len), u'\0');
            len = MultiByteToWideChar(CP_ACP, 0, p, static_cast<int>(n), out.data(), len);
            if (len > 0) {
                out.resize(static_cast<size_t>(len));
                return out;
            }
        }
    }
    // The code page refused the bytes: keep them readable as Latin-1.
    std::u16string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(p[i]));
    return out;
}

std::string EncodeAnsi(const std::u16string& s) {
    if (s.empty()) return {};
    if (s.size() > static_cast<size_t>(INT_MAX) / 4) return std::string(s.size(), '?');
    int len = WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    if (len <= 0) return std::string(s.size(), '?');
    std::string out(static_cast<size_t>(len), '\0');
    len = WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), len, nullptr, nullptr);
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

// Splits at LF, CR LF or CR. A final line without a line end is a line; a
// line end at the very end of the data starts no further line.
template <typename Unit, typename Emit>
void SplitLines(const Unit* p, size_t n, Emit emit) {
    size_t start = 0, i = 0;
    while (i < n) {
        if (p[i] == Unit('\r') || p[i] == Unit('\n')) {
            emit(start, i);
            if (p[i] == Unit('\r') && i + 1 < n && p[i + 1] == Unit('\n')) ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < n) emit(start, n);
}

Profile Decode(const std::string& bytes) {
    Profile prof;
    const size_t n = bytes.size();
    if (n >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        prof.enc = Encoding::Utf16;
        // An odd trailing byte is no code unit: it is ignored (and dropped on rewrite).
        std::u16string units((n - 2) / 2, u'\0');
        for (size_t i = 0; i < units.size(); ++i) {
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                             (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
        }
        SplitLines(units.data(), units.size(), [&](size_t b, size_t e) {
            Line l;
            l.text = units.substr(b, e - b);
            prof.lines.push_back(std::move(l));
        });
        return prof;
    }
    size_t off = 0;
    if (n >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF && static_cast<unsigned char>(bytes[1]) == 0xBB &&
        static_cast<unsigned char>(bytes[2]) == 0xBF) {
        prof.enc = Encoding::Utf8;
        off = 3;
    }
    const char* p = bytes.data() + off;
    SplitLines(p, n - off, [&](size_t b, size_t e) {
        Line l;
        l.raw.assign(p + b, e - b);
        l.text = prof.enc == Encoding::Utf8 ? Utf8ToUtf16(l.raw) : DecodeAnsi(l.raw.data(), l.raw.size());
        l.keepRaw = true;
        prof.lines.push_back(std::move(l));
    });
    return prof;
}

std::string Encode(const Profile& prof) {
    std::string out;
    switch (prof.enc) {
        case Encoding::Utf16:
            out += "\xFF\xFE";
            for (const Line& l : prof.lines) {
                for (char16_t c : l.text) {
                    out.push_back(static_cast<char>(c & 0xFF));
                    out.push_back(static_cast<char>(c >> 8));
                }
                out.append("\r\0\n\0", 4);
            }
            break;
        case Encoding::Utf8:
            out += "\xEF\xBB\xBF";
            [[fallthrough]];
        case Encoding::Ansi:
            for (const Line& l : prof.lines) {
                if (l.keepRaw) {
                    out += l.raw;
                } else {
                    out += prof.enc == Encoding::Utf8 ? Utf16ToUtf8(l.text) : EncodeAnsi(l.text);
                }
                out += "\r\n";
            }
            break;
    }
    return out;
}

// --- structure ---

enum class Kind { Blank, Comment, Section, Key, Other };

struct Entry {
    Kind kind = Kind::Blank;
    std::u16string name;   // section or key name, trimmed
    std::u16string value;  // key value, trimmed, quotes kept
};

Entry Classify(const std::u16string& t) {
    Entry e;
    size_t b = 0;
    while (b < t.size() && IsBlank(t[b])) ++b;
    if (b == t.size()) return e;
    if (t[b] == u';') {
        e.kind = Kind::Comment;
        return e;
    }
    if (t[b] == u'[') {
        size_t close = t.find(u']', b + 1);
        if (close == std::u16string::npos) close = t.size();
        e.kind = Kind::Section;
        e.name = Trim(t.substr(b + 1, close - b - 1));
        return e;
    }
    const size_t eq = t.find(u'=', b);
    if (eq == std::u16string::npos) {
        e.kind = Kind::Other;
        return e;
    }
    e.name = Trim(t.substr(b, eq - b));
    if (e.name.empty()) {
        e.kind = Kind::Other;
        return e;
    }
    e.kind = Kind::Key;
    e.value = Trim(t.substr(eq + 1));
    return e;
}

struct Range {
    size_t header;  // index of the "[section]" line
    size_t end;     // one past its last line
};

struct View {
    std::vector<Entry> entries;
    std::vector<Range> sections;  // in file order

    explicit View(const Profile& prof) {
        entries.reserve(prof.lines.size());
        for (const Line& l : prof.lines) entries.push_back(Classify(l.text));
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].kind != Kind::Section) continue;
            if (!sections.empty()) sections.back().end = i;
            sections.push_back({i, entries.size()});
        }
    }
    // Every section of that name (a file may repeat one; all count).
    std::vector<Range> Sections(const std::u16string& name) const {
        std::vector<Range> out;
        for (const Range& r : sections) {
            if (EqualI(entries[r.header].name, name)) out.push_back(r);
        }
        return out;
    }
    // Index of the first line of key `key` in section `section`, or npos.
    size_t FindKey(const std::u16string& section, const std::u16string& key) const {
        for (const Range& r : Sections(section)) {
            for (size_t i = r.header + 1; i < r.end; ++i) {
                if (entries[i].kind == Kind::Key && EqualI(entries[i].name, key)) return i;
            }
        }
        return std::u16string::npos;
    }
};

// --- files ---

// A bare file name lives in the Windows folder, as on Windows.
std::string RealProfilePath(LPCWSTR file) {
    std::u16string f = file ? std::u16string(file) : std::u16string(u"win.ini");
    if (f.empty()) return {};
    if (f.find_first_of(u"\\/:") == std::u16string::npos) f = u"C:\\Windows\\" + f;
    return zplat::MapPath(f);
}

DWORD ErrorFromErrno(int e, DWORD fallback) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ELOOP:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        default:
            return fallback;
    }
}

using zplat::storage::Read;

Read ReadProfileFile(const std::string& path, std::string* out, DWORD* err) {
    int e = 0;
    const Read r = zplat::storage::ReadWhole(path, out, &e);
    if (r == Read::Failed) *err = ErrorFromErrno(e, ERROR_READ_FAULT);
    return r;
}

std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The lock file that orders the writers of one settings file across threads
// and processes.
std::string WriterLockPath(const std::string& canonicalPath) {
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.lock", static_cast<unsigned long long>(Fnv1a(canonicalPath)));
    return zplat::RootDir() + "/.locks/profile" + name;
}

// --- result buffers ---

// One string: cut to capacity - 1 characters; returns what was copied.
DWORD CopyOut(const std::u16string& s, LPWSTR buffer, DWORD capacity) {
    if (!buffer || capacity == 0) return 0;
    size_t n = s.size();
    if (n > capacity - 1) n = capacity - 1;
    // An embedded terminator ends the string as the caller sees it.
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == u'\0') {
            n = i;
            break;
        }
    }
    std::memcpy(buffer, s.data(), n * sizeof(char16_t));
    buffer[n] = u'\0';
    return static_cast<DWORD>(n);
}

// A list: every item terminated, the list ended by one more terminator. When
// it does not fit, the buffer is filled, ends with two terminators and the
// result is capacity - 2.
DWORD CopyList(const std::vector<std::u16string>& items, LPWSTR buffer, DWORD capacity) {
    if (!buffer || capacity == 0) return 0;
    std::u16string all;
    for (const auto& it : items) {
        all += it;
        all.push_back(u'\0');
    }
    if (all.size() + 1 <= capacity) {
        std::memcpy(buffer, all.data(), all.size() * sizeof(char16_t));
        buffer[all.size()] = u'\0';
        if (all.empty() && capacity >= 2) buffer[1] = u'\0';
        return static_cast<DWORD>(all.size());
    }
    if (capacity < 2) {
        buffer[0] = u'\0';
        return 0;
    }
    std::memcpy(buffer, all.data(), (capacity - 2) * sizeof(char16_t));
    buffer[capacity - 2] = u'\0';
    buffer[capacity - 1] = u'\0';
    return capacity - 2;
}

void AddDistinct(std::vector<std::u16string>& list, const std::u16string& name) {
    for (const auto& n : list) {
        if (EqualI(n, name)) return;
    }
    list.push_back(name);
}

// Loads the file for a reader. Missing file: empty profile, Missing.
Read LoadForRead(LPCWSTR file, Profile* prof, DWORD* err) {
    const std::string path = RealProfilePath(file);
    if (path.empty()) {
        *err = ERROR_FILE_NOT_FOUND;
        return Read::Missing;
    }
    std::string bytes;
    const Read r = ReadProfileFile(path, &bytes, err);
    if (r == Read::Ok) *prof = Decode(bytes);
    if (r == Read::Missing) *err = ERROR_FILE_NOT_FOUND;
    return r;
}

// The trimmed, unquoted value of a key, or false when the key is absent.
bool LookUp(LPCWSTR section, LPCWSTR key, LPCWSTR file, std::u16string* value, DWORD* err) {
    Profile prof;
    if (LoadForRead(file, &prof, err) != Read::Ok) return false;
    View view(prof);
    const size_t at = view.FindKey(section, key);
    if (at == std::u16string::npos) {
        *err = ERROR_FILE_NOT_FOUND;
        return false;
    }
    *value = Unquote(view.entries[at].value);
    return true;
}

// Applies one write to a profile in memory. Returns true when it changed.
bool Apply(Profile& prof, const std::u16string& section, LPCWSTR key, LPCWSTR value) {
    View view(prof);
    std::vector<Range> ranges = view.Sections(section);
    auto fresh = [](std::u16string text) {
        Line l;
        l.text = std::move(text);
        return l;
    };
    if (!key) {  // delete the section (every section of that name)
        if (ranges.empty()) return false;
        for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
            prof.lines.erase(prof.lines.begin() + static_cast<std::ptrdiff_t>(it->header),
                             prof.lines.begin() + static_cast<std::ptrdiff_t>(it->end));
        }
        return true;
    }
    const std::u16string k = Trim(key);
    if (!value) {  // delete the key (every line of it)
        bool changed = false;
        for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
            for (size_t i = it->end; i-- > it->header + 1;) {
                if (view.entries[i].kind == Kind::Key && EqualI(view.entries[i].name, k)) {
                    prof.lines.erase(prof.lines.begin() + static_cast<std::ptrdiff_t>(i));
                    changed = true;
                }
            }
        }
        return changed;
    }
    const std::u16string v(value);
    const size_t at = view.FindKey(section, k);
    if (at != std::u16string::npos) {
        const Entry& e = view.entries[at];
        if (e.value == Trim(v)) return false;  // already holds it
        prof.lines[at] = fresh(e.name + u"=" + v);
        return true;
    }
    if (!ranges.empty()) {
        // A new key goes after the last key of its (first) section, so
        // comments that introduce the next section stay with it.
        const Range& r = ranges.front();
        size_t pos = r.header + 1;
        for (size_t i = r.header + 1; i < r.end; ++i) {
            if (view.entries[i].kind == Kind::Key) pos = i + 1;
        }
        prof.lines.insert(prof.lines.begin() + static_cast<std::ptrdiff_t>(pos), fresh(k + u"=" + v));
        return true;
    }
    prof.lines.push_back(fresh(u"[" + section + u"]"));
    prof.lines.push_back(fresh(k + u"=" + v));
    return true;
}

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD capacity,
                               LPCWSTR file) {
    if (!buffer || capacity == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD err = ERROR_SUCCESS;
    if (!section || !key) {
        Profile prof;
        if (LoadForRead(file, &prof, &err) != Read::Ok) {
            SetLastError(err);
            return CopyList({}, buffer, capacity);
        }
        View view(prof);
        std::vector<std::u16string> names;
        if (!section) {
            for (const Range& r : view.sections) AddDistinct(names, view.entries[r.header].name);
        } else {
            for (const Range& r : view.Sections(section)) {
                for (size_t i = r.header + 1; i < r.end; ++i) {
                    if (view.entries[i].kind == Kind::Key) AddDistinct(names, view.entries[i].name);
                }
            }
        }
        SetLastError(ERROR_SUCCESS);
        return CopyList(names, buffer, capacity);
    }
    std::u16string value;
    if (LookUp(section, key, file, &value, &err)) {
        SetLastError(ERROR_SUCCESS);
        return CopyOut(value, buffer, capacity);
    }
    // The default loses its trailing blanks, as on Windows.
    std::u16string def = defaultValue ? std::u16string(defaultValue) : std::u16string();
    while (!def.empty() && IsBlank(def.back())) def.pop_back();
    DWORD n = CopyOut(def, buffer, capacity);
    SetLastError(err);
    return n;
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR file) {
    DWORD err = ERROR_SUCCESS;
    std::u16string value;
    if (!section || !key || !LookUp(section, key, file, &value, &err) || value.empty()) {
        SetLastError(err);
        return static_cast<UINT>(defaultValue);
    }
    SetLastError(ERROR_SUCCESS);
    // Leading digits only ("12abc" is 12, "abc" is 0); an optional sign;
    // "0x" for hexadecimal. Arithmetic wraps at 32 bits; a negative value
    // comes back as the UINT of the signed number.
    size_t i = 0;
    while (i < value.size() && IsBlank(value[i])) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == u'-' || value[i] == u'+')) negative = value[i++] == u'-';
    uint32_t result = 0;
    if (i + 1 < value.size() && value[i] == u'0' && (value[i + 1] == u'x' || value[i + 1] == u'X')) {
        for (i += 2; i < value.size(); ++i) {
            char16_t c = value[i];
            uint32_t d;
            if (c >= u'0' && c <= u'9') {
                d = c - u'0';
            } else if (c >= u'a' && c <= u'f') {
                d = c - u'a' + 10;
            } else if (c >= u'A' && c <= u'F') {
                d = c - u'A' + 10;
            } else {
                break;
            }
            result = result * 16u + d;
        }
    } else {
        for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) result = result * 10u + (value[i] - u'0');
    }
    return negative ? 0u - result : result;
}

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD capacity, LPCWSTR file) {
    if (!buffer || capacity == 0 || !section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD err = ERROR_SUCCESS;
    Profile prof;
    if (LoadForRead(file, &prof, &err) != Read::Ok) {
        SetLastError(err);
        return CopyList({}, buffer, capacity);
    }
    View view(prof);
    std::vector<std::u16string> lines;
    for (const Range& r : view.Sections(section)) {
        for (size_t i = r.header + 1; i < r.end; ++i) {
            const Entry& e = view.entries[i];
            if (e.kind == Kind::Key) lines.push_back(e.name + u"=" + e.value);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return CopyList(lines, buffer, capacity);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
    if (!section && !key && !value) return TRUE;  // "flush the cache": there is none
    if (!section) return Fail(ERROR_INVALID_PARAMETER);
    const std::u16string sec(section);
    // Names and values that would read back as something else (a line break
    // would even plant further lines) are refused instead of written.
    if (HasLineBreak(sec) || sec.find(u']') != std::u16string::npos) return Fail(ERROR_INVALID_PARAMETER);
    if (key) {
        const std::u16string k = Trim(key);
        if (k.empty() || HasLineBreak(k) || k.find(u'=') != std::u16string::npos || k[0] == u'[' || k[0] == u';') {
            return Fail(ERROR_INVALID_PARAMETER);
        }
    }
    if (value && HasLineBreak(value)) return Fail(ERROR_INVALID_PARAMETER);

    const std::string path = RealProfilePath(file);
    if (path.empty()) return Fail(ERROR_INVALID_PARAMETER);
    const std::string dir = DirOf(path);
    char* canonicalDir = ::realpath(dir.c_str(), nullptr);
    if (!canonicalDir) return Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                                       : ErrorFromErrno(errno, ERROR_PATH_NOT_FOUND));
    const std::string canonical = std::string(canonicalDir) + "/" + BaseOf(path);
    std::free(canonicalDir);

    DWORD err = ERROR_SUCCESS;
    zplat::storage::LockFile lock(WriterLockPath(canonical));
    if (!lock.Lock()) return Fail(lock.IsOpen() ? ERROR_LOCK_VIOLATION : ErrorFromErrno(lock.Error(), ERROR_ACCESS_DENIED));

    struct stat st {};
    const bool exists = ::lstat(canonical.c_str(), &st) == 0;
    if (exists) {
        // Writers of shared files never follow a link; and a read-only file
        // stays as it is even though its folder would let us replace it.
        if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        if ((st.st_mode & 0222) == 0 || (::geteuid() != 0 && ::access(canonical.c_str(), W_OK) != 0)) {
            return Fail(ERROR_ACCESS_DENIED);
        }
    } else if (errno != ENOENT) {
        return Fail(ErrorFromErrno(errno, ERROR_ACCESS_DENIED));
    }

    Profile prof;
    if (exists) {
        std::string bytes;
        const Read r = ReadProfileFile(canonical, &bytes, &err);
        if (r == Read::Failed) return Fail(err);
        if (r == Read::Ok) prof = Decode(bytes);
    } else if (!key || !value) {
        return TRUE;  // nothing to delete, and no file to create for it
    }
    if (!Apply(prof, sec, key, value)) {
        return TRUE;  // the file already says so: nothing to write
    }
    int e = 0;
    if (!zplat::storage::ReplaceWhole(canonical, Encode(prof), 0666, &e, exists ? canonical : std::string()))
        return Fail(ErrorFromErrno(e, ERROR_WRITE_FAULT));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
