// Program start of the status monitor.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "sm.h"
#include "win32/windows.h"

#include <memory>
#ifdef ZEP7K1_SM_GTK
#include "zplat/dlggtk.h"
#endif

namespace {

// A resident start shows its status in the dialog window when there is a
// display; "--tty" keeps to the terminal.
bool IsWindowedStart(LPWSTR* args, int count) {
    if (count <= 0) return true;
    return lstrcmpW(args[0], kCmdResident) == 0 || lstrcmpW(args[0], kCmdInstall) == 0;
}

}  // namespace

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
#ifdef ZEP7K1_SM_GTK
        bool windowed = false;
        if (IsWindowedStart(args, count)) {
            std::string why;
            windowed = zplat::gtk::Start(&why);
            if (windowed) SM_SetResidentView(SM_DialogView(app.get()));
            else Dbg_Print(1, WSTR("no display, no status window"));
        }
#endif
        rc = SM_Dispatch(app.get(), args, count);
#ifdef ZEP7K1_SM_GTK
        if (windowed) zplat::gtk::Stop();
#endif
    }
    return rc;
}
