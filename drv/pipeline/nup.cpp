// N-up composition on the PDEV and the page slots: sheet set-up, crop,
// frame, centring and placement of one logical page, with their trace
// lines. The pixel work is done by the placement core (nup_core.cpp).
#include "pipeline/nup.h"

#include "common/dbg.h"
#include "common/paper.h"
#include "pdev.h"
#include "pipeline/slot.h"

#include "win32/windows.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// The slot's image as a view, after checking that the memory holds its
// lines: false for no image or one whose size is short of its geometry.
bool SlotImage(const PAGESLOT* s, NUP_BITMAP* v) {
    if (!s->fmBits) return false;
    if (static_cast<ULONGLONG>(s->fmWidthBytes) * 8 < s->fmWidth) return false;
    if (static_cast<ULONGLONG>(s->fmHeight) * s->fmWidthBytes > s->size) return false;
    *v = NUP_BITMAP{s->fmBits, s->fmWidth, s->fmHeight, s->fmWidthBytes};
    return true;
}

void ReplaceImage(PAGESLOT* s, LPBYTE bits, DWORD width, DWORD height, DWORD lineBytes) {
    if (s->fmBits && s->fmBits != bits) GlobalFree(s->fmBits);
    s->blackDotsImage = nullptr;
    s->fmBits = bits;
    s->fmWidth = width;
    s->fmHeight = height;
    s->fmWidthBytes = lineBytes;
    s->size = height * lineBytes;
}

// Placement: an image larger than the page as drawn
// (outXPhys x outYPhys) in either direction becomes exactly that size. It
// is cut in place; when it is smaller in the other direction it is copied
// onto a white page of the target size instead.
bool CropToPage(PAGESLOT* s) {
    const DWORD sw = s->fmWidth, sh = s->fmHeight, tw = s->outXPhys, th = s->outYPhys;
    Dbg_Print(1, WSTR("before crop"));
    Dbg_Print(1, WSTR("sw = %d"), static_cast<int>(sw));
    Dbg_Print(1, WSTR("sh = %d"), static_cast<int>(sh));
    Dbg_Print(1, WSTR("tw = %d"), static_cast<int>(tw));
    Dbg_Print(1, WSTR("th = %d"), static_cast<int>(th));
    if (!(tw < sw || th < sh)) return true;
    if (tw == 0 || th == 0) {
        Dbg_Error(WSTR("NUP_PrintOneBand"), WSTR("no page size %d x %d"), static_cast<int>(tw), static_cast<int>(th));
        return false;
    }
    const DWORD t = (tw + 7) / 8, sBytes = s->fmWidthBytes;
    Dbg_Print(1, WSTR("slinebytes = %d"), static_cast<int>(sBytes));
    Dbg_Print(1, WSTR("tlinebytes = %d"), static_cast<int>(t));
    if (tw <= sw && th <= sh) {
        // t <= sBytes, so every line moves towards the start of the buffer.
        const DWORD lines = std::min(th, sh);
        for (DWORD line = 1; line < lines; ++line)
            std::memmove(s->fmBits + static_cast<SIZE_T>(line) * t, s->fmBits + static_cast<SIZE_T>(line) * sBytes,
                         std::min(t, sBytes));
        s->fmWidthBytes = t;
        s->fmHeight = th;
        s->size = th * t;
        s->fmWidth = tw;
    } else {
        const SIZE_T bytes = static_cast<SIZE_T>(th) * t;
        auto* page = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, bytes));
        if (!page) {
            Dbg_Error(WSTR("NUP_PrintOneBand"), WSTR("allocate crop memory fail!"));
            return false;
        }
        std::memset(page, 0xFF, bytes);
        Dbg_Print(1, WSTR("pad with white"));
        const DWORD lines = std::min(th, sh), pixels = std::min(tw, sw);
        for (DWORD line = 0; line < lines; ++line)
            Nup_CopyBits(s->fmBits + static_cast<SIZE_T>(line) * sBytes, sBytes, 0,
                         page + static_cast<SIZE_T>(line) * t, t, 0, pixels);
        ReplaceImage(s, page, tw, th, t);
    }
    Dbg_Print(1, WSTR("end crop"));
    return true;
}

// NUP_WholeNupFrame on views (the slot's own line bytes).
void WholeNupFrame(const NUP_BITMAP& src, const NUP_BITMAP& dst) {
    DbgScope scope(WSTR("NUP_WholeNupFrame"));
    const DWORD start = GetTickCount();
    Dbg_Print(1, WSTR("SrcW = %d"), static_cast<int>(src.width));
    Dbg_Print(1, WSTR("SrcH = %d"), static_cast<int>(src.height));
    Dbg_Print(1, WSTR("trgW = %d"), static_cast<int>(dst.width));
    Dbg_Print(1, WSTR("trgH = %d"), static_cast<int>(dst.height));
    static const BYTE kHeadMask[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    const long long ox = (static_cast<long long>(dst.width) - static_cast<long long>(src.width)) / 2;
    const long long oy = (static_cast<long long>(dst.height) - static_cast<long long>(src.height)) / 2;
    const unsigned p = static_cast<unsigned>(((ox % 8) + 8) % 8);
    Dbg_Print(1, WSTR("DstX : %d"), static_cast<int>(ox));
    Dbg_Print(1, WSTR("DstY : %d"), static_cast<int>(oy));
    Dbg_Print(1, WSTR("headMask = %x"), kHeadMask[p]);
    if (!src.bits) Dbg_Error(WSTR("NUP_WholeNupFrame"), WSTR("srcBuf is NULL"));
    if (!dst.bits) Dbg_Error(WSTR("NUP_WholeNupFrame"), WSTR("trgBuf is NULL"));
    if (!src.bits || !dst.bits) return;
    if (ox < 0 || oy < 0)
        Dbg_Print(1, WSTR("page larger than its cell, cut to %d x %d"), static_cast<int>(dst.width),
                  static_cast<int>(dst.height));
    int x = 0, y = 0;
    Nup_CentreOnWhite(src, dst, &x, &y);
    // The ends of the first copied line.
    if (src.width > 0 && src.height > 0 && dst.width > 0 && dst.height > 0) {
        const DWORD sy = y < 0 ? static_cast<DWORD>(-y) : 0, ty = y < 0 ? 0 : static_cast<DWORD>(y);
        if (sy < src.height && ty < dst.height) {
            const DWORD lastSrc = (src.width + 7) / 8 - 1;
            const BYTE srcByte = src.bits[static_cast<SIZE_T>(sy) * src.lineBytes + lastSrc];
            const DWORD lastTrg = std::min<DWORD>(
                dst.lineBytes - 1,
                static_cast<DWORD>(std::max<long long>(0, (x + static_cast<long long>(src.width) - 1) / 8 + (p ? 1 : 0))));
            Dbg_Print(1, WSTR("pSrc[%d] = %x"), static_cast<int>(lastSrc), srcByte);
            Dbg_Print(1, WSTR("restData = %x"), p ? static_cast<unsigned>((srcByte << (8 - p)) & 0xFF) : 0u);
            Dbg_Print(1, WSTR("bufS[%d] = %x"), static_cast<int>(lastTrg),
                      dst.bits[static_cast<SIZE_T>(ty) * dst.lineBytes + lastTrg]);
        }
    }
    Dbg_Print(1, WSTR("using %f second"), (GetTickCount() - start) / 1000.0);
}

void Frame(PAGESLOT* s) {
    const int style = static_cast<int>(s->NUPBorder);
    const int res = static_cast<int>(s->resolution);
    if (style == NUP_BORDER_NONE || s->fmWidth == 0 || s->fmHeight == 0) return;
    const SIZE_T lb = s->fmWidthBytes;
    NUP_DrawHorzLine(res, s->fmBits, static_cast<int>(s->fmWidth), style);
    NUP_DrawHorzLine(res, s->fmBits + (s->fmHeight - 1) * lb, static_cast<int>(s->fmWidth), style);
    NUP_DrawVertLine(res, s->fmBits, 0, static_cast<int>(s->fmHeight), static_cast<int>(lb), style);
    NUP_DrawVertLine(res, s->fmBits, static_cast<int>(s->fmWidth) - 1, static_cast<int>(s->fmHeight),
                     static_cast<int>(lb), style);
}

}  // namespace

namespace {

// Sizes and whitens one sheet entry for the sheet geometry.
int InitSheet(PDEV* pdev, PAGEBUFFER& e, bool ok, const NUP_GEOMETRY& g, WORD x, WORD y) {
    if (e.pBits) {
        if (ok && e.widthBytes == g.sheetLineBytes && e.lines == g.sheetLines && pdev->NUPWidth == g.cellWidth &&
            pdev->NUPHeight == g.cellHeight) {
            // The sheet is started again with the same geometry.
            std::memset(e.pBits, 0xFF, static_cast<SIZE_T>(e.lines) * e.widthBytes);
            std::atomic_ref<BYTE>(e.cells).store(0);
            Dbg_Print(1, WSTR("Out"));
            return 1;
        }
        // Paper, orientation or N changed: the old sheet can't take the new cells.
        Dbg_Print(1, WSTR("sheet geometry changed, reallocate"));
        GlobalFree(e.pBits);
        e = PAGEBUFFER{};
    }
    Dbg_Print(1, WSTR("whole page x = %d, 001"), x);
    Dbg_Print(1, WSTR("whole page y = %d"), y);
    Dbg_Print(1, WSTR("BookletMode = %d"), pdev->BookletMode);
    Dbg_Print(1, WSTR("DuplexEnable = %d"), pdev->DuplexEnable);
    Dbg_Print(1, WSTR("orientation = %d"), pdev->orientation);
    if (!Nup_Grid(pdev->NUP, pdev->orientation, nullptr, nullptr)) {
        Dbg_Error(WSTR("NUP_Init"), WSTR("no layout for %d-up"), static_cast<int>(pdev->NUP));
        Dbg_Print(1, WSTR("Out"));
        return 0;
    }
    pdev->NUPWidth = g.cellWidth;
    pdev->NUPHeight = g.cellHeight;
    Dbg_Print(1, WSTR("NUPWidth = %d"), static_cast<int>(g.cellWidth));
    Dbg_Print(1, WSTR("NUPHeight = %d"), static_cast<int>(g.cellHeight));
    Dbg_Print(1, WSTR("%dUP width bytes = %d"), static_cast<int>(pdev->NUP), static_cast<int>(g.sheetLineBytes));
    Dbg_Print(1, WSTR("%dUP h = %d"), static_cast<int>(pdev->NUP), static_cast<int>(g.sheetLines));
    const SIZE_T bytes = static_cast<SIZE_T>(g.sheetLines) * g.sheetLineBytes;
    if (!ok || bytes == 0) {
        Dbg_Error(WSTR("NUP_Init"), WSTR("empty n-up page %d x %d"), static_cast<int>(g.sheetLineBytes),
                  static_cast<int>(g.sheetLines));
        Dbg_Print(1, WSTR("Out"));
        return 0;
    }
    e.pBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, bytes));
    if (!e.pBits) {
        Dbg_Error(WSTR("NUP_Init"), WSTR("allocate n-up page memory fail!"));
        Dbg_Print(1, WSTR("Out"));
        return 0;
    }
    std::memset(e.pBits, 0xFF, bytes);
    e.widthBytes = g.sheetLineBytes;
    e.lines = g.sheetLines;
    std::atomic_ref<BYTE>(e.cells).store(0);
    Dbg_Print(1, WSTR("Out"));
    return 1;
}

}  // namespace

int NUP_Init(PDEV* pdev) {
    DbgScope scope(WSTR("NUP_Init"));
    Dbg_Print(1, WSTR("In"));
    if (!pdev || pdev->nupIndex < 0) {
        Dbg_Error(WSTR("NUP_Init"), WSTR("no N-up sheet index"));
        Dbg_Print(1, WSTR("Out"));
        return 0;
    }
    WORD x = 0, y = 0;
    const DEVMODEW& dm = pdev->dm.dm;
    Lres_CalPaperSize(pdev->WorkPaperSize, dm.dmPaperWidth, dm.dmPaperLength, dm.dmOrientation,
                      static_cast<int>(pdev->resolution), 1000, 1, static_cast<int>(pdev->PageMargin), &x, &y);
    NUP_GEOMETRY g{};
    const bool ok = Nup_CalcGeometry(pdev->NUP, pdev->orientation, x, y, &g);
    const int index = pdev->nupIndex % PDEV_NUP_BUFFERS;
    if (!InitSheet(pdev, pdev->NUPBuf[index], ok, g, x, y)) return 0;
    // Twin colour: the second plane's cells make a sheet of their own.
    if (pdev->twinColor && !InitSheet(pdev, pdev->NUPTwinBuf[index], ok, g, x, y)) return 0;
    return 1;
}

int NUP_PrintOneBand(PAGESLOT* s) {
    DbgScope scope(WSTR("NUP_PrintOneBand"));
    if (!s) return 0;
    Dbg_Print(1, WSTR("lpJob->flag = %x"), static_cast<unsigned>(Slot_Flag(s)));
    int ret = 0;
    NUP_BITMAP image{};
    if (s->NUP <= 1) {
        Dbg_Error(WSTR("NUP_PrintOneBand"), WSTR("not an N-up page (%d)"), static_cast<int>(s->NUP));
    } else if (!Lib_GetNUPLayout(s->orientation, static_cast<int>(s->NUP), static_cast<int>(s->NUPLayoutStyle)) ||
               !Nup_Grid(s->NUP, s->orientation, nullptr, nullptr)) {
        Dbg_Error(WSTR("NUP_PrintOneBand"), WSTR("no layout for %d-up"), static_cast<int>(s->NUP));
    } else if (!s->nupSheet || !s->nupSheet->pBits) {
        // The sheet could not be set up: the page is not composed.
        Dbg_Error(WSTR("NUP_PrintOneBand"), WSTR("no n-up page memory for page %d"), static_cast<int>(s->epPageIndex));
    } else if (s->fmBits && (s->bitsPerPixel > 1 || !SlotImage(s, &image))) {
        Dbg_Error(WSTR("NUP_PrintOneBand"), WSTR("bad page image %d x %d, %d bytes per line, %d bytes"),
                  static_cast<int>(s->fmWidth), static_cast<int>(s->fmHeight), static_cast<int>(s->fmWidthBytes),
                  static_cast<int>(s->size));
    } else if (!s->fmBits || CropToPage(s)) {
        // The frame belongs to the main plane; the second plane's cell keeps only its colour.
        if (s->fmBits && s->NUPBorder != NUP_BORDER_NONE && s->plane == 0) Frame(s);
        if (!NUP_AdjustToWholePage(s)) {
            Dbg_Error(WSTR("NUP_PrintOneBand"), WSTR("NUP_AdjustToWholePage fail!"));
        } else {
            ret = NUP_ComposeXY(s);
        }
    }
    Dbg_Print(1, WSTR("lpJob->flag = %x"), static_cast<unsigned>(Slot_Flag(s)));
    Dbg_Print(1, WSTR("ret = %d"), ret);
    return ret;
}

bool NUP_AdjustToWholePage(PAGESLOT* s) {
    DbgScope scope(WSTR("NUP_AdjustToWholePage"));
    if (!s || !s->fmBits) {
        Dbg_Error(WSTR("NUP_AdjustToWholePage"), WSTR("page data buffer is NULL!"));
        return false;
    }
    NUP_BITMAP src{};
    if (!SlotImage(s, &src) || s->NUPWidth == 0 || s->NUPHeight == 0) {
        Dbg_Error(WSTR("NUP_AdjustToWholePage"), WSTR("bad page or cell size"));
        return false;
    }
    const DWORD lineBytes = (s->NUPWidth + 7) / 8;
    const SIZE_T bytes = static_cast<SIZE_T>(s->NUPHeight) * lineBytes;
    auto* cell = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, bytes));
    if (!cell) {
        Dbg_Error(WSTR("NUP_AdjustToWholePage"), WSTR("allocate cell memory fail!"));
        return false;
    }
    WholeNupFrame(src, NUP_BITMAP{cell, s->NUPWidth, s->NUPHeight, lineBytes});
    Dbg_Print(1, WSTR("adjust to x = %d"), static_cast<int>(s->NUPWidth));
    Dbg_Print(1, WSTR("adjust to y = %d"), static_cast<int>(s->NUPHeight));
    ReplaceImage(s, cell, s->NUPWidth, s->NUPHeight, lineBytes);
    Dbg_Print(1, WSTR("ret = %d"), 1);
    return true;
}

void NUP_WholeNupFrame(const BYTE* src, int srcWidth, int srcHeight, BYTE* dst, int trgWidth, int trgHeight) {
    auto dim = [](int v) { return v > 0 ? static_cast<DWORD>(v) : 0u; };
    const DWORD sw = dim(srcWidth), sh = dim(srcHeight), tw = dim(trgWidth), th = dim(trgHeight);
    WholeNupFrame(NUP_BITMAP{const_cast<BYTE*>(src), sw, sh, (sw + 7) / 8},
                  NUP_BITMAP{dst, tw, th, (tw + 7) / 8});
}

int NUP_ComposeXY(PAGESLOT* s) {
    DbgScope scope(WSTR("NUP_ComposeXY"));
    if (!s) return 0;
    const DWORD n = s->NUP;
    if (n <= 1) {
        Dbg_Print(1, WSTR("Out"));
        return 1;
    }
    const BYTE* layout = Lib_GetNUPLayout(s->orientation, static_cast<int>(n), static_cast<int>(s->NUPLayoutStyle));
    Dbg_Print(1, WSTR("CurrentOri = %d"), s->orientation);
    Dbg_Print(1, WSTR("NUPLayoutStyle = %d"), static_cast<int>(s->NUPLayoutStyle));
    Dbg_Print(1, WSTR("epPageIndex = %d"), static_cast<int>(s->epPageIndex));
    DWORD xUp = 0, yUp = 0;
    if (!layout || !Nup_Grid(n, s->orientation, &xUp, &yUp)) {
        Dbg_Error(WSTR("NUP_ComposeXY"), WSTR("no layout for %d-up"), static_cast<int>(n));
        return 0;
    }
    const long long k = static_cast<long long>(s->epPageIndex) - 1;
    const DWORD checkIn = static_cast<DWORD>(((k % n) + n) % n);
    Dbg_Print(1, WSTR("checkIn = %d"), static_cast<int>(checkIn));
    Dbg_Print(1, WSTR("x_up = %d"), static_cast<int>(xUp));
    Dbg_Print(1, WSTR("y_up = %d"), static_cast<int>(yUp));
    DWORD j = 0, i = 0;
    if (!Nup_FindCell(layout, xUp, yUp, checkIn, &j, &i)) {
        Dbg_Error(WSTR("NUP_ComposeXY"), WSTR("no cell for position %d"), static_cast<int>(checkIn));
        return 0;
    }
    Dbg_Print(1, WSTR("position is [%d][%d] = %d"), static_cast<int>(i), static_cast<int>(j), static_cast<int>(checkIn));
    PAGEBUFFER* sheet = s->nupSheet;
    NUP_BITMAP cell{};
    if (!sheet || !sheet->pBits) {
        Dbg_Error(WSTR("NUP_ComposeXY"), WSTR("no n-up page memory"));
        return 0;
    }
    if (!SlotImage(s, &cell)) {
        Dbg_Error(WSTR("NUP_ComposeXY"), WSTR("page data buffer is NULL!"));
        return 0;
    }
    const DWORD b = sheet->widthBytes, h = sheet->lines;
    const DWORD startBytes = static_cast<DWORD>(static_cast<ULONGLONG>(j) * b / xUp);
    const DWORD startLine = static_cast<DWORD>(static_cast<ULONGLONG>(i) * h / yUp);
    Dbg_Print(1, WSTR("start x %d"), static_cast<int>(startBytes * 8));
    Dbg_Print(1, WSTR("start wBytes %d"), static_cast<int>(startBytes));
    Dbg_Print(1, WSTR("start h %d"), static_cast<int>(startLine));
    Dbg_Print(1, WSTR("start y %d"), static_cast<int>(startLine * b));
    if (cell.lineBytes > b / xUp || cell.height > h / yUp)
        Dbg_Error(WSTR("NUP_ComposeXY"), WSTR("cell %d x %d larger than the sheet's %d x %d, cut"),
                  static_cast<int>(cell.lineBytes * 8), static_cast<int>(cell.height), static_cast<int>(b / xUp * 8),
                  static_cast<int>(h / yUp));
    if (!Nup_PlaceCell(cell, NUP_BITMAP{sheet->pBits, b * 8, h, b}, xUp, yUp, j, i)) {
        Dbg_Error(WSTR("NUP_ComposeXY"), WSTR("cell not placed"));
        return 0;
    }
    std::atomic_ref<BYTE>(sheet->cells).fetch_add(1);
    Dbg_Print(1, WSTR("Out"));
    return 1;
}

void NUP_DrawVertLine(int resolution, BYTE* image, int x, int height, int lineBytes, int style) {
    DbgScope scope(WSTR("NUP_DrawVertLine"));
    Dbg_Print(1, WSTR("xS = %d"), x);
    Dbg_Print(1, WSTR("h = %d"), height);
    Dbg_Print(1, WSTR("deltaBytes = %d"), lineBytes);
    Dbg_Print(1, WSTR("yPos = %d"), 0);
    if (style == NUP_BORDER_NONE || height <= 0) {
        Dbg_Print(1, WSTR("h <= 0!"));
        return;
    }
    if (!image || x < 0 || lineBytes <= 0 || x / 8 >= lineBytes) {
        Dbg_Error(WSTR("NUP_DrawVertLine"), WSTR("column %d outside the line"), x);
        return;
    }
    Dbg_Print(1, WSTR("vertical line mask = %x"), 0x80u >> (x % 8));
    Dbg_Print(1, style == NUP_BORDER_SOLID ? WSTR("NUP_BORDER_SOLID") : WSTR("NUP_BORDER_DASH"));
    Nup_VertLine(NUP_BITMAP{image, static_cast<DWORD>(lineBytes) * 8, static_cast<DWORD>(height),
                            static_cast<DWORD>(lineBytes)},
                 static_cast<DWORD>(x), static_cast<DWORD>(height), resolution, style);
}

void NUP_DrawHorzLine(int resolution, BYTE* line, int width, int style) {
    DbgScope scope(WSTR("NUP_DrawHorzLine"));
    if (style == NUP_BORDER_NONE || !line || width <= 0) return;
    Dbg_Print(1, style == NUP_BORDER_SOLID ? WSTR("NUP_BORDER_SOLID") : WSTR("NUP_BORDER_DASH"));
    const DWORD w = static_cast<DWORD>(width);
    Nup_HorzLine(NUP_BITMAP{line, w, 1, (w + 7) / 8}, 0, w, resolution, style);
}
