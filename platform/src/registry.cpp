// The registry: one store per machine root, in <root>/registry.txt.
//
// The store is UTF-8 text that a person can read and edit:
//   ; comment lines start with ';'
//   [HKEY_LOCAL_MACHINE\software\Norvatek\Printer\Zep7k1]
//   "Language"=dword:00000804
//   "wmFile"=sz:"C:\Users\Public\Documents\wm.bmp"
//   "Blob"=hex(3):01,02,ff
//   @=sz:"the key's default value"
// A section is a key (its full path, original case); its lines are its
// values. Names and strings percent-encode '%', '"' and control characters
// as %XX (bytes of UTF-8). "sz:" and "expand_sz:" hold a string whose stored
// bytes are its UTF-16LE code units and one terminator; "dword:" holds
// exactly four bytes; any other bytes of any type are "hex(<type>):", so a
// value reads back exactly as it was set.
//
// Every change takes an exclusive flock on <root>/.locks/registry.lock, reads
// the store, changes it and replaces the file whole (temporary file, flushed,
// renamed over), so readers read without the lock and always see one
// consistent store. A missing store is created with the machine's seed
// values.
//
// An HKEY is an allocated record that remembers its key's full path; the
// predefined roots are fixed values that need no record. Operations on a
// handle whose key has since been deleted fail with ERROR_KEY_DELETED.
#include "win32/profile.h"
#include "names.h"

#include "storage.h"
#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/root.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- names ---

using zplat::EqualNoCase;
std::u16string Fold(const std::u16string& s) { return zplat::FoldCase(s); }
bool EqualI(const std::u16string& a, const std::u16string& b) { return EqualNoCase(a, b); }

std::vector<std::u16string> SplitPath(const std::u16string& p) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= p.size()) {
        size_t next = p.find(u'\\', start);
        if (next == std::u16string::npos) next = p.size();
        if (next > start) parts.push_back(p.substr(start, next - start));
        start = next + 1;
    }
    return parts;
}

struct RootName {
    HKEY key;
    const char16_t* name;
};
const RootName kRoots[] = {
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT"},
    {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
    {HKEY_USERS, u"HKEY_USERS"},
};

const char16_t* RootOf(HKEY key) {
    for (const auto& r : kRoots) {
        if (r.key == key) return r.name;
    }
    return nullptr;
}

bool IsRootPath(const std::u16string& path) {
    for (const auto& r : kRoots) {
        if (EqualI(path, r.name)) return true;
    }
    return false;
}

// --- the store ---

struct Value {
    std::u16string name;  // "" is the key's default value
    DWORD type = REG_NONE;
    std::string data;
};

struct Key {
    std::u16string path;  // full path, original case
    std::vector<Value> values;

    Value* Find(const std::u16string& name) {
        for (auto& v : values) {
            if (EqualI(v.name, name)) return &v;
        }
        return nullptr;
    }
    const Value* Find(const std::u16string& name) const { return const_cast<Key*>(this)->Find(name); }
};

// Keys by folded full path; every ancestor of a key is a key as well.
using Store = std::map<std::u16string, Key>;

bool HasSubkeys(const Store& s, const std::u16string& folded) {
    auto it = s.lower_bound(folded + u"\\");
    return it != s.end() && it->first.compare(0, folded.size() + 1, folded + u"\\") == 0;
}

// Adds a key and its missing ancestors (roots are implicit).
Key& AddKey(Store& s, const std::u16string& path) {
    const auto parts = SplitPath(path);
    std::u16string cur;
    Key* last = nullptr;
    for (size_t i = 0; i < parts.size(); ++i) {
        cur += (i ? u"\\" : u"") + parts[i];
        Key& k = s[Fold(cur)];
        if (k.path.empty()) k.path = cur;
        last = &k;
    }
    return *last;
}

bool Exists(const Store& s, const std::u16string& path) { return IsRootPath(path) || s.count(Fold(path)) != 0; }

// --- text form ---

std::string PercentEncode(const std::u16string& s) {
    std::string out;
    for (unsigned char c : Utf16ToUtf8(s)) {
        if (c < 0x20 || c == 0x7F || c == '%' || c == '"') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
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

std::u16string PercentDecode(const std::string& s) {
    std::string bytes;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(s[i]);
        }
    }
    return Utf8ToUtf16(bytes);
}

std::u16string UnitsOf(const std::string& data) {
    std::u16string u(data.size() / 2, u'\0');
    for (size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                     (static_cast<unsigned char>(data[2 * i + 1]) << 8));
    }
    return u;
}

std::string BytesOf(const std::u16string& u) {
    std::string d;
    d.reserve(u.size() * 2);
    for (char16_t c : u) {
        d.push_back(static_cast<char>(c & 0xFF));
        d.push_back(static_cast<char>(c >> 8));
    }
    return d;
}

// A string value is written as text only when the text gives back the very
// same bytes: whole code units, exactly one terminator at the end, no
// unpaired surrogates.
bool AsText(const Value& v, std::u16string* text) {
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return false;
    if (v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    std::u16string u = UnitsOf(v.data);
    if (u.back() != u'\0') return false;
    u.pop_back();
    if (u.find(u'\0') != std::u16string::npos) return false;
    if (Utf8ToUtf16(Utf16ToUtf8(u)) != u) return false;
    *text = std::move(u);
    return true;
}

std::string FormatValue(const Value& v) {
    std::string line = v.name.empty() ? "@" : "\"" + PercentEncode(v.name) + "\"";
    line += "=";
    std::u16string text;
    if (AsText(v, &text)) {
        line += (v.type == REG_SZ ? "sz:\"" : "expand_sz:\"") + PercentEncode(text) + "\"";
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t d = 0;
        for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        line += buf;
    } else {
        line += "hex(" + std::to_string(v.type) + "):";
        for (size_t i = 0; i < v.data.size(); ++i) {
            char buf[4];
            std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", static_cast<unsigned char>(v.data[i]));
            line += buf;
        }
    }
    return line;
}

std::string FormatStore(const Store& s) {
    std::string out = "; Registry of this machine root (UTF-8). Values: sz:\"text\", dword:hex, hex(type):bytes.\n";
    for (const auto& [folded, key] : s) {
        out += "\n[" + PercentEncode(key.path) + "]\n";
        for (const auto& v : key.values) out += FormatValue(v) + "\n";
    }
    return out;
}

bool ParseQuoted(const std::string& s, size_t* pos, std::u16string* out) {
    if (*pos >= s.size() || s[*pos] != '"') return false;
    size_t end = s.find('"', *pos + 1);
    if (end == std::string::npos) return false;
    *out = PercentDecode(s.substr(*pos + 1, end - *pos - 1));
    *pos = end + 1;
    return true;
}

bool ParseValue(const std::string& line, Value* v) {
    size_t pos = 0;
    if (line[0] == '@') {
        v->name.clear();
        pos = 1;
    } else if (!ParseQuoted(line, &pos, &v->name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    const size_t colon = line.find(':', pos);
    if (colon == std::string::npos) return false;
    const std::string type = line.substr(pos, colon - pos);
    std::string rest = line.substr(colon + 1);
    if (type == "sz" || type == "expand_sz") {
        size_t p = 0;
        std::u16string text;
        if (!ParseQuoted(rest, &p, &text)) return false;
        v->type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
        v->data = BytesOf(text + u'\0');
        return true;
    }
    if (type == "dword") {
        if (rest.empty() || rest.size() > 8) return false;
        uint32_t d = 0;
        for (char c : rest) {
            int h = HexDigit(c);
            if (h < 0) return false;
            d = d * 16 + static_cast<uint32_t>(h);
        }
        v->type = REG_DWORD;
        v->data.assign(4, '\0');
        for (int i = 0; i < 4; ++i) v->data[static_cast<size_t>(i)] = static_cast<char>((d >> (8 * i)) & 0xFF);
        return true;
    }
    if (type.size() > 5 && type.compare(0, 4, "hex(") == 0 && type.back() == ')') {
        const std::string num = type.substr(4, type.size() - 5);
        if (num.empty() || num.size() > 10 || num.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long long t = std::stoull(num);
        if (t > 0xFFFFFFFFull) return false;
        v->type = static_cast<DWORD>(t);
        v->data.clear();
        size_t i = 0;
        while (i < rest.size()) {
            if (i + 1 >= rest.size()) return false;
            int hi = HexDigit(rest[i]), lo = HexDigit(rest[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v->data.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            if (i < rest.size()) {
                if (rest[i] != ',') return false;
                ++i;
            }
        }
        return true;
    }
    return false;
}

// Lines the parser does not understand are skipped (and dropped when the
// store is next written).
Store ParseStore(const std::string& text) {
    Store s;
    Key* cur = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        line.erase(0, b);
        if (line[0] == ';') continue;
        if (line[0] == '[' && line.back() == ']') {
            std::u16string path = PercentDecode(line.substr(1, line.size() - 2));
            const auto parts = SplitPath(path);
            cur = nullptr;
            if (parts.empty() || !IsRootPath(parts[0])) continue;
            // Roots are spelled one way in the store.
            for (const auto& r : kRoots) {
                if (EqualI(parts[0], r.name)) path = r.name;
            }
            for (size_t i = 1; i < parts.size(); ++i) path += u"\\" + parts[i];
            cur = &AddKey(s, path);
            continue;
        }
        Value v;
        if (!cur || !ParseValue(line, &v)) continue;
        if (Value* old = cur->Find(v.name)) {
            *old = std::move(v);
        } else {
            cur->values.push_back(std::move(v));
        }
    }
    return s;
}

Store SeedStore() {
    Store s;
    Key& k = AddKey(s, u"HKEY_LOCAL_MACHINE\\software\\microsoft\\windows\\currentversion\\explorer\\shell folders");
    k.values.push_back({u"Common Documents", REG_SZ, BytesOf(std::u16string(u"C:\\Users\\Public\\Documents") + u'\0')});
    return s;
}

// --- files ---

LSTATUS StatusFromErrno(int e) {
    switch (e) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        default:
            return ERROR_WRITE_FAULT;
    }
}

std::string StorePath() { return zplat::RootDir() + "/registry.txt"; }

using zplat::storage::Read;
using zplat::storage::ReadWhole;

LSTATUS WriteStore(const std::string& path, const Store& s) {
    int err = 0;
    return zplat::storage::ReplaceWhole(path, FormatStore(s), 0644, &err) ? ERROR_SUCCESS : StatusFromErrno(err);
}

// The one lock of the store's writers, across threads and processes.
class StoreLock {
public:
    StoreLock() : file_(zplat::RootDir() + "/.locks/registry.lock") {}
    LSTATUS Acquire() {
        if (file_.Lock()) return ERROR_SUCCESS;
        return file_.IsOpen() ? ERROR_LOCK_VIOLATION : StatusFromErrno(file_.Error());
    }

private:
    zplat::storage::LockFile file_;
};

// The store as a reader sees it. A missing store is created with the seed
// values first (a reader of a fresh root sees them even if that fails).
Store LoadForRead() {
    const std::string path = StorePath();
    std::string text;
    Read r = ReadWhole(path, &text);
    if (r == Read::Ok) return ParseStore(text);
    if (r == Read::Missing) {
        StoreLock lock;
        if (lock.Acquire() == ERROR_SUCCESS) {
            r = ReadWhole(path, &text);
            if (r == Read::Ok) return ParseStore(text);
            if (r == Read::Missing) (void)WriteStore(path, SeedStore());
        }
        return SeedStore();
    }
    return Store();
}

// Runs one change under the lock. `change` returns the status and sets
// `changed` when the store must be written.
LSTATUS Change(const std::function<LSTATUS(Store&, bool& changed)>& change) {
    StoreLock lock;
    LSTATUS st = lock.Acquire();
    if (st != ERROR_SUCCESS) return st;
    const std::string path = StorePath();
    std::string text;
    Store s;
    bool seeded = false;
    int readErrno = 0;
    switch (ReadWhole(path, &text, &readErrno)) {
        case Read::Ok:
            s = ParseStore(text);
            break;
        case Read::Missing:
            s = SeedStore();
            seeded = true;
            break;
        case Read::Failed:
            return readErrno == EACCES || readErrno == EPERM ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
    }
    bool changed = false;
    st = change(s, changed);
    if (st != ERROR_SUCCESS) {
        // A failed change writes nothing, but a missing store still gets its seed.
        if (seeded) (void)WriteStore(path, SeedStore());
        return st;
    }
    if (changed || seeded) {
        LSTATUS w = WriteStore(path, s);
        if (w != ERROR_SUCCESS) return w;
    }
    return ERROR_SUCCESS;
}

// --- handles ---

constexpr uint32_t kMagic = 0x5245474Bu;  // "REGK"

struct KeyHandle {
    uint32_t magic = kMagic;
    std::u16string path;
    REGSAM access = KEY_ALL_ACCESS;
};

std::mutex g_mutex;
std::unordered_set<KeyHandle*>& Live() {
    static std::unordered_set<KeyHandle*> live;
    return live;
}

struct Target {
    std::u16string path;
    REGSAM access = KEY_ALL_ACCESS;
    bool root = false;
};

// What a handle stands for, or false for a value that is no open key.
bool Resolve(HKEY key, Target* t) {
    if (const char16_t* r = RootOf(key)) {
        t->path = r;
        t->access = KEY_ALL_ACCESS;
        t->root = true;
        return true;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    auto* h = reinterpret_cast<KeyHandle*>(key);
    if (!Live().count(h)) return false;
    t->path = h->path;
    t->access = h->access;
    t->root = false;
    return true;
}

HKEY NewHandle(const std::u16string& path, REGSAM access) {
    auto* h = new KeyHandle;
    h->path = path;
    h->access = access;
    std::lock_guard<std::mutex> g(g_mutex);
    Live().insert(h);
    return reinterpret_cast<HKEY>(h);
}

std::u16string Join(const std::u16string& base, LPCWSTR sub) {
    std::u16string p = base;
    if (sub) {
        for (const auto& part : SplitPath(sub)) p += u"\\" + part;
    }
    return p;
}

// The stored spelling of an existing key (else the path as given).
std::u16string Spelling(const Store& s, const std::u16string& path) {
    auto it = s.find(Fold(path));
    return it != s.end() ? it->second.path : path;
}

// Access rights of KEY_* that each operation needs; MAXIMUM_ALLOWED and
// generic rights grant everything.
bool Allows(REGSAM access, REGSAM need) {
    if (access & (0x02000000u | 0x10000000u)) return true;  // MAXIMUM_ALLOWED, GENERIC_ALL
    if ((access & 0x80000000u) && (need & KEY_QUERY_VALUE)) return true;           // GENERIC_READ
    if ((access & 0x40000000u) && (need & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY))) return true;  // GENERIC_WRITE
    return (access & need) == need;
}

LSTATUS OpenImpl(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target t;
    if (!Resolve(key, &t)) return ERROR_INVALID_HANDLE;
    const Store s = LoadForRead();
    if (!Exists(s, t.path)) return ERROR_KEY_DELETED;
    const std::u16string path = Join(t.path, subKey);
    if (!Exists(s, path)) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(Spelling(s, path), access);
    return ERROR_SUCCESS;
}

LSTATUS CreateImpl(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target t;
    if (!Resolve(key, &t)) return ERROR_INVALID_HANDLE;
    const std::u16string path = Join(t.path, subKey);
    std::u16string spelled;
    bool created = false;
    LSTATUS st = Change([&](Store& s, bool& changed) -> LSTATUS {
        if (!Exists(s, t.path)) return ERROR_KEY_DELETED;
        if (!Exists(s, path)) {
            if (!Allows(t.access, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            AddKey(s, path);
            created = true;
            changed = true;
        }
        spelled = Spelling(s, path);
        return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) return st;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(spelled, access);
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    if (!subKey || !*subKey) {
        // As on Windows: the same handle comes back.
        Target t;
        if (!Resolve(key, &t)) return ERROR_INVALID_HANDLE;
        *result = key;
        return ERROR_SUCCESS;
    }
    return OpenImpl(key, subKey, KEY_ALL_ACCESS, result);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM access, PHKEY result) {
    return OpenImpl(key, subKey, access, result);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    if (!subKey || !*subKey) {
        Target t;
        if (!Resolve(key, &t)) return ERROR_INVALID_HANDLE;
        *result = key;
        return ERROR_SUCCESS;
    }
    return CreateImpl(key, subKey, KEY_ALL_ACCESS, result, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*className*/, DWORD /*options*/,
                        REGSAM access, LPSECURITY_ATTRIBUTES /*sa*/, PHKEY result, LPDWORD disposition) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    if (*subKey == u'\\') return ERROR_BAD_PATHNAME;
    return CreateImpl(key, subKey, access, result, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
    if (RootOf(key)) return ERROR_SUCCESS;
    KeyHandle* h = reinterpret_cast<KeyHandle*>(key);
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (!Live().erase(h)) return ERROR_INVALID_HANDLE;
    }
    delete h;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    Target t;
    if (!Resolve(key, &t)) return ERROR_INVALID_HANDLE;
    if (!Allows(t.access, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    Store s = LoadForRead();
    if (!Exists(s, t.path)) return ERROR_KEY_DELETED;
    auto it = s.find(Fold(t.path));
    const Value* v = it == s.end() ? nullptr : it->second.Find(name ? name : u"");
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    const DWORD needed = static_cast<DWORD>(v->data.size());
    if (!data) {
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, v->data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    Target t;
    if (!Resolve(key, &t)) return ERROR_INVALID_HANDLE;
    if (!Allows(t.access, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    Value nv;
    nv.name = name ? name : u"";
    nv.type = type;
    if (size) nv.data.assign(reinterpret_cast<const char*>(data), size);
    // A value the store already holds is decided on the store as it stands,
    // without the lock and without a new store (a reader always sees one
    // complete store, so the write takes effect at that reading).
    {
        const Store s = LoadForRead();
        auto it = s.find(Fold(t.path));
        const Value* old = it == s.end() ? nullptr : it->second.Find(nv.name);
        if (old && old->type == nv.type && old->data == nv.data) return ERROR_SUCCESS;
    }
    return Change([&](Store& s, bool& changed) -> LSTATUS {
        if (!Exists(s, t.path)) return ERROR_KEY_DELETED;
        Key& k = AddKey(s, t.path);
        if (Value* old = k.Find(nv.name)) {
            if (old->type == nv.type && old->data == nv.data) return ERROR_SUCCESS;
            old->type = nv.type;
            old->data = nv.data;
        } else {
            k.values.push_back(nv);
        }
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
    Target t;
    if (!Resolve(key, &t)) return ERROR_INVALID_HANDLE;
    if (!Allows(t.access, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    const std::u16string n = name ? name : u"";
    return Change([&](Store& s, bool& changed) -> LSTATUS {
        if (!Exists(s, t.path)) return ERROR_KEY_DELETED;
        auto it = s.find(Fold(t.path));
        if (it == s.end()) return ERROR_FILE_NOT_FOUND;
        auto& vals = it->second.values;
        for (auto v = vals.begin(); v != vals.end(); ++v) {
            if (EqualI(v->name, n)) {
                vals.erase(v);
                changed = true;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    Target t;
    if (!Resolve(key, &t)) return ERROR_INVALID_HANDLE;
    const std::u16string path = Join(t.path, subKey);
    return Change([&](Store& s, bool& changed) -> LSTATUS {
        if (!Exists(s, t.path)) return ERROR_KEY_DELETED;
        if (IsRootPath(path)) return ERROR_ACCESS_DENIED;
        const std::u16string folded = Fold(path);
        if (!s.count(folded)) return ERROR_FILE_NOT_FOUND;
        if (HasSubkeys(s, folded)) return ERROR_ACCESS_DENIED;
        s.erase(folded);
        changed = true;
        return ERROR_SUCCESS;
    });
}
