// Stand-ins for what the discovery module provides: the printer's
// connection data and its network port. They are weak, so the module's own
// definitions replace them when it is linked in; until then each changes
// nothing and reports that it did nothing, which every caller only logs.
#include "common/dbg.h"
#include "ui.h"

__attribute__((weak)) BOOL MISC_SetPrinterInfo(LPCWSTR /*printerName*/, LPVOID /*reserved*/, LPCWSTR /*model*/) {
    Dbg_Print(1, WSTR("MISC_SetPrinterInfo: no connection data in this build"));
    return FALSE;
}

__attribute__((weak)) BOOL MISC_SetRawPort(LPCWSTR /*printerName*/, DWORD /*rawPort*/) {
    Dbg_Print(1, WSTR("MISC_SetRawPort: no port check in this build"));
    return FALSE;
}
