// Output of the printer data stream through the spooler: the write with
// retry, the job totals, and the job's open and close in the stream (job
// header before the first page, trailer at the end).
//
// A write either gets every byte into the job or ends the job: after the
// last retry the spooler job is cancelled, so the page pipeline and the
// document end stop at their next cancel check instead of offering the same
// bytes again, and no trailer follows a stream that lost bytes.
#include "stream/stream.h"

#include "common/dbg.h"
#include "common/records.h"
#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/spooler.h"

#include <atomic>

namespace {

constexpr int kMaxRetries = 5;
constexpr DWORD kRetryWaitMs = 500;

std::atomic<PrntWritePrinterFn> g_writeHook{nullptr};

BOOL CallWritePrinter(HANDLE printer, LPVOID data, DWORD size, LPDWORD written) {
    const PrntWritePrinterFn hook = g_writeHook.load(std::memory_order_acquire);
    return hook ? hook(printer, data, size, written) : WritePrinter(printer, data, size, written);
}

// Job build holds the job header and trailer back until the flush document.
bool HeldByJobBuild(const PDEV* pdev) { return pdev->JobBuildEnable && !pdev->FlushJobBuildData; }

void StopJob(PDEV* pdev) { std::atomic_ref<DWORD>(pdev->ExitAllThread).store(1, std::memory_order_release); }

}  // namespace

void Prnt_SetWritePrinterHook(PrntWritePrinterFn fn) { g_writeHook.store(fn, std::memory_order_release); }

int ENGWRITEPRINTER(HANDLE hPrinter, LPVOID bytes, DWORD length, LPDWORD written) {
    DbgScope scope(WSTR("ENGWRITEPRINTER"), 2);
    if (written) *written = 0;
    if (!hPrinter || (!bytes && length)) {
        Dbg_Error(WSTR("ENGWRITEPRINTER"), WSTR("no printer or no data"));
        return 0;
    }
    const BYTE* p = static_cast<const BYTE*>(bytes);
    DWORD done = 0;
    int retry = 0;
    int rc = 1;
    while (done < length) {
        const DWORD remaining = length - done;
        DWORD n = 0;
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = CallWritePrinter(hPrinter, const_cast<BYTE*>(p + done), remaining, &n);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (n > remaining) {
            // A spooler that claims more than it was given can't be trusted
            // with the rest of the stream either.
            Dbg_Error(WSTR("ENGWRITEPRINTER"), WSTR("WritePrinter reported %u of %u bytes"), n, remaining);
            rc = 0;
            break;
        }
        done += n;
        if (ok && n > 0) {
            retry = 0;
            Dbg_Print(2, WSTR("remain %d bytes"), static_cast<int>(length - done));
            continue;
        }
        // A failed call, or a "success" that wrote nothing (which would
        // otherwise loop for ever).
        Dbg_Error(WSTR("ENGWRITEPRINTER"), WSTR("Write Error %d / %d, retry = %d"), static_cast<int>(length - done),
                  static_cast<int>(length), retry);
        if (error == ERROR_PRINT_CANCELLED) {
            Dbg_Print(1, WSTR("job cancelled, no retry"));
            rc = 0;
            break;
        }
        if (retry >= kMaxRetries) {
            rc = 0;
            break;
        }
        Sleep(kRetryWaitMs);
        ++retry;
        Dbg_Print(2, WSTR("remain %d bytes"), static_cast<int>(length - done));
    }
    if (written) *written = done;
    if (rc) Dbg_Print(2, WSTR("written %d bytes"), static_cast<int>(done));
    return rc;
}

void Prnt_AddToJobTotals(PDEV* pdev, const BYTE* bytes, DWORD length) {
    if (!pdev || !bytes) return;
    DWORD sum = pdev->JobChecksum;
    for (DWORD i = 0; i < length; ++i) sum += bytes[i];
    pdev->JobChecksum = sum;
    pdev->JobSize += length;
}

int Prnt_WritePortNoAlignment(PDEV* pdev, const BYTE* bytes, DWORD length) {
    DbgScope scope(WSTR("Prnt_WritePortNoAlignment"), 2);
    if (!pdev || (!bytes && length)) return 0;
    if (!pdev->hPrinter) {
        // Nowhere to write (a context without a spooler handle): the stream
        // is only counted.
        Prnt_AddToJobTotals(pdev, bytes, length);
        return 1;
    }
    DWORD written = 0;
    const int ok = ENGWRITEPRINTER(pdev->hPrinter, const_cast<BYTE*>(bytes), length, &written);
    Prnt_AddToJobTotals(pdev, bytes, written);
    if (ok && written == length) return 1;
    Dbg_Error(WSTR("Prnt_WritePortNoAlignment"), WSTR("Prnt_WritePortNoAlignment fail!"));
    Dbg_Error(WSTR("Prnt_WritePortNoAlignment"), WSTR("Written = %d!"), static_cast<int>(written));
    Dbg_Error(WSTR("Prnt_WritePortNoAlignment"), WSTR("outLen = %d!"), static_cast<int>(length));
    // The stream has a hole now: the job can't go on.
    if (pdev->JobId && SetJobW(pdev->hPrinter, pdev->JobId, 0, nullptr, JOB_CONTROL_CANCEL))
        Dbg_Print(1, WSTR("job %d cancelled"), static_cast<int>(pdev->JobId));
    StopJob(pdev);
    return 0;
}

int Prnt_OpenJob(PDEV* pdev) {
    DbgScope scope(WSTR("Prnt_OpenJob"));
    if (!pdev) return 1;
    if (pdev->dwFlags & PDEV_JOB_OPENED) {
        Dbg_Print(1, WSTR("job is start"));
        return 1;
    }
    Dbg_Print(1, WSTR("create PJL header"));
    pdev->dwFlags &= ~PDEV_PAGE_OPENED;
    if (HeldByJobBuild(pdev)) {
        Dbg_Print(1, WSTR("job build, header held back"));
    } else if (!PJL_WriteStartJobCmdType2(pdev)) {
        Dbg_Error(WSTR("Prnt_OpenJob"), WSTR("PJL_WriteStartJobCmd fail!"));
        return 1;
    }
    pdev->dwFlags |= PDEV_JOB_OPENED;
    return 1;
}

int Prnt_StartPage(PDEV* pdev) {
    DbgScope scope(WSTR("Prnt_StartPage"));
    if (!pdev) return 0;
    if (!(pdev->dwFlags & PDEV_JOB_OPENED)) {
        if (!PJL_WriteStartJobCmdType2(pdev)) {
            Dbg_Error(WSTR("Prnt_StartPage"), WSTR("PJL_WriteStartJobCmd fail!"));
            return 0;
        }
        pdev->dwFlags |= PDEV_JOB_OPENED;
    }
    pdev->dwFlags |= PDEV_PAGE_OPENED;
    return 1;
}

int Prnt_CloseJob(PDEV* pdev) {
    DbgScope scope(WSTR("Prnt_CloseJob"));
    if (!pdev) return 0;
    if (Page_IsJobCancel(pdev->hPrinter, pdev->JobId, pdev->SettingsFile)) {
        Dbg_Print(1, WSTR("Job cancel!"));
        StopJob(pdev);
        return 0;
    }
    const bool opened = (pdev->dwFlags & PDEV_JOB_OPENED) != 0;
    if (!opened) {
        // The trailer goes out even for a job whose header never did, so the
        // printer and the language monitor still see the job end.
        Dbg_Print(1, WSTR("pass close command"));
        const UINT jobId = GetPrivateProfileIntW(kSecJobInfo, kKeyJobID, 0, pdev->SettingsFile);
        Dbg_Print(1, WSTR("JobID = %d"), static_cast<int>(jobId));
    }
    Dbg_Print(1, WSTR("call PJL_WriteCloseJobCmd"));
    if (HeldByJobBuild(pdev)) {
        Dbg_Print(1, WSTR("job build, trailer held back"));
    } else if (!PJL_WriteCloseJobCmdType2(pdev)) {
        return 0;
    }
    if (!opened) Dbg_Print(1, WSTR("resend job end cmd"));
    pdev->dwFlags &= ~(PDEV_JOB_OPENED | PDEV_PAGE_OPENED);
    return 1;
}
