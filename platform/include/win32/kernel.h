// Kernel services: last error, time, waits, handles, threads, events,
// critical sections, named mutexes, memory, code pages, modules, version,
// locale and debugger output.
//
// Time goes through one injectable clock (see zplat/clock.h): GetTickCount,
// Sleep, GetLocalTime and every timed wait read it, so tests never sleep
// through the package's waits.
#pragma once

#include "win32/types.h"

#include <cstdarg>

// --- last error (per thread) ---
DWORD GetLastError();
void SetLastError(DWORD code);

// --- time ---
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// --- handles and waits ---
// Every object below is a HANDLE closed with CloseHandle. Waits accept
// threads, processes, events and mutexes.
BOOL CloseHandle(HANDLE h);
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_FAILED 0xFFFFFFFFu
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);

// --- threads ---
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID param);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
#define STILL_ACTIVE 259

// --- events (process-local) ---
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// --- named mutexes ---
// Named mutexes are shared by every process that uses the same machine root
// (file locks underneath), and by threads of one process. CreateMutexW sets
// ERROR_ALREADY_EXISTS when another handle to the name is open anywhere;
// WaitForSingleObject takes ownership, ReleaseMutex gives it back. Unnamed
// mutexes are process-local.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);
#define SYNCHRONIZE 0x00100000L
#define MUTEX_ALL_ACCESS 0x1F0001

// --- critical sections ---
struct CRITICAL_SECTION {
    void* impl;  // owned recursive mutex
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// --- memory ---
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define HEAP_ZERO_MEMORY 0x00000008
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
HGLOBAL GlobalFree(HGLOBAL mem);
SIZE_T GlobalSize(HGLOBAL mem);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL mem);
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem);

struct MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    SIZE_T dwTotalPhys;
    SIZE_T dwAvailPhys;
    SIZE_T dwTotalPageFile;
    SIZE_T dwAvailPageFile;
    SIZE_T dwTotalVirtual;
    SIZE_T dwAvailVirtual;
};
typedef MEMORYSTATUS* LPMEMORYSTATUS;
// Physical memory from /proc/meminfo unless a test installed its own figures
// (zplat/hooks.h).
void GlobalMemoryStatus(LPMEMORYSTATUS status);

// --- arithmetic ---
// a * b / c with the 64-bit product, rounded half away from zero; -1 when c is 0
// or the result does not fit.
int MulDiv(int number, int numerator, int denominator);

// --- code pages ---
// CP_ACP is the machine's ANSI code page (Windows-1252 unless the machine
// root says otherwise). No best-fit mapping: a character the code page lacks
// becomes the default character '?' and sets *usedDefault.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080
UINT GetACP();
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, PBOOL usedDefault);

// --- modules ---
// Paths are Windows paths (see win32/files.h); a module is an ELF shared
// object reached through dlopen.
HMODULE LoadLibraryW(LPCWSTR path);
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE reserved, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD capacity);
HMODULE GetModuleHandleW(LPCWSTR name);
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

// --- version and locale ---
struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
// Reports Windows NT 6.2 (what the system reports to programs without a
// manifest), or what the machine root's registry says under
// "software\microsoft\windows nt\currentversion" (values "Major", "Minor",
// "Platform"), so tests can play other systems.
BOOL GetVersionExW(LPOSVERSIONINFOW info);

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_ICOUNTRY 0x00000005
#define LOCALE_IDEFAULTANSICODEPAGE 0x00001004
#define LOCALE_SISO3166CTRYNAME 0x0000005A
// LOCALE_ICOUNTRY is the international dialling code of the user's country:
// the registry value "iCountry" of HKEY_CURRENT_USER "Control Panel\International"
// when set, else derived from the process locale (LC_PAPER, LC_ALL, LANG).
int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR data, int capacity);
int GetLocaleInfoA(LCID locale, DWORD type, LPSTR data, int capacity);
LANGID GetUserDefaultUILanguage();

// --- debugger output ---
// Goes to the hook a test or tool installed (zplat/hooks.h); else to the file
// named by ZEP7K1_DEBUG_OUTPUT ("-" for standard error); else nowhere, as on a
// machine without a debugger.
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);


// The name of the user the calling process runs as. *size: the buffer's
// capacity in characters; on return the characters stored with the
// terminator, or on ERROR_INSUFFICIENT_BUFFER the capacity needed.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
