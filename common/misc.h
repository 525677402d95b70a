// The package's file locations and its Unicode settings files.
//
// MISC_GetPathName builds every path the deliverables share: a base folder
// (high word of the request) and what is appended to it (low word): a fixed
// file name, or a new temporary file name that no other process of the
// package can get. Settings files are UTF-16LE profile files that start with
// FF FE, so that the wide profile functions keep every value as Unicode.
#pragma once

#include "win32/windows.h"

// --- MISC_GetPathName requests: base folder (high word) ---
inline constexpr DWORD MISC_BASE_SHARED = 0x000000;    // shared data folder (all-users documents)
inline constexpr DWORD MISC_BASE_WINTEMP = 0x010000;   // Windows folder + "temp\"
inline constexpr DWORD MISC_BASE_SYSTEM = 0x020000;    // system folder
inline constexpr DWORD MISC_BASE_WINDOWS = 0x040000;   // Windows folder
inline constexpr DWORD MISC_BASE_CURRENT = 0x080000;   // current folder
inline constexpr DWORD MISC_BASE_DRIVER = 0x100000;    // printer driver folder
inline constexpr DWORD MISC_BASE_USERTEMP = 0x200000;  // the user's temporary folder

// --- what is appended (low word) ---
inline constexpr DWORD MISC_PATH_FOLDER = 0;            // the folder itself
inline constexpr DWORD MISC_PATH_WMLIST = 1;            // "wmZep7k1.ini" (Unicode check)
inline constexpr DWORD MISC_PATH_LANGFILE = 2;          // the status monitor's language file
inline constexpr DWORD MISC_PATH_SMEXE = 4;             // "Zep7k1sm.exe"
inline constexpr DWORD MISC_PATH_SETTINGS = 8;          // "Zep7k1.ini" (Unicode check)
inline constexpr DWORD MISC_PATH_SMEXE2 = 128;          // "Zep7k1sm.exe" as well
inline constexpr DWORD MISC_PATH_QUERYPRINTERS = 256;   // "DovovuRuvuruzE3.ini"
// Any other low word: a new temporary file name; these bits pick its
// extension (a later one in the order txt, bmp, spl replaces an earlier).
inline constexpr DWORD MISC_PATH_TEMP_TXT = 0x200;
inline constexpr DWORD MISC_PATH_TEMP_BMP = 0x10;
inline constexpr DWORD MISC_PATH_TEMP_SPL = 0x40;

// Requests the deliverables use.
inline constexpr DWORD MISC_REQ_SHARED_FOLDER = MISC_BASE_SHARED | MISC_PATH_FOLDER;          // 0
inline constexpr DWORD MISC_REQ_WMLIST = MISC_BASE_SHARED | MISC_PATH_WMLIST;                 // 1
inline constexpr DWORD MISC_REQ_SETTINGS = MISC_BASE_SHARED | MISC_PATH_SETTINGS;             // 8
inline constexpr DWORD MISC_REQ_QUERYPRINTERS = MISC_BASE_SHARED | MISC_PATH_QUERYPRINTERS;   // 256
inline constexpr DWORD MISC_REQ_TEMP_BMP = MISC_BASE_SHARED | MISC_PATH_TEMP_BMP;             // 16
inline constexpr DWORD MISC_REQ_TEMP_SPL = MISC_BASE_SHARED | MISC_PATH_TEMP_SPL;             // 64
inline constexpr DWORD MISC_REQ_TEMP_FOLDER = MISC_BASE_USERTEMP | MISC_PATH_FOLDER;          // 0x200000
inline constexpr DWORD MISC_REQ_WM_PARAMFILE = MISC_BASE_USERTEMP | MISC_PATH_SETTINGS;       // 0x200008
inline constexpr DWORD MISC_REQ_LANGFILE = MISC_BASE_SYSTEM | MISC_PATH_LANGFILE;             // 0x20002
inline constexpr DWORD MISC_REQ_SMEXE_SYSTEM = MISC_BASE_SYSTEM | MISC_PATH_SMEXE;            // 0x20004
inline constexpr DWORD MISC_REQ_SMEXE_DRIVER = MISC_BASE_DRIVER | MISC_PATH_SMEXE2;           // 0x100080

// The printer driver folder's architecture. The 64-bit deliverables use
// "x64" (the default); the 32-bit status monitor sets "w32x86" at start.
enum {
    MISC_ARCH_X64 = 0,
    MISC_ARCH_W32X86 = 1,
};
void MISC_SetDriverArch(int arch);
int MISC_GetDriverArch();

// 1 with the full path in buffer (capacity in characters, at least 260),
// 0 on failure (the buffer must not be used then). A new temporary name is
// returned as an existing empty file that this call created exclusively.
int MISC_GetPathName(LPWSTR buffer, DWORD capacity, DWORD request);

// MISC_CheckUniFile results.
inline constexpr int MISC_UNI_OK = 1;            // exists and starts with FF FE
inline constexpr int MISC_UNI_NOT_FOUND = -1;    // does not exist
inline constexpr int MISC_UNI_NOT_UNICODE = -2;  // exists, not Unicode
inline constexpr int MISC_UNI_NO_ACCESS = -3;    // exists (or may), but can't be opened
int MISC_CheckUniFile(LPCWSTR path);
// Creates the file with FF FE when it is missing or empty; never truncates.
// 1 when the file exists afterwards and starts with FF FE, else 0.
int MISC_CreateUniFile(LPCWSTR path);
// Rewrites an existing non-Unicode settings file as UTF-16LE with FF FE,
// keeping its text (read in the ANSI code page). Atomic replace. 1/0.
int MISC_ConvertToUniFile(LPCWSTR path);

// 1 when the file is gone (deleted, or was not there), 0 when it still
// exists after retrying for 2 seconds.
int MISC_Remove(LPCWSTR path);
// Atomic rename that replaces an existing target. 1/0.
int MISC_Rename(LPCWSTR oldPath, LPCWSTR newPath);

// MISC_CopyFile: appends the source to the target.
inline constexpr DWORD MISC_COPY_BUFFER = 64 * 1024;
int MISC_CopyFile(LPCWSTR source, LPCWSTR target);  // 1, or -1 -2 -4 -5
int MISC_FileExists(LPCWSTR path);                   // wildcards allowed
// Up to three attempts; 1 on the first success, else 0.
int MISC_WriteProfileString(LPCWSTR file, LPCWSTR section, LPCWSTR key, LPCWSTR value);

// Operating-system codes.
inline constexpr int MISC_OS_UNKNOWN = 1;
inline constexpr int MISC_OS_WIN32S = 2;
inline constexpr int MISC_OS_WIN95 = 4;
inline constexpr int MISC_OS_WIN98 = 8;
inline constexpr int MISC_OS_WINME = 16;
inline constexpr int MISC_OS_NT3 = 32;
inline constexpr int MISC_OS_NT4 = 64;
inline constexpr int MISC_OS_OTHER = 128;
inline constexpr int MISC_OS_NT5 = 256;
inline constexpr int MISC_OS_NT60 = 512;
inline constexpr int MISC_OS_NT61 = 2048;
inline constexpr int MISC_OS_NT62 = 4096;
inline constexpr int MISC_OS_NT63 = 8192;
inline constexpr int MISC_OS_NEWER = 16384;
int MISC_GetOSVersion();

// The shared data folder when it exists, else the system folder, each with
// a trailing backslash (1); else an empty buffer and 0.
int MISC_GetDirectory(LPWSTR buffer, DWORD capacity = MAX_PATH);
// TRUE when none of the first length characters (up to the terminator) is
// the record field separator '|'.
BOOL MISC_CheckString(LPCWSTR text, int length);

// Opens (or creates) a file that lies where others may write, such as the
// shared data folder: never through a link (a link in its place fails the
// open), and a file this call creates is open to its owner only. access and
// disposition as for CreateFileW; INVALID_HANDLE_VALUE on failure.
HANDLE MISC_OpenPrivateFile(LPCWSTR path, DWORD access, DWORD disposition);

// 1 when the file name of exePath (after its last backslash or slash)
// begins, ignoring case, with the name of a driver test program
// (printdrvstress.exe, PrDeviceCapabilities.exe, PGremlin2.exe); else 0.
DWORD MISC_IsDTM(LPCWSTR exePath);
