// Band lines drawn on: the line map of the band buffers that lets the band
// store and the clears skip the lines of a band nothing drew on.
//
// The map only ever errs towards "drawn": a hook marks every line its call
// may touch before it draws, and drawing that reaches a band surface
// outside the hooks (the engine moves the surface's iUniq whenever it draws
// on it) makes the whole band count as drawn.
//
// The page memory has a map of its own: the lines known to be all 0xFF, so
// that the store need not write white over white, and the page can be
// handed out without reading those lines.
#include "band/hooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace {

std::atomic<bool> g_rowTracking{true};

// The band surfaces whose drawing is accounted for, in bandUniq order.
SURFOBJ* BandSurface(const PDEV* pdev, int i) {
    switch (i) {
    case 0: return pdev->psurf;
    case 1: return pdev->pTwinSurf;
    default: return pdev->pBitBltSurf;
    }
}

void SnapshotUniq(PDEV* pdev) {
    for (int i = 0; i < 3; ++i) {
        const SURFOBJ* so = BandSurface(pdev, i);
        pdev->bandUniq[i] = so ? so->iUniq : 0;
    }
}

}  // namespace

BOOL Band_SetRowTracking(BOOL on) { return g_rowTracking.exchange(on != FALSE) ? TRUE : FALSE; }

bool Band_RowTrackingOn() { return g_rowTracking.load(std::memory_order_relaxed); }

bool Band_AllocDrawnRows(PDEV* pdev) {
    Band_FreeDrawnRows(pdev);
    const DWORD lines = pdev->bandBufH;
    if (lines == 0) return false;
    pdev->pBandRows = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, lines));
    if (!pdev->pBandRows) return false;
    // Without its own map the split leaves the store to look at every line.
    pdev->pTwinRedRows = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, lines));
    pdev->bandRowsSize = lines;
    Band_ResetDrawnRows(pdev);
    return true;
}

void Band_FreeDrawnRows(PDEV* pdev) {
    if (pdev->pBandRows) GlobalFree(pdev->pBandRows);
    pdev->pBandRows = nullptr;
    if (pdev->pTwinRedRows) GlobalFree(pdev->pTwinRedRows);
    pdev->pTwinRedRows = nullptr;
    pdev->twinRedKnown = 0;
    pdev->bandRowsSize = 0;
    pdev->bandRowsAll = 0;
}

void Band_ResetDrawnRows(PDEV* pdev) {
    if (pdev->pBandRows) std::memset(pdev->pBandRows, 0, pdev->bandRowsSize);
    pdev->bandRowsAll = 0;
    pdev->twinRedKnown = 0;
    pdev->mainInBitBlt = 0;
    SnapshotUniq(pdev);
}

void Band_MarkDrawnRows(PDEV* pdev, LONGLONG top, LONGLONG bottom) {
    // Whatever is drawn now is not white any more, on any buffer.
    pdev->bandBufClean = pdev->twinBufClean = pdev->bitBltBufClean = 0;
    if (!pdev->pBandRows) return;
    const LONGLONG a = std::max<LONGLONG>(top, 0), b = std::min<LONGLONG>(bottom, pdev->bandRowsSize);
    if (a < b) std::memset(pdev->pBandRows + a, 1, static_cast<size_t>(b - a));
}

void Band_MarkAllDrawn(PDEV* pdev) {
    pdev->bandBufClean = pdev->twinBufClean = pdev->bitBltBufClean = 0;
    pdev->bandRowsAll = 1;
}

void Band_CheckEngineDraws(PDEV* pdev) {
    for (int i = 0; i < 3; ++i) {
        const SURFOBJ* so = BandSurface(pdev, i);
        if ((so ? so->iUniq : 0) != pdev->bandUniq[i]) {
            Band_MarkAllDrawn(pdev);
            break;
        }
    }
    SnapshotUniq(pdev);
}

void Band_NoteEngineDraws(PDEV* pdev) { SnapshotUniq(pdev); }

bool Band_AllRowsDrawn(const PDEV* pdev) {
    return !g_rowTracking.load(std::memory_order_relaxed) || !pdev->pBandRows || pdev->bandRowsAll ||
           pdev->bandRowsSize != pdev->bandBufH;
}

bool Band_RowDrawn(const PDEV* pdev, DWORD y) {
    if (Band_AllRowsDrawn(pdev) || y >= pdev->bandRowsSize) return true;
    return pdev->pBandRows[y] != 0;
}

DWORD Band_NextDrawnRun(const PDEV* pdev, DWORD from, DWORD lines, DWORD* end) {
    if (Band_AllRowsDrawn(pdev)) {
        *end = lines;
        return std::min(from, lines);
    }
    DWORD y = from;
    while (y < lines && !Band_RowDrawn(pdev, y)) ++y;
    DWORD e = y;
    while (e < lines && Band_RowDrawn(pdev, e)) ++e;
    *end = e;
    return y;
}

BandDrawScope::BandDrawScope(PDEV* pdev, const CLIPOBJ* pco, const RECTL* bounds) : pdev_(pdev) {
    Band_CheckEngineDraws(pdev);
    LONGLONG top = 0, bottom = std::numeric_limits<LONGLONG>::max();
    if (pco && pco->iDComplexity != DC_TRIVIAL) {
        top = std::max<LONGLONG>(top, pco->rclBounds.top);
        bottom = std::min<LONGLONG>(bottom, pco->rclBounds.bottom);
    }
    if (bounds) {
        top = std::max<LONGLONG>(top, std::min(bounds->top, bounds->bottom));
        bottom = std::min<LONGLONG>(bottom, std::max(bounds->top, bounds->bottom));
    }
    Band_MarkDrawnRows(pdev, top, bottom);
}

BandDrawScope::~BandDrawScope() { Band_NoteEngineDraws(pdev_); }

void Band_InitPageRows(PDEV* pdev, int k, LPBYTE mem, DWORD lines) {
    if (pdev->pPageRows[k]) GlobalFree(pdev->pPageRows[k]);
    pdev->pPageRows[k] = lines ? static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, lines)) : nullptr;
    pdev->pageRowsLines[k] = pdev->pPageRows[k] ? lines : 0;
    pdev->pageRowsMem[k] = pdev->pPageRows[k] ? mem : nullptr;
    pdev->pageRowsStride[k] = pdev->pageRowsWidth[k] = 0;
    if (pdev->pPageRows[k]) std::memset(pdev->pPageRows[k], 0, lines);
}

void Band_FreePageRows(PDEV* pdev) {
    for (int k = 0; k < 2; ++k) {
        if (pdev->pPageRows[k]) GlobalFree(pdev->pPageRows[k]);
        pdev->pPageRows[k] = nullptr;
        pdev->pageRowsLines[k] = 0;
        pdev->pageRowsMem[k] = nullptr;
        pdev->pageRowsStride[k] = pdev->pageRowsWidth[k] = 0;
    }
}

LPBYTE Band_PageRows(PDEV* pdev, int k, const BYTE* mem, DWORD stride, DWORD width) {
    if (!g_rowTracking.load(std::memory_order_relaxed)) {
        // The store writes without keeping the map: it is given up.
        pdev->pageRowsMem[k] = nullptr;
        return nullptr;
    }
    if (!pdev->pPageRows[k] || !mem || mem != pdev->pageRowsMem[k] || stride == 0 || width > stride) return nullptr;
    if (pdev->pageRowsStride[k] == 0) {
        pdev->pageRowsStride[k] = stride;
        pdev->pageRowsWidth[k] = width;
    } else if (pdev->pageRowsStride[k] != stride || pdev->pageRowsWidth[k] != width) {
        pdev->pageRowsMem[k] = nullptr;
        return nullptr;
    }
    return pdev->pPageRows[k];
}

const BYTE* Band_PageRowsFor(const PDEV* pdev, int k, const BYTE* mem, DWORD stride) {
    if (!g_rowTracking.load(std::memory_order_relaxed)) return nullptr;
    if (!pdev->pPageRows[k] || !mem || mem != pdev->pageRowsMem[k] || stride == 0) return nullptr;
    if (pdev->pageRowsStride[k] != 0 && pdev->pageRowsStride[k] != stride) return nullptr;
    return pdev->pPageRows[k];
}
