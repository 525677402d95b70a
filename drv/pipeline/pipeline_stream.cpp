// The pipeline's built-in encode and send steps: a processed page slot is
// encoded into a page block (page header and payload) by the stream module,
// and sent into the job's stream strictly in page order, or, when the job
// spools its pages itself, stored in the page spool.
#include "common/dbg.h"
#include "pdev.h"
#include "pipeline/slot.h"
#include "spool/spool.h"
#include "stream/stream.h"

#include <cstring>

// Encoding waits for the process-wide encoder; a job deleted meanwhile ends
// the wait.
static BOOL SlotJobCancelled(void* context) {
    auto* s = static_cast<PAGESLOT*>(context);
    return Page_IsJobCancel(s->hPrinter, s->JobId, s->settingsFile) ? TRUE : FALSE;
}

int Page_SlotWriteOneBandData(PAGESLOT* s, DWORD pageNumber, FLOAT* compressSeconds) {
    DbgScope scope(WSTR("Prnt_WriteOneBandData"));
    Dbg_Print(1, WSTR("epPageIndex = %d"), static_cast<int>(s->epPageIndex));
    Dbg_Print(1, WSTR("spool page = %d"), static_cast<int>(pageNumber));
    PRNT_PAGE page{};
    page.bits = s->fmBits;
    page.width = s->fmWidth;
    page.height = s->fmHeight;
    page.widthBytes = s->fmWidthBytes;
    page.pageIndex = s->epPageIndex;
    page.compressMode = s->compressMode;
    page.jbigOrder = s->JBig_order;
    page.jbigOptions = s->JBig_options;
    page.drvBlank = s->DrvBlank;
    page.paperCode = s->paperType;
    page.mediaCode = static_cast<BYTE>(s->mediaCode);
    page.trayCode = s->trayCode;
    page.collateType = static_cast<SHORT>(s->CollateType);
    page.planes = static_cast<BYTE>(s->planes == 2 ? 2 : 1);
    page.monoType = s->monoType;
    page.blackDotsKnown = s->fmBits && s->blackDotsImage == s->fmBits &&
                          s->blackDotsBytes == SIZE_T{s->fmHeight} * s->fmWidthBytes;
    page.knownBlackDots = s->blackDots;
    PRNT_BLOCK block{};
    if (!s->fmBits || !Prnt_EncodePage(&page, &block, compressSeconds, &SlotJobCancelled, s)) {
        Dbg_Error(WSTR("Prnt_WriteOneBandData"), WSTR("no data to send!"));
        return 0;
    }
    if (s->fMySpool) {
        // The page goes into the page spool before the slot is marked
        // encoded; the slot keeps nothing, so no page image waits in memory
        // for its later copies.
        s->blackDots = block.blackDots;
        s->compressedSize = block.payloadLength;
        const int stored =
            SP_StorePage(s, pageNumber, block.data + PJL_PAGE_HEADER_BYTES, block.payloadLength);
        Prnt_FreeBlock(&block);
        Page_FreeSlotImage(s);
        s->dataReady = 0;
        Dbg_Print(1, WSTR("Black dot = %d"), static_cast<int>(s->blackDots));
        return stored;
    }
    // The block becomes the slot's data, as global memory the slot can free.
    LPBYTE data = reinterpret_cast<LPBYTE>(block.mem);
    if (block.data != data) {
        data = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, block.length ? block.length : 1));
        if (!data) {
            Dbg_Error(WSTR("Prnt_WriteOneBandData"), WSTR("lock outcmdBufHdl Fail!"));
            Prnt_FreeBlock(&block);
            return 0;
        }
        std::memcpy(data, block.data, block.length);
        Prnt_FreeBlock(&block);
    }
    Page_FreeSlotImage(s);
    s->fmBits = data;
    s->size = block.length;
    s->compressedSize = block.payloadLength;
    s->blackDots = block.blackDots;
    s->dataReady = 1;
    Dbg_Print(1, WSTR("Black dot = %d"), static_cast<int>(s->blackDots));
    return 1;
}

int Page_SlotFlushPage(PDEV* pdev, PAGESLOT* s) {
    DbgScope scope(WSTR("Prnt_FlushPage"));
    const DWORD flag = Slot_Flag(s);
    if (!(flag & SLOT_ENCODED)) {
        Dbg_Print(1, WSTR("page %d, not yet!"), static_cast<int>(s->epPageIndex));
        Dbg_Print(1, WSTR("flag = %x"), static_cast<unsigned>(flag));
        return 0;
    }
    if (!s->fMySpool && s->dataReady) {
        if (!s->fmBits || s->size == 0 || !Prnt_WritePortNoAlignment(pdev, s->fmBits, s->size)) {
            Dbg_Error(WSTR("Prnt_FlushPage"), WSTR("Prnt_WritePortNoAlignment fail!"));
            Dbg_Print(1, WSTR("outLen = %d!"), static_cast<int>(s->size));
            return 0;
        }
    }
    Dbg_Print(1, WSTR("epPageIndex = %d"), static_cast<int>(s->epPageIndex));
    ++pdev->m_JobData.PageCount;
    Dbg_Print(1, WSTR("g_PageCount = %d"), static_cast<int>(pdev->m_JobData.PageCount));
    Dbg_Print(1, WSTR("free page %d memory"), static_cast<int>(s->epPageIndex));
    Page_FreeSlotImage(s);
    s->dataReady = 0;
    Slot_SetFlag(s, 0);
    return 1;
}
