// Program start of the status monitor.
#include "common/dbg.h"
#include "common/misc.h"
#include "sm.h"
#include "win32/windows.h"

#include <memory>

int main() {
    // The 32-bit status monitor's driver folder.
    MISC_SetDriverArch(MISC_ARCH_W32X86);
    auto app = std::make_unique<SM_APP>();
    SM_InitApp(app.get());
    Dbg_Init(DBG_MODULE_SM, app->settingsFile);
    int rc = 0;
    {
        DbgScope scope(WSTR("WinMain"));
        // The command line after the program's name, split in place.
        LPCWSTR whole = GetCommandLineW();
        const int n = lstrlenW(whole);
        auto line = std::make_unique<WCHAR[]>(static_cast<size_t>(n) + 1);
        StringCchCopyW(line.get(), static_cast<size_t>(n) + 1, whole);
        LPWSTR args[SM_MAX_ARGS] = {};
        int count = 0;
        SM_GetParameter(SM_SkipProgramName(line.get()), args, &count);
        rc = SM_Dispatch(app.get(), args, count);
    }
    return rc;
}
