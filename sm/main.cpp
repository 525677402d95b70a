// Program start of the status monitor: the command words.
//
// The command line (GetCommandLineW) is split by CommandLineToArgvW, the
// Windows rules (blanks separate, double quotes group, a quoted argument may
// hold blanks); the program's own name comes first and is skipped. The
// first argument after it is compared case-sensitively with the command
// words; "CreateTextBMP" with a parameter file makes the text watermark
// bitmap and exits with the maker's result as its exit code (1 = written;
// a negative result r exits with 256 + r, as an 8-bit exit code shows it).
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "textbmp.h"
#include "win32/windows.h"

#include <string>
#include <vector>

namespace {

// Exit code of a command word this build does not offer yet (the resident
// status window, "PREHEAT", "PRN", "install", "uninstall" and the settings
// words).
constexpr int kExitNotAvailable = 120;  // ERROR_CALL_NOT_IMPLEMENTED
constexpr int kMaxArgs = 260;
constexpr int kMaxWordChars = MAX_PATH - 1;

WCHAR g_settingsFile[MAX_PATH];
WCHAR g_languageFile[MAX_PATH];
int g_osVersion = 0;

// The arguments after the program name, as CommandLineToArgvW splits the
// command line; at most kMaxArgs of them.
std::vector<std::u16string> SM_GetParameter(LPCWSTR commandLine) {
    std::vector<std::u16string> args;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine, &count);
    if (!argv) {
        Dbg_Print(4, WSTR("CommandLineToArgvW fail!"));
        return args;
    }
    if (count < 2) Dbg_Print(4, WSTR("str is empty!"));
    for (int i = 1; i < count && static_cast<int>(args.size()) < kMaxArgs; ++i) args.emplace_back(argv[i]);
    LocalFree(argv);
    Dbg_Print(1, WSTR("args %d / %d"), static_cast<int>(args.size()), count > 0 ? count - 1 : 0);
    for (size_t i = 0; i < args.size(); ++i) {
        Dbg_Print(1, WSTR("str[%d] = %s"), static_cast<int>(i), args[i].c_str());
    }
    return args;
}

int SM_Dispatch(const std::vector<std::u16string>& args) {
    if (args.empty() || args[0] == kCmdResident) {
        Dbg_Print(4, WSTR("resident status monitor not available in this build"));
        return kExitNotAvailable;
    }
    if (args[0].size() > static_cast<size_t>(kMaxWordChars)) {
        Dbg_Print(4, WSTR("command word too long"));
        return 0;
    }
    const std::u16string& word = args[0];
    if (word == kCmdCreateTextBMP) {
        if (args.size() < 2 || args[1].empty()) {
            Dbg_Print(4, WSTR("CreateTextBMP: no parameter file"));
            return 0;
        }
        const int rc = SM_CreateTextBMPUsingIni_New(args[1].c_str());
        Dbg_Print(1, WSTR("CreateTextBMP rc = %d"), rc);
        return rc & 0xFF;
    }
    static const LPCWSTR kLater[] = {kCmdPreheat, kCmdPrn,    kCmdInstall,   kCmdUninstall, kCmdSetATM,
                                     kCmdCharset, kCmdWmEnable, kCmdWmPos, kCmdWmDensity, kCmdWmFile};
    for (LPCWSTR w : kLater) {
        if (word == w) {
            Dbg_Print(4, WSTR("command %s not available in this build"), word.c_str());
            return kExitNotAvailable;
        }
    }
    // Any other word ("accounting", "security %d", ...) does nothing.
    Dbg_Print(1, WSTR("unknown command %s"), word.c_str());
    return 0;
}

}  // namespace

int main() {
    // The 32-bit status monitor's driver folder.
    MISC_SetDriverArch(MISC_ARCH_W32X86);
    if (!MISC_GetPathName(g_settingsFile, MAX_PATH, MISC_REQ_SETTINGS)) g_settingsFile[0] = 0;
    if (!MISC_GetPathName(g_languageFile, MAX_PATH, MISC_REQ_LANGFILE)) g_languageFile[0] = 0;
    Dbg_Init(DBG_MODULE_SM, g_settingsFile);
    int rc = 0;
    {
        DbgScope scope(WSTR("WinMain"));
        g_osVersion = MISC_GetOSVersion();
        rc = SM_Dispatch(SM_GetParameter(GetCommandLineW()));
    }
    return rc;
}
