// The band loop: GDI draws a page one band at a time into the band bitmaps;
// DrvNextBand stores each finished band into the page memory (1-bit bands
// as they are, 24-bit bands converted to 8-bit gray, twin-colour bands
// split into the main and the red plane first) and hands out the next
// band, and after the last band passes the gathered page on.
//
// Every band is drawn into cleared (white) buffers: the band bitmaps of all
// band buffers of the surface are cleared before the next band is handed
// out, so nothing drawn in one band reappears in the next. Only the lines
// the drawing hooks may have touched (band/rows.cpp) are looked at, stored
// from the band and cleared; every other line is white and is stored as
// white without being read.
#include "band/hooks.h"
#include "band/redsplit.h"
#include "common/dbg.h"
#include "pdev.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool IsDeviceSurface(SURFOBJ* pso, LPCWSTR source) {
    if (pso->iType != STYPE_DEVICE) {
        Dbg_Error(source, WSTR("Invalid surface type %ld passed???"), static_cast<LONG>(pso->iType));
        return false;
    }
    return true;
}

// The bytes of a band buffer that can change while a band is drawn and
// stored: those of the band bitmap over it. The rest of the buffer (the
// room kept for scaling) is cleared when the surface is enabled and never
// written, so clearing it again for every band would only cost time.
size_t DrawnBandBytes(const PDEV* pdev) {
    const unsigned long long bitmap = static_cast<unsigned long long>(pdev->stripeBytes) * pdev->bandBufH;
    return static_cast<size_t>(std::min<unsigned long long>(bitmap, pdev->bandBufSz));
}

// Whitens the band lines from .. bandBufH - 1 of a band buffer that may
// have been drawn on (every one of them when that is not known).
void WhitenDrawnRows(const PDEV* pdev, BYTE* buf, DWORD from = 0) {
    if (!buf) return;
    const size_t n = DrawnBandBytes(pdev), st = pdev->stripeBytes;
    const DWORD lines = pdev->bandBufH;
    DWORD end = 0;
    for (DWORD y = Band_NextDrawnRun(pdev, from, lines, &end); y < lines; y = Band_NextDrawnRun(pdev, end, lines, &end)) {
        const size_t a = std::min(n, y * st), b = std::min(n, end * st);
        if (a < b) std::memset(buf + a, 0xFF, b - a);
    }
}

// Every band buffer made all white again (only where it may have been
// drawn on, and not at all where the store whitened it already); no line
// of the band counts as drawn any more.
void ClearBandBuffers(PDEV* pdev) {
    Band_CheckEngineDraws(pdev);
    if (!pdev->bandBufClean) WhitenDrawnRows(pdev, pdev->pBandBufMem);
    if (!pdev->twinBufClean) WhitenDrawnRows(pdev, pdev->pTwinBufMem);
    if (!pdev->bitBltBufClean) WhitenDrawnRows(pdev, pdev->pBitBltBufMem);
    pdev->bandBufClean = pdev->twinBufClean = pdev->bitBltBufClean = 0;
    Band_ResetDrawnRows(pdev);
}

// Lines of the band GDI has just drawn.
DWORD BandLines(const PDEV* pdev) { return pdev->epNband == pdev->TotalBand ? pdev->lastBandH : pdev->bandBufH; }

// The page lines a band of `lines` lines fills from page line pos on: none
// without page memory, and never past its end.
DWORD PageLinesFor(const BYTE* page, unsigned long long pageBytes, DWORD stride, DWORD lines, DWORD pos) {
    if (!page || stride == 0) return 0;
    const unsigned long long pageLines = pageBytes / stride;
    return pos < pageLines ? static_cast<DWORD>(std::min<unsigned long long>(lines, pageLines - pos)) : 0;
}

// Writes the first w bytes of a page line: white (v), or a copy of src.
// The line map of the page memory (rows, lines long; may be null) says
// which lines are all 0xFF already, so that white need not be written
// there again, and is kept up to date.
class PageLineWriter {
public:
    PageLineWriter(PDEV* pdev, int k, BYTE* page, DWORD stride, size_t w)
        : rows_(Band_PageRows(pdev, k, page, stride, static_cast<DWORD>(w))),
          lines_(rows_ ? pdev->pageRowsLines[k] : 0), page_(page), stride_(stride), w_(w) {}
    void White(DWORD line, BYTE v) {
        BYTE* known = line < lines_ ? rows_ + line : nullptr;
        if (known && !*known && v == 0xFF) return;
        std::memset(page_ + static_cast<size_t>(line) * stride_, v, w_);
        if (known) *known = v == 0xFF ? 0 : 1;
    }
    void Copy(DWORD line, const BYTE* src) {
        std::memcpy(page_ + static_cast<size_t>(line) * stride_, src, w_);
        if (line < lines_) rows_[line] = 1;
    }

private:
    BYTE* rows_;
    DWORD lines_;
    BYTE* page_;
    size_t stride_, w_;
};

// Copies lines rows of width bytes from a band (stride srcStride) into page
// memory k (stride dstStride) starting at page line *pos; rows past the end
// of the page memory are not written. A row nothing drew on is white in
// the band (all 0xFF) and is written as such without being read. Advances
// *pos by the lines copied.
void StoreRows(PDEV* pdev, int k, const BYTE* band, DWORD srcStride, BYTE* page, unsigned long long pageBytes,
               DWORD dstStride, DWORD width, DWORD lines, DWORD* pos) {
    if (!band) return;
    const DWORD n = PageLinesFor(page, pageBytes, dstStride, lines, *pos);
    if (n == 0) return;
    const DWORD w = std::min({width, srcStride, dstStride});
    PageLineWriter out(pdev, k, page, dstStride, w);
    for (DWORD y = 0; y < n; ++y) {
        if (Band_RowDrawn(pdev, y))
            out.Copy(*pos + y, band + static_cast<size_t>(y) * srcStride);
        else
            out.White(*pos + y, 0xFF);
    }
    *pos += n;
}

// The gray level the toolkit gives a white 24-bit pixel.
BYTE WhiteGray(IBITMAP* obj) {
    const BYTE white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    BYTE gray = 0xFF;
    iBitmap_ImageToGray(obj, white, &gray, nullptr, 1, 1, 4, 1, 24);
    return gray;
}

// Lines y .. end - 1 of a band.
struct LineRun {
    DWORD y, end;
};

void AddRun(std::vector<LineRun>* runs, DWORD y, DWORD end) {
    if (!runs->empty() && runs->back().end == y)
        runs->back().end = end;
    else
        runs->push_back({y, end});
}

// A 24-bit band (bandBufW pixels, stripeBytes per line) stored as gray
// lines into page memory from page line *pos on, exactly as one
// iBitmap_ImageToGray call over the band converting it in place into lines
// of bandBufW bytes, followed by the copy of those lines, would store it.
// Most lines of a page are paper: a line nothing drew on, or found all
// white, is stored as the white gray level at once, and only the runs of
// lines with ink go through the toolkit, converted in place (line y's gray
// bytes lie within 24-bit lines 0 .. y, so no line is overwritten before it
// has been read) and copied. Then the band buffer is made all white again:
// the gray lines written, the lines found drawn on (padding included) and
// the drawn lines past those stored.
void StoreGrayBand(PDEV* pdev, int k, IBITMAP* obj, BYTE* band, BYTE* page, DWORD* pos, DWORD lines,
                   DWORD destWidth) {
    static const BYTE white = WhiteGray(nullptr);
    const DWORD width = pdev->bandBufW;
    const size_t w = width, st = pdev->stripeBytes, rowBytes = std::min<size_t>(3 * w, st);
    const size_t copyW = std::min<size_t>(w, destWidth);
    const DWORD stored = PageLinesFor(page, pdev->pageMemSize, destWidth, lines, *pos);
    PageLineWriter out(pdev, k, stored ? page : nullptr, destWidth, copyW);
    std::vector<LineRun> gray, dirty;
    // The second plane just split: only the lines that got red can be
    // anything but white.
    const BYTE* red = k == 1 && pdev->twinRedKnown && pdev->pTwinRedRows ? pdev->pTwinRedRows : nullptr;
    auto rowDrawn = [&](DWORD r) { return red ? r < pdev->bandRowsSize && red[r] != 0 : Band_RowDrawn(pdev, r); };
    DWORD y = 0;
    while (y < lines) {
        const bool drawn = rowDrawn(y);
        if (!drawn || iBitmap_AllWhite(band + y * st, rowBytes)) {
            if (drawn && !iBitmap_AllWhite(band + y * st + rowBytes, st - rowBytes)) AddRun(&dirty, y, y + 1);
            if (y < stored) out.White(*pos + y, white);
            ++y;
            continue;
        }
        DWORD end = y + 1;
        while (end < lines && rowDrawn(end) && !iBitmap_AllWhite(band + end * st, rowBytes)) ++end;
        AddRun(&dirty, y, end);
        gray.push_back({y, end});
        iBitmap_ImageToGray(obj, band + y * st, band + y * w, nullptr, static_cast<int>(width),
                            static_cast<int>(end - y), static_cast<int>(st), static_cast<int>(width), 24);
        for (DWORD r = y; r < end && r < stored; ++r) out.Copy(*pos + r, band + r * w);
        y = end;
    }
    *pos += stored;

    const size_t drawnBytes = DrawnBandBytes(pdev);
    auto whiten = [&](size_t a, size_t b) {
        b = std::min(b, drawnBytes);
        if (a < b) std::memset(band + a, 0xFF, b - a);
    };
    for (const LineRun& r : gray) whiten(r.y * w, r.end * w);
    for (const LineRun& r : dirty) whiten(r.y * st, r.end * st);
    WhitenDrawnRows(pdev, band, lines);
}

}  // namespace

void Page_Initializ(PDEV* pdev) {
    DbgScope scope(WSTR("Page_Initializ"));
    const int bpp = Pdev_BitsPerPixel(pdev->epType);
    const DWORD h = static_cast<DWORD>(std::max<int32_t>((bpp == 24 || bpp == 8) ? pdev->curPaper.YPhys : pdev->curPaper.yPhy, 0));
    const DWORD bh = std::max<DWORD>(pdev->bandBufH, 1);
    pdev->TotalBand = std::max<DWORD>((h + bh - 1) / bh, 1);
    pdev->lastBandH = h % bh ? h % bh : bh;
    ClearBandBuffers(pdev);
    Dbg_Print(1, WSTR("h = %d"), static_cast<int>(h));
    Dbg_Print(1, WSTR("lpDevice->TotalBand = %d"), static_cast<int>(pdev->TotalBand));
}

void Page_UpdateBandCoord(PDEV* pdev, POINTL* pptl) {
    DbgScope scope(WSTR("Page_UpdateBandCoord"));
    const LONG P = pdev->curPaper.YPhys;
    Dbg_Print(1, WSTR("pageW = %d x pageL = %d"), pdev->curPaper.XPhys, P);
    POINTL origin{0, 0};
    if (pdev->epNband == 0) {
        pdev->bandCx = pdev->bandBufW;
        pdev->bandCy = pdev->bandBufH;
        pdev->bandX = pdev->bandY = 0;
        pdev->epNband = 1;
    } else if (pdev->epNband >= pdev->TotalBand) {
        origin = {-1, -1};
        pdev->epNband = 0;
    } else {
        ++pdev->epNband;
        const LONG y = static_cast<LONG>(std::min<long long>(static_cast<long long>(pdev->bandY) + pdev->bandBufH, P));
        pdev->bandCx = pdev->bandBufW;
        pdev->bandCy = static_cast<DWORD>(std::clamp<long long>(static_cast<long long>(P) - y, 0, pdev->bandBufH));
        pdev->bandY = y;
        origin = {pdev->bandX, y};
        ClearBandBuffers(pdev);
    }
    if (pptl) *pptl = origin;
    Dbg_Print(1, WSTR("x= %ld,y = %ld"), origin.x, origin.y);
}

int Page_1BitProcessAndSave(PDEV* pdev) {
    DbgScope scope(WSTR("Page_1BitProcessAndSave"));
    const DWORD a = BandLines(pdev);
    Dbg_Print(1, WSTR("copy raw data to whole page memory, start"));
    if (pdev->pBandBufMem && a > 0) {
        const DWORD b = static_cast<DWORD>((std::max<int32_t>(pdev->curPaper.xPhy, 0) + 7) / 8);
        Dbg_Print(1, WSTR("skip to %d"), static_cast<int>(b * pdev->linePos));
        Dbg_Print(1, WSTR("WidthBytes to %d"), static_cast<int>(b));
        Dbg_Print(1, WSTR("writeLines to %d"), static_cast<int>(a));
        Band_CheckEngineDraws(pdev);
        StoreRows(pdev, 0, pdev->pBandBufMem, pdev->stripeBytes, pdev->pPageMem, pdev->pageMemSize, b, b, a,
                  &pdev->linePos);
        if (pdev->twinColor && pdev->pTwinBufMem) {
            Dbg_Print(1, WSTR("copy to twain color memory"));
            StoreRows(pdev, 1, pdev->pTwinBufMem, pdev->stripeBytes, pdev->pTwinPageMem, pdev->pageMemSize, b, b,
                      a, &pdev->twinLinePos);
        }
    }
    Dbg_Print(1, WSTR("out"));
    return 1;
}

int Page_24BitProcessRedColor(PDEV* pdev) {
    DbgScope scope(WSTR("Page_24BitProcessRedColor"));
    if (!pdev->twinColor || !pdev->dm.pdm.QualityMode || Pdev_BitsPerPixel(pdev->epType) != 24) return 1;
    if (!pdev->pBitBltBufMem || !pdev->pBandBufMem || !pdev->pTwinBufMem) return 1;
    const DWORD start = GetTickCount();
    // Both planes are all white at the start of every band, as the split
    // needs them, unless something drew on them that the driver could not
    // place; lines nothing drew on are white on every buffer and split into
    // white, so they are left as they are.
    Band_CheckEngineDraws(pdev);
    const bool allDrawn = Band_AllRowsDrawn(pdev);
    if (allDrawn) {
        std::memset(pdev->pTwinBufMem, 0xFF, pdev->bandBufSz);
        std::memset(pdev->pBandBufMem, 0xFF, pdev->bandBufSz);
    }
    const DWORD lines = std::min<DWORD>(BandLines(pdev), pdev->bandBufH);
    const DWORD stride = pdev->stripeBytes;
    Dbg_Print(1, WSTR("block_height = %d"), static_cast<int>(lines));
    Dbg_Print(1, WSTR("linebytes = %d"), static_cast<int>(stride));
    const int t = pdev->redThreshold;
    const size_t pixels = std::min<size_t>(pdev->bandBufW, stride / 3);
    // The second plane is all white here (above), so its lines without a
    // red pixel stay white: the map of the lines that got one lets the
    // store take the others as white without reading them. A line gets red
    // only where R > B, so a red pixel is never white.
    BYTE* red = Band_RowTrackingOn() && pdev->pTwinRedRows && pdev->bandRowsSize == pdev->bandBufH
                    ? pdev->pTwinRedRows
                    : nullptr;
    if (red) std::memset(red, 0, pdev->bandRowsSize);
    // The main plane starts white, so where a pixel is not red it becomes
    // the drawn pixel itself. The first pass only puts the red pixels on
    // the second plane (the drawn line stands for its own main plane); a
    // band without any red pixel, nearly every band of a black document,
    // is then its own main plane and is stored from the drawing buffer,
    // without a copy and without whitening a third buffer. A band with red
    // is split into the main plane line by line (the red plane's minima
    // taken again change nothing).
    bool bandRed = false;
    for (DWORD y = 0; y < lines; ++y) {
        if (!Band_RowDrawn(pdev, y)) continue;
        BYTE* src = pdev->pBitBltBufMem + static_cast<size_t>(y) * stride;
        BYTE* twinRow = pdev->pTwinBufMem + static_cast<size_t>(y) * stride;
        const bool any = Band_SplitRedLine(src, src, twinRow, pixels, t);
        if (red) red[y] = any ? 1 : 0;
        bandRed = bandRed || any;
    }
    pdev->twinRedKnown = red ? 1 : 0;
    pdev->mainInBitBlt = bandRed ? 0 : 1;
    if (bandRed) {
        for (DWORD y = 0; y < lines; ++y) {
            if (!Band_RowDrawn(pdev, y)) continue;
            const BYTE* src = pdev->pBitBltBufMem + static_cast<size_t>(y) * stride;
            BYTE* mainRow = pdev->pBandBufMem + static_cast<size_t>(y) * stride;
            BYTE* twinRow = pdev->pTwinBufMem + static_cast<size_t>(y) * stride;
            Band_SplitRedLine(src, mainRow, twinRow, pixels, t);
        }
        if (allDrawn)
            std::memset(pdev->pBitBltBufMem, 0xFF, pdev->bandBufSz);
        else
            WhitenDrawnRows(pdev, pdev->pBitBltBufMem);
        pdev->bitBltBufClean = 1;
    }
    pdev->splitTime += static_cast<FLOAT>(GetTickCount() - start);
    return 1;
}

int Page_24BitProcessAndSave(PDEV* pdev, int plane) {
    DbgScope scope(WSTR("Page_24BitProcessAndSave"));
    const DWORD start = GetTickCount();
    const bool twinPlane = plane == 1;
    // The split may have left the main plane in the drawing buffer.
    const bool fromBitBlt = !twinPlane && pdev->mainInBitBlt && pdev->pBitBltBufMem;
    BYTE* band = twinPlane ? pdev->pTwinBufMem : fromBitBlt ? pdev->pBitBltBufMem : pdev->pBandBufMem;
    IBITMAP* obj = twinPlane ? pdev->GraphSurf_Twin : pdev->GraphSurf;
    BYTE* page = twinPlane ? pdev->pTwinPageMem : pdev->pPageMem;
    DWORD* pos = twinPlane ? &pdev->twinLinePos : &pdev->linePos;
    const DWORD lines = std::min<DWORD>(BandLines(pdev), pdev->bandBufH);
    const DWORD destWidth = static_cast<DWORD>(std::max<int32_t>(pdev->curPaper.XPhys, 0));
    if (pdev->twinColor) Dbg_Print(1, WSTR("twin color page %d"), plane);
    Dbg_Print(1, WSTR("DestWidth = %ld"), static_cast<LONG>(destWidth));
    Dbg_Print(1, WSTR("DestHeight = %ld"), static_cast<LONG>(pdev->curPaper.YPhys));
    Dbg_Print(1, WSTR("src Width = %ld"), static_cast<LONG>(pdev->bandBufW));
    Dbg_Print(1, WSTR("src Height = %ld"), static_cast<LONG>(lines));
    Dbg_Print(1, WSTR("stripeBytes = %ld"), static_cast<LONG>(pdev->stripeBytes));
    if (!band) return 1;
    Band_CheckEngineDraws(pdev);
    // A 24-bit band becomes gray lines as it is stored, and its buffer is
    // whitened there, only where needed, instead of as a whole when the
    // next band is handed out.
    const bool gray = Pdev_BitsPerPixel(pdev->epType) == 24;
    DWORD& clean = twinPlane ? pdev->twinBufClean : fromBitBlt ? pdev->bitBltBufClean : pdev->bandBufClean;

    Dbg_Print(1, WSTR("imgScale = %d"), pdev->imgScale);
    if (lines > 0) {
        Dbg_Print(1, WSTR("line count %d / %d"), static_cast<int>(*pos + lines), pdev->curPaper.YPhys);
        Dbg_Print(1, WSTR("lpRawData addr = %x"), static_cast<unsigned>(reinterpret_cast<uintptr_t>(page)));
        Dbg_Print(1, WSTR("copysize = %d"), static_cast<int>(lines * destWidth));
        Dbg_Print(1, WSTR("CurPos = %d"), static_cast<int>(*pos));
        if (gray)
            StoreGrayBand(pdev, twinPlane ? 1 : 0, obj, band, page, pos, lines, destWidth);
        else
            StoreRows(pdev, twinPlane ? 1 : 0, band, pdev->bandBufW, page, pdev->pageMemSize, destWidth, destWidth,
                      lines, pos);
        Dbg_Print(1, WSTR("len = %d"), static_cast<int>(lines * destWidth));
    }
    Dbg_Print(1, WSTR("001"));
    Dbg_Print(1, WSTR("002"));
    Dbg_Print(1, WSTR("003"));
    // A band in the middle of the page is cleared, with every band buffer,
    // when the next band is handed out (Page_UpdateBandCoord); the last one
    // is cleared here, for whatever comes before the next page starts.
    if (gray && lines > 0) {
        clean = 1;
    } else if (pdev->epNband >= pdev->TotalBand) {
        WhitenDrawnRows(pdev, band);
        clean = 1;
    }
    if (fromBitBlt) {
        // The main band buffer was left white by the split (cleared first
        // when the drawing could not be placed, else untouched); the store
        // whitened the drawing buffer where it had been drawn on.
        if (clean) pdev->bandBufClean = 1;
        pdev->mainInBitBlt = 0;
    }
    pdev->convertTime += static_cast<FLOAT>(GetTickCount() - start);
    Dbg_Print(1, WSTR("out"));
    return 1;
}

BOOL DrvNextBand(SURFOBJ* pso, POINTL* pptl) {
    DbgScope scope(WSTR("DrvNextBand"));
    Dbg_Print(1, WSTR("in"));
    PDEV* pdev = ValidatePDEVFromSurfObj(pso);
    if (!pdev) return FALSE;
    pdev->m_SUSPEND = 0;
    BOOL ret = FALSE;
    if (!IsDeviceSurface(pso, WSTR("DrvNextBand"))) {
        ret = FALSE;
    } else if (pdev->epNband != 0) {
        const int bpp = Pdev_BitsPerPixel(pdev->epType);
        if (bpp == 24 || bpp == 8) {
            Dbg_Print(1, WSTR("Page_24BitProcessRedColor before"));
            Page_24BitProcessRedColor(pdev);
            Dbg_Print(1, WSTR("Page_24BitProcessAndSave before"));
            for (int plane = 0; plane < pdev->ImageNumOfPage; ++plane) Page_24BitProcessAndSave(pdev, plane);
        } else if (bpp == 1) {
            Page_1BitProcessAndSave(pdev);
        }
        if (pdev->epNband >= pdev->TotalBand) {
            Dbg_Print(1, WSTR("twin color copy plane using %4.2f second"), static_cast<double>(pdev->splitTime) / 1000.0);
            Dbg_Print(1, WSTR("color image process using %4.2f second"), static_cast<double>(pdev->convertTime) / 1000.0);
            ++pdev->epPageCount;
            pdev->PageCountBak = pdev->epPageCount;
            Dbg_Print(1, WSTR("last band epPageCount = %d"), static_cast<int>(pdev->epPageCount));
            if (pdev->GraphSurf) iBitmap_ScaleProcess(pdev->GraphSurf, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0);
            if (pdev->GraphSurf_Twin) iBitmap_ScaleProcess(pdev->GraphSurf_Twin, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0);
            if (Page_SendOnePage(pdev)) {
                const float drawn = static_cast<float>(GetTickCount() - pdev->pageStartTick) / 1000.0f;
                pdev->drawTime += drawn;
                WCHAR line[128];
                StringCchPrintfW(line, 128, WSTR("draw page %d using %f"), static_cast<int>(pdev->epPageCount),
                                 static_cast<double>(drawn));
                OutputDebugStringW(line);
                Dbg_Print(1, WSTR("epPageCount = %d "), static_cast<int>(pdev->epPageCount));
                Dbg_Print(1, WSTR("m_JobData.PageCount = %d "), static_cast<int>(pdev->m_JobData.PageCount));
                Dbg_Print(1, WSTR("ImageNumOfPage = %d "), pdev->ImageNumOfPage);
                Dbg_Print(1, WSTR("checkInPages = %d"),
                          static_cast<int>(pdev->epPageCount / std::max<DWORD>(pdev->NUP, 1)));
                Dbg_Print(1, WSTR("current using %f second"),
                          static_cast<double>(GetTickCount() - pdev->jobStartTick) / 1000.0);
                StringCchPrintfW(line, 128, WSTR("%s::using %f second for scale"), WSTR("DrvNextBand"),
                                 static_cast<double>(pdev->scaleTime));
                OutputDebugStringW(line);
                Page_UpdateBandCoord(pdev, pptl);
                ret = TRUE;
            } else {
                // The page is lost and counted so; the next page starts its
                // bands from the first again.
                Dbg_Error(WSTR("DrvNextBand"), WSTR("page %d not handed on"), static_cast<int>(pdev->epPageCount));
                std::atomic_ref<DWORD>(pdev->PagesFailed).fetch_add(1, std::memory_order_acq_rel);
                pdev->epNband = 0;
                ret = FALSE;
            }
        } else {
            Page_UpdateBandCoord(pdev, pptl);
            ret = TRUE;
        }
    } else {
        Dbg_Print(1, WSTR("Last_dmPaperSize = %d"), pdev->Last_dmPaperSize);
        Dbg_Print(1, WSTR("dmPaperSize = %d"), pdev->dm.dm.dmPaperSize);
        Dbg_Print(1, WSTR("Last_orientation = %d"), pdev->Last_orientation);
        Dbg_Print(1, WSTR("orientation = %d"), pdev->orientation);
        Dbg_Print(1, WSTR("m_PaperID = %d"), pdev->m_PaperID);
        pdev->splitTime = pdev->convertTime = 0;
        if (pdev->epPageCount == 0) {
            pdev->FirstPaperID = pdev->dm.dm.dmPaperSize;
            pdev->m_PaperID = pdev->dm.dm.dmPaperSize;
            Dbg_Print(1, WSTR("g_FirstPaperID = %d"), pdev->FirstPaperID);
        } else {
            Page_CheckAndAddBlankPage(pdev);
        }
        pdev->Last_dmPaperSize = pdev->dm.dm.dmPaperSize;
        pdev->Last_orientation = pdev->orientation;
        pdev->Last_curPaper = pdev->curPaper;
        pdev->Last_feeding = pdev->feeding;
        Dbg_Print(1, WSTR("Last_curPaper.XPhys = %d"), pdev->Last_curPaper.XPhys);
        Dbg_Print(1, WSTR("Last_curPaper.YPhys = %d"), pdev->Last_curPaper.YPhys);
        Page_Initializ(pdev);
        Dbg_Print(1, WSTR("job start"));
        Page_UpdateBandCoord(pdev, pptl);
        ret = TRUE;
    }

    Page_CreateProcThread(pdev);
    Dbg_Print(1, WSTR("using new wait process"));
    Page_SlotWaitAndOutput(pdev);
    Dbg_Print(1, WSTR("ThreadJBIGMax = %d"), static_cast<int>(pdev->ThreadJBIGMax));
    Dbg_Print(1, WSTR("lpDevice->m_JobData.PageCount = %d"), static_cast<int>(pdev->m_JobData.PageCount));
    Dbg_Print(1, WSTR("lpDevice->m_JobData.m_CurPage = %d"), static_cast<int>(pdev->m_JobData.m_CurPage));
    pdev->m_SUSPEND = 1;
    Dbg_Print(1, WSTR("ret = %d"), ret);
    return ret;
}

BOOL DrvStartBanding(SURFOBJ* pso, POINTL* pptl) {
    DbgScope scope(WSTR("DrvStartBanding"));
    Dbg_Print(1, WSTR(""));
    if (!ValidatePDEVFromSurfObj(pso)) return FALSE;
    if (!IsDeviceSurface(pso, WSTR("DrvStartBanding"))) return FALSE;
    return DrvNextBand(pso, pptl);
}

BOOL DrvSendPage(SURFOBJ* pso) {
    DbgScope scope(WSTR("DrvSendPage"));
    PDEV* pdev = ValidatePDEVFromSurfObj(pso);
    if (!pdev) return FALSE;
    if (!IsDeviceSurface(pso, WSTR("DrvSendPage"))) return FALSE;
    if (!Pdev_Is1Bit(pdev)) Dbg_Print(1, WSTR("not 1 bpp"));
    // A banded page is finished by the last DrvNextBand.
    if (!pdev->NoBanding) return FALSE;
    POINTL origin{};
    return DrvNextBand(pso, &origin);
}

ULONG DrvQueryPerBandInfo(SURFOBJ* pso, PERBANDINFO* pbi) {
    DbgScope scope(WSTR("DrvQueryPerBandInfo"));
    PDEV* pdev = ValidatePDEVFromSurfObj(pso);
    if (!pdev || !pbi) return FALSE;
    pbi->bRepeatThisBand = FALSE;
    pbi->szlBand = {static_cast<LONG>(pdev->bandCx), static_cast<LONG>(pdev->bandCy)};
    pbi->ulHorzRes = pdev->ulHorzRes;
    pbi->ulVertRes = pdev->ulVertRes;
    return TRUE;
}
