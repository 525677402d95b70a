// What the status monitor does in the spooler: the printer's status for the
// printer queue, and the job commands (cancel, restart) the user or the
// printer asks for.
#include "sm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/profile.h"
#include "win32/spooler.h"

#include <memory>
#include <vector>

namespace {

// Maps the monitor's status codes to PRINTER_STATUS_ values, writes such a value to the printer
// named in the settings file, and sends a cancel or restart to the job recorded there. Both the
// status and the job path open the printer by name for a single call, and the handle closes when
// it leaves scope. They share app->spoolerStatus, the last value written with success: an equal
// value is not written again, and -1 makes the next real status go through.
struct PrinterCloser {
    void operator()(HANDLE h) const {
        if (h) ClosePrinter(h);
    }
};
using PrinterHandle = std::unique_ptr<void, PrinterCloser>;

// A missing name and a failed open both give an empty handle, so callers have one case to test.
// Setting the printer status needs administer access, which the default access would not ask for.
PrinterHandle OpenNamedPrinter(const SM_APP* app) {
    WCHAR name[MAX_PATH] = {};
    GetPrivateProfileStringW(kSecPrinterInfo, kKeyPrinterName, WSTR(""), name, MAX_PATH, app->settingsFile);
    if (!name[0]) return PrinterHandle();
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    if (!OpenPrinterW(name, &h, &defaults)) return PrinterHandle();
    return PrinterHandle(h);
}

// The printer runs this package's driver.
bool IsOurPrinter(HANDLE printer) {
    DWORD needed = 0;
    // The first call only asks for the size, since the strings follow the structure in the same
    // buffer.
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    if (needed == 0) return false;
    std::vector<BYTE> buf(needed);
    if (!GetPrinterW(printer, 2, buf.data(), needed, &needed)) return false;
    const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    return pi->pDriverName && lstrcmpiW(pi->pDriverName, kModelName) == 0;
}

}  // namespace

// 0 is a real result that clears the status, while -1 means no mapping and makes SM_SetSMStatus
// leave the spooler alone: 129 gives 0, 117 gives -1.
LONG SM_PrinterStatusOf(int code) {
    switch (code) {
    case 1: return PRINTER_STATUS_USER_INTERVENTION;
    case 2: case 3: case 4: case 6: case 48: case 256: case 257: case 258: case 259: case 271: case 275:
    case 276: case 277:
        return PRINTER_STATUS_ERROR;
    case 5: case 265: case 266: case 267: case 268: return PRINTER_STATUS_DOOR_OPEN;
    case 7: return PRINTER_STATUS_NO_TONER;
    case 32: case 269: case 270: return PRINTER_STATUS_PAPER_OUT;
    case 33: case 260: case 261: case 262: case 263: case 264: return PRINTER_STATUS_PAPER_JAM;
    case 34: case 35: case 282: return PRINTER_STATUS_PAPER_PROBLEM;
    case 112: return PRINTER_STATUS_BUSY;
    case 126: return PRINTER_STATUS_OFFLINE;
    case 129: case 131: return 0;
    case 130: return PRINTER_STATUS_WARMING_UP;
    case 132: return PRINTER_STATUS_PRINTING;
    case 135: return PRINTER_STATUS_TONER_LOW;
    default: return -1;
    }
}

int SM_SetSpoolerStatus(SM_APP* app, LONG status) {
    DbgScope scope(WSTR("SM_SetSpoolerStatus"));
    // The result is 1 on every path, even a failed one; a failure leaves spoolerStatus as it was,
    // so the same status is tried again on the next call.
    if (app->spoolerBusy || status == app->spoolerStatus) return 1;
    app->spoolerBusy = TRUE;
    PrinterHandle printer = OpenNamedPrinter(app);
    if (!printer) {
        Dbg_Print(4, WSTR("OpenPrinter fail!"));
    } else {
        DWORD value = static_cast<DWORD>(status);
        if (SetPrinterW(printer.get(), 0, reinterpret_cast<LPBYTE>(&value), PRINTER_CONTROL_SET_STATUS))
            app->spoolerStatus = status;
        else
            Dbg_Print(4, WSTR("SetPrinter fail! rc = %d"), static_cast<int>(GetLastError()));
    }
    app->spoolerBusy = FALSE;
    return 1;
}

int SM_SetPrinterJob(SM_APP* app, DWORD command) {
    DbgScope scope(WSTR("SM_SetPrinterJob"));
    if (command == JOB_CONTROL_CANCEL) {
        // Runs before the job checks, so a cancel clears the status even when 0 is returned below.
        SM_SetSpoolerStatus(app, 0);
        app->spoolerStatus = -1;
        Dbg_Print(1, WSTR("JOB_CONTROL_CANCEL"));
        if (app->osVersion > MISC_OS_WINME) command = JOB_CONTROL_DELETE;
    }
    // A job command acts only on the job the language monitor is sending
    // now: a code left behind by a job that ended (or crashed) must not hit
    // a later job that got the same number.
    if (GetPrivateProfileIntW(kSecJobInfo, kKeyLMRun, 0, app->settingsFile) != 1) {
        Dbg_Print(1, WSTR("no job is being sent, rc = 0"));
        return 0;
    }
    const DWORD jobId = GetPrivateProfileIntW(kSecJobInfo, kKeyJobID, 0, app->settingsFile);
    if (jobId == 0) return 0;
    PrinterHandle printer = OpenNamedPrinter(app);
    if (!printer) {
        Dbg_Print(4, WSTR("OpenPrinter fail!"));
        return 0;
    }
    if (!IsOurPrinter(printer.get())) {
        Dbg_Print(4, WSTR("printer of another driver, rc = 0"));
        return 0;
    }
    DWORD needed = 0, returned = 0;
    EnumJobsW(printer.get(), 0, 255, 1, nullptr, 0, &needed, &returned);
    // With an empty queue the size can be 0; one byte still gives data() a valid pointer.
    std::vector<BYTE> buf(needed ? needed : 1);
    if (!EnumJobsW(printer.get(), 0, 255, 1, buf.data(), needed, &needed, &returned)) {
        Dbg_Print(4, WSTR("EnumJobs fail!"));
        return 0;
    }
    int rc = 0;
    const auto* jobs = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < returned; ++i) {
        if (jobs[i].JobId != jobId) continue;
        // Status is a set of bits, so PRINTING is tested by mask.
        if (!(jobs[i].Status & JOB_STATUS_PRINTING)) {
            Dbg_Print(1, WSTR("job %d is not printing"), static_cast<int>(jobId));
            break;
        }
        // Returning 1 makes SM_SetSMStatus stop before it shows the codes; 0 lets it go on.
        rc = SetJobW(printer.get(), jobId, 0, nullptr, command) ? 1 : 0;
        break;
    }
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}
