// The page pipeline: a drawn page becomes a page slot, its image thread
// processes it, the job's compression thread encodes the slots in page
// order, and the GDI thread sends them in page order, waiting when the ring
// is full. Without threads the same steps run one after another on the GDI
// thread.
//
// Hand-over is by slot state (see pipeline/slot.h): the GDI thread fills a
// slot only when it is free and sends and frees it only once it is encoded;
// an image thread writes only its own slot; the compression thread touches a
// slot only after the slot's image thread has ended, until it marks it
// encoded. Every poll waits 20 ms at most and ends when the job is
// cancelled or ExitAllThread is set.
#include "band/hooks.h"
#include "common/dbg.h"
#include "common/paper.h"
#include "pdev.h"
#include "pipeline/slot.h"
#include "win32/spooler.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr DWORD kPollMs = 20;

PIPELINE_OPS g_ops = Page_DefaultPipelineOps();

std::atomic<PageSinkFn> g_pageSink{nullptr};
std::atomic<void*> g_pageSinkContext{nullptr};

// What the compression thread is started with: the ring and its depth, and
// the first page it waits for, fixed when the thread is made.
struct JbigThreadStart {
    PDEV* pdev;
    DWORD firstPage;
    DWORD slotCount;
};

DWORD& CurPage(PDEV* p) { return p->m_JobData.m_CurPage; }
DWORD& SentPages(PDEV* p) { return p->m_JobData.PageCount; }

void AddTotalPage(PDEV* p) {
    std::atomic_ref<DWORD>(p->totalPages).fetch_add(1, std::memory_order_acq_rel);
}

int CallSavePage(PAGESLOT* s) { return g_ops.savePage ? g_ops.savePage(s) : 1; }
int CallEnhance(PAGESLOT* s) { return g_ops.enhanceProc ? g_ops.enhanceProc(s) : 1; }
int CallWholePageAdjust(PAGESLOT* s) { return g_ops.wholePageAdjust ? g_ops.wholePageAdjust(s) : 1; }

int CallPrintOneBandProc(PAGESLOT* s) {
    if (g_ops.printOneBandProc) return g_ops.printOneBandProc(s);
    s->dataReady = s->NUP <= 1 ? 1 : 0;  // the page passes unchanged; N-up cells wait for their sheet
    return 1;
}

// A page that is lost on its way (processing or encoding failed) fails the
// job: the document end must not report it printed.
void CountFailedPage(PDEV* pdev, PAGESLOT* s) {
    if (!s->pageFailed) return;
    s->pageFailed = 0;
    std::atomic_ref<DWORD>(pdev->PagesFailed).fetch_add(1, std::memory_order_acq_rel);
}

int CallWriteOneBandData(PDEV* pdev, PAGESLOT* s) {
    const DWORD page = Pdev_TotalPages(pdev);
    int rc = 1;
    if (g_ops.writeOneBandData) rc = g_ops.writeOneBandData(s, page, &pdev->compressTime);
    if (!rc) {
        // An unencoded image never goes out as if it were a page block.
        Dbg_Error(WSTR("Prnt_WriteOneBandData"), WSTR("page %d not encoded, dropped"), static_cast<int>(s->epPageIndex));
        s->dataReady = 0;
        s->pageFailed = 1;
    }
    // The count is published after the page's data (spool file or slot).
    AddTotalPage(pdev);
    return rc;
}

// Sends nothing: frees an encoded slot and counts it as sent.
int DropFlushPage(PDEV* pdev, PAGESLOT* s) {
    if (!(Slot_Flag(s) & SLOT_ENCODED)) {
        Dbg_Print(1, WSTR("page %d, not yet!"), static_cast<int>(s->epPageIndex));
        return 0;
    }
    Page_FreeSlotImage(s);
    s->dataReady = 0;
    ++SentPages(pdev);
    Slot_SetFlag(s, 0);
    return 1;
}

int CallFlushPage(PDEV* pdev, PAGESLOT* s) {
    return g_ops.flushPage ? g_ops.flushPage(pdev, s) : DropFlushPage(pdev, s);
}

int CallFlushAll(PDEV* pdev) {
    if (g_ops.flushAllFinishPage) return g_ops.flushAllFinishPage(pdev);
    const DWORD count = Pdev_SlotCount(pdev);
    for (DWORD i = 0; i < count && SentPages(pdev) != CurPage(pdev); ++i) {
        PAGESLOT* s = Pdev_Slot(pdev, SentPages(pdev) % count);
        if (!(Slot_Flag(s) & SLOT_ENCODED)) break;
        Dbg_Print(1, WSTR("flush page %d"), static_cast<int>(s->epPageIndex));
        if (!CallFlushPage(pdev, s)) break;
    }
    return 1;
}

bool JobCancelled(PDEV* pdev) {
    if (!Page_IsJobCancel(pdev->hPrinter, pdev->JobId, pdev->SettingsFile)) return false;
    Dbg_Print(1, WSTR("Job cancel!"));
    Pdev_SetExitAllThread(pdev, 1);
    return true;
}

// The compression thread exists and has not ended.
bool JbigThreadRunning(PDEV* pdev) {
    return pdev->hJBIGThread && WaitForSingleObject(pdev->hJBIGThread, 0) != WAIT_OBJECT_0;
}

// Waits until the slot is free, sending finished pages meanwhile. False when
// the wait ended because the job is cancelled or the pipeline stops.
bool WaitSlotFree(PDEV* pdev, PAGESLOT* s, DWORD index) {
    while (!Slot_IsFree(s)) {
        if (Pdev_ExitAllThread(pdev)) return false;
        WCHAR line[96];
        StringCchPrintfW(line, 96, WSTR("wait %d addr for next page for application"), static_cast<int>(index));
        OutputDebugStringW(line);
        CallFlushAll(pdev);
        if (Slot_IsFree(s)) break;
        // Nobody will ever encode the page in the slot: stop instead of hanging.
        if (pdev->EnableThreadJBIG && !JbigThreadRunning(pdev) && !(Slot_Flag(s) & SLOT_ENCODED)) {
            Dbg_Error(WSTR("WaitSlotFree"), WSTR("jbig thread is not running, slot %d stays busy"),
                      static_cast<int>(index));
            return false;
        }
        Sleep(kPollMs);
        if (JobCancelled(pdev)) return false;
    }
    return true;
}

void CopyText(WCHAR* dst, size_t capacity, const WCHAR* src) {
    size_t i = 0;
    for (; i + 1 < capacity && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
}

// Copies the record into the slot without writing the slot's shared state
// (thread handle and flag) as plain memory.
void CopyRecordIntoSlot(PAGESLOT* slot, const PAGESLOT* rec) {
    static_assert(offsetof(PAGESLOT, hImgProcThread) == 0);
    constexpr size_t a = sizeof(HANDLE);
    constexpr size_t f = offsetof(PAGESLOT, flag);
    constexpr size_t b = f + sizeof(DWORD);
    auto* d = reinterpret_cast<BYTE*>(slot);
    const auto* src = reinterpret_cast<const BYTE*>(rec);
    std::memcpy(d + a, src + a, f - a);
    std::memcpy(d + b, src + b, sizeof(PAGESLOT) - b);
}

// Second-plane buffer of a twin-colour page (made with the page's plane 0).
int AllocTwinBuffer(PDEV* pdev, const PAGESLOT* rec, DWORD nup) {
    PAGEBUFFER& e = pdev->TwinBuf[pdev->TwinBufIdx % PDEV_NUP_BUFFERS];
    const int r = Lib_IsNeedRotate(pdev->feeding, pdev->orientation, static_cast<int>(nup));
    // An entry still holding memory belongs to a page whose last plane never
    // reached the ring; its first plane may still be writing into it, so it
    // is left alone (lost) rather than freed under that thread.
    e = PAGEBUFFER{};
    e.inUse = 1;
    e.lines = 2 * (r ? rec->XPhys : rec->YPhys);
    e.widthBytes = ((r ? rec->YPhys : rec->XPhys) + 7) / 8;
    Dbg_Print(1, WSTR("twin buf h = %d"), static_cast<int>(e.lines));
    Dbg_Print(1, WSTR("twin buf wBytes = %d"), static_cast<int>(e.widthBytes));
    // Zeroed: a plane that never arrives (its page lost) leaves white paper, not old memory.
    e.pBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, SIZE_T{e.lines} * e.widthBytes));
    if (!e.pBits) {
        Dbg_Error(WSTR("Page_SendOnePage"), WSTR("allocate TwinBuf page memory fail!"));
        e.inUse = 0;
        return 0;
    }
    Dbg_Print(1, WSTR("lpDevice->TwinBufIdx = %d"), pdev->TwinBufIdx);
    return 1;
}

void AdvanceTwinBuffer(PDEV* pdev) { pdev->TwinBufIdx = (pdev->TwinBufIdx + 1) % PDEV_NUP_BUFFERS; }

// The page's second-plane buffer goes with each plane's record; the last
// plane's record owns it.
void AttachTwinBuffer(PDEV* pdev, PAGESLOT* rec, bool lastPlane) {
    const PAGEBUFFER& e = pdev->TwinBuf[(pdev->TwinBufIdx < 0 ? 0 : pdev->TwinBufIdx) % PDEV_NUP_BUFFERS];
    rec->twinBits = e.pBits;
    rec->twinWidthBytes = e.widthBytes;
    rec->twinLines = e.lines;
    rec->twinOwner = lastPlane ? 1 : 0;
}

// The last plane is in the pipeline: the PDEV entry lets the buffer go.
void DetachTwinBuffer(PDEV* pdev) {
    PAGEBUFFER& e = pdev->TwinBuf[(pdev->TwinBufIdx < 0 ? 0 : pdev->TwinBufIdx) % PDEV_NUP_BUFFERS];
    e.pBits = nullptr;
    e.inUse = 0;
}

// Where a plane's record stands among those that share one second-plane
// buffer: a page's planes, or with N-up every plane of every cell of the
// sheet (the planes are stacked once, when the sheet is done). The buffer
// is made with the first of them and owned by the last.
struct TwinTurn {
    bool first;
    bool last;
};
TwinTurn TwinTurnOf(const PAGESLOT* rec, int plane, int planes) {
    const DWORD nup = rec->NUP > 1 ? rec->NUP : 1;
    const DWORD cell = nup > 1 && rec->epPageIndex > 0 ? (rec->epPageIndex - 1) % nup : 0;
    return {plane == 0 && cell == 0, plane == planes - 1 && cell == nup - 1};
}

// The N-up sheet a plane's cell goes into: the second plane has its own.
PAGEBUFFER* SheetFor(PDEV* pdev, int plane) {
    if (pdev->nupIndex < 0) return nullptr;
    const int i = pdev->nupIndex % PDEV_NUP_BUFFERS;
    return plane == 1 && pdev->twinColor ? &pdev->NUPTwinBuf[i] : &pdev->NUPBuf[i];
}

// Frees the second-plane buffer of the page's last plane unless its image
// became it. Only once both planes' image steps have ended.
void ReleaseUntakenTwin(PAGESLOT* s) {
    if (!s->twinOwner) return;
    if (s->twinBits && s->twinBits != s->fmBits) GlobalFree(s->twinBits);
    s->twinBits = nullptr;
    s->twinOwner = 0;
}

// Waits until the slot that the last plane of the next page will use is free.
void WaitForNextPageSlot(PDEV* pdev) {
    if (!pdev->EnableThreadJBIG) return;
    const DWORD count = Pdev_SlotCount(pdev);
    const DWORD planes = pdev->ImageNumOfPage > 0 ? static_cast<DWORD>(pdev->ImageNumOfPage) : 1;
    const DWORD index = (CurPage(pdev) + planes - 1) % count;
    WaitSlotFree(pdev, Pdev_Slot(pdev, index), index);
}

void AddImageTime(PDEV* pdev, const PAGESLOT* s) {
    pdev->imageProcTime += static_cast<FLOAT>(s->imageTicks / 1000.0);
}

// The normal (threadless) path: the whole page on the GDI thread.
void PrintOneBandNormal(PDEV* pdev, PAGESLOT* rec) {
    Dbg_Print(1, WSTR("normal type"));
    Slot_SetFlag(rec, SLOT_STARTED);
    const DWORD t0 = GetTickCount();
    if (!CallPrintOneBandProc(rec)) {
        // The first image step failed: the page is lost, not sent unfinished.
        Dbg_Error(WSTR("Page_PrintOneBand"), WSTR("Band_PrintOneBandProc fail!"));
        rec->dataReady = 0;
        rec->pageFailed = 1;
    }
    if (rec->NUP > 1) {
        // N-up cells are composed into their sheet; the last cell sends it
        // (not when it was lost itself, as on the threads).
        if (!rec->pageFailed) Page_PrintNUP(rec);
    } else if (rec->dataReady && !CallEnhance(rec)) {
        Dbg_Error(WSTR("Page_PrintOneBand"), WSTR("Band_EnhanceProc fail!"));
        rec->dataReady = 0;  // an unfinished page is not sent
        rec->pageFailed = 1;
    }
    rec->imageTicks = GetTickCount() - t0;
    AddImageTime(pdev, rec);
    ReleaseUntakenTwin(rec);
    Slot_OrFlag(rec, SLOT_PROCESSED);
    if (rec->dataReady && rec->SaveBmp >= 2) {
        Dbg_Print(1, WSTR("save image, after enhance"));
        if (!CallSavePage(rec)) Dbg_Error(WSTR("Page_PrintOneBand"), WSTR("Band_SavePage Fail!"));
    }
    if (rec->dataReady) CallWriteOneBandData(pdev, rec);
    CountFailedPage(pdev, rec);
    Slot_OrFlag(rec, SLOT_ENCODED);
    // The page takes its turn in the ring's counts, so that pages handed on
    // and pages sent stay equal after every page.
    ++CurPage(pdev);
    if (!CallFlushPage(pdev, rec)) {
        Dbg_Error(WSTR("Page_PrintOneBand"), WSTR("page %d not sent"), static_cast<int>(rec->epPageIndex));
        Page_FreeSlotImage(rec);
        ++SentPages(pdev);
    }
}

}  // namespace

// --- shared state accessors ---
DWORD Pdev_ExitAllThread(PDEV* p) { return std::atomic_ref<DWORD>(p->ExitAllThread).load(std::memory_order_acquire); }
void Pdev_SetExitAllThread(PDEV* p, DWORD v) {
    std::atomic_ref<DWORD>(p->ExitAllThread).store(v, std::memory_order_release);
}
DWORD Pdev_TotalPages(PDEV* p) { return std::atomic_ref<DWORD>(p->totalPages).load(std::memory_order_acquire); }
DWORD Pdev_SlotCount(const PDEV* p) {
    const DWORD n = p->ThreadJBIGMax;
    return n < 1 ? 1 : (n > PDEV_MAX_SLOTS ? PDEV_MAX_SLOTS : n);
}

void Page_SetPipelineOps(const PIPELINE_OPS* ops) { g_ops = ops ? *ops : Page_DefaultPipelineOps(); }
const PIPELINE_OPS& Page_PipelineOps() { return g_ops; }

void Page_SetPageSink(PageSinkFn sink, void* context) {
    g_pageSinkContext.store(context);
    g_pageSink.store(sink);
}

namespace {

// The kept page images, newest last (constant-initialised: image threads may
// use it at any time while the library is loaded).
struct Spares {
    std::mutex lock;
    LPBYTE blocks[2] = {nullptr, nullptr};
};
constinit Spares g_spares;
Spares& TheSpares() { return g_spares; }
constexpr SIZE_T kSpareMinBytes = SIZE_T{1} << 20;

}  // namespace

LPBYTE Page_TakeSpareImage(SIZE_T bytes) {
    Spares& sp = TheSpares();
    std::lock_guard<std::mutex> guard(sp.lock);
    for (LPBYTE& b : sp.blocks) {
        if (b && GlobalSize(b) == bytes) {
            LPBYTE taken = b;
            b = nullptr;
            return taken;
        }
    }
    return nullptr;
}

void Page_ReleaseImage(LPBYTE bits) {
    if (!bits) return;
    if (GlobalSize(bits) >= kSpareMinBytes) {
        Spares& sp = TheSpares();
        LPBYTE evicted = nullptr;
        {
            // Into a free place; with none, the older block goes, unless
            // the new one is smaller than both: a twin-colour page gives up
            // two gray planes and then its smaller stacked page, and the
            // next page needs two gray planes again.
            std::lock_guard<std::mutex> guard(sp.lock);
            if (!sp.blocks[1]) {
                sp.blocks[1] = bits;
            } else if (sp.blocks[0] && GlobalSize(bits) < GlobalSize(sp.blocks[0]) &&
                       GlobalSize(bits) < GlobalSize(sp.blocks[1])) {
                evicted = bits;
            } else {
                evicted = sp.blocks[0];
                sp.blocks[0] = sp.blocks[1];
                sp.blocks[1] = bits;
            }
        }
        if (evicted) GlobalFree(evicted);
        return;
    }
    GlobalFree(bits);
}

void Page_FreeSpareImages() {
    Spares& sp = TheSpares();
    LPBYTE freed[2];
    {
        std::lock_guard<std::mutex> guard(sp.lock);
        freed[0] = sp.blocks[0];
        freed[1] = sp.blocks[1];
        sp.blocks[0] = sp.blocks[1] = nullptr;
    }
    for (LPBYTE b : freed)
        if (b) GlobalFree(b);
}

void Page_FreeSlotImage(PAGESLOT* s) {
    Page_ReleaseImage(s->fmBits);
    s->fmBits = nullptr;
    s->size = 0;
    s->whiteLinesImage = nullptr;
    s->blackDotsImage = nullptr;
}

int Page_IsJobCancel(HANDLE hPrinter, DWORD jobId, LPCWSTR /*settingsFile*/) {
    DbgScope scope(WSTR("Page_IsJobCancel"));
    Dbg_Print(1, WSTR("In"));
    int cancelled = 0;
    if (hPrinter && jobId) {
        // Asked once into a buffer that holds the usual record; a larger
        // one is asked for again with the size the spooler gave.
        uint64_t local[512];
        std::vector<uint64_t> large;
        uint64_t* buffer = local;
        DWORD size = sizeof local, needed = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SetLastError(0);
            if (GetJobW(hPrinter, jobId, 1, reinterpret_cast<LPBYTE>(buffer), size, &needed)) {
                if (reinterpret_cast<const JOB_INFO_1W*>(buffer)->Status & JOB_STATUS_DELETING) {
                    Dbg_Print(1, WSTR("Job cancel!!!"));
                    cancelled = 1;
                }
                break;
            }
            if (GetLastError() == ERROR_INVALID_PARAMETER) {
                // The printer knows no such job any more: it was deleted.
                Dbg_Print(1, WSTR("Job cancel!!!"));
                cancelled = 1;
                break;
            }
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= size) break;
            large.assign((needed + 7) / 8, 0);
            buffer = large.data();
            size = needed;
        }
    }
    Dbg_Print(1, WSTR("Out"));
    return cancelled;
}

void Page_GetPageSetting(PDEV* pdev, PAGESLOT* s) {
    DbgScope scope(WSTR("Page_GetPageSetting"));
    const DEVMODEW& dm = pdev->dm.dm;
    const PRIVDEVMODE& pdm = pdev->dm.pdm;
    s->hPrinter = pdev->hPrinter;
    s->JobId = pdev->JobId;
    s->paperCode = pdev->WorkPaperSize;
    s->paperWidth = dm.dmPaperWidth;
    s->paperLength = dm.dmPaperLength;
    s->negative = pdev->negative;
    s->feeding = pdev->feeding;
    s->tonerSaving = pdev->tonerSaving;
    s->CenterImage = static_cast<SHORT>(pdm.CenterImage);
    s->printQuality = dm.dmPrintQuality;
    s->yResolution = dm.dmYResolution;
    s->duplex = pdev->DuplexEnable ? pdev->DuplexMode : 1;
    s->twinColor = pdev->twinColor;
    s->redThreshold = pdev->redThreshold;
    s->monoType = pdev->monoType;
    s->FitToPage = pdev->FitToPage;
    s->feature7 = static_cast<DWORD>(pdev->Feature7);
    s->fMySpool = pdev->fMySpool;
    CopyText(s->spoolFileName, SLOT_SPOOLNAME_CHARS, pdev->SpoolFileName);
    s->JobBuildEnable = pdev->JobBuildEnable;
    s->NUP = pdev->NUP ? pdev->NUP : 1;
    s->nupSheet = pdev->nupIndex >= 0 ? &pdev->NUPBuf[pdev->nupIndex % PDEV_NUP_BUFFERS] : nullptr;
    s->NUPBorder = pdev->NUPBorder;
    s->NUPLayoutStyle = pdev->NUPLayoutStyle;
    s->NUPWidth = pdev->NUPWidth;
    s->NUPHeight = pdev->NUPHeight;
    s->twinBuf = &pdev->TwinBuf[(pdev->TwinBufIdx < 0 ? 0 : pdev->TwinBufIdx) % PDEV_NUP_BUFFERS];
    s->SaveBmp = pdev->SaveBmp;
    // Watermark: 1 every page, 0 every page but the first, 2 the first page
    // only (both planes of a twin-colour page).
    const DWORD w = pdev->wmApplyMode;
    // (N-up counts the pages, not their planes.)
    const bool twoPlanesCounted = pdev->ImageNumOfPage == 2 && pdev->NUP <= 1;
    const bool mark = w == 1 || (w == 0 && pdev->epPageCount > 1) ||
                      (w == 2 && (pdev->epPageCount == 1 || (pdev->epPageCount == 2 && twoPlanesCounted)));
    s->wmKind = !mark ? SLOT_WM_NONE
                : (pdev->dwFlags & PDEV_IMAGE_WATERMARK) ? SLOT_WM_IMAGE
                : (pdev->dwFlags & PDEV_TEXT_WATERMARK)  ? SLOT_WM_TEXT
                                                         : SLOT_WM_NONE;
    s->wmBits = pdev->pWMBits;
    s->wmPosition = static_cast<SHORT>(pdev->WM.wPosition);
    s->BookletMode = pdev->BookletMode;
    s->orientation = pdev->orientation;
    s->resolution = pdev->resolution;
    s->epPageIndex = pdev->epPageCount;
    s->paperType = static_cast<BYTE>(Lres_LocatePaperType(s->paperCode));
    s->mediaCode = pdev->mediaCode;
    s->trayCode = pdev->trayCode == 250 ? 0 : pdev->trayCode;
    s->compressMode = pdev->compressMode;
    s->JBig_order = pdev->JBig_order;
    s->JBig_options = pdev->JBig_options;
    s->imgScale = pdev->imgScale;
    s->XPhys = static_cast<DWORD>(pdev->curPaper.XPhys);
    s->YPhys = static_cast<DWORD>(pdev->curPaper.YPhys);
    s->outXPhys = static_cast<DWORD>(pdev->curPaper.xPhy);
    s->outYPhys = static_cast<DWORD>(pdev->curPaper.yPhy);
    s->epType = pdev->epType;
    s->density = pdev->density;
    s->dmOrientation = dm.dmOrientation;
    s->ScaleOption = static_cast<SHORT>(pdm.ScaleOption);
    s->QualityMode = static_cast<SHORT>(pdm.QualityMode);
    s->PageMargin = pdev->PageMargin;
    s->DrvBlank = pdev->DrvBlank;
    s->textAsBlack = pdev->textAsBlack;
    s->m_InitializeLib = pdev->m_InitializeLib;
    s->m_TerminateLib = pdev->m_TerminateLib;
    s->m_lThreshold = pdev->m_lThreshold;
    s->colorMode = pdev->colorMode;
    s->rotate180 = static_cast<SHORT>(pdm.Rotate180);
    s->CollateType = Env_GetWord(pdm.CollateType);
    s->settingsFile = pdev->SettingsFile;
    s->spoolFolder = pdev->SavePath;
    Dbg_Print(1, WSTR("dmPaperSize = %d"), dm.dmPaperSize);
    Dbg_Print(1, WSTR("lpJob->feeding = %d"), s->feeding);
    Dbg_Print(1, WSTR("m_PaperID = %d"), pdev->m_PaperID);
    Dbg_Print(1, WSTR("epPageIndex = %d"), static_cast<int>(s->epPageIndex));
    Dbg_Print(1, WSTR("lpJob->outXPhys = %ld"), static_cast<LONG>(s->outXPhys));
    Dbg_Print(1, WSTR("lpJob->outYPhys = %ld"), static_cast<LONG>(s->outYPhys));
    Dbg_Print(1, WSTR("NUP = %d"), static_cast<int>(s->NUP));
    Dbg_Print(1, WSTR("NUPWidth = %d"), static_cast<int>(s->NUPWidth));
    Dbg_Print(1, WSTR("NUPHeight = %d"), static_cast<int>(s->NUPHeight));
    if (pdev->FixedPaperSize) {
        WORD w16 = 0, h16 = 0;
        Lres_CalPaperSize(s->paperCode, s->paperWidth, s->paperLength, s->orientation, static_cast<int>(s->resolution),
                          1000, static_cast<int>(s->NUP), static_cast<int>(s->PageMargin), &w16, &h16);
        s->XPhys = w16;
        s->YPhys = h16;
        if (s->orientation == DMORIENT_LANDSCAPE) {
            Dbg_Print(1, WSTR("SWAP w/h"));
            s->XPhys = h16;
            s->YPhys = w16;
        }
        Dbg_Print(1, WSTR("lpJob->XPhys = %ld"), static_cast<LONG>(s->XPhys));
        Dbg_Print(1, WSTR("lpJob->YPhys = %ld"), static_cast<LONG>(s->YPhys));
    }
}

namespace {

// Copies the page memory (lines of widthBytes) into the slot's image. Lines
// the band store knows to be all white are not read. When whiteLines is
// given it gets a byte per line, 0 for those, and they are not written
// either: the map stands for them until a step fills them in
// (Band_DropWhiteLines). Without it they are written white.
void CopyPageOut(const PDEV* pdev, int k, BYTE* image, const BYTE* source, DWORD widthBytes, DWORD lines,
                 BYTE* whiteLines) {
    const BYTE* known = Band_PageRowsFor(pdev, k, source, widthBytes);
    const DWORD tracked = known ? std::min(lines, pdev->pageRowsLines[k]) : 0;
    if (whiteLines) {
        std::memset(whiteLines, 1, lines);
        for (DWORD y = 0; y < tracked; ++y) whiteLines[y] = known[y] ? 1 : 0;
    }
    const size_t stride = widthBytes;
    DWORD y = 0;
    while (y < tracked) {
        DWORD end = y + 1;
        while (end < tracked && (known[end] == 0) == (known[y] == 0)) ++end;
        if (known[y] == 0) {
            if (!whiteLines) std::memset(image + y * stride, 0xFF, (end - y) * stride);
        } else
            std::memcpy(image + y * stride, source + y * stride, (end - y) * stride);
        y = end;
    }
    if (y < lines) std::memcpy(image + y * stride, source + y * stride, (lines - y) * stride);
}

}  // namespace

int Page_GetMemPage(PDEV* pdev, PAGESLOT* s, int plane) {
    DbgScope scope(WSTR("Page_GetMemPage"));
    Page_FreeSlotImage(s);
    Dbg_Print(1, WSTR("Page Index = %d"), static_cast<int>(pdev->epPageCount));
    DWORD width, lines, widthBytes;
    if (Pdev_Is1Bit(pdev)) {
        width = static_cast<DWORD>(pdev->curPaper.xPhy);
        lines = static_cast<DWORD>(pdev->curPaper.yPhy);
        widthBytes = (width + 7) / 8;
    } else {
        width = static_cast<DWORD>(pdev->curPaper.XPhys);
        lines = static_cast<DWORD>(pdev->curPaper.YPhys);
        widthBytes = width;
    }
    const ULONGLONG bytes = ULONGLONG{widthBytes} * lines;
    const bool twinPlane = plane == 1 && pdev->twinColor;
    const BYTE* source = twinPlane ? pdev->pTwinPageMem : pdev->pPageMem;
    Dbg_Print(1, WSTR("fmBits = %x"), static_cast<unsigned>(reinterpret_cast<uintptr_t>(source)));
    Dbg_Print(1, WSTR("fmWidth  = %d"), static_cast<int>(width));
    Dbg_Print(1, WSTR("fmHeight = %d"), static_cast<int>(lines));
    Dbg_Print(1, WSTR("fmWidthBytes = %d"), static_cast<int>(widthBytes));
    Dbg_Print(1, WSTR("size = %d"), static_cast<int>(bytes));
    Dbg_Print(1, WSTR("MEMALLOC method"));
    if (bytes == 0 || bytes > 0xFFFFFFFFull || !source || bytes > pdev->pageMemSize) {
        Dbg_Error(WSTR("Page_GetMemPage"), WSTR("no page memory for %d bytes"), static_cast<int>(bytes));
        return 0;
    }
    // A gray page carries the map of its lines known white behind the image.
    const bool gray = !Pdev_Is1Bit(pdev);
    LPBYTE image = nullptr;
    for (;;) {
        const SIZE_T need = static_cast<SIZE_T>(bytes + (gray ? lines : 0));
        image = Page_TakeSpareImage(need);
        if (!image) image = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, need));
        if (image) break;
        Dbg_Error(WSTR("Page_GetMemPage"), WSTR("alloc memory Fail!"));
        OutputDebugStringW(WSTR("alloc memory Fail! retry..."));
        Sleep(kPollMs);
        if (JobCancelled(pdev) || Pdev_ExitAllThread(pdev)) return 0;
    }
    Dbg_Print(1, twinPlane ? WSTR("twin color page") : WSTR("original page"));
    CopyPageOut(pdev, twinPlane ? 1 : 0, image, source, widthBytes, lines, gray ? image + bytes : nullptr);
    Page_GetPageSetting(pdev, s);
    s->fmBits = image;
    s->fmWidth = width;
    s->fmHeight = lines;
    s->fmWidthBytes = widthBytes;
    s->size = static_cast<DWORD>(bytes);
    s->whiteLinesImage = gray ? image : nullptr;
    s->whiteLinesHeight = gray ? lines : 0;
    s->whiteLinesStride = gray ? widthBytes : 0;
    s->bitsPerPixel = Pdev_Is1Bit(pdev) ? 1 : 8;
    s->planes = 1;
    if (twinPlane) s->negative = 0;
    s->plane = static_cast<BYTE>(plane);
    if (s->NUP > 1) s->nupSheet = SheetFor(pdev, plane);
    Dbg_Print(1, WSTR("PageIndex = %d"), plane);
    if (s->SaveBmp) {
        Dbg_Print(1, WSTR("save image, get raw page"));
        if (!CallSavePage(s)) {
            Dbg_Error(WSTR("Page_GetMemPage"), WSTR("Band_SavePage Fail!"));
            Page_FreeSlotImage(s);
            return 0;
        }
    }
    return 1;
}

int Page_SendOnePage(PDEV* pdev) {
    DbgScope scope(WSTR("Page_SendOnePage"));
    Dbg_Print(1, WSTR("in"));
    // A test's page sink takes the drawn page instead of the pipeline.
    if (PageSinkFn sink = g_pageSink.load()) {
        const int rc = sink(pdev, g_pageSinkContext.load()) ? 1 : 0;
        Dbg_Print(1, WSTR("out, %d"), rc);
        return rc;
    }
    const int planes = pdev->ImageNumOfPage > 0 ? pdev->ImageNumOfPage : 1;
    for (int plane = 0; plane < planes; ++plane) {
        auto rec = std::make_unique<PAGESLOT>();
        if (plane >= 1 && pdev->NUP <= 1) {
            // Every plane counts as a page; with N-up the planes of a page
            // are one cell of their sheets.
            ++pdev->epPageCount;
            Dbg_Print(1, WSTR("lpDevice->epPageCount = %d"), static_cast<int>(pdev->epPageCount));
        }
        if (!Page_GetMemPage(pdev, rec.get(), plane)) {
            Dbg_Error(WSTR("Page_SendOnePage"), WSTR("Can't get current page data!"));
            Dbg_Print(1, WSTR("out, %d"), 0);
            return 0;
        }
        const TwinTurn turn = TwinTurnOf(rec.get(), plane, planes);
        const bool lastTwinPlane = pdev->twinColor && turn.last;
        if (pdev->twinColor) {
            if (turn.first && !AllocTwinBuffer(pdev, rec.get(), rec->NUP)) {
                Page_FreeSlotImage(rec.get());
                Dbg_Print(1, WSTR("out, %d"), 0);
                return 0;
            }
            AttachTwinBuffer(pdev, rec.get(), lastTwinPlane);
        }
        if (Pdev_Is1Bit(pdev) && pdev->orientation != pdev->dm.dm.dmOrientation) {
            Dbg_Print(1, WSTR("lpDevice->orientation = %d"), pdev->orientation);
            Dbg_Print(1, WSTR("lpDevice->dm.dm.dmOrientation = %d"), pdev->dm.dm.dmOrientation);
        }
        const int printed = Page_PrintOneBand(pdev, rec.get());
        if (lastTwinPlane) {
            DetachTwinBuffer(pdev);
            AdvanceTwinBuffer(pdev);
        }
        if (!printed) {
            Dbg_Error(WSTR("Page_SendOnePage"), WSTR("Page_PrintOneBand fail!"));
            Page_FreeSlotImage(rec.get());
            Dbg_Print(1, WSTR("out, %d"), 0);
            return 0;
        }
    }
    Dbg_Print(1, WSTR("out, %d"), 1);
    return 1;
}

int Page_SendBlankPage(PDEV* pdev, int plane) {
    DbgScope scope(WSTR("Page_SendBlankPage"));
    ++pdev->epPageCount;
    auto rec = std::make_unique<PAGESLOT>();
    Page_GetPageSetting(pdev, rec.get());
    rec->NUP = 1;
    rec->wmKind = SLOT_WM_NONE;
    rec->negative = 0;
    rec->plane = static_cast<BYTE>(plane);
    // One second-plane buffer per blank page: made with plane 0, passed on
    // after the last plane.
    const bool lastTwinPlane = pdev->twinColor && (plane == pdev->ImageNumOfPage - 1 || pdev->ImageNumOfPage <= 1);
    if (pdev->twinColor) {
        if (plane == 0 && !AllocTwinBuffer(pdev, rec.get(), 1)) return 1;
        AttachTwinBuffer(pdev, rec.get(), lastTwinPlane);
    }
    const DWORD width = static_cast<WORD>(pdev->curPaper.XPhys);
    const DWORD lines = static_cast<WORD>(pdev->curPaper.YPhys);
    const DWORD widthBytes = Pdev_Is1Bit(pdev) ? (width + 7) / 8 : width;
    const SIZE_T bytes = SIZE_T{lines} * widthBytes;
    rec->fmBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, bytes + 32));
    if (!rec->fmBits) {
        Dbg_Error(WSTR("Page_SendBlankPage"), WSTR("MEMALLOC fail!"));
        return 1;
    }
    std::memset(rec->fmBits, 0xFF, bytes + 32);
    rec->fmWidth = width;
    rec->fmHeight = lines;
    rec->fmWidthBytes = widthBytes;
    rec->size = static_cast<DWORD>(bytes);
    rec->bitsPerPixel = Pdev_Is1Bit(pdev) ? 1 : 8;
    rec->planes = 1;
    Dbg_Print(1, WSTR("orientation = %d"), rec->orientation);
    Dbg_Print(1, WSTR("NUP = %d"), static_cast<int>(rec->NUP));
    Dbg_Print(1, WSTR("x = %d"), static_cast<int>(width));
    Dbg_Print(1, WSTR("y = %d"), static_cast<int>(lines));
    Dbg_Print(1, WSTR("fmWidthBytes = %d"), static_cast<int>(widthBytes));
    Dbg_Print(1, WSTR("lpDevice->epNband = %d"), static_cast<int>(pdev->epNband));
    Dbg_Print(1, WSTR("lpDevice->TotalBand = %d"), static_cast<int>(pdev->TotalBand));
    Dbg_Print(1, WSTR("epPageCount = %d"), static_cast<int>(pdev->epPageCount));
    if (!Page_PrintOneBand(pdev, rec.get())) Page_FreeSlotImage(rec.get());
    if (lastTwinPlane) {
        DetachTwinBuffer(pdev);
        AdvanceTwinBuffer(pdev);
    }
    return 1;
}

void Page_AddBlankNUP(PDEV* pdev) {
    DbgScope scope(WSTR("Page_AddBlankNUP"));
    Dbg_Print(1, WSTR("In"));
    if (JobCancelled(pdev)) return;
    const DWORD width = static_cast<WORD>(pdev->curPaper.xPhy);
    const DWORD lines = static_cast<WORD>(pdev->curPaper.yPhy);
    const DWORD widthBytes = (width + 7) / 8;
    const SIZE_T bytes = SIZE_T{lines} * widthBytes;
    // A blank cell in each plane's sheet (twin colour: both planes).
    const int planes = pdev->twinColor && pdev->ImageNumOfPage > 1 ? pdev->ImageNumOfPage : 1;
    bool counted = false;
    for (int plane = 0; plane < planes; ++plane) {
        auto rec = std::make_unique<PAGESLOT>();
        rec->fmBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, bytes ? bytes : 1));
        if (!rec->fmBits) {
            // Without its blank cells the sheet can't be completed; the cell is
            // left out and counted as not drawn.
            Dbg_Error(WSTR("Page_AddBlankNUP"), WSTR("MEMALLOC fail!"));
            if (counted) std::atomic_ref<DWORD>(pdev->PagesFailed).fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        std::memset(rec->fmBits, 0xFF, bytes);
        Dbg_Print(1, WSTR("fmWidth = %d"), static_cast<int>(width));
        Dbg_Print(1, WSTR("fmHeight = %d"), static_cast<int>(lines));
        if (!counted) ++pdev->epPageCount;
        counted = true;
        LPBYTE image = rec->fmBits;
        rec->fmBits = nullptr;
        Page_GetPageSetting(pdev, rec.get());
        rec->fmBits = image;
        rec->fmWidth = width;
        rec->fmHeight = lines;
        rec->fmWidthBytes = widthBytes;
        rec->size = static_cast<DWORD>(bytes);
        rec->bitsPerPixel = 1;
        rec->planes = 1;
        rec->epType = (rec->epType & ~DEV_FORMAT_MASK) | DEV_1BPP;
        rec->NUPBorder = 0;
        rec->wmKind = SLOT_WM_NONE;
        rec->negative = 0;
        rec->plane = static_cast<BYTE>(plane);
        rec->nupSheet = SheetFor(pdev, plane);
        const TwinTurn turn = TwinTurnOf(rec.get(), plane, planes);
        const bool lastTwinPlane = pdev->twinColor && turn.last;
        if (pdev->twinColor) {
            if (turn.first && !AllocTwinBuffer(pdev, rec.get(), rec->NUP)) {
                Page_FreeSlotImage(rec.get());
                std::atomic_ref<DWORD>(pdev->PagesFailed).fetch_add(1, std::memory_order_acq_rel);
                return;
            }
            AttachTwinBuffer(pdev, rec.get(), lastTwinPlane);
        }
        Dbg_Print(1, WSTR("lpJob->CurrentOri = %d"), rec->orientation);
        Dbg_Print(1, WSTR("lpJob->NUP = %d"), static_cast<int>(rec->NUP));
        WaitForNextPageSlot(pdev);
        if (!Page_PrintOneBand(pdev, rec.get())) Page_FreeSlotImage(rec.get());
        if (lastTwinPlane) {
            DetachTwinBuffer(pdev);
            AdvanceTwinBuffer(pdev);
        }
    }
    Dbg_Print(1, WSTR("Out"));
}

int Page_PrintOneBand(PDEV* pdev, PAGESLOT* record) {
    DbgScope scope(WSTR("Page_PrintOneBand"));
    if (pdev->EnableThreadJBIG) {
        Dbg_Print(1, WSTR("Process page through thread"));
        if (!THREAD_PrintOneBand(pdev, record)) {
            // The page never reached its image thread: it is lost, and the
            // document fails as for a page lost further on.
            Dbg_Error(WSTR("Page_PrintOneBand"), WSTR("THREAD_PrintOneBand fail!"));
            std::atomic_ref<DWORD>(pdev->PagesFailed).fetch_add(1, std::memory_order_acq_rel);
            if (record) Page_FreeSlotImage(record);  // its memory is not lost
        }
        return 1;
    }
    PrintOneBandNormal(pdev, record);
    return 1;
}

int THREAD_PrintOneBand(PDEV* pdev, PAGESLOT* record) {
    DbgScope scope(WSTR("THREAD_PrintOneBand"));
    if (!record) {
        Dbg_Error(WSTR("THREAD_PrintOneBand"), WSTR("page data NULL"));
        return 0;
    }
    const DWORD count = Pdev_SlotCount(pdev);
    const DWORD index = CurPage(pdev) % count;
    Dbg_Print(1, WSTR("Using %d memory"), static_cast<int>(index));
    PAGESLOT* slot = Pdev_Slot(pdev, index);
    // The slot wait has normally freed the slot; the planes of one page may
    // still need the same slot of a short ring one after the other.
    if (!WaitSlotFree(pdev, slot, index)) return 0;
    CopyRecordIntoSlot(slot, record);
    *record = PAGESLOT{};  // the slot owns the image now
    Slot_SetFlag(slot, SLOT_STARTED);
    HANDLE h = g_ops.startImageThread ? g_ops.startImageThread(&THREAD_ImageProcThread, slot)
                                      : CreateThread(nullptr, 0, &THREAD_ImageProcThread, slot, 0, nullptr);
    if (!h) {
        Dbg_Error(WSTR("THREAD_PrintOneBand"), WSTR("hImgProcThread NULL"));
        Page_FreeSlotImage(slot);
        Slot_SetFlag(slot, 0);
        return 0;
    }
    Slot_SetThread(slot, h);
    Dbg_Print(1, WSTR("got new page, set page into %d buffer"), static_cast<int>(index));
    ++CurPage(pdev);
    return 1;
}

DWORD THREAD_ImageProcThread(LPVOID param) {
    auto* s = static_cast<PAGESLOT*>(param);
    DbgScope scope(WSTR("THREAD_ImageProcThread"));
    Dbg_Print(1, WSTR("page data process start"));
    Slot_SetFlag(s, SLOT_STARTED);
    const DWORD t0 = GetTickCount();
    const bool prepared = CallPrintOneBandProc(s) != 0;
    const bool enhanced = prepared && (!(s->NUP == 1 && s->dataReady) || CallEnhance(s));
    s->imageTicks = GetTickCount() - t0;
    if (!enhanced) {
        // The flag stays at 0x80: the compression thread counts the page
        // as lost, which fails the document.
        Dbg_Error(WSTR("THREAD_ImageProcThread"),
                  prepared ? WSTR("Band_EnhanceProc fail!") : WSTR("Band_PrintOneBandProc fail!"));
    } else {
        Slot_OrFlag(s, SLOT_PROCESSED);
        Dbg_Print(1, WSTR("lpdata->data.flag = %x"), static_cast<unsigned>(Slot_Flag(s)));
    }
    Dbg_Print(1, WSTR("image process done."));
    Dbg_Print(1, WSTR("exit, lpJob->epPageIndex = %d"), static_cast<int>(s->epPageIndex));
    return 0;
}

DWORD THREAD_JBIGProcThread(LPVOID param) {
    DbgScope scope(WSTR("THREAD_JBIGProcThread"));
    std::unique_ptr<JbigThreadStart> start(static_cast<JbigThreadStart*>(param));
    if (!start || !start->pdev) {
        Dbg_Error(WSTR("THREAD_JBIGProcThread"), WSTR("lpParam is NULL"));
        return 0;
    }
    PDEV* pdev = start->pdev;
    const DWORD count = start->slotCount;
    DWORD n = start->firstPage;
    Dbg_Print(1, WSTR("PageCount = %d"), static_cast<int>(n));
    do {
        PAGESLOT* s = Pdev_Slot(pdev, n % count);
        WCHAR line[96];
        StringCchPrintfW(line, 96, WSTR("PageCount = %d"), static_cast<int>(n));
        OutputDebugStringW(line);
        HANDLE h = Slot_Thread(s);
        if (!h) {
            Dbg_Print(1, WSTR("wait page #%d create"), static_cast<int>(n));
            Dbg_Print(1, WSTR("flag = %x"), static_cast<unsigned>(Slot_Flag(s)));
            StringCchPrintfW(line, 96, WSTR("wait page #%d / %x finish image process"), static_cast<int>(n),
                             static_cast<unsigned>(Slot_Flag(s)));
            OutputDebugStringW(line);
            Sleep(kPollMs);
            continue;
        }
        Dbg_Print(1, WSTR("wait hImgProcThread start"));
        const DWORD t0 = GetTickCount();
        WaitForSingleObject(h, INFINITE);
        StringCchPrintfW(line, 96, WSTR("WaitForSingleObject using %4.2f second"), (GetTickCount() - t0) / 1000.0);
        Dbg_Print(1, line);
        CloseHandle(h);
        Slot_SetThread(s, nullptr);
        Dbg_Print(1, WSTR("page #%d start"), static_cast<int>(n));
        const DWORD f = Slot_Flag(s);
        if (!(f & SLOT_PROCESSED)) {
            // Its image processing failed: the page is dropped (marked done
            // without data) instead of holding up every page after it.
            Dbg_Error(WSTR("THREAD_JBIGProcThread"), WSTR("page #%d not processed, flag = %x, dropped"),
                      static_cast<int>(n), static_cast<unsigned>(f));
            s->dataReady = 0;
            s->pageFailed = 1;
            ReleaseUntakenTwin(s);
        } else {
            AddImageTime(pdev, s);
            Page_PrintNUP(s);  // an N-up sheet's planes are stacked here
            // The page's planes before this one are done too.
            ReleaseUntakenTwin(s);
            if (s->dataReady) CallWriteOneBandData(pdev, s);
        }
        CountFailedPage(pdev, s);
        Dbg_Print(1, WSTR("epPageIndex = %d"), static_cast<int>(s->epPageIndex));
        Slot_OrFlag(s, SLOT_ENCODED);
        Dbg_Print(1, WSTR("flag = %x"), static_cast<unsigned>(f | SLOT_ENCODED));
        Dbg_Print(1, WSTR("finish page count = %d"), static_cast<int>(n));
        ++n;
        Dbg_Print(1, WSTR("next page is #%d"), static_cast<int>(n));
    } while (!Pdev_ExitAllThread(pdev));
    Dbg_Print(1, WSTR("exit THREAD_JBIGProcThread"));
    return 0;
}

void Page_PrintNUP(PAGESLOT* s) {
    DbgScope scope(WSTR("Page_PrintNUP"));
    const DWORD nup = s->NUP ? s->NUP : 1;
    // Image threads of later cells may be placing theirs meanwhile.
    const int cells = s->nupSheet ? std::atomic_ref<BYTE>(s->nupSheet->cells).load(std::memory_order_acquire) : 0;
    Dbg_Print(1, WSTR("NUP not ready, got %d, %d, %d UP"), cells,
              static_cast<int>(s->epPageIndex % nup), static_cast<int>(nup));
    if (nup == 1 || s->epPageIndex % nup != 0) return;
    Page_FreeSlotImage(s);
    s->dataReady = 0;
    Dbg_Print(1, WSTR("lpJob->negative = %d"), static_cast<int>(s->negative));
    Dbg_Print(1, WSTR("get NUP memory data, fw paper = %d"), s->paperType);
    PAGEBUFFER* sheet = s->nupSheet;
    if (!sheet || !sheet->pBits) {
        Dbg_Error(WSTR("Page_PrintNUP"), WSTR("no N-up sheet for page %d"), static_cast<int>(s->epPageIndex));
        s->pageFailed = 1;
        return;
    }
    const SIZE_T bytes = SIZE_T{sheet->lines} * sheet->widthBytes;
    s->fmBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, bytes ? bytes : 1));
    if (!s->fmBits) {
        Dbg_Error(WSTR("Page_PrintNUP"), WSTR("MEMALLOC NUP buffer fail!"));
        s->pageFailed = 1;
        return;
    }
    std::memcpy(s->fmBits, sheet->pBits, bytes);
    s->fmHeight = sheet->lines;
    s->fmWidthBytes = sheet->widthBytes;
    s->fmWidth = sheet->widthBytes * 8;
    s->size = static_cast<DWORD>(bytes);
    s->bitsPerPixel = 1;
    s->planes = 1;
    Dbg_Print(1, WSTR("NUP buffer size = %d"), static_cast<int>(bytes));
    GlobalFree(sheet->pBits);
    sheet->pBits = nullptr;
    std::atomic_ref<BYTE>(sheet->cells).store(0, std::memory_order_release);
    if (CallWholePageAdjust(s)) {
        s->dataReady = 1;
        if (!CallEnhance(s)) {
            Dbg_Error(WSTR("Page_PrintNUP"), WSTR("Band_EnhanceProc fail!"));
            s->dataReady = 0;  // an unfinished sheet is not sent
            s->pageFailed = 1;
        }
    } else {
        Dbg_Error(WSTR("Page_PrintNUP"), WSTR("Band_WholePageOut fail!"));
        s->pageFailed = 1;
    }
}

void Page_CreateProcThread(PDEV* pdev) {
    DbgScope scope(WSTR("Page_CreateProcThread"));
    Dbg_Print(1, WSTR("EnableThreadJBIG = %d"), pdev->EnableThreadJBIG);
    Dbg_Print(1, WSTR("FlushJobBuildData = %d"), pdev->FlushJobBuildData);
    Dbg_Print(1, WSTR("hJBIGThread = %x"), static_cast<unsigned>(reinterpret_cast<uintptr_t>(pdev->hJBIGThread)));
    if (!pdev->EnableThreadJBIG) {
        Dbg_Print(1, WSTR("jbig thread disable"));
        return;
    }
    if (pdev->FlushJobBuildData || pdev->hJBIGThread) {
        Dbg_Print(1, WSTR("jbig thread is running"));
        return;
    }
    if (Pdev_ExitAllThread(pdev)) {
        // A stopping pipeline gets no new thread; the next job start clears the switch.
        Dbg_Print(1, WSTR("ExitAllThread = %d"), 1);
        return;
    }
    OutputDebugStringW(WSTR("Page_CreateAllThread:: CreateThread, THREAD_JBIGProcThread"));
    pdev->threadSlotCount = Pdev_SlotCount(pdev);
    auto* start = new JbigThreadStart{pdev, SentPages(pdev), pdev->threadSlotCount};
    pdev->hJBIGThread = CreateThread(nullptr, 0, &THREAD_JBIGProcThread, start, 0, nullptr);
    if (!pdev->hJBIGThread) {
        delete start;
        Dbg_Error(WSTR("Page_CreateProcThread"), WSTR("CreateThread for JBIG fail!"));
    }
}

void Page_SlotWaitAndOutput(PDEV* pdev) {
    DbgScope scope(WSTR("Page_SlotWaitAndOutput"));
    Dbg_Print(1, WSTR("using new wait process"));
    WaitForNextPageSlot(pdev);
    Dbg_Print(1, WSTR("ThreadJBIGMax = %d"), static_cast<int>(pdev->ThreadJBIGMax));
    Dbg_Print(1, WSTR("lpDevice->m_JobData.PageCount = %d"), static_cast<int>(SentPages(pdev)));
    Dbg_Print(1, WSTR("lpDevice->m_JobData.m_CurPage = %d"), static_cast<int>(CurPage(pdev)));
    const DWORD total = Pdev_TotalPages(pdev);
    Dbg_Print(1, WSTR("totalPages = %d"), static_cast<int>(total));
    Dbg_Print(1, WSTR("LastDuplexOut = %d"), static_cast<int>(pdev->LastDuplexOut));
    if (!g_ops.spFlushFile) return;
    // Only quick two-sided printing sends while the job is drawn: each sheet
    // leaves as soon as both its sides are stored (stored pages are sheet
    // sides, N-up sheets and twin-colour pages included). Every other
    // spooled job (copies, collation, reverse order, manual duplex) is sent
    // once, whole, at the document's end, so no page goes out twice.
    if (pdev->fMySpool && pdev->DuplexEnable && (pdev->dwFlags & PDEV_QUICK2PAGE_ONECOPY) &&
        total >= pdev->LastDuplexOut + 2) {
        if (!g_ops.spFlushFile(pdev, pdev->LastDuplexOut)) pdev->SpoolFailed = 1;
        pdev->LastDuplexOut += 2;
        Dbg_Print(1, WSTR("LastDuplexOut = %d"), static_cast<int>(pdev->LastDuplexOut));
    }
}

void Page_TerminateThread(PDEV* pdev) {
    DbgScope scope(WSTR("Page_TerminateThread"));
    Dbg_Print(1, WSTR("in"));
    const DWORD count = Pdev_SlotCount(pdev);
    if (pdev->EnableThreadJBIG) {
        Dbg_Print(1, WSTR("lpDevice->epPageCount = %d"), static_cast<int>(pdev->epPageCount));
        Dbg_Print(1, WSTR("checkInPages = %d"),
                  static_cast<int>(pdev->epPageCount / (pdev->NUP ? pdev->NUP : 1)));
        // Drain: until every page handed on is sent, or nothing more can come.
        while (SentPages(pdev) != CurPage(pdev)) {
            PAGESLOT* s = Pdev_Slot(pdev, SentPages(pdev) % count);
            if (Slot_IsFree(s)) break;
            if (Slot_Flag(s) & SLOT_ENCODED) {
                Dbg_Print(1, WSTR("epPageIndex = %d"), static_cast<int>(s->epPageIndex));
                Dbg_Print(1, WSTR("flush page %d"), static_cast<int>(SentPages(pdev)));
                if (CallFlushPage(pdev, s)) continue;
                if (Pdev_ExitAllThread(pdev)) break;  // can't be written and the job is stopping
            } else {
                Dbg_Print(1, WSTR("wait page %d do image process"), static_cast<int>(SentPages(pdev)));
                if (!JbigThreadRunning(pdev)) {
                    Dbg_Error(WSTR("Page_TerminateThread"), WSTR("jbig thread is not running, page %d stays"),
                              static_cast<int>(SentPages(pdev)));
                    break;
                }
            }
            if (JobCancelled(pdev)) break;
            Sleep(kPollMs);
        }
    }
    if (Pdev_ExitAllThread(pdev)) {
        Dbg_Print(1, WSTR("Terminate All Thread start!"));
        Dbg_Print(1, WSTR("CurrentPage = %d"), static_cast<int>(CurPage(pdev)));
        Dbg_Print(1, WSTR("WaitForSingleObject start!"));
        if (pdev->hJBIGThread) {
            WaitForSingleObject(pdev->hJBIGThread, INFINITE);
            CloseHandle(pdev->hJBIGThread);
            pdev->hJBIGThread = nullptr;
        }
        Dbg_Print(1, WSTR("WaitForSingleObject end!"));
        // Image threads still at work end before their slots are let go;
        // pages that were not sent are dropped.
        for (DWORD i = 0; i < PDEV_MAX_SLOTS; ++i) {
            PAGESLOT* s = Pdev_Slot(pdev, i);
            if (HANDLE h = Slot_Thread(s)) {
                WaitForSingleObject(h, INFINITE);
                CloseHandle(h);
                Slot_SetThread(s, nullptr);
            }
        }
        for (DWORD i = 0; i < PDEV_MAX_SLOTS; ++i) {
            PAGESLOT* s = Pdev_Slot(pdev, i);
            ReleaseUntakenTwin(s);
            if (Slot_Flag(s) || s->fmBits) {
                Dbg_Print(1, WSTR("drop page %d"), static_cast<int>(s->epPageIndex));
                Page_FreeSlotImage(s);
                s->dataReady = 0;
                Slot_SetFlag(s, 0);
            }
        }
        Dbg_Print(1, WSTR("Terminate All Thread end!"));
    }
    Dbg_Print(1, WSTR("PageCount = %d / %d"), static_cast<int>(SentPages(pdev)), static_cast<int>(pdev->epPageCount));
    Dbg_Print(1, WSTR("out"));
}
