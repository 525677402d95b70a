// The machine root and the mapping between Windows paths and real paths.
//
// Everything Windows would keep on disk lives under one real folder; drive
// C: (and every other letter but Z:) is a folder inside it, Z: is the real
// file system. Windows paths are resolved lexically ("." and ".." never climb
// above the drive's top, so a path can't leave the root through "..") and then
// matched against the disk without regard to case, as Windows does.
#include "zplat/root.h"
#include "names.h"

#include "win32/strings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <list>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zplat {

// Shared with files.cpp (GetFullPathNameW, device paths in CreateFileW).
std::u16string FullWindowsPath(const std::u16string& path);
bool IsDevicePath(const std::u16string& path);

namespace {

// Folders created in every root, relative to drive C:.
const char* const kStandardFolders[] = {
    "Windows",
    "Windows/System32",
    "Windows/temp",
    "Windows/System32/spool/drivers/x64/3",
    "Windows/System32/spool/drivers/w32x86/3",
    "Windows/System32/spool/PRINTERS",
    "Users/Public/Documents",
};

// The root follows ZEP7K1_ROOT: `source` is the variable's value the entry
// was made for ("" when unset), so a root that is set, changed or unset
// (a test's root going away) is noticed at the next call.
struct RootEntry {
    std::string source;
    std::string root;
};
std::mutex g_rootMutex;
// Every root this process has used stays alive, so references handed out by
// RootDir() never dangle when a test switches roots.
std::list<RootEntry> g_roots;
std::atomic<const RootEntry*> g_current{nullptr};

std::string EnvRoot() {
    const char* env = std::getenv("ZEP7K1_ROOT");
    return env ? env : "";
}

bool MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty()) {
            if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
        pos = next + 1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RealCwd() {
    std::vector<char> buf(PATH_MAX);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Lexical normalization of a real path: absolute, no ".", "..", or doubled
// slashes; "/" stays "/".
std::string NormalizeReal(const std::string& path) {
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') abs = RealCwd() + "/" + abs;
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < abs.size()) {
        size_t next = abs.find('/', pos);
        if (next == std::string::npos) next = abs.size();
        std::string part = abs.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string DefaultRoot() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/zep7k1";
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (struct passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) {
        std::error_code ec;
        h = std::filesystem::temp_directory_path(ec).string();
    }
    return h + "/.local/share/zep7k1";
}

struct WinPath {
    enum Kind { Invalid, Drive, Unc, Device } kind = Invalid;
    char16_t drive = 0;                 // 'A'..'Z' for Drive
    std::vector<std::u16string> comps;  // resolved components
    bool trailingSep = false;
    std::u16string raw;  // Unc/Device: the path as given (separators unified)
};

std::string UserTempRel() { return "Users/" + Utf16ToUtf8(UserName()) + "/AppData/Local/Temp"; }

// Creates the root and its standard folders; returns the canonical root path.
std::string PrepareRoot(const std::string& given) {
    std::string root = NormalizeReal(given);
    MakeDirs(root);
    if (char* real = realpath(root.c_str(), nullptr)) {
        root = real;
        free(real);
    }
    for (const char* rel : kStandardFolders) MakeDirs(root + "/C/" + rel);
    MakeDirs(root + "/C/" + UserTempRel());
    return root;
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Splits a path body into components and resolves "." and ".." against the
// components already present (never above the top).
void AppendComponents(std::vector<std::u16string>& comps, const std::u16string& body) {
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t next = pos;
        while (next < body.size() && !IsSep(body[next])) ++next;
        std::u16string part = body.substr(pos, next - pos);
        if (part == u"..") {
            if (!comps.empty()) comps.pop_back();
        } else if (!part.empty() && part != u".") {
            comps.push_back(part);
        }
        pos = next + 1;
    }
}

// The current folder as a Windows path.
WinPath CwdWinPath() {
    WinPath p;
    std::u16string w = UnmapPath(RealCwd());
    if (w.size() >= 2 && w[1] == u':') {
        p.kind = WinPath::Drive;
        p.drive = UpperAscii(w[0]);
        AppendComponents(p.comps, w.substr(2));
    } else {
        p.kind = WinPath::Drive;
        p.drive = u'Z';
    }
    return p;
}


bool IsAscii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The entry of folder `dir` that equals `name` ignoring case: the exact name
// when it exists, else the byte-wise smallest entry equal ignoring case (so
// the choice doesn't depend on directory order), else empty.
std::string MatchEntry(const std::string& dir, const std::string& name) {
    std::string full = (dir == "/" ? "" : dir) + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0) return name;
    DIR* d = opendir(dir.c_str());
    if (!d) return {};
    const bool ascii = IsAscii(name);
    const std::u16string wname = ascii ? std::u16string() : Utf8ToUtf16(name);
    std::string best;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        bool match;
        if (ascii) {
            match = IsAscii(n) && strcasecmp(n, name.c_str()) == 0;
        } else {
            match = EqualNoCase(Utf8ToUtf16(n), wname);
        }
        if (match && (best.empty() || std::strcmp(n, best.c_str()) < 0)) best = n;
    }
    closedir(d);
    return best;
}

std::string MapWinPath(const WinPath& p) {
    if (p.kind != WinPath::Drive) return {};
    std::string cur = p.drive == u'Z' ? "/" : RootDir() + "/" + static_cast<char>(p.drive);
    bool missing = false;
    for (const auto& comp : p.comps) {
        std::string name = Utf16ToUtf8(comp);
        if (!missing) {
            std::string found = MatchEntry(cur, name);
            if (found.empty()) {
                missing = true;
            } else {
                name = found;
            }
        }
        cur = (cur == "/" ? "" : cur) + "/" + name;
    }
    return cur;
}

WinPath ParseWindowsPath(const std::u16string& in) {
    WinPath p;
    if (in.empty() || in.find(u'\0') != std::u16string::npos) return p;
    std::u16string path = in;
    for (auto& c : path) {
        if (c == u'/') c = u'\\';
    }
    if (path.rfind(u"\\\\?\\", 0) == 0) {
        std::u16string rest = path.substr(4);
        if (rest.size() >= 4 && _wcsnicmp(rest.c_str(), u"UNC\\", 4) == 0) {
            p.kind = WinPath::Unc;
            p.raw = u"\\\\" + rest.substr(4);
            return p;
        }
        if (!(rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == u':')) {
            p.kind = WinPath::Device;
            p.raw = path;
            return p;
        }
        path = rest;
    } else if (path.rfind(u"\\\\.\\", 0) == 0) {
        p.kind = WinPath::Device;
        p.raw = path;
        return p;
    } else if (path.rfind(u"\\\\", 0) == 0) {
        p.kind = WinPath::Unc;
        p.raw = path;
        return p;
    }
    p.trailingSep = IsSep(path.back());
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == u':') {
        p.kind = WinPath::Drive;
        p.drive = UpperAscii(path[0]);
        std::u16string body = path.substr(2);
        if (body.empty() || !IsSep(body[0])) {
            // Drive-relative ("C:name"): relative to the current folder when
            // that is on the same drive, else to the drive's top.
            WinPath cwd = CwdWinPath();
            if (cwd.drive == p.drive) p.comps = cwd.comps;
        }
        AppendComponents(p.comps, body);
        return p;
    }
    WinPath cwd = CwdWinPath();
    p.kind = WinPath::Drive;
    p.drive = cwd.drive;
    if (!IsSep(path[0])) p.comps = cwd.comps;  // relative; else rooted on the current drive
    AppendComponents(p.comps, path);
    return p;
}

std::u16string FormatWindowsPath(const WinPath& p) {
    if (p.kind != WinPath::Drive) return p.raw;
    std::u16string out;
    out += p.drive;
    out += u":\\";
    for (size_t i = 0; i < p.comps.size(); ++i) {
        if (i) out += u'\\';
        out += p.comps[i];
    }
    if (p.trailingSep && !p.comps.empty()) out += u'\\';
    return out;
}

}  // namespace

std::u16string FullWindowsPath(const std::u16string& path) { return FormatWindowsPath(ParseWindowsPath(path)); }

bool IsDevicePath(const std::u16string& path) { return ParseWindowsPath(path).kind == WinPath::Device; }

const std::string& RootDir() {
    const std::string source = EnvRoot();
    if (const RootEntry* cur = g_current.load(std::memory_order_acquire); cur && cur->source == source) {
        return cur->root;
    }
    std::lock_guard<std::mutex> lock(g_rootMutex);
    if (const RootEntry* cur = g_current.load(std::memory_order_relaxed); cur && cur->source == source) {
        return cur->root;
    }
    g_roots.push_back({source, PrepareRoot(source.empty() ? DefaultRoot() : source)});
    g_current.store(&g_roots.back(), std::memory_order_release);
    return g_roots.back().root;
}

void SetRootDir(const std::string& realPath) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    std::string root = PrepareRoot(realPath);
    setenv("ZEP7K1_ROOT", root.c_str(), 1);
    g_roots.push_back({root, root});
    g_current.store(&g_roots.back(), std::memory_order_release);
}

std::string MapPath(const std::u16string& windowsPath) { return MapWinPath(ParseWindowsPath(windowsPath)); }

std::string MapPath(LPCWSTR windowsPath) {
    if (!windowsPath) return {};
    return MapPath(std::u16string(windowsPath));
}

namespace {
// The root's real path as RootDir would give it, without creating it: a
// path is only looked up in the root here, and nothing lies in a root that
// does not exist yet.
std::string RootPathIfAny() {
    const std::string source = EnvRoot();
    if (const RootEntry* cur = g_current.load(std::memory_order_acquire); cur && cur->source == source) {
        return cur->root;
    }
    std::string root = NormalizeReal(source.empty() ? DefaultRoot() : source);
    if (char* real = realpath(root.c_str(), nullptr)) {
        root = real;
        free(real);
    }
    return root;
}
}  // namespace

std::u16string UnmapPath(const std::string& realPath) {
    if (realPath.empty()) return {};
    const std::string root = RootPathIfAny();
    auto inside = [&](const std::string& path, std::u16string& out) {
        if (path.size() < root.size() + 2 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
            return false;
        }
        char letter = path[root.size() + 1];
        if (letter < 'A' || letter > 'Y') return false;
        if (path.size() > root.size() + 2 && path[root.size() + 2] != '/') return false;
        std::string rest = path.substr(root.size() + 2);
        out = std::u16string(1, static_cast<char16_t>(letter)) + u":";
        std::u16string wrest = Utf8ToUtf16(rest.empty() ? "/" : rest);
        for (auto& c : wrest) {
            if (c == u'/') c = u'\\';
        }
        out += wrest;
        return true;
    };
    std::string norm = NormalizeReal(realPath);
    std::u16string out;
    if (inside(norm, out)) return out;
    if (char* real = realpath(norm.c_str(), nullptr)) {
        std::string r = real;
        free(real);
        if (inside(r, out)) return out;
    }
    std::u16string w = Utf8ToUtf16(norm);
    for (auto& c : w) {
        if (c == u'/') c = u'\\';
    }
    return u"Z:" + w;
}

std::u16string UserName() {
    static const std::u16string name = [] {
        std::string n;
        struct passwd pw;
        struct passwd* res = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name) n = res->pw_name;
        if (n.empty()) {
            if (const char* u = std::getenv("USER"); u && *u) n = u;
        }
        if (n.empty()) n = "user";
        // Keep the name usable as a folder name on both systems.
        for (auto& c : n) {
            if (std::strchr("\\/:*?\"<>|", c) || static_cast<unsigned char>(c) < 0x20) c = '_';
        }
        if (n == "." || n == "..") n = "user";
        return Utf8ToUtf16(n);
    }();
    return name;
}

std::u16string ComputerName() {
    if (const char* env = std::getenv("ZEP7K1_COMPUTERNAME"); env && *env) return Utf8ToUtf16(env);
    return u"ZEP7K1HOST";
}

}  // namespace zplat
