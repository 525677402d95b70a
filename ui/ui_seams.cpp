// Stand-ins for what the capability and discovery modules provide: the
// capability query before the sheets open, the printer's connection data
// and its network port. They are weak, so the modules' own definitions
// replace them when those are linked in; until then each changes nothing
// and reports that it did nothing, which every caller only logs. The
// working tables then keep the built-in capability.
#include "common/dbg.h"
#include "ui.h"

__attribute__((weak)) int Cap_UpdateForSheets(HANDLE /*printer*/, LPCWSTR /*printerName*/, LPCWSTR /*settingsFile*/) {
    Dbg_Print(1, WSTR("Cap_UpdateForSheets: no capability query in this build"));
    return 0;
}

__attribute__((weak)) BOOL MISC_SetPrinterInfo(LPCWSTR /*printerName*/, LPVOID /*reserved*/, LPCWSTR /*model*/) {
    Dbg_Print(1, WSTR("MISC_SetPrinterInfo: no connection data in this build"));
    return FALSE;
}

__attribute__((weak)) BOOL MISC_SetRawPort(LPCWSTR /*printerName*/, DWORD /*rawPort*/) {
    Dbg_Print(1, WSTR("MISC_SetRawPort: no port check in this build"));
    return FALSE;
}
