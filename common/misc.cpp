// File locations and settings files (see misc.h).
//
// Temporary names: the package's processes (spooler, applications, the
// status monitor) can all ask at once. A named mutex used as a busy flag
// keeps them apart, and the name is created as a file exclusively while the
// flag is held, so even a process that bypasses the flag can never be given
// the same name. The wait for the flag is bounded: a process that died
// holding it can't block every other one for ever.
#include "common/misc.h"

#include "common/dbg.h"
#include "common/records.h"
#include "zplat/hooks.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr WCHAR kGuardName[] = WSTR("MISC_GetPathName");
constexpr int kGuardTries = 50;
constexpr DWORD kGuardWaitMs = 100;
constexpr int kNameTries = 8;
constexpr int kCheckTries = 5;
constexpr DWORD kCheckWaitMs = 200;
constexpr DWORD kRemoveWaitMs = 200;
constexpr DWORD kRemoveLimitMs = 2000;
// Settings files are small; a larger file is not one of ours.
constexpr LONGLONG kMaxConvertBytes = 16 * 1024 * 1024;

int g_driverArch = MISC_ARCH_X64;

struct LangFile {
    WORD lang;
    const WCHAR* file;  // nullptr: the folder alone (texts fall back to English)
};
constexpr LangFile kLangFiles[] = {
    {0x0804, WSTR("Zep7smcs.ini")}, {0x0404, WSTR("Zep7smct.ini")}, {0x040C, WSTR("Zep7smfr.ini")},
    {0x0C0A, WSTR("Zep7smsp.ini")}, {0x0407, WSTR("Zep7smgr.ini")}, {0x0415, nullptr},
    {0x0419, WSTR("Zep7smru.ini")}, {0x0410, WSTR("Zep7smit.ini")}, {0x041F, WSTR("Zep7smtk.ini")},
    {0x0416, WSTR("Zep7smbr.ini")}, {0x0401, WSTR("Zep7smar.ini")}, {0x0429, WSTR("Zep7smpr.ini")},
};
constexpr WCHAR kLangDefault[] = WSTR("Zep7smen.ini");

bool IsNotFound(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

bool EndsWithBackslash(LPCWSTR s) {
    int n = lstrlenW(s);
    return n > 0 && s[n - 1] == u'\\';
}

bool AddBackslash(LPWSTR buf, DWORD capacity) {
    if (EndsWithBackslash(buf)) return true;
    return SUCCEEDED(StringCchCatW(buf, capacity, WSTR("\\")));
}

// The path's folder with its trailing backslash ("" when it has none).
std::u16string FolderOf(LPCWSTR path) {
    std::u16string p = path;
    size_t cut = p.find_last_of(u'\\');
    return cut == std::u16string::npos ? std::u16string() : p.substr(0, cut + 1);
}

bool SharedDataFolder(LPWSTR buf, DWORD capacity) {
    if (MISC_GetOSVersion() > MISC_OS_WINME) {
        HKEY key = nullptr;
        if (RegOpenKeyW(HKEY_LOCAL_MACHINE, kRegShellFolders, &key) != ERROR_SUCCESS) return false;
        WCHAR value[MAX_PATH + 1] = {};
        DWORD type = 0;
        DWORD size = MAX_PATH * sizeof(WCHAR);
        LSTATUS err = RegQueryValueExW(key, kRegCommonDocuments, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        if (err != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
        value[size / sizeof(WCHAR) <= MAX_PATH ? size / sizeof(WCHAR) : MAX_PATH] = 0;
        if (!value[0]) return false;
        return SUCCEEDED(StringCchCopyW(buf, capacity, value));
    }
    WCHAR temp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH) {
        Dbg_Error(WSTR("MISC_GetPathName"), WSTR("get temp path fail!!"));
        return false;
    }
    return SUCCEEDED(StringCchCopyW(buf, capacity, temp));
}

// The base folder of a request's high word, with a trailing backslash.
bool BaseFolder(DWORD high, LPWSTR buf, DWORD capacity) {
    WCHAR dir[MAX_PATH + 1] = {};
    bool ok = false;
    switch (high) {
    case MISC_BASE_SHARED:
        ok = SharedDataFolder(dir, MAX_PATH);
        break;
    case MISC_BASE_WINTEMP: {
        UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
        ok = n > 0 && n < MAX_PATH && AddBackslash(dir, MAX_PATH) && SUCCEEDED(StringCchCatW(dir, MAX_PATH, WSTR("temp\\")));
        break;
    }
    case MISC_BASE_SYSTEM: {
        UINT n = GetSystemDirectoryW(dir, MAX_PATH);
        ok = n > 0 && n < MAX_PATH;
        break;
    }
    case MISC_BASE_WINDOWS: {
        UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
        ok = n > 0 && n < MAX_PATH;
        break;
    }
    case MISC_BASE_CURRENT: {
        DWORD n = GetCurrentDirectoryW(MAX_PATH, dir);
        ok = n > 0 && n < MAX_PATH;
        break;
    }
    case MISC_BASE_DRIVER: {
        UINT n = GetSystemDirectoryW(dir, MAX_PATH);
        LPCWSTR tail = g_driverArch == MISC_ARCH_W32X86 ? WSTR("\\spool\\drivers\\w32x86\\3")
                                                        : WSTR("\\spool\\drivers\\x64\\3");
        ok = n > 0 && n < MAX_PATH && SUCCEEDED(StringCchCatW(dir, MAX_PATH, tail));
        break;
    }
    case MISC_BASE_USERTEMP: {
        DWORD n = GetTempPathW(MAX_PATH, dir);
        ok = n > 0 && n < MAX_PATH;
        break;
    }
    default:
        break;
    }
    if (!ok) {
        Dbg_Error(WSTR("MISC_GetPathName"), WSTR("get directory fail!"));
        return false;
    }
    if (!AddBackslash(dir, MAX_PATH) || FAILED(StringCchCopyW(buf, capacity, dir))) {
        Dbg_Error(WSTR("MISC_GetPathName"), WSTR("buffer too small!"));
        return false;
    }
    return true;
}

bool IsDirectory(LPCWSTR path) {
    DWORD attr = GetFileAttributesW(path);
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

LPCWSTR LanguageFile() {
    DWORD lang = 0;
    MISC_GetRegValue(MISC_REG_LANGUAGE, &lang, kModelName);
    for (const LangFile& f : kLangFiles) {
        if (f.lang == lang) return f.file;
    }
    return kLangDefault;
}

// The pseudo-random numbers of the C runtime (srand/rand, 0..32767), kept
// local so that no other thread's use of the runtime's generator interferes.
struct CrtRand {
    explicit CrtRand(uint32_t seed) : state(seed) {}
    int Next() {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFF);
    }
    uint32_t state;
};

// 1..99
int RandomStep(uint32_t seed) {
    CrtRand r(seed);
    return static_cast<int>(r.Next() / 32768.0 * 99 + 1);
}

// Holds the temporary-name guard for its life.
class NameGuard {
public:
    bool Acquire() {
        for (int tries = 0; tries < kGuardTries; ++tries) {
            Dbg_Print(1, WSTR("CreateMutex"));
            HANDLE h = CreateMutexW(nullptr, FALSE, kGuardName);
            const DWORD err = GetLastError();
            if (h && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
                handle_ = h;
                return true;
            }
            if (err == ERROR_ALREADY_EXISTS) {
                Dbg_Print(1, WSTR("ERROR_ALREADY_EXISTS, %x"), static_cast<unsigned>(err));
            } else if (err == ERROR_ACCESS_DENIED) {
                Dbg_Print(1, WSTR("ERROR_ACCESS_DENIED %x"), static_cast<unsigned>(err));
            } else {
                Dbg_Print(1, WSTR("CreateMutex fail, %x"), static_cast<unsigned>(err));
            }
            if (h) CloseHandle(h);
            Dbg_Print(1, WSTR("Sleep 100 for next time"));
            Sleep(kGuardWaitMs);
        }
        return false;
    }
    ~NameGuard() {
        if (handle_) {
            Dbg_Print(1, WSTR("CloseHandle Mutex"));
            CloseHandle(handle_);
        }
    }

private:
    HANDLE handle_ = nullptr;
};

// A new temporary name in folder (else in the user's temporary folder),
// created as an empty file. low: the request's low word (extension bits).
bool MakeTempName(LPCWSTR folder, DWORD low, LPWSTR out, DWORD capacity) {
    // The random wait spreads processes that ask at the same moment. It is
    // taken before the guard, not while holding it: the guard is then held
    // only for the few file operations below, so a process that asks again
    // and again can't starve the others out of their bounded wait.
    // Seeded from the system's entropy (a seed from the clock gives every
    // process started in the same second the same wait), or from a fixed
    // number for benchmarks.
    const int r1 = RandomStep(zplat::WaitSeed());
    Sleep(static_cast<DWORD>(r1) * 10);

    NameGuard guard;
    if (!guard.Acquire()) {
        Dbg_Error(WSTR("MISC_GetPathName"), WSTR("create temp file name fail!"));
        return false;
    }

    const int r2 = RandomStep(GetTickCount());
    SYSTEMTIME st = {};
    GetLocalTime(&st);
    WCHAR stamp[64];
    StringCchPrintfW(stamp, 64, WSTR("%d_%d_%d_%d_%d"), st.wMinute, st.wSecond, st.wMilliseconds, r1, r2);

    // A later extension bit replaces an earlier one.
    LPCWSTR ext = WSTR("");
    if (low & MISC_PATH_TEMP_TXT) ext = WSTR(".txt");
    if (low & MISC_PATH_TEMP_BMP) ext = WSTR(".bmp");
    if (low & MISC_PATH_TEMP_SPL) ext = WSTR(".spl");

    WCHAR userTemp[MAX_PATH + 1] = {};
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        WCHAR tmp[MAX_PATH + 1] = {};
        if (GetTempFileNameW(folder, WSTR("$"), 0, tmp) == 0) {
            if (!userTemp[0]) {
                DWORD n = GetTempPathW(MAX_PATH, userTemp);
                if (n == 0 || n >= MAX_PATH) userTemp[0] = 0;
            }
            if (!userTemp[0] || GetTempFileNameW(userTemp, WSTR("$"), 0, tmp) == 0) {
                Dbg_Error(WSTR("MISC_GetPathName"), WSTR("create temp file name fail!"));
                return false;
            }
        }
        WCHAR name[MAX_PATH + 1] = {};
        StringCchCopyW(name, MAX_PATH, tmp);
        WCHAR* dot = StrRChrW(name, nullptr, u'.');
        WCHAR* slash = StrRChrW(name, nullptr, u'\\');
        if (dot && (!slash || dot > slash)) *dot = 0;
        const bool fits = SUCCEEDED(StringCchCatW(name, MAX_PATH, stamp)) && SUCCEEDED(StringCchCatW(name, MAX_PATH, ext));
        if (!fits || static_cast<DWORD>(lstrlenW(name)) + 1 > capacity) {
            DeleteFileW(tmp);
            Dbg_Error(WSTR("MISC_GetPathName"), WSTR("create temp file name fail!"));
            return false;
        }
        // The name is ours only once its file exists.
        HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD err = GetLastError();
        DeleteFileW(tmp);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            StringCchCopyW(out, capacity, name);
            return true;
        }
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            Dbg_Error(WSTR("MISC_GetPathName"), WSTR("create file %s fail! err = %d"), name, static_cast<int>(err));
            break;
        }
    }
    Dbg_Error(WSTR("MISC_GetPathName"), WSTR("create temp file name fail!"));
    return false;
}

// Reads up to n bytes from the start of an open file.
DWORD ReadHead(HANDLE h, BYTE* buf, DWORD n) {
    DWORD total = 0;
    while (total < n) {
        DWORD got = 0;
        if (!ReadFile(h, buf + total, n - total, &got, nullptr) || got == 0) break;
        total += got;
    }
    return total;
}

bool WriteAll(HANDLE h, const void* data, DWORD n) {
    DWORD written = 0;
    return WriteFile(h, data, n, &written, nullptr) && written == n;
}

}  // namespace

void MISC_SetDriverArch(int arch) { g_driverArch = arch == MISC_ARCH_W32X86 ? MISC_ARCH_W32X86 : MISC_ARCH_X64; }
int MISC_GetDriverArch() { return g_driverArch; }

int MISC_GetPathName(LPWSTR buffer, DWORD capacity, DWORD request) {
    DbgScope scope(WSTR("MISC_GetPathName"));
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    const DWORD high = request & 0xFFFF0000u;
    const DWORD low = request & 0xFFFFu;

    if (!BaseFolder(high, buffer, capacity)) return 0;
    if (!IsDirectory(buffer)) {
        Dbg_Error(WSTR("MISC_GetPathName"), WSTR("directory %s not exist"), buffer);
        return 0;
    }

    int rc = 1;
    LPCWSTR append = nullptr;
    bool unicodeCheck = false;
    switch (low) {
    case MISC_PATH_FOLDER:
        break;
    case MISC_PATH_WMLIST:
        append = kFileWmList;
        unicodeCheck = true;
        break;
    case MISC_PATH_LANGFILE:
        append = LanguageFile();
        break;
    case MISC_PATH_SMEXE:
    case MISC_PATH_SMEXE2:
        append = kFileSmExe;
        break;
    case MISC_PATH_SETTINGS:
        append = kFileSettings;
        unicodeCheck = true;
        break;
    case MISC_PATH_QUERYPRINTERS:
        append = kFileQueryPrinters;
        break;
    default: {
        WCHAR folder[MAX_PATH + 1];
        StringCchCopyW(folder, MAX_PATH, buffer);
        rc = MakeTempName(folder, low, buffer, capacity) ? 1 : 0;
        break;
    }
    }
    if (append && FAILED(StringCchCatW(buffer, capacity, append))) {
        Dbg_Error(WSTR("MISC_GetPathName"), WSTR("buffer too small!"));
        return 0;
    }
    if (unicodeCheck) {
        // Failures here are the caller's to meet when it uses the file.
        switch (MISC_CheckUniFile(buffer)) {
        case MISC_UNI_NOT_UNICODE:
            MISC_ConvertToUniFile(buffer);
            break;
        case MISC_UNI_NOT_FOUND:
            MISC_CreateUniFile(buffer);
            break;
        default:
            break;
        }
    }
    if (rc == 1) Dbg_Print(1, WSTR("pathname = %s"), buffer);
    return rc;
}

int MISC_CheckUniFile(LPCWSTR path) {
    DbgScope scope(WSTR("MISC_CheckUniFile"));
    int rc = MISC_UNI_NOT_FOUND;
    if (!path || !*path) {
        Dbg_Print(1, WSTR("rc = %d"), rc);
        return rc;
    }
    for (int attempt = 0; attempt < kCheckTries; ++attempt) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            if (IsNotFound(err)) {
                // Missing is a fact, not a passing state: no retries.
                rc = MISC_UNI_NOT_FOUND;
                Dbg_Print(1, WSTR("file not found!"));
                break;
            }
            rc = MISC_UNI_NO_ACCESS;
            Dbg_Error(WSTR("MISC_CheckUniFile"), WSTR("can't open file! err = %d"), static_cast<int>(err));
        } else {
            BYTE head[2] = {};
            const DWORD got = ReadHead(h, head, 2);
            CloseHandle(h);
            if (got == 2 && head[0] == 0xFF && head[1] == 0xFE) {
                rc = MISC_UNI_OK;
                break;
            }
            rc = MISC_UNI_NOT_UNICODE;
            Dbg_Error(WSTR("MISC_CheckUniFile"), WSTR("file not unicode!"));
        }
        if (attempt + 1 < kCheckTries) Sleep(kCheckWaitMs);
    }
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int MISC_CreateUniFile(LPCWSTR path) {
    DbgScope scope(WSTR("MISC_CreateUniFile"));
    Dbg_Print(1, WSTR("create file %s"), path);
    if (!path || !*path) return 0;
    // Settings files lie in the shared data folder: never through a link.
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Dbg_Error(WSTR("MISC_CreateUniFile"), WSTR("can't create file %s, err = %d"), path,
                  static_cast<int>(GetLastError()));
        return 0;
    }
    int rc = 0;
    LONGLONG size = 0;
    if (GetFileSizeEx(h, &size) && size == 0) {
        // New or empty: give it the mark. Another process may have written
        // values meanwhile: a non-empty file is never touched.
        static const BYTE kMark[2] = {0xFF, 0xFE};
        rc = WriteAll(h, kMark, 2) ? 1 : 0;
        if (!rc) Dbg_Error(WSTR("MISC_CreateUniFile"), WSTR("write file %s fail!"), path);
    } else {
        BYTE head[2] = {};
        rc = ReadHead(h, head, 2) == 2 && head[0] == 0xFF && head[1] == 0xFE ? 1 : 0;
        if (!rc) Dbg_Error(WSTR("MISC_CreateUniFile"), WSTR("file not unicode!"));
    }
    CloseHandle(h);
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int MISC_ConvertToUniFile(LPCWSTR path) {
    DbgScope scope(WSTR("MISC_ConvertToUniFile"));
    Dbg_Print(1, WSTR("convert file %s"), path);
    if (!path || !*path) return 0;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Dbg_Error(WSTR("MISC_ConvertToUniFile"), WSTR("can't open file! err = %d"), static_cast<int>(GetLastError()));
        return 0;
    }
    LONGLONG size = 0;
    if (!GetFileSizeEx(h, &size) || size < 0 || size > kMaxConvertBytes) {
        CloseHandle(h);
        Dbg_Error(WSTR("MISC_ConvertToUniFile"), WSTR("file size error!"));
        return 0;
    }
    std::vector<BYTE> bytes(static_cast<size_t>(size));
    const DWORD got = bytes.empty() ? 0 : ReadHead(h, bytes.data(), static_cast<DWORD>(bytes.size()));
    CloseHandle(h);
    bytes.resize(got);
    if (got >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return 1;  // someone converted it meanwhile

    // A UTF-8 mark says how the text is written; anything else is ANSI, as
    // the profile functions read it.
    UINT codePage = CP_ACP;
    size_t skip = 0;
    if (got >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        codePage = CP_UTF8;
        skip = 3;
    }
    std::vector<WCHAR> text;
    const int srcBytes = static_cast<int>(bytes.size() - skip);
    if (srcBytes > 0) {
        LPCSTR src = reinterpret_cast<LPCSTR>(bytes.data() + skip);
        const int chars = MultiByteToWideChar(codePage, 0, src, srcBytes, nullptr, 0);
        if (chars <= 0) {
            Dbg_Error(WSTR("MISC_ConvertToUniFile"), WSTR("convert to unicode fail! err code = %d"),
                      static_cast<int>(GetLastError()));
            return 0;
        }
        text.resize(static_cast<size_t>(chars));
        MultiByteToWideChar(codePage, 0, src, srcBytes, text.data(), chars);
    }
    std::vector<BYTE> out;
    out.reserve(2 + text.size() * 2);
    out.push_back(0xFF);
    out.push_back(0xFE);
    for (WCHAR c : text) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }

    // Write beside the file and move it over, so that a reader sees the old
    // file or the new one, never a half-written one.
    std::u16string folder = FolderOf(path);
    WCHAR tmp[MAX_PATH + 1] = {};
    if (GetTempFileNameW(folder.empty() ? WSTR(".") : folder.c_str(), WSTR("uni"), 0, tmp) == 0) {
        Dbg_Error(WSTR("MISC_ConvertToUniFile"), WSTR("create temp file fail! err = %d"),
                  static_cast<int>(GetLastError()));
        return 0;
    }
    HANDLE w = CreateFileW(tmp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = w != INVALID_HANDLE_VALUE && WriteAll(w, out.data(), static_cast<DWORD>(out.size()));
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    ok = ok && MoveFileExW(tmp, path, MOVEFILE_REPLACE_EXISTING);
    if (!ok) {
        Dbg_Error(WSTR("MISC_ConvertToUniFile"), WSTR("write file %s fail! err = %d"), path,
                  static_cast<int>(GetLastError()));
        DeleteFileW(tmp);
        return 0;
    }
    Dbg_Print(1, WSTR("rc = %d"), 1);
    return 1;
}

int MISC_Remove(LPCWSTR path) {
    DbgScope scope(WSTR("MISC_Remove"));
    Dbg_Print(1, WSTR("remove file %s"), path);
    if (!path || !*path) return 0;
    const DWORD start = GetTickCount();
    for (;;) {
        if (DeleteFileW(path)) return 1;
        const DWORD err = GetLastError();
        if (IsNotFound(err)) return 1;  // nothing to wait for
        if (GetTickCount() - start >= kRemoveLimitMs) {
            Dbg_Error(WSTR("MISC_Remove"), WSTR("remove file fail! err = %d"), static_cast<int>(err));
            return 0;
        }
        Sleep(kRemoveWaitMs);
    }
}

int MISC_Rename(LPCWSTR oldPath, LPCWSTR newPath) {
    DbgScope scope(WSTR("MISC_Rename"));
    if (!oldPath || !newPath) return 0;
    Dbg_Print(1, WSTR("do rename."));
    // One step: the target is either the old file or the new one, never
    // missing in between.
    const int rc = MoveFileExW(oldPath, newPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) ? 1 : 0;
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int MISC_CopyFile(LPCWSTR source, LPCWSTR target) {
    DbgScope scope(WSTR("MISC_CopyFile"));
    Dbg_Print(1, WSTR("souce_file = %s!"), source);
    Dbg_Print(1, WSTR("target_file = %s!"), target);
    if (!source || !target) return -4;
    HGLOBAL mem = GlobalAlloc(GHND, MISC_COPY_BUFFER);
    if (!mem) {
        Dbg_Error(WSTR("MISC_CopyFile"), WSTR("alloc memory fail!"));
        return -1;
    }
    BYTE* buf = static_cast<BYTE*>(GlobalLock(mem));
    if (!buf) {
        GlobalFree(mem);
        Dbg_Error(WSTR("MISC_CopyFile"), WSTR("lock memory fail!"));
        return -5;
    }
    int rc = 1;
    HANDLE in = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    HANDLE out = INVALID_HANDLE_VALUE;
    if (in == INVALID_HANDLE_VALUE) {
        Dbg_Error(WSTR("MISC_CopyFile"), WSTR("can't open source file %s"), source);
        rc = -4;
    } else {
        // Appending a file to itself would never reach the end.
        WCHAR a[MAX_PATH + 1] = {}, b[MAX_PATH + 1] = {};
        if (GetFullPathNameW(source, MAX_PATH, a, nullptr) && GetFullPathNameW(target, MAX_PATH, b, nullptr) &&
            lstrcmpiW(a, b) == 0) {
            Dbg_Error(WSTR("MISC_CopyFile"), WSTR("can't open target file %s"), target);
            rc = -4;
        } else {
            // Targets are names in the shared data folder: never appended to through a link.
            out = CreateFileW(target, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (out == INVALID_HANDLE_VALUE) {
                Dbg_Error(WSTR("MISC_CopyFile"), WSTR("can't open target file %s"), target);
                rc = -4;
            }
        }
    }
    while (rc == 1) {
        DWORD got = 0;
        if (!ReadFile(in, buf, MISC_COPY_BUFFER, &got, nullptr)) {
            Dbg_Error(WSTR("MISC_CopyFile"), WSTR("read source file data error!"));
            rc = -2;
            break;
        }
        Dbg_Print(1, WSTR("read bytes %d / %d"), static_cast<int>(got), static_cast<int>(MISC_COPY_BUFFER));
        if (got == 0) break;  // the end of the source
        DWORD written = 0;
        const BOOL ok = WriteFile(out, buf, got, &written, nullptr);
        Dbg_Print(1, WSTR("write bytes = %d"), static_cast<int>(written));
        if (!ok || written != got) {
            Dbg_Error(WSTR("MISC_CopyFile"), WSTR("write target file data error!"));
            rc = -2;
        }
    }
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    GlobalUnlock(mem);
    GlobalFree(mem);
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int MISC_FileExists(LPCWSTR path) {
    if (!path || !*path) return 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path, &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    FindClose(find);
    return 1;
}

int MISC_WriteProfileString(LPCWSTR file, LPCWSTR section, LPCWSTR key, LPCWSTR value) {
    DbgScope scope(WSTR("MISC_WriteProfileString"));
    Dbg_Print(1, WSTR("[%s] %s = %s"), section, key, MISC_IsSecretKey(key) ? WSTR("***") : value);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (WritePrivateProfileStringW(section, key, value, file)) return 1;
    }
    Dbg_Error(WSTR("MISC_WriteProfileString"), WSTR("write %s fail! err = %d"), key, static_cast<int>(GetLastError()));
    return 0;
}

int MISC_GetOSVersion() {
    OSVERSIONINFOW vi = {};
    vi.dwOSVersionInfoSize = sizeof(vi);
    if (!GetVersionExW(&vi)) return MISC_OS_UNKNOWN;
    switch (vi.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        return MISC_OS_WIN32S;
    case VER_PLATFORM_WIN32_WINDOWS:
        switch (vi.dwMinorVersion) {
        case 0: return MISC_OS_WIN95;
        case 10: return MISC_OS_WIN98;
        case 90: return MISC_OS_WINME;
        default: return MISC_OS_OTHER;
        }
    case VER_PLATFORM_WIN32_NT:
        switch (vi.dwMajorVersion) {
        case 3: return MISC_OS_NT3;
        case 4: return MISC_OS_NT4;
        case 5: return MISC_OS_NT5;
        case 6:
            switch (vi.dwMinorVersion) {
            case 1: return MISC_OS_NT61;
            case 2: return MISC_OS_NT62;
            case 3: return MISC_OS_NT63;
            default: return MISC_OS_NT60;
            }
        default: return MISC_OS_NEWER;
        }
    default:
        return MISC_OS_OTHER;
    }
}

int MISC_GetDirectory(LPWSTR buffer, DWORD capacity) {
    DbgScope scope(WSTR("MISC_GetDirectory"));
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    WCHAR dir[MAX_PATH + 1] = {};
    if (SharedDataFolder(dir, MAX_PATH) && AddBackslash(dir, MAX_PATH)) {
        if (IsDirectory(dir) && SUCCEEDED(StringCchCopyW(buffer, capacity, dir))) return 1;
        Dbg_Error(WSTR("MISC_GetDirectory"), WSTR("Dir doesn't exist. (%s)"), dir);
    }
    buffer[0] = 0;
    dir[0] = 0;
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH && AddBackslash(dir, MAX_PATH) && SUCCEEDED(StringCchCopyW(buffer, capacity, dir)))
        return 1;
    buffer[0] = 0;
    return 0;
}

BOOL MISC_CheckString(LPCWSTR text, int length) {
    if (!text) return TRUE;
    for (int i = 0; i < length && text[i]; ++i) {
        if (text[i] == u'|') return FALSE;
    }
    return TRUE;
}

HANDLE MISC_OpenPrivateFile(LPCWSTR path, DWORD access, DWORD disposition) {
    if (!path || !path[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The owner (and the system and administrators, who manage the machine).
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(WSTR("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)"),
                                                              SDDL_REVISION_1, &sd, nullptr))
        return INVALID_HANDLE_VALUE;  // never a file that others could read
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = GetLastError();
    LocalFree(sd);
    SetLastError(error);
    return h;
}

// --- the driver test programs ---

namespace {
// The executables of the printer driver test kit, by the beginning of their
// file names.
const WCHAR* const kDtmPrograms[] = {
    WSTR("printdrvstress.exe"),
    WSTR("PrDeviceCapabilities.exe"),
    WSTR("PGremlin2.exe"),
};
}  // namespace

DWORD MISC_IsDTM(LPCWSTR exePath) {
    DbgScope scope(WSTR("MISC_IsDTM"));
    if (!exePath) return 0;
    LPCWSTR name = exePath;
    for (LPCWSTR p = exePath; *p; ++p)
        if (*p == u'\\' || *p == u'/') name = p + 1;
    Dbg_Print(1, WSTR("ParentFileName = %s"), name);
    for (LPCWSTR program : kDtmPrograms) {
        // The beginning of the executable's name, over the length of the
        // test program's name.
        if (_wcsnicmp(name, program, static_cast<size_t>(lstrlenW(program))) == 0) {
            Dbg_Print(1, WSTR("DTM program %s call!"), name);
            return 1;
        }
    }
    return 0;
}
