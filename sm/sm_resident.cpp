// The resident instance: one per user, held by a named lock that is taken
// atomically (never a look-up followed by a start); a later "uninstall"
// asks it to quit through a request file in the user's own temporary
// folder, which other users can't write. The timer loop, and the start-up
// entry that starts the instance at logon.
#include "sm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/profile.h"
#include "zplat/autostart.h"

namespace {

HANDLE g_instance = nullptr;
constexpr DWORD kTimerMs = 250;
constexpr WCHAR kQuitFile[] = WSTR("Zep7k1sm.quit");
constexpr WCHAR kAutostartName[] = WSTR("Zep7k1sm");

void InstanceName(LPWSTR out, DWORD capacity) {
    WCHAR user[128] = {};
    DWORD n = 128;
    if (!GetUserNameW(user, &n)) user[0] = 0;
    StringCchPrintfW(out, capacity, WSTR("%s.%s"), kSmWindowClass, user);
}

bool QuitFilePath(LPWSTR out, DWORD capacity) {
    if (!MISC_GetPathName(out, capacity, MISC_REQ_TEMP_FOLDER)) return false;
    return SUCCEEDED(StringCchCatW(out, capacity, kQuitFile));
}

}  // namespace

int SM_AcquireInstance() {
    if (g_instance) return 1;
    WCHAR name[MAX_PATH];
    InstanceName(name, MAX_PATH);
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    if (!h) return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return 0;
    }
    g_instance = h;
    // A request left for an instance that is gone is not for this one.
    WCHAR quit[MAX_PATH];
    if (QuitFilePath(quit, MAX_PATH)) DeleteFileW(quit);
    return 1;
}

void SM_ReleaseInstance() {
    if (g_instance) CloseHandle(g_instance);
    g_instance = nullptr;
}

int SM_IsResidentRunning() {
    if (g_instance) return 1;
    WCHAR name[MAX_PATH];
    InstanceName(name, MAX_PATH);
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (!h) return 0;
    CloseHandle(h);
    return 1;
}

int SM_PostQuit() {
    if (!SM_IsResidentRunning()) return 0;
    WCHAR quit[MAX_PATH];
    if (!QuitFilePath(quit, MAX_PATH)) return 0;
    HANDLE f = CreateFileW(quit, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(f);
    Dbg_Print(1, WSTR("PostMessage WM_QUIT"));
    return 1;
}

int SM_TakeQuitRequest() {
    WCHAR quit[MAX_PATH];
    if (!QuitFilePath(quit, MAX_PATH)) return 0;
    if (GetFileAttributesW(quit) == INVALID_FILE_ATTRIBUTES) return 0;
    DeleteFileW(quit);
    return 1;
}

long SM_RunResident(SM_APP* app, long maxTicks) {
    DbgScope scope(WSTR("SM_RunResident"));
    long ticks = 0;
    for (;;) {
        if (maxTicks > 0 && ticks >= maxTicks) break;
        if (app->view && app->view->Wait) app->view->Wait(app->view->ctx, kTimerMs);
        else Sleep(kTimerMs);
        ++ticks;
        if (SM_TakeQuitRequest()) {
            Dbg_Print(1, WSTR("WndProc: WM_DESTROY"));
            break;
        }
        SM_OnTimer(app);
        if (app->view && app->view->Poll && !app->view->Poll(app->view->ctx, app)) break;
    }
    return ticks;
}

int SM_WriteStartupEntry() {
    DbgScope scope(WSTR("SM_WriteStartupEntry"));
    WCHAR path[MAX_PATH] = {};
    bool found = false;
    for (DWORD request : {MISC_REQ_SMEXE_SYSTEM, MISC_REQ_SMEXE_DRIVER}) {
        if (MISC_GetPathName(path, MAX_PATH, request) && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
            found = true;
            break;
        }
    }
    if (!found) {
        Dbg_Print(1, WSTR("no program file, no start-up entry"));
        return 0;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRegRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 0;
    const DWORD bytes = static_cast<DWORD>((lstrlenW(path) + 1) * sizeof(WCHAR));
    const bool ok = RegSetValueExW(key, kModelName, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), bytes) ==
                    ERROR_SUCCESS;
    RegCloseKey(key);
    // A desktop session on this machine starts the same program.
    if (!zplat::WriteAutostartEntry(kAutostartName, WSTR("MFP Status Monitor"), path, {kModelName}))
        Dbg_Print(1, WSTR("no desktop autostart entry"));
    Dbg_Print(1, WSTR("startup entry = %s"), path);
    return ok ? 1 : 0;
}

int SM_RemoveStartupEntry() {
    DbgScope scope(WSTR("SM_RemoveStartupEntry"));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegRunKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, kModelName);
        RegCloseKey(key);
    }
    zplat::RemoveAutostartEntry(kAutostartName);
    return 1;
}
