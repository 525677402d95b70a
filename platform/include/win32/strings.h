// Wide strings (UTF-16, WCHAR): the kernel's lstr functions, the bounded
// strsafe functions, a few C-runtime conversions, and the wide formatter.
//
// The formatter understands what the package uses: %s (wide string, "(null)"
// for a null pointer), %S (narrow string), %c (WCHAR), %d %i %u %x %X %o with
// flags '-' '0' '+' ' ' '#', width and precision (also '*'); %ld %lu %lx take
// a 32-bit LONG/DWORD as on Windows, %lld %llu %llx %I64d %I64x and %zu %zd
// 64-bit values; %f %e %g with precision; %p; %%. An unknown conversion is
// copied literally. Output is always terminated and never passes capacity.
#pragma once

#include "win32/types.h"

#include <cstdarg>
#include <string>

int lstrlenW(LPCWSTR s);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int capacity);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
// Case-insensitive for the Latin letters of Unicode's first 0x250 code points.
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n);
WCHAR* StrChrW(LPCWSTR s, WCHAR c);
WCHAR* StrRChrW(LPCWSTR s, LPCWSTR end, WCHAR c);
WCHAR* StrStrIW(LPCWSTR haystack, LPCWSTR needle);
WCHAR towupper16(WCHAR c);
WCHAR towlower16(WCHAR c);

int _wtoi(LPCWSTR s);
LONG _wtol(LPCWSTR s);
LONG wcstol16(LPCWSTR s, WCHAR** end, int base);

// strsafe: every function bounds its output by the capacity in characters and
// returns S_OK, or STRSAFE_E_INSUFFICIENT_BUFFER with the output cut (and
// terminated), or STRSAFE_E_INVALID_PARAMETER for capacity 0 or a null buffer.
#define S_OK 0
#define S_FALSE 1
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define STRSAFE_E_INSUFFICIENT_BUFFER static_cast<HRESULT>(0x8007007Au)
#define STRSAFE_E_INVALID_PARAMETER static_cast<HRESULT>(0x80070057u)
#define SUCCEEDED(hr) ((static_cast<HRESULT>(hr)) >= 0)
#define FAILED(hr) ((static_cast<HRESULT>(hr)) < 0)
HRESULT StringCchCopyW(LPWSTR dst, size_t capacity, LPCWSTR src);
HRESULT StringCchCopyNW(LPWSTR dst, size_t capacity, LPCWSTR src, size_t maxCopy);
HRESULT StringCchCatW(LPWSTR dst, size_t capacity, LPCWSTR src);
HRESULT StringCchLengthW(LPCWSTR s, size_t maxChars, size_t* length);
HRESULT StringCchPrintfW(LPWSTR dst, size_t capacity, LPCWSTR format, ...);
HRESULT StringCchVPrintfW(LPWSTR dst, size_t capacity, LPCWSTR format, va_list args);
HRESULT StringCchCopyA(LPSTR dst, size_t capacity, LPCSTR src);
HRESULT StringCchPrintfA(LPSTR dst, size_t capacity, LPCSTR format, ...);

// Conversions between the package's wide text and UTF-8, for the platform
// layer and the host tools (never lossy for valid input; unpaired surrogates
// become U+FFFD).
std::string Utf16ToUtf8(const std::u16string& s);
std::string Utf16ToUtf8(LPCWSTR s);
std::u16string Utf8ToUtf16(const std::string& s);
