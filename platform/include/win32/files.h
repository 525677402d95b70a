// Files and folders under Windows paths.
//
// Deliverable code keeps Windows paths, such as the settings file
// "C:\Users\Public\Documents\Zep7k1.ini". They are mapped to real paths
// only here, at the file API: drive C: (and any other letter but Z:) lies inside the machine root,
// Z: is the real file system ("Z:\home\me\doc.pdf" is /home/me/doc.pdf), a
// path without a drive is relative to the real current folder. Names are
// matched without regard to case, as on Windows: an existing entry whose name
// differs only in case is the one opened. See zplat/root.h for the folders.
#pragma once

#include "win32/types.h"

#include <cstdio>

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_APPEND_DATA 0x00000004
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
// Opens a symbolic link itself instead of what it points to; here: refuses to
// open a link at all (the open fails with ERROR_ACCESS_DENIED), which is what
// writers of shared files want.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// The path in the ANSI code page (CP_ACP).
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// A short read is not an error; *read is 0 at the end. A write writes all or
// fails (a partial write sets *written to what went out and returns FALSE).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped);
BOOL FlushFileBuffers(HANDLE file);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LONGLONG distance, LONGLONG* newPosition, DWORD method);
BOOL SetEndOfFile(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, LONGLONG* size);

BOOL DeleteFileW(LPCWSTR path);
// Replaces an existing target atomically (rename(2)) when asked to.
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryW(LPCWSTR path);
DWORD GetFileAttributesW(LPCWSTR path);

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;
// Wildcards '*' and '?' in the last component, matched without regard to case.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// Folders of the machine (zplat/root.h). Each result ends without a
// backslash, except GetTempPathW's, which ends with one, as on Windows.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT capacity);
UINT GetSystemDirectoryA(LPSTR buffer, UINT capacity);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT capacity);
DWORD GetTempPathW(DWORD capacity, LPWSTR buffer);
DWORD GetCurrentDirectoryW(DWORD capacity, LPWSTR buffer);
// unique == 0: creates "<prefix up to 3 chars><4 hex digits>.tmp" exclusively
// in the folder and returns the number used; else builds the name only.
UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);
DWORD GetFullPathNameW(LPCWSTR path, DWORD capacity, LPWSTR buffer, LPWSTR* filePart);

// C runtime file functions on Windows paths. Modes as fopen's ("rb", "ab+",
// "a+", "wb", ...); the result is an ordinary FILE*.
FILE* _wfopen(LPCWSTR path, LPCWSTR mode);
int _wrename(LPCWSTR from, LPCWSTR to);
int _wremove(LPCWSTR path);
