// Document and page control as far as the band loop needs it: a job is
// started and ended, each page start resets the page's line positions and
// (without banding) starts the single band. Finished pages go to the page
// pipeline (pipeline/); spooling and the printer data stream come with the
// rest of the document control.
#include "common/dbg.h"
#include "common/records.h"
#include "pdev.h"
#include "win32/spooler.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kEscOverlay = 6001;  // the UI library's document events: save the DC for an overlay
constexpr DWORD kMaxCopies = 99;

void DocLine() {
    Dbg_Print(1, WSTR("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"));
}

}  // namespace

// Blank pages between pages of different paper or orientation come with the
// rest of the document control.
void Page_CheckAndAddBlankPage(PDEV* /*pdev*/) {}

BOOL DrvStartDoc(SURFOBJ* pso, LPWSTR pwszDocName, DWORD dwJobId) {
    DbgScope scope(WSTR("DrvStartDoc"));
    DocLine();
    Dbg_Print(1, WSTR("JobId is %d"), static_cast<int>(dwJobId));
    PDEV* pdev = ValidatePDEVFromSurfObj(pso);
    if (!pdev) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("ValidatePDEVFromSurfObj fail!"));
        return FALSE;
    }
    Dbg_Print(1, WSTR("CurrentID = %d"), static_cast<int>(pdev->CurrentID));
    Dbg_Print(1, WSTR("pwDocName is %s"), pwszDocName);
    if (!pwszDocName && dwJobId == 0) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("pwDocName is NULL, job is start!"));
        return TRUE;
    }
    StringCchPrintfA(pdev->JobStamp, PDEV_JOBSTAMP_CHARS, "%u", static_cast<unsigned>(GetTickCount()));
    pdev->pwDocName[0] = 0;
    if (pwszDocName) {
        LPCWSTR name = pwszDocName;
        for (LPCWSTR p = pwszDocName; *p; ++p)
            if (*p == u'\\') name = p + 1;
        StringCchCopyW(pdev->pwDocName, PDEV_DOCNAME_CHARS, name);
    }
    Dbg_Print(1, WSTR("lpDevice->pwDocName is %s"), pdev->pwDocName);
    if (pdev->dwFlags & PDEV_JOB_STARTED) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("job flags got, job is start!"));
        return TRUE;
    }
    pdev->jobStartTick = GetTickCount();
    pdev->dwFlags |= PDEV_JOB_STARTED;
    pdev->JobId = dwJobId;
    pdev->epPageCount = 0;
    pdev->PageStartCount = 0;
    pdev->compressTime = pdev->imageProcTime = pdev->drawTime = 0;
    pdev->m_JobData = PDEV_JOBDATA{};
    pdev->totalPages = 0;
    std::atomic_ref<DWORD>(pdev->ExitAllThread).store(0, std::memory_order_release);
    pdev->m_SUSPEND = 0;
    std::memset(pdev->Slots, 0, sizeof pdev->Slots);
    pdev->threadSlotCount = pdev->ThreadJBIGMax;
    Page_CreateProcThread(pdev);
    pdev->nupIndex = -1;
    pdev->TwinBufIdx = 0;
    Dbg_Print(1, WSTR("out, ret = %d"), 1);
    return TRUE;
}

BOOL DrvStartPage(SURFOBJ* pso) {
    DbgScope scope(WSTR("DrvStartPage"));
    DocLine();
    PDEV* pdev = ValidatePDEVFromSurfObj(pso);
    if (!pdev) {
        Dbg_Print(1, WSTR("rc = %d"), 0);
        return FALSE;
    }
    Page_CreateProcThread(pdev);
    pdev->WorkPaperSize = Page_PaperSizeCheck(pdev);
    pdev->DuplexEnable = Page_DuplexEnableCheck(pdev);
    pdev->fMySpool = Enable_SaveToFileCheck(pdev);
    if (pdev->epPageCount == 0) {
        pdev->FirstPageOri = pdev->dm.dm.dmOrientation;
        Dbg_Print(1, WSTR("FirstPageOri = %d"), pdev->FirstPageOri);
    }
    pdev->linePos = 0;
    pdev->twinLinePos = 0;
    pdev->scaleTime = 0;
    pdev->pageStartTick = GetTickCount();
    if (!Pdev_Is1Bit(pdev)) Dbg_Print(1, WSTR("not 1 bpp"));
    if (pdev->NUP <= 1 || pdev->epPageCount % pdev->NUP == 0) {
        pdev->nupIndex = (pdev->nupIndex + 1) % PDEV_NUP_BUFFERS;
        ++pdev->PageStartCount;
        Dbg_Print(1, WSTR("new page %d"), static_cast<int>(pdev->PageStartCount));
    }
    if (pdev->NoBanding) {
        POINTL origin{};
        if (!DrvStartBanding(pso, &origin)) {
            Dbg_Print(1, WSTR("rc = %d"), 0);
            return FALSE;
        }
    }
    // New page bitmap objects for this page's planes.
    if (pdev->GraphSurf) {
        Dbg_Print(1, WSTR("delete lpDevice->GraphSurf"));
        iBitmap_Free(pdev->GraphSurf);
    }
    if (pdev->GraphSurf_Twin) iBitmap_Free(pdev->GraphSurf_Twin);
    Dbg_Print(1, WSTR("create lpDevice->GraphSurf"));
    pdev->GraphSurf = iBitmap_Create();
    pdev->GraphSurf_Twin = iBitmap_Create();
    if (!pdev->GraphSurf || !pdev->GraphSurf_Twin) {
        Dbg_Print(1, WSTR("rc = %d"), 0);
        return FALSE;
    }
    Dbg_Print(1, WSTR("rc = %d"), 1);
    return TRUE;
}

BOOL DrvEndDoc(SURFOBJ* pso, FLONG /*fl*/) {
    DbgScope scope(WSTR("DrvEndDoc"));
    PDEV* pdev = pso ? reinterpret_cast<PDEV*>(pso->dhpdev) : nullptr;
    if (!Pdev_IsValid(pdev)) {
        Dbg_Print(1, WSTR("out, ret = %d"), 0);
        return FALSE;
    }
    pdev->m_SUSPEND = 0;
    DocLine();
    Dbg_Print(1, WSTR("lpDevice->epPageCount = %d"), static_cast<int>(pdev->epPageCount));
    if (!(pdev->dwFlags & PDEV_JOB_STARTED)) {
        Dbg_Print(1, WSTR(" job not start!"));
        return TRUE;
    }
    std::atomic_ref<DWORD>(pdev->ExitAllThread).store(1, std::memory_order_release);
    Page_TerminateThread(pdev);
    pdev->m_PaperID = 0;
    if (pdev->GraphSurf) iBitmap_Free(pdev->GraphSurf);
    if (pdev->GraphSurf_Twin) iBitmap_Free(pdev->GraphSurf_Twin);
    pdev->GraphSurf = pdev->GraphSurf_Twin = nullptr;
    pdev->dwFlags &= ~PDEV_JOB_STARTED;
    pdev->FirstPaperID = 0;
    Dbg_Print(1, WSTR("out, ret = %d"), 1);
    return TRUE;
}

ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
    DbgScope scope(WSTR("DrvEscape"));
    PDEV* pdev = pso ? reinterpret_cast<PDEV*>(pso->dhpdev) : nullptr;
    if (!Pdev_IsValid(pdev)) return 0;
    auto readDword = [&](DWORD* v) {
        if (!pvIn || cjIn < sizeof(DWORD)) return false;
        std::memcpy(v, pvIn, sizeof *v);
        return true;
    };
    switch (iEsc) {
    case QUERYESCSUPPORT: {
        DWORD code = 0;
        if (cjIn != sizeof(DWORD) || !readDword(&code)) return 0;
        return (code == QUERYESCSUPPORT || code == SETCOPYCOUNT || code == PASSTHROUGH) ? 1 : 0;
    }
    case SETCOPYCOUNT: {
        DWORD copies = 0;
        if (!readDword(&copies) || copies == 0) return 0;
        pdev->cCopies = copies > kMaxCopies ? kMaxCopies : copies;  // negative counts, read unsigned, too
        if (pvOut && cjOut) std::memcpy(pvOut, &pdev->cCopies, std::min<ULONG>(cjOut, sizeof(DWORD)));
        return 1;
    }
    case PASSTHROUGH: {
        if (EngCheckAbort(pso)) {
            Dbg_Print(1, WSTR("(PASSTHROUGH): Job Canceled"));
            return 0;
        }
        if (!pvIn || cjIn <= 2) {
            SetLastError(ERROR_INVALID_PARAMETER);
            Dbg_Print(1, WSTR("(PASSTHROUGH): cjIn <= 2 or pvIn=NULL, nothing to output"));
            return 0;
        }
        const auto* in = static_cast<const BYTE*>(pvIn);
        const WORD count = static_cast<WORD>(in[0] | (in[1] << 8));
        if (count == 0 || count > cjIn - 2) {
            Dbg_Print(1, WSTR("(PASSTHROUGH): cjIn to small OR wCount is zero/too big"));
            SetLastError(ERROR_INVALID_DATA);
            return 0;
        }
        DWORD written = 0;
        if (!WritePrinter(pdev->hPrinter, const_cast<BYTE*>(in + 2), count, &written) || written != count) {
            Dbg_Print(1, WSTR("(PASSTHROUGH): WritePrinter() FAILED, cbWritten=%ld bytes"), static_cast<LONG>(written));
            return 0;
        }
        return count;
    }
    case kEscOverlay:
        Dbg_Print(1, WSTR("save HDC for overlay or watermark"));
        return 0;
    default:
        Dbg_Print(1, WSTR("Unsupported Escape Code : %d"), static_cast<int>(iEsc));
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
}
