// Profile (".ini") files and the registry.
//
// Profile files behave as Windows' wide profile functions do on the files
// the package keeps:
// - A file starting with FF FE is UTF-16LE and is written back as UTF-16LE;
//   any other file is read in the ANSI code page and written back in it (so
//   a new file that a writer creates without a byte-order mark is ANSI, as on
//   Windows: callers that want Unicode create the file with FF FE first).
// - Section and key names match without regard to case; names and values
//   are trimmed of blanks and tabs; a value in matching double or single
//   quotes loses the quotes on reading.
// - Defaults are returned only when the section or key is absent; an empty
//   value is returned as empty.
// - No limit on line length; the result is cut to the caller's capacity.
// - WritePrivateProfileStringW with a null value deletes the key, with a null
//   key deletes the section; a missing file or section is created.
// - Writes are safe across processes: the file is locked, read, changed and
//   replaced whole (write a temporary file, rename over), so two processes
//   writing different values of one file at once both keep their value, and
//   a reader never sees a half-written file.
#pragma once

#include "win32/types.h"

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD capacity,
                               LPCWSTR file);
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR file);
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file);
// All "key=value" lines of a section, each terminated, the list ended by an
// extra terminator.
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD capacity, LPCWSTR file);

// --- registry ---
// One store for the machine root, kept in a file under a lock; keys are
// matched without regard to case. Values of types REG_DWORD, REG_SZ and
// REG_BINARY.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2
typedef DWORD REGSAM;

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LSTATUS RegCloseKey(HKEY key);
// *size in bytes; ERROR_MORE_DATA (with *size set to what is needed) when the
// buffer is too small; data may be null for a size query.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
