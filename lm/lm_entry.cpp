// The language monitor's entry: InitializePrintMonitor and the MONITOR
// functions the spooler calls, the list of open ports (one critical section
// guards it and every port's job list), the one-job-at-a-time guard, the work
// at the start of each job, and the routing of each write: straight to the
// port monitor, or into the job buffer that the stream cutter reads.
//
// Each port record carries the data of the job on it (job buffer, capture,
// parser and status state); one job runs at a time across all ports all
// the same, as the job and printer values of the shared settings file,
// which the status monitor follows, are one for the machine. The guard that enforces it is freed by the end of the
// job, by the close of its port, and, when another job waits, after
// "EOJTimeout" milliseconds in which the job holding it made no call; a job
// that lost the guard that way fails its next write and keeps its hands off
// the shared settings of the job that took over.
#include "lm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/spooler.h"

#include <cstring>
#include <mutex>
#include <new>

// Process-wide, each for the reason lm.h gives: the port list with its
// critical section, the job time-out of the monitor's key, the shared
// settings file, and the "LMSimulate" switch that outlives its job.
CRITICAL_SECTION g_LmCs;
LM_PORT* g_pPortList = nullptr;
DWORD g_EOJTimeout = 60000;
WCHAR g_szIniFile[MAX_PATH];
int g_LMSimulate = 0;

namespace {

constexpr WCHAR kEOJTimeout[] = WSTR("EOJTimeout");
constexpr WCHAR kLMSimulate[] = WSTR("LMSimulate");
constexpr DWORD kEOJTimeoutDefault = 60000;
constexpr DWORD kEOJTimeoutMin = 1000;
constexpr DWORD kBusyPollMs = 500;

// The guard: one job at a time across all ports, so process-wide.
std::mutex g_busyLock;
bool g_busy = false;
const LM_PORT* g_busyOwner = nullptr;
DWORD g_busyGen = 0;
DWORD g_busyTouch = 0;

struct CsLock {
    CsLock() { EnterCriticalSection(&g_LmCs); }
    ~CsLock() { LeaveCriticalSection(&g_LmCs); }
    CsLock(const CsLock&) = delete;
    CsLock& operator=(const CsLock&) = delete;
};

LM_PORT* ValidPort(HANDLE h) {
    LM_PORT* port = static_cast<LM_PORT*>(h);
    return port && port->signature == LM_PORT_SIGNATURE ? port : nullptr;
}

bool StartsWithI(LPCWSTR s, LPCWSTR prefix) { return _wcsnicmp(s, prefix, lstrlenW(prefix)) == 0; }

void FreeJob(LM_JOB* job) {
    if (!job) return;
    if (job->hPrinter) ClosePrinter(job->hPrinter);
    delete job;
}

BOOL PJLMonOpenPortEx(LPWSTR pPortName, LPWSTR pPrinterName, PHANDLE pHandle, MONITOR* pMonitor);
BOOL PJLMonStartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level, LPBYTE pDocInfo);
BOOL PJLMonReadPort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead);
BOOL PJLMonEndDocPort(HANDLE hPort);
BOOL PJLMonClosePort(HANDLE hPort);
BOOL PJLMonGetPrinterDataFromPort(HANDLE hPort, DWORD ControlID, LPWSTR pValueName, LPWSTR lpInBuffer,
                                  DWORD cbInBuffer, LPWSTR lpOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbReturned);

// The one table the spooler gets, whatever key it names.
MONITOREX g_MonitorEx = [] {
    MONITOREX m{};
    m.dwMonitorSize = sizeof(MONITOR);
    m.Monitor.pfnOpenPortEx = PJLMonOpenPortEx;
    m.Monitor.pfnStartDocPort = PJLMonStartDocPort;
    m.Monitor.pfnWritePort = PL_WritePort;
    m.Monitor.pfnReadPort = PJLMonReadPort;
    m.Monitor.pfnEndDocPort = PJLMonEndDocPort;
    m.Monitor.pfnClosePort = PJLMonClosePort;
    m.Monitor.pfnGetPrinterDataFromPort = PJLMonGetPrinterDataFromPort;
    return m;
}();

// The monitor's own start, once per process however often the table is asked for.
std::once_flag g_initOnce;

// Process attach: the critical section. LM_Initialize runs when the spooler
// first asks for the table (reading the settings path needs the machine the
// host has set up).
__attribute__((constructor)) void LmProcessAttach() { InitializeCriticalSection(&g_LmCs); }

}  // namespace

// --- the guard ---

bool LM_TryAcquireBusy(LM_PORT* owner) {
    std::lock_guard<std::mutex> lock(g_busyLock);
    const DWORD now = GetTickCount();
    if (g_busy) {
        if (now - g_busyTouch < g_EOJTimeout) return false;
        Dbg_Error(WSTR("PJLMonStartDocPort"), WSTR("the job holding the monitor made no call for %d ms: freed"),
                  static_cast<int>(now - g_busyTouch));
    }
    g_busy = true;
    g_busyOwner = owner;
    g_busyTouch = now;
    owner->busyGen = ++g_busyGen;
    return true;
}

void LM_ReleaseBusy(LM_PORT* owner) {
    std::lock_guard<std::mutex> lock(g_busyLock);
    if (owner && (g_busyOwner != owner || owner->busyGen != g_busyGen)) return;
    g_busy = false;
    g_busyOwner = nullptr;
}

bool LM_IsBusy() {
    std::lock_guard<std::mutex> lock(g_busyLock);
    return g_busy;
}

bool LM_OwnsBusy(const LM_PORT* port) {
    std::lock_guard<std::mutex> lock(g_busyLock);
    return g_busy && port && g_busyOwner == port && port->busyGen == g_busyGen;
}

void LM_TouchBusy() {
    std::lock_guard<std::mutex> lock(g_busyLock);
    g_busyTouch = GetTickCount();
}

bool LM_IsParsedPort(const LM_PORT* port) {
    const int type = port->PortType;
    return g_LMSimulate || type == LM_PORT_USB || type == LM_PORT_IP || type == LM_PORT_NUL;
}

// --- job buffer and state ---

int LM_AllocJobBuffer(LM_PORT* port, DWORD bytes) {
    LM_FreeJobBuffer(port);
    if (bytes == 0) return 1;
    LM_JOBDATA& job = port->job;
    // Not zero-filled: nothing past the fill count is ever read, and the
    // pages of a 10 MiB block that a small job never reaches stay untouched.
    job.hJobBuf = GlobalAlloc(GMEM_MOVEABLE, bytes);
    job.pJobBuf = job.hJobBuf ? static_cast<BYTE*>(GlobalLock(job.hJobBuf)) : nullptr;
    if (!job.pJobBuf) {
        if (job.hJobBuf) GlobalFree(job.hJobBuf);
        job.hJobBuf = nullptr;
        return 0;
    }
    job.cbJobBuf = bytes;
    return 1;
}

void LM_FreeJobBuffer(LM_PORT* port) {
    LM_JOBDATA& job = port->job;
    if (job.hJobBuf) {
        GlobalUnlock(job.hJobBuf);
        GlobalFree(job.hJobBuf);
    }
    job.hJobBuf = nullptr;
    job.pJobBuf = nullptr;
    job.cbJobBuf = 0;
    job.cpbIndex = 0;
    job.pIndex = 0;
}

void LM_ResetJobState(LM_PORT* port) {
    LM_JOBDATA& job = port->job;
    const HGLOBAL hJobBuf = job.hJobBuf;
    BYTE* const pJobBuf = job.pJobBuf;
    const DWORD cbJobBuf = job.cbJobBuf;
    const LM_CAPTURE capture = job.capture;
    job = LM_JOBDATA{};
    job.hJobBuf = hJobBuf;
    job.pJobBuf = pJobBuf;
    job.cbJobBuf = cbJobBuf;
    job.capture = capture;
    job.State = START_JOB_CMD;
}

// --- start of the monitor and of each job ---

int LM_Initialize() {
    if (!MISC_GetPathName(g_szIniFile, MAX_PATH, MISC_REQ_SETTINGS)) g_szIniFile[0] = 0;
    OutputDebugStringW(g_szIniFile);
    Dbg_Init(DBG_MODULE_LM, g_szIniFile);
    DbgScope scope(WSTR("LM_Initialize"));
    // The remembered status list is the job's (LM_JOBDATA): it starts empty
    // with each job.
    return 1;
}

int LM_GetPortType(LPCWSTR portName) {
    DbgScope scope(WSTR("LM_GetPortType"));
    const LPCWSTR name = portName ? portName : WSTR("");
    Dbg_Print(1, WSTR("Through %s port R/W"), name);
    int type;
    if (StartsWithI(name, WSTR("LPT"))) {
        type = LM_PORT_LPT;
    } else if (StartsWithI(name, WSTR("USB"))) {
        type = LM_PORT_USB;
    } else if (StartsWithI(name, WSTR("NUL"))) {  // "NUL" and "NULL"
        type = LM_PORT_NUL;
    } else if (StartsWithI(name, WSTR("IP"))) {
        type = LM_PORT_IP;
    } else {
        type = LM_PORT_OTHER;
        if (lstrlenW(name) < 3) Dbg_Print(1, WSTR("Unknown PORT to printer, %s"), name);
    }
    Dbg_Print(1, WSTR("Through port PortType = %d"), type);
    return type;
}

int PL_StartDocPort(LM_PORT* port, LPWSTR printerName, DWORD jobId, DWORD level) {
    OutputDebugStringW(WSTR("20150821"));
    DbgScope scope(WSTR("PL_StartDocPort"));
    LM_Initialize();
    LM_OpenCapture(port);
    port->PortType = LM_GetPortType(port->szPortName);
    g_LMSimulate = static_cast<int>(GetPrivateProfileIntW(kSecDebug, kLMSimulate, g_LMSimulate, g_szIniFile));

    Dbg_Print(1, WSTR("pszPrinterName = %s"), printerName);
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyPrinterName, printerName);
    LM_ResetJobState(port);
    StringCchCopyW(port->job.szPrinterName, MAX_PATH, printerName);
    port->job.JobId = jobId;

    // Only the ports whose writes are cut into units need the job buffer;
    // the others pass every write straight on.
    if (LM_IsParsedPort(port)) {
        if (!LM_AllocJobBuffer(port, LM_JOBBUF_SIZE))
            Dbg_Error(WSTR("PL_StartDocPort"), WSTR("no memory for the job buffer"));
    } else {
        LM_FreeJobBuffer(port);
    }

    WCHAR number[16];
    StringCchPrintfW(number, 16, WSTR("%ld"), static_cast<LONG>(jobId));
    MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyJobID, number);
    StringCchPrintfW(number, 16, WSTR("%ld"), static_cast<LONG>(level));
    MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyDwLevel, number);
    MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyPageNo, WSTR("0"));
    MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyLMRun, WSTR("1"));
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyContinuePrint, WSTR("0"));
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyMessage, WSTR("0"));
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyStatus, WSTR("0"));
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyLastMsg, WSTR("0"));
    return 1;
}

BOOL PL_WritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten) {
    DbgScope scope(WSTR("PL_WritePort"));
    LM_PORT* port = ValidPort(hPort);
    if (!port || !pcbWritten || (!pBuffer && cbBuf)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pcbWritten = 0;
    const bool jobHere = (port->flags & LM_PORT_JOB) && LM_OwnsBusy(port);
    if (jobHere && LM_IsParsedPort(port)) {
        LM_JOBDATA& job = port->job;
        if (!job.pJobBuf) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        if (job.JobFailed) {
            SetLastError(job.JobError);
            return FALSE;
        }
        LM_TouchBusy();
        if (job.JobStopped) {
            // Cancelled or restarted: the rest of the job is dropped.
            *pcbWritten = cbBuf;
            return TRUE;
        }
        Dbg_Print(2, WSTR("%d bytes in"), static_cast<int>(cbBuf));
        Dbg_Print(2, WSTR("%d bytes in temp buffer"), static_cast<int>(job.cpbIndex));
        const DWORD room = job.cbJobBuf - job.cpbIndex;
        const DWORD take = cbBuf < room ? cbBuf : room;
        if (take) {
            std::memcpy(job.pJobBuf + job.cpbIndex, pBuffer, take);
            job.cpbIndex += take;
            *pcbWritten = take;
        }
        Dbg_Print(2, WSTR("%d bytes written"), static_cast<int>(take));
        DWORD total = 0;
        job.BytesTaken = take;
        const int parsed = LM_ParseAndWrite(port, job.pJobBuf, job.cpbIndex, &total);
        job.BytesTaken = 0;
        if (parsed) {
            Dbg_Print(2, WSTR("clean error flag"));
            port->flags &= ~LM_PORT_WRITEERR;
        } else {
            port->flags |= LM_PORT_WRITEERR;
        }
        if (job.JobFailed) {
            SetLastError(job.JobError);
            return FALSE;
        }
        if (job.JobStopped) *pcbWritten = cbBuf;
        return TRUE;
    }
    if (port->flags & LM_PORT_JOB && !jobHere) {
        // This port's job lost the guard after its time-out.
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    Dbg_Print(2, WSTR("NOT USB_PORT"));
    if (!port->mon.pfnWritePort) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (port->mon.pfnWritePort(port->hPort, pBuffer, cbBuf, pcbWritten)) {
        port->flags &= ~LM_PORT_WRITEERR;
        return TRUE;
    }
    if (port->PortType == LM_PORT_LPT) {
        port->flags &= ~LM_PORT_WRITEERR;
        return TRUE;
    }
    port->flags |= LM_PORT_WRITEERR;
    return FALSE;
}

namespace {

BOOL PJLMonOpenPortEx(LPWSTR pPortName, LPWSTR pPrinterName, PHANDLE pHandle, MONITOR* pMonitor) {
    DbgScope scope(WSTR("PJLMonOpenPortEx"));
    (void)pPrinterName;
    if (!pMonitor || !pMonitor->pfnOpenPort || !pMonitor->pfnStartDocPort || !pMonitor->pfnWritePort ||
        !pMonitor->pfnReadPort || !pMonitor->pfnClosePort) {
        Dbg_Error(WSTR("PJLMonOpenPortEx"), WSTR("Invalid port monitors passed to OpenPortEx"));
        SetLastError(ERROR_INVALID_PRINT_MONITOR);
        return FALSE;
    }
    if (!pHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LM_PORT* port = nullptr;
    {
        CsLock lock;
        if (pPortName && pPortName[0]) {
            for (LM_PORT* p = g_pPortList; p; p = p->next) {
                if (lstrcmpiW(p->szPortName, pPortName) == 0) {
                    Dbg_Print(4, WSTR("ERROR_BUSY"));
                    SetLastError(ERROR_BUSY);
                    return FALSE;
                }
            }
        }
        port = new (std::nothrow) LM_PORT{};
        if (port) {
            port->signature = LM_PORT_SIGNATURE;
            StringCchCopyW(port->szPortName, MAX_PATH, pPortName ? pPortName : WSTR(""));
            port->hStartEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
            port->next = g_pPortList;
            g_pPortList = port;
        }
    }
    if (port && port->hStartEvent && pMonitor->pfnOpenPort(pPortName, &port->hPort)) {
        port->mon = *pMonitor;
        *pHandle = port;
        return TRUE;
    }
    const DWORD err = GetLastError();
    Dbg_Print(4, WSTR("OpenPort Failed"));
    if (port) {
        CsLock lock;
        for (LM_PORT** pp = &g_pPortList; *pp; pp = &(*pp)->next) {
            if (*pp == port) {
                *pp = port->next;
                break;
            }
        }
        if (port->hStartEvent) CloseHandle(port->hStartEvent);
        port->signature = 0;
        delete port;
    }
    SetLastError(err ? err : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    return FALSE;
}

BOOL PJLMonStartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level, LPBYTE pDocInfo) {
    DbgScope scope(WSTR("PJLMonStartDocPort"));
    LM_PORT* port = ValidPort(hPort);
    if (!port || !pDocInfo || !pPrinterName || !pPrinterName[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (port->flags & LM_PORT_JOB) {
        SetLastError(ERROR_BUSY);
        return FALSE;
    }
    // One job at a time for all ports.
    while (!LM_TryAcquireBusy(port)) Sleep(kBusyPollMs);

    DWORD err = 0;
    LM_JOB* job = new (std::nothrow) LM_JOB{};
    if (!job) {
        err = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        StringCchCopyW(job->szPrinterName, MAX_PATH, pPrinterName);
        if (!OpenPrinterW(job->szPrinterName, &job->hPrinter, nullptr)) {
            err = GetLastError();
            job->hPrinter = nullptr;
            Dbg_Error(WSTR("PJLMonStartDocPort"), WSTR("OpenPrinter failed for %s, last error %d"), pPrinterName,
                      static_cast<int>(err));
        } else {
            Dbg_Print(1, WSTR("OpenPrinter succ."));
            port->flags |= LM_PORT_JOB;
            if (!port->mon.pfnStartDocPort(port->hPort, pPrinterName, JobId, 1, pDocInfo)) {
                err = GetLastError();
                port->flags &= ~LM_PORT_JOB;
                Dbg_Print(4, WSTR("(pfnStartDocPort) ERR %d"), static_cast<int>(err));
            }
        }
    }
    if (err || !job) {
        LM_ReleaseBusy(port);
        FreeJob(job);
        SetLastError(err ? err : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return FALSE;
    }
    PL_StartDocPort(port, pPrinterName, JobId, Level);
    job->flags |= LM_JOB_STARTED;
    job->JobId = JobId;
    {
        CsLock lock;
        job->next = port->pJobs;
        port->pJobs = job;
        if (port->flags & LM_PORT_COPYFLAG) job->flags |= LM_JOB_FROMPORT;
    }
    // A second start on this port waits for the end of the previous job,
    // but never longer than the monitor's job time-out.
    if (WaitForSingleObject(port->hStartEvent, g_EOJTimeout) != WAIT_OBJECT_0)
        Dbg_Error(WSTR("PJLMonStartDocPort"), WSTR("start event not signalled within %d ms"),
                  static_cast<int>(g_EOJTimeout));
    LM_TouchBusy();
    return TRUE;
}

BOOL PJLMonReadPort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead) {
    LM_PORT* port = ValidPort(hPort);
    if (!port) {
        Dbg_Print(4, WSTR("ERROR_INVALID_PARAMETER"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return port->mon.pfnReadPort(port->hPort, pBuffer, cbBuffer, pcbRead);
}

// Takes the job records of jobId and all older ones off the port (under the
// critical section) and tells the spooler they have left the printer.
void RetireJobs(LM_PORT* port, DWORD jobId, bool all) {
    LM_JOB* removed = nullptr;
    {
        CsLock lock;
        for (LM_JOB** pp = &port->pJobs; *pp; pp = &(*pp)->next) {
            if (all || (*pp)->JobId == jobId) {
                removed = *pp;
                *pp = nullptr;
                break;
            }
        }
    }
    while (removed) {
        LM_JOB* next = removed->next;
        if (removed->hPrinter)
            SetJobW(removed->hPrinter, removed->JobId, 0, nullptr, JOB_CONTROL_LAST_PAGE_EJECTED);
        removed->endTick = GetTickCount();
        FreeJob(removed);
        removed = next;
    }
}

BOOL PJLMonEndDocPort(HANDLE hPort) {
    DbgScope scope(WSTR("PJLMonEndDocPort"));
    LM_PORT* port = ValidPort(hPort);
    if (!port) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool owns = (port->flags & LM_PORT_JOB) && LM_OwnsBusy(port);
    // A job of ours that was neither sent to its end (the trailer) nor
    // stopped by a cancel or restart did not print, whatever the port says:
    // its stream ended early, or the port failed it on the way.
    const LM_JOBDATA& job = port->job;
    const bool cutShort = owns && LM_IsParsedPort(port) && (job.JobFlags & LM_JF_HEADER) && !job.RawJob &&
                          !job.JobDone && !job.JobStopped;
    const DWORD cutError = job.JobFailed && job.JobError ? job.JobError : static_cast<DWORD>(ERROR_INVALID_DATA);
    if (owns) {
        PL_EndDocPort(port);
    } else {
        // A job that lost the guard: the shared settings and the printer are
        // the next job's now; only its own capture and buffer go.
        LM_CloseCapture(port);
        LM_FreeJobBuffer(port);
    }
    DWORD jobId = 0;
    {
        CsLock lock;
        if (!port->pJobs) Dbg_Print(1, WSTR("No jobs?"));
        else jobId = port->pJobs->JobId;
    }
    // The port's own end (a printer that reset the connection before it took
    // the job's end) is the job's result; the clean-up runs either way.
    const BOOL ended = port->mon.pfnEndDocPort ? port->mon.pfnEndDocPort(port->hPort) : TRUE;
    const DWORD endError = GetLastError();
    RetireJobs(port, jobId, false);
    port->flags &= ~LM_PORT_JOB;
    SetEvent(port->hStartEvent);
    if (owns) LM_ReleaseBusy(port);
    if (!ended) {
        Dbg_Print(4, WSTR("end of the job not taken by the port, err = %d"), static_cast<int>(endError));
        SetLastError(endError);
        return FALSE;
    }
    if (cutShort) {
        Dbg_Error(WSTR("PJLMonEndDocPort"), WSTR("the job ended before its trailer was sent, err = %d"),
                  static_cast<int>(cutError));
        SetLastError(cutError);
        return FALSE;
    }
    return TRUE;
}

BOOL PJLMonClosePort(HANDLE hPort) {
    DbgScope scope(WSTR("PJLMonClosePort"));
    LM_PORT* port = ValidPort(hPort);
    if (!port) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A port closed in the middle of a job ends the job here, so that the
    // next job is not held by it.
    if ((port->flags & LM_PORT_JOB) && LM_OwnsBusy(port)) {
        Dbg_Error(WSTR("PJLMonClosePort"), WSTR("port closed during a job"));
        PL_EndDocPort(port);
        if (port->mon.pfnEndDocPort) port->mon.pfnEndDocPort(port->hPort);
        LM_ReleaseBusy(port);
    }
    port->flags &= ~LM_PORT_JOB;
    SetEvent(port->hStartEvent);
    port->mon.pfnClosePort(port->hPort);
    {
        CsLock lock;
        for (LM_PORT** pp = &g_pPortList; *pp; pp = &(*pp)->next) {
            if (*pp == port) {
                *pp = port->next;
                break;
            }
        }
    }
    CloseHandle(port->hStartEvent);
    LM_CloseCapture(port);
    LM_FreeJobBuffer(port);
    for (LM_JOB* job = port->pJobs; job;) {
        LM_JOB* next = job->next;
        FreeJob(job);
        job = next;
    }
    port->signature = 0;
    delete port;
    return TRUE;
}

BOOL PJLMonGetPrinterDataFromPort(HANDLE hPort, DWORD ControlID, LPWSTR pValueName, LPWSTR lpInBuffer,
                                  DWORD cbInBuffer, LPWSTR lpOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbReturned) {
    LM_PORT* port = ValidPort(hPort);
    if (port && ControlID != 0 && port->mon.pfnGetPrinterDataFromPort)
        return port->mon.pfnGetPrinterDataFromPort(port->hPort, ControlID, pValueName, lpInBuffer, cbInBuffer,
                                                   lpOutBuffer, cbOutBuffer, lpcbReturned);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // namespace

ZEP7K1_EXPORT LPMONITOREX InitializePrintMonitor(LPWSTR pRegistryRoot) {
    std::call_once(g_initOnce, [] { LM_Initialize(); });
    DbgScope scope(WSTR("InitializePrintMonitor"));
    if (!pRegistryRoot || !pRegistryRoot[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, pRegistryRoot, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, &disposition) != ERROR_SUCCESS) {
        Dbg_Error(WSTR("InitializePrintMonitor"), WSTR("can't open the monitor key"));
        return nullptr;
    }
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, kEOJTimeout, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value) {
        // A time-out of (nearly) nothing would fail every job at its first
        // slow write.
        g_EOJTimeout = value < kEOJTimeoutMin ? kEOJTimeoutMin : value;
    } else {
        g_EOJTimeout = kEOJTimeoutDefault;
        value = kEOJTimeoutDefault;
        if (RegSetValueExW(key, kEOJTimeout, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
            ERROR_SUCCESS) {
            RegCloseKey(key);
            return nullptr;
        }
    }
    Dbg_Print(1, WSTR("EOJTimeout = %d"), static_cast<int>(g_EOJTimeout));
    RegCloseKey(key);
    return &g_MonitorEx;
}
