// The device context's life cycle: DrvEnablePDEV builds the PDEV from the
// device mode, DrvCompletePDEV learns GDI's device, DrvResetPDEV moves a
// running job into the context GDI made for a new device mode, and
// DrvDisablePDEV releases the record with everything it still owns. Every
// entry point that gets a surface checks its PDEV with
// ValidatePDEVFromSurfObj first.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "overlay/wmcreate.h"
#include "pdev.h"
#include "win32/spooler.h"

#include <atomic>
#include <cstring>
#include <vector>

int Pdev_BitsPerPixel(DWORD epType) {
    switch ((epType >> 16) & 0xFF) {
    case 0x18: return 24;
    case 0x10: return 16;
    case 0x08: return 8;
    case 0x04: return 4;
    default: return 1;
    }
}

ULONG Pdev_BitmapFormat(DWORD epType) {
    switch (Pdev_BitsPerPixel(epType)) {
    case 24: return BMF_24BPP;
    case 16: return BMF_16BPP;
    case 8: return BMF_8BPP;
    case 4: return BMF_4BPP;
    default: return BMF_1BPP;
    }
}

bool Pdev_IsValid(const PDEV* pdev) {
    return pdev && pdev->BeginID == PDEV_BEGIN_ID && pdev->Size == sizeof(PDEV) && pdev->EndID == PDEV_END_ID;
}

namespace {

// Frees what the record owns and gives the record back. Pointers whose
// ownership moved to another context (DrvResetPDEV) are null here.
void ReleasePdev(PDEV* pdev) {
    if (!pdev) return;
    Band_FreeSurfaces(pdev);
    if (pdev->hpalDefault) {
        EngDeletePalette(pdev->hpalDefault);
        pdev->hpalDefault = nullptr;
    }
    if (pdev->pHTPattern) {
        LocalFree(pdev->pHTPattern);
        pdev->pHTPattern = nullptr;
    }
    if (pdev->pClipRects) {
        LocalFree(pdev->pClipRects);
        pdev->pClipRects = nullptr;
    }
    if (pdev->GraphSurf) iBitmap_Free(pdev->GraphSurf);
    if (pdev->GraphSurf_Twin) iBitmap_Free(pdev->GraphSurf_Twin);
    pdev->GraphSurf = pdev->GraphSurf_Twin = nullptr;
    if (pdev->outCmdBuf) GlobalFree(pdev->outCmdBuf);
    pdev->outCmdBuf = nullptr;
    // The pipeline has stopped: the overlay and any retired one go.
    WM_FreeOverlays(pdev);
    for (int i = 0; i < PDEV_NUP_BUFFERS; ++i) {
        if (pdev->NUPBuf[i].pBits) GlobalFree(pdev->NUPBuf[i].pBits);
        if (pdev->TwinBuf[i].pBits) GlobalFree(pdev->TwinBuf[i].pBits);
        if (pdev->NUPTwinBuf[i].pBits) GlobalFree(pdev->NUPTwinBuf[i].pBits);
        pdev->NUPBuf[i] = PAGEBUFFER{};
        pdev->TwinBuf[i] = PAGEBUFFER{};
        pdev->NUPTwinBuf[i] = PAGEBUFFER{};
    }
    Enable_FreeCachedMem(pdev);
}

// Writes the printer's PRINTER_INFO_2 into storage; nullptr when the spooler
// has none for the handle.
PRINTER_INFO_2W* GetPrinterInfo2(HANDLE hPrinter, std::vector<uint64_t>& storage) {
    DWORD needed = 0;
    if (!hPrinter) return nullptr;
    GetPrinterW(hPrinter, 2, nullptr, 0, &needed);
    if (needed == 0) return nullptr;
    storage.assign((needed + 7) / 8, 0);
    if (!GetPrinterW(hPrinter, 2, reinterpret_cast<LPBYTE>(storage.data()), needed, &needed)) return nullptr;
    return reinterpret_cast<PRINTER_INFO_2W*>(storage.data());
}

}  // namespace

DHPDEV DrvEnablePDEV(DEVMODEW* pdm, LPWSTR /*pwszLogAddress*/, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                     ULONG* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV /*hdev*/, LPWSTR pwszDeviceName,
                     HANDLE hDriver) {
    Dbg_Print(1, WSTR("GetCurrentThreadId is %d"), static_cast<int>(GetCurrentThreadId()));
    PDEV* pdev = Enable_GetCachedMem();
    if (!pdev) {
        Dbg_Print(1, WSTR("Out, rc = %d"), 0);
        return nullptr;
    }
    std::memset(static_cast<void*>(pdev), 0, sizeof(PDEV));

    if (!MISC_GetPathName(pdev->SettingsFile, PDEV_TEXT_CHARS, MISC_REQ_SETTINGS)) pdev->SettingsFile[0] = 0;
    if (!MISC_GetPathName(pdev->SharedFolder, PDEV_TEXT_CHARS, MISC_REQ_SHARED_FOLDER)) pdev->SharedFolder[0] = 0;
    Dbg_Init(DBG_MODULE_DRV, pdev->SettingsFile);
    DbgScope scope(WSTR("DrvEnablePDEV"));
    Dbg_Print(1, WSTR("In"));

    pdev->hPrinter = hDriver;
    Dbg_Print(1, WSTR("printer handle %0x"), static_cast<unsigned>(reinterpret_cast<uintptr_t>(hDriver)));

    pdev->PageMargin = PAPER_DEFAULT_MARGIN;
    if (Dbg_IsOn())
        pdev->PageMargin = GetPrivateProfileIntW(kSecDebug, WSTR("PageMargin"), PAPER_DEFAULT_MARGIN, pdev->SettingsFile);
    Dbg_Print(1, WSTR("PageMargin %d"), static_cast<int>(pdev->PageMargin));
    pdev->DrvBlank = GetPrivateProfileIntW(kSecDebug, WSTR("DrvBlank"), 0, pdev->SettingsFile);

    std::vector<uint64_t> storage;
    int filled;
    if (PRINTER_INFO_2W* info = GetPrinterInfo2(hDriver, storage)) {
        Dbg_Print(1, WSTR("pPrinterName %s"), info->pPrinterName);
        Dbg_Print(1, WSTR("pDriverName %s"), info->pDriverName);
        Dbg_Print(1, WSTR("pwszDeviceName %s"), pwszDeviceName);
        filled = Enable_FillDevData(hDriver, pdev, pdm, info->pPrinterName);
    } else {
        filled = Enable_FillDevData(hDriver, pdev, pdm, pwszDeviceName);
    }
    if (!filled) {
        Dbg_Error(WSTR("DrvEnablePDEV"), WSTR("Enable_FillDevData Fail!"));
        ReleasePdev(pdev);
        return nullptr;
    }

    if (cjCaps && pdevcaps) Enable_FillDevCaps(pdev, cjCaps, pdevcaps);
    if (cjDevInfo && pdi && !Enable_FillDevInfo(pdev, cjDevInfo, pdi)) {
        Dbg_Error(WSTR("DrvEnablePDEV"), WSTR("Enable_FillDevInfo Fail!"));
        ReleasePdev(pdev);
        return nullptr;
    }
    if (cPat && phsurfPatterns)
        for (ULONG i = 0; i < cPat; ++i) phsurfPatterns[i] = nullptr;

    Enable_CalBandSzInfo(pdev);

    pdev->CurrentID = GetTickCount();
    Dbg_Print(1, WSTR("lpDevice->CurrentID = %d"), static_cast<int>(pdev->CurrentID));
    Dbg_Print(1, WSTR("Out, rc = %d"), 1);
    return reinterpret_cast<DHPDEV>(pdev);
}

void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
    DbgScope scope(WSTR("DrvCompletePDEV"));
    Dbg_Print(1, WSTR("DrvCompletePDEV call"));
    PDEV* pdev = reinterpret_cast<PDEV*>(dhpdev);
    if (!Pdev_IsValid(pdev)) {
        Dbg_Error(WSTR("DrvCompletePDEV"), WSTR("Enable_bValidatePDEV fail!"));
        return;
    }
    pdev->hdev = hdev;
}

void DrvDisablePDEV(DHPDEV dhpdev) {
    DbgScope scope(WSTR("DrvDisablePDEV"));
    PDEV* pdev = reinterpret_cast<PDEV*>(dhpdev);
    if (!Pdev_IsValid(pdev)) {
        Dbg_Error(WSTR("DrvDisablePDEV"), WSTR("Enable_bValidatePDEV fail!"));
        return;
    }
    Dbg_Print(1, WSTR("CurrentID = %d"), static_cast<int>(pdev->CurrentID));
    Dbg_Print(1, WSTR("printer handle %0x"), static_cast<unsigned>(reinterpret_cast<uintptr_t>(pdev->hPrinter)));
    // A job still running here has lost its document end: stop its pipeline
    // before the memory it uses goes away.
    std::atomic_ref<DWORD>(pdev->ExitAllThread).store(1, std::memory_order_release);
    Page_TerminateThread(pdev);
    ReleasePdev(pdev);
    Dbg_Print(1, WSTR("free memory lpDevice"));
}

PDEV* ValidatePDEVFromSurfObj(SURFOBJ* pso) {
    if (!pso) {
        Dbg_Print(4, WSTR("Null Pso"));
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    PDEV* pdev = reinterpret_cast<PDEV*>(pso->dhpdev);
    if (!pdev) {
        Dbg_Print(4, WSTR("NULL lpDevice"));
        SetLastError(ERROR_INVALID_ACCESS);
        return nullptr;
    }
    if (pdev->BeginID != PDEV_BEGIN_ID) {
        Dbg_Print(4, WSTR("Invalid PDEV Begin ID (%08lx)"), pdev->BeginID);
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    if (pdev->Size != sizeof(PDEV)) {
        Dbg_Print(4, WSTR("Invalid PDEV size (%ld)"), static_cast<LONG>(pdev->Size));
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    if (pdev->EndID != PDEV_END_ID) {
        Dbg_Print(4, WSTR("Invalid PDEV End ID (%08lx)"), pdev->EndID);
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    if (EngCheckAbort(pso)) {
        Dbg_Print(4, WSTR("EngCheckAbort returns TRUE"));
        return nullptr;
    }
    if ((pdev->dwFlags & PDEV_JOB_STARTED) && Page_IsJobCancel(pdev->hPrinter, pdev->JobId, pdev->SettingsFile)) {
        std::atomic_ref<DWORD>(pdev->ExitAllThread).store(1, std::memory_order_release);
        return nullptr;
    }
    return pdev;
}

BOOL DrvResetPDEV(DHPDEV dhpdevOld, DHPDEV dhpdevNew) {
    OutputDebugStringW(WSTR("DrvResetPDEV"));
    DbgScope scope(WSTR("DrvResetPDEV"));
    PDEV* po = reinterpret_cast<PDEV*>(dhpdevOld);
    PDEV* pn = reinterpret_cast<PDEV*>(dhpdevNew);
    if (!Pdev_IsValid(po) || !Pdev_IsValid(pn) || po == pn) {
        Dbg_Error(WSTR("DrvResetPDEV"), WSTR("Enable_bValidatePDEV fail!"));
        return FALSE;
    }
    // Without a running job there is nothing to move: the new context is
    // already complete, and GDI takes FALSE as a failed reset.
    if (!(po->dwFlags & PDEV_JOB_STARTED)) {
        Dbg_Print(1, WSTR("out"));
        return TRUE;
    }
    Dbg_Print(1, WSTR("reset PDEV info"));
    Dbg_Print(1, WSTR("ThreadJBIGMax = %d"), static_cast<int>(po->ThreadJBIGMax));

    auto copyNup = [&] {
        pn->nupIndex = po->nupIndex;
        pn->NUP = po->NUP;
        pn->NUPBorder = po->NUPBorder;
        pn->NUPLayoutStyle = po->NUPLayoutStyle;
        for (int i = 0; i < PDEV_NUP_BUFFERS; ++i) {
            pn->NUPBuf[i] = po->NUPBuf[i];
            po->NUPBuf[i] = PAGEBUFFER{};  // ownership moves
            // Twin colour: the second plane's sheet, and the buffer the open
            // sheet's planes are to be stacked in.
            pn->NUPTwinBuf[i] = po->NUPTwinBuf[i];
            po->NUPTwinBuf[i] = PAGEBUFFER{};
            pn->TwinBuf[i] = po->TwinBuf[i];
            po->TwinBuf[i] = PAGEBUFFER{};
        }
        pn->TwinBufIdx = po->TwinBufIdx;
        pn->NUPWidth = po->NUPWidth;
        pn->NUPHeight = po->NUPHeight;
    };

    // The old pipeline drains first: its pages still being processed place
    // their cells through the old context's sheet entries and may use the
    // old overlay, so both stay where they are until it has ended.
    Page_TerminateThread(po);
    std::atomic_ref<DWORD>(po->ExitAllThread).store(1, std::memory_order_release);
    Page_TerminateThread(po);

    pn->FirstPageOri = po->FirstPageOri;
    pn->Last_dmPaperSize = po->Last_dmPaperSize;
    pn->Last_orientation = po->Last_orientation;
    pn->Last_curPaper = po->Last_curPaper;
    pn->Last_feeding = po->Last_feeding;
    if (pn->outCmdBuf) GlobalFree(pn->outCmdBuf);
    pn->outCmdBuf = po->outCmdBuf;
    po->outCmdBuf = nullptr;
    WM_MoveOverlays(po, pn);
    pn->CurrentID = po->CurrentID;
    std::memcpy(pn->SavePath, po->SavePath, sizeof pn->SavePath);
    pn->JobSize = po->JobSize;
    pn->JobChecksum = po->JobChecksum;
    std::memcpy(pn->SpoolFileName, po->SpoolFileName, sizeof pn->SpoolFileName);
    // The document goes on under its name: the trailer repeats it and the
    // job-build flush document is known by it.
    std::memcpy(pn->pwDocName, po->pwDocName, sizeof pn->pwDocName);
    pn->FixedPaperSize = po->FixedPaperSize;
    std::memcpy(pn->SMExePath, po->SMExePath, sizeof pn->SMExePath);
    pn->dwFlags = po->dwFlags;
    pn->epPageCount = po->epPageCount;
    pn->PageStartCount = po->PageStartCount;
    pn->compressMode = po->compressMode;
    pn->m_PaperID = po->m_PaperID;
    pn->FirstPaperID = po->FirstPaperID;
    pn->FitToPage = po->FitToPage;
    std::memcpy(pn->JobStamp, po->JobStamp, sizeof pn->JobStamp);
    pn->dm.dm.dmPrintQuality = po->dm.dm.dmPrintQuality;
    pn->dm.dm.dmYResolution = po->dm.dm.dmYResolution;
    // The N-up sheets in progress (ownership moves, once, after the drain).
    if (po->NUP != 1) copyNup();

    if (pn->dm.pdm.ScaleOption != 1 && po->FixedPaperSize && po->m_PaperID != 0) pn->feeding = po->feeding;

    Enable_CalBandSzInfo(pn);

    std::memcpy(pn->SecID, po->SecID, sizeof pn->SecID);
    std::memcpy(pn->SecPassWord, po->SecPassWord, sizeof pn->SecPassWord);
    pn->SecRemoveFile = po->SecRemoveFile;
    pn->SecLevel = po->SecLevel;
    pn->hPrinter = po->hPrinter;
    pn->JobId = po->JobId;
    pn->jobStartTick = po->jobStartTick;
    std::memcpy(pn->PortName, po->PortName, sizeof pn->PortName);
    std::memcpy(pn->PrinterAddr, po->PrinterAddr, sizeof pn->PrinterAddr);
    pn->PortType = po->PortType;
    pn->textAsBlack = po->textAsBlack;
    pn->twinColor = po->twinColor;
    pn->redThreshold = po->redThreshold;
    pn->monoType = po->monoType;
    pn->ImageNumOfPage = po->ImageNumOfPage;
    pn->hQualPipe = po->hQualPipe;
    pn->hAutoTone = po->hAutoTone;
    po->hQualPipe = po->hAutoTone = nullptr;
    pn->m_CopyRun_V3 = po->m_CopyRun_V3;
    pn->m_InitializeLib = po->m_InitializeLib;
    pn->m_TerminateLib = po->m_TerminateLib;
    pn->m_lThreshold = po->m_lThreshold;
    pn->accountingEnable = po->accountingEnable;
    std::memcpy(pn->ActName, po->ActName, sizeof pn->ActName);
    std::memcpy(pn->ActPWD, po->ActPWD, sizeof pn->ActPWD);
    if (pn->GraphSurf) iBitmap_Free(pn->GraphSurf);
    if (pn->GraphSurf_Twin) iBitmap_Free(pn->GraphSurf_Twin);
    pn->GraphSurf = po->GraphSurf;
    pn->GraphSurf_Twin = po->GraphSurf_Twin;
    po->GraphSurf = po->GraphSurf_Twin = nullptr;
    pn->EnableThreadJBIG = po->EnableThreadJBIG;
    pn->ThreadJBIGMax = po->ThreadJBIGMax;

    // The job keeps its watermark (its flags came with the others); a new
    // page size needs a new overlay. The old one is no longer used: the old
    // pipeline has ended and the new one has no pages yet.
    pn->WM = po->WM;
    std::memcpy(pn->wmFileName, po->wmFileName, sizeof pn->wmFileName);
    po->wmFileName[0] = 0;
    if ((pn->dwFlags & (PDEV_TEXT_WATERMARK | PDEV_IMAGE_WATERMARK)) && !pn->FlushJobBuildData &&
        (pn->dm.dm.dmPaperSize != po->dm.dm.dmPaperSize || pn->orientation != po->orientation)) {
        Dbg_Print(1, WSTR("paper or orientation changed, new watermark bitmap"));
        WM_MakeJobOverlay(pn);
    }

    // The job is no longer the old context's: its disable must not end it.
    po->dwFlags &= ~PDEV_JOB_STARTED;

    std::memset(pn->Slots, 0, sizeof pn->Slots);
    pn->hJBIGThread = nullptr;
    pn->totalPages = po->totalPages;
    pn->LastDuplexOut = po->LastDuplexOut;
    // A page of the spool that failed fails the whole job, whichever
    // context ends it; the copy sets already sent keep their markers apart.
    pn->SpoolFailed = po->SpoolFailed;
    pn->PagesFailed = po->PagesFailed;
    pn->CopySetsDone = po->CopySetsDone;
    pn->cCopiesIndex = po->cCopiesIndex;
    pn->m_JobData = po->m_JobData;
    std::atomic_ref<DWORD>(pn->ExitAllThread).store(0, std::memory_order_release);
    pn->m_SUSPEND = 0;
    pn->threadSlotCount = pn->ThreadJBIGMax;
    Dbg_Print(1, WSTR("pPDevOld->m_JobData.PageCount = %d"), static_cast<int>(po->m_JobData.PageCount));

    // The document's job-build role stays: the flush document sends the
    // stored pages at its end, the others store theirs one-sided.
    pn->FlushJobBuildData = po->FlushJobBuildData;
    if (pn->JobBuildEnable && !pn->FlushJobBuildData) {
        pn->dm.pdm.DuplexEnable = 0;
        pn->DuplexEnable = 0;
    }
    Enable_SetQuickDuplex(pn);
    pn->fMySpool = Enable_SaveToFileCheck(pn);
    Dbg_Print(1, WSTR("out"));
    return TRUE;
}
