// The link to the status monitor and the end of a job. The monitor shows
// nothing itself: every status hand-over is three values in section
// "Printer Information" of the shared settings file, written "Message",
// "Status", "LastMsg" in that order, so that the status monitor (which acts
// when "LastMsg" changes) never picks up a half-written hand-over. At the end
// of a job the printer is told to drop a job that was cut short, and the
// shared job state is cleared.
#include "lm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"

#include <atomic>

namespace {

// The last "LastMsg" value handed over by this process. Each hand-over gets
// a larger one than the last (the tick count, or one more when the clock
// hasn't moved), so two hand-overs within one tick are still two.
std::atomic<DWORD> g_lastSeq{0};

DWORD NextSeq() {
    const DWORD tick = GetTickCount();
    DWORD last = g_lastSeq.load();
    DWORD next;
    do {
        next = static_cast<LONG>(tick - last) > 0 ? tick : last + 1;
        if (next == 0) next = 1;  // 0 means "no hand-over" to the status monitor
    } while (!g_lastSeq.compare_exchange_weak(last, next));
    return next;
}

// ESC "E", UEL, "@PJL CANCEL" CR LF, "@PJL EOJ" CR LF, UEL: 43 bytes.
const char kCancelSeq[] = "\x1B" "E" "\x1B%-12345X" "@PJL CANCEL\r\n" "@PJL EOJ\r\n" "\x1B%-12345X";
// ESC "E", UEL, "@PJL EOJ" CR LF, UEL: 30 bytes.
const char kEndJobSeq[] = "\x1B" "E" "\x1B%-12345X" "@PJL EOJ\r\n" "\x1B%-12345X";
static_assert(sizeof kCancelSeq - 1 == 43);
static_assert(sizeof kEndJobSeq - 1 == 30);

void SendSequence(LM_PORT* port, const char* bytes, DWORD n) {
    DWORD written = 0;
    // A sequence the port refuses is not tried again.
    if (!LM_WritePortNoAlignment(port, reinterpret_cast<const BYTE*>(bytes), n, &written))
        Dbg_Error(WSTR("PL_EndDocPort"), WSTR("end of job sequence not sent, %d of %d bytes"),
                  static_cast<int>(written), static_cast<int>(n));
}

}  // namespace

int LM_CallSM(UINT message, LPCWSTR statusList) {
    DbgScope scope(WSTR("LM_CallSM"));
    Dbg_Print(1, WSTR("through ini"));
    WCHAR number[16];
    StringCchPrintfW(number, 16, WSTR("%u"), message);
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyMessage, number);
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyStatus, statusList ? statusList : WSTR(""));
    WCHAR tick[16];
    StringCchPrintfW(tick, 16, WSTR("%ld"), static_cast<LONG>(NextSeq()));
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyLastMsg, tick);
    return 1;
}

int LM_CloseSM() {
    DbgScope scope(WSTR("LM_CloseSM"));
    Dbg_Print(1, WSTR("using ini"));
    LM_CallSM(WM_SM_EXIT, WSTR(""));
    return 1;
}

int PL_EndDocPort(LM_PORT* port) {
    DbgScope scope(WSTR("PL_EndDocPort"));
    LM_JOBDATA& job = port->job;
    const bool parsed = LM_IsParsedPort(port);
    // A job without our job header (the pre-heat job, a raw PJL job) is not
    // cut into units: what it left in the buffer goes out as it is.
    if (parsed && job.pJobBuf && job.cpbIndex > 0 && !job.JobStopped && !job.JobFailed &&
        (job.RawJob || !(job.JobFlags & LM_JF_HEADER))) {
        job.RawJob = 1;
        LM_FlushRaw(port);
    }
    const DWORD left = job.cpbIndex;
    LM_CloseCapture(port);
    LM_FreeJobBuffer(port);

    // Only a job of ours that the printer has partly received, or a raw job
    // that stopped before its end, was cut short; a job on a pass-through
    // port and a job of which nothing went out get no sequence.
    job.CancelPending = 0;
    if (!job.JobDone && parsed) {
        Dbg_Print(1, WSTR("not finish job!"));
        const bool ours = (job.JobFlags & LM_JF_HEADER) && !job.RawJob;
        if (job.TotalSent > 0 && (ours || left > 0)) job.CancelPending = 1;
    }
    if (job.FwCancel) {
        Dbg_Print(1, WSTR("firmware cancel job!"));
        job.CancelPending = 0;
    }
    if (job.CancelPending) {
        job.CancelPending = 0;
        Dbg_Print(1, WSTR("send cancel command!"));
        SendSequence(port, kCancelSeq, sizeof kCancelSeq - 1);
        MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyJobCancel, WSTR("0"));
    } else if (job.FwCancel) {
        job.FwCancel = 0;
        Dbg_Print(1, WSTR("hardware cancel job!"));
        SendSequence(port, kEndJobSeq, sizeof kEndJobSeq - 1);
        MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyJobCancel, WSTR("0"));
    }

    MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyLMRun, WSTR("0"));
    MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyJobID, WSTR("0"));
    MISC_WriteProfileString(g_szIniFile, kSecJobInfo, kKeyPageNo, WSTR("0"));
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyMessage, WSTR(""));
    MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyStatus, WSTR(""));

    job.StatusList[0] = 0;
    LM_CallSM(WM_SM_PSTATUS, WSTR(""));

    job.State = LM_STATE_NONE;
    job.MismatchTick = 0;
    job.RenameSeen = 0;
    job.RenameShown = 0;
    job.SecureJob = 0;
    job.FwCancel = 0;

    LM_CloseSM();
    Dbg_Print(1, WSTR("==========================END DOC======================="));
    return 1;
}
