// The band loop: GDI draws a page one band at a time into the band bitmaps;
// DrvNextBand stores each finished band into the page memory (1-bit bands
// as they are, 24-bit bands converted to 8-bit gray, twin-colour bands
// split into the main and the red plane first) and hands out the next
// band, and after the last band passes the gathered page on.
//
// Every band is drawn into cleared (white) buffers: the band bitmaps of all
// band buffers of the surface are cleared before the next band is handed
// out, so nothing drawn in one band reappears in the next.
#include "common/dbg.h"
#include "pdev.h"

#include <algorithm>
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

void ClearBandBuffers(PDEV* pdev) {
    const size_t n = DrawnBandBytes(pdev);
    // The 24-bit store whitens the lines it wrote or found drawn on and
    // says so; the main buffer is then white already.
    if (pdev->pBandBufMem && !pdev->bandBufClean) std::memset(pdev->pBandBufMem, 0xFF, n);
    pdev->bandBufClean = 0;
    if (pdev->pTwinBufMem) std::memset(pdev->pTwinBufMem, 0xFF, n);
    if (pdev->pBitBltBufMem) std::memset(pdev->pBitBltBufMem, 0xFF, n);
}

// Lines of the band GDI has just drawn.
DWORD BandLines(const PDEV* pdev) { return pdev->epNband == pdev->TotalBand ? pdev->lastBandH : pdev->bandBufH; }

// Copies lines rows of width bytes from a band (stride srcStride) into page
// memory (stride dstStride) starting at page line *pos; rows past the end of
// the page memory are not written. Advances *pos by the lines copied.
void CopyRows(const BYTE* band, DWORD srcStride, BYTE* page, unsigned long long pageBytes, DWORD dstStride,
              DWORD width, DWORD lines, DWORD* pos) {
    if (!band || !page || dstStride == 0) return;
    const unsigned long long pageLines = pageBytes / dstStride;
    const DWORD w = std::min({width, srcStride, dstStride});
    DWORD n = 0;
    for (; n < lines && *pos + n < pageLines; ++n)
        std::memcpy(page + static_cast<size_t>(*pos + n) * dstStride, band + static_cast<size_t>(n) * srcStride, w);
    *pos += n;
}

// True when the n bytes are all 0xFF.
bool AllWhite(const BYTE* p, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t a, b, c, d;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        std::memcpy(&c, p + i + 16, 8);
        std::memcpy(&d, p + i + 24, 8);
        if ((a & b & c & d) != ~uint64_t{0}) return false;
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        if (v != ~uint64_t{0}) return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// The gray level the toolkit gives a white 24-bit pixel.
BYTE WhiteGray(IBITMAP* obj) {
    const BYTE white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    BYTE gray = 0xFF;
    iBitmap_ImageToGray(obj, white, &gray, nullptr, 1, 1, 4, 1, 24);
    return gray;
}

// Lines y .. end - 1 of a band that are not all white.
struct LineRun {
    DWORD y, end;
};

// A 24-bit band (stride bytes per line) converted in place into gray lines
// of width bytes, as one iBitmap_ImageToGray call over the band would do it.
// Most lines of a page are paper: a line that is all white becomes the
// white gray level at once, and only the runs of lines with ink go through
// the toolkit. Line y's gray bytes lie within 24-bit lines 0 .. y, so no
// line is overwritten before it has been read. When dirty is given, it
// gets the runs of lines with any byte other than 0xFF (padding included).
void BandToGray(IBITMAP* obj, BYTE* band, DWORD width, DWORD lines, DWORD stride, std::vector<LineRun>* dirty) {
    static const BYTE white = WhiteGray(nullptr);
    const size_t w = width, st = stride, rowBytes = std::min<size_t>(3 * w, st);
    auto padWhite = [&](DWORD y) { return AllWhite(band + y * st + rowBytes, st - rowBytes); };
    auto mark = [&](DWORD y, DWORD end) {
        if (!dirty) return;
        if (!dirty->empty() && dirty->back().end == y)
            dirty->back().end = end;
        else
            dirty->push_back({y, end});
    };
    DWORD y = 0;
    while (y < lines) {
        if (AllWhite(band + y * st, rowBytes)) {
            if (dirty && !padWhite(y)) mark(y, y + 1);
            std::memset(band + y * w, white, w);
            ++y;
            continue;
        }
        DWORD end = y + 1;
        while (end < lines && !AllWhite(band + end * st, rowBytes)) ++end;
        mark(y, end);
        iBitmap_ImageToGray(obj, band + y * st, band + y * w, nullptr, static_cast<int>(width),
                            static_cast<int>(end - y), static_cast<int>(stride), static_cast<int>(width), 24);
        y = end;
    }
}

// Whitens what the store of a 24-bit band left in its buffer: the gray
// lines at its start, the lines found drawn on, and every byte past the
// lines looked at; the rest was found white and is still untouched.
void WhitenStoredBand(BYTE* band, size_t drawnBytes, DWORD width, DWORD lines, DWORD stride,
                      const std::vector<LineRun>& dirty) {
    const size_t grayEnd = std::min(static_cast<size_t>(width) * lines, drawnBytes);
    std::memset(band, 0xFF, grayEnd);
    for (const LineRun& r : dirty) {
        const size_t a = std::max(grayEnd, static_cast<size_t>(r.y) * stride);
        const size_t b = std::min(drawnBytes, static_cast<size_t>(r.end) * stride);
        if (a < b) std::memset(band + a, 0xFF, b - a);
    }
    const size_t looked = std::max(grayEnd, std::min(drawnBytes, static_cast<size_t>(lines) * stride));
    if (looked < drawnBytes) std::memset(band + looked, 0xFF, drawnBytes - looked);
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
        CopyRows(pdev->pBandBufMem, pdev->stripeBytes, pdev->pPageMem, pdev->pageMemSize, b, b, a, &pdev->linePos);
        if (pdev->twinColor && pdev->pTwinBufMem) {
            Dbg_Print(1, WSTR("copy to twain color memory"));
            CopyRows(pdev->pTwinBufMem, pdev->stripeBytes, pdev->pTwinPageMem, pdev->pageMemSize, b, b, a,
                     &pdev->twinLinePos);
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
    std::memset(pdev->pTwinBufMem, 0xFF, pdev->bandBufSz);
    std::memset(pdev->pBandBufMem, 0xFF, pdev->bandBufSz);
    const DWORD lines = std::min<DWORD>(BandLines(pdev), pdev->bandBufH);
    const DWORD stride = pdev->stripeBytes;
    Dbg_Print(1, WSTR("block_height = %d"), static_cast<int>(lines));
    Dbg_Print(1, WSTR("linebytes = %d"), static_cast<int>(stride));
    const int t = pdev->redThreshold;
    for (DWORD y = 0; y < lines; ++y) {
        const BYTE* src = pdev->pBitBltBufMem + static_cast<size_t>(y) * stride;
        BYTE* mainRow = pdev->pBandBufMem + static_cast<size_t>(y) * stride;
        BYTE* twinRow = pdev->pTwinBufMem + static_cast<size_t>(y) * stride;
        for (DWORD x = 0; x + 3 <= pdev->bandBufW * 3 && x + 3 <= stride; x += 3) {
            const BYTE B = src[x], G = src[x + 1], R = src[x + 2];
            const BYTE d = static_cast<BYTE>(R > t ? R - t : 0);
            if (d > B && d > G && R > 150) {
                const BYTE m = std::min(twinRow[x], B);
                twinRow[x] = twinRow[x + 1] = twinRow[x + 2] = m;
            } else {
                mainRow[x] = std::min(mainRow[x], B);
                mainRow[x + 1] = std::min(mainRow[x + 1], G);
                mainRow[x + 2] = std::min(mainRow[x + 2], R);
            }
        }
    }
    std::memset(pdev->pBitBltBufMem, 0xFF, pdev->bandBufSz);
    pdev->splitTime += static_cast<FLOAT>(GetTickCount() - start);
    return 1;
}

int Page_24BitProcessAndSave(PDEV* pdev, int plane) {
    DbgScope scope(WSTR("Page_24BitProcessAndSave"));
    const DWORD start = GetTickCount();
    const bool twinPlane = plane == 1;
    BYTE* band = twinPlane ? pdev->pTwinBufMem : pdev->pBandBufMem;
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

    // The main band of a 24-bit page is whitened here, only where needed,
    // instead of as a whole when the next band is handed out.
    const bool whiten = Pdev_BitsPerPixel(pdev->epType) == 24 && !twinPlane && lines > 0 &&
                        pdev->stripeBytes >= pdev->bandBufW;
    std::vector<LineRun> dirty;
    if (Pdev_BitsPerPixel(pdev->epType) == 24)
        BandToGray(obj, band, pdev->bandBufW, lines, pdev->stripeBytes, whiten ? &dirty : nullptr);

    Dbg_Print(1, WSTR("imgScale = %d"), pdev->imgScale);
    if (lines > 0) {
        Dbg_Print(1, WSTR("line count %d / %d"), static_cast<int>(*pos + lines), pdev->curPaper.YPhys);
        Dbg_Print(1, WSTR("lpRawData addr = %x"), static_cast<unsigned>(reinterpret_cast<uintptr_t>(page)));
        Dbg_Print(1, WSTR("copysize = %d"), static_cast<int>(lines * destWidth));
        Dbg_Print(1, WSTR("CurPos = %d"), static_cast<int>(*pos));
        CopyRows(band, pdev->bandBufW, page, pdev->pageMemSize, destWidth, destWidth, lines, pos);
        Dbg_Print(1, WSTR("len = %d"), static_cast<int>(lines * destWidth));
    }
    Dbg_Print(1, WSTR("001"));
    Dbg_Print(1, WSTR("002"));
    Dbg_Print(1, WSTR("003"));
    // A band in the middle of the page is cleared, with every band buffer,
    // when the next band is handed out (Page_UpdateBandCoord); the last one
    // is cleared here, for whatever comes before the next page starts.
    if (whiten) {
        WhitenStoredBand(band, DrawnBandBytes(pdev), pdev->bandBufW, lines, pdev->stripeBytes, dirty);
        pdev->bandBufClean = 1;
    } else if (pdev->epNband >= pdev->TotalBand) {
        std::memset(band, 0xFF, DrawnBandBytes(pdev));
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
