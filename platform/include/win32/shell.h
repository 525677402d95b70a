// Starting programs: ShellExecuteExW and WinExec.
//
// The program is a Windows path (mapped to a real executable, see
// win32/files.h); its parameters are split into an argument vector by the
// Windows rules (blanks separate, double quotes group, backslashes escape a
// quote) and handed to the program directly, never through a shell, so no
// character of a parameter can change what runs.
#pragma once

#include "win32/types.h"

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_NO_CONSOLE 0x00008000
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;  // > 32 on success, an SE_ERR_ code otherwise
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;  // with SEE_MASK_NOCLOSEPROCESS: wait on it, then CloseHandle
};
typedef SHELLEXECUTEINFOW* LPSHELLEXECUTEINFOW;

BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);
// The command line's first word is the program. Returns > 31 on success.
UINT WinExec(LPCSTR commandLine, UINT show);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Splits a command line by the Windows rules (for the programs' WinMain).
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count);
// The process's command line: its arguments joined and quoted by the rules
// CommandLineToArgvW undoes, the program first. Valid for the process's life.
LPWSTR GetCommandLineW();
