// The previews of the pages, drawn with GDI into the owner-drawn items: the
// N-up sheet with its page cells, the paper's size as text, the copies
// picture and the orientation picture. The pictures are drawn for this
// package from lines, boxes and text, at the item's own size, so they stay
// sharp at any dialog font.
#include "common/dbg.h"
#include "psui.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kGrey = RGB(160, 160, 160);
constexpr COLORREF kText = RGB(64, 64, 64);

struct Grid {
    int cols, rows;
    int cellW, cellH;  // percent of the sheet
};

// Cells of the sheet read row by row; portrait sheets, transposed for
// landscape.
bool GridOf(int nup, bool landscape, Grid* g) {
    switch (nup) {
    case 1: *g = {1, 1, 66, 95}; break;
    case 2: *g = {2, 1, 47, 65}; break;
    case 4: *g = {2, 2, 33, 48}; break;
    case 9: *g = {3, 3, 22, 32}; break;
    case 16: *g = {4, 4, 16, 23}; break;
    default: return false;
    }
    if (landscape) *g = {g->rows, g->cols, g->cellH, g->cellW};
    return true;
}

void Fill(HDC hdc, int l, int t, int r, int b, COLORREF c) {
    RECT rc{l, t, r, b};
    HBRUSH brush = CreateSolidBrush(c);
    FillRect(hdc, &rc, brush);
    DeleteObject(brush);
}

void Line(HDC hdc, int x0, int y0, int x1, int y1) {
    MoveToEx(hdc, x0, y0, nullptr);
    LineTo(hdc, x1, y1);
}

// An outline in the current pen, right and bottom exclusive.
void Frame(HDC hdc, int l, int t, int r, int b) {
    Line(hdc, l, t, r - 1, t);
    Line(hdc, r - 1, t, r - 1, b - 1);
    Line(hdc, r - 1, b - 1, l, b - 1);
    Line(hdc, l, b - 1, l, t);
}

void CentredText(HDC hdc, const RECT& rc, LPCWSTR text, COLORREF color, int height) {
    LOGFONTW lf{};
    lf.lfHeight = -std::max(6, height);
    lf.lfWeight = FW_NORMAL;
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ old = SelectObject(hdc, font);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, color);
    RECT r = rc;
    DrawTextW(hdc, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(hdc, old);
    DeleteObject(font);
}

int RowWidth(const PAPERFORMAT* papers, int code, const ENVIRONMENT* env, int* length) {
    if (code == PAPER_CODE_USER || code == 0) {
        *length = env->dm.dmPaperLength * 10;
        return env->dm.dmPaperWidth * 10;
    }
    const int row = Lib_FindPaperRow(papers, code, FALSE);
    if (row < 0) {
        *length = 29700;
        return 21000;
    }
    *length = papers[row].PaperLength;
    return papers[row].PaperWidth;
}

// The scale the single page is drawn at, percent; 100 when it doesn't apply.
int PageScale(const ENVIRONMENT* env) {
    const int ratio = env->pdm.ScaleRatio, dmScale = env->dm.dmScale;
    if (env->pdm.NUP != 1 || env->pdm.ScaleOption == 1) return 100;
    if (ratio < 25 || ratio > 400 || dmScale < 25 || dmScale > 400) return 100;
    return ratio * dmScale / 100;
}

}  // namespace

void Preview_PaperSize(const ENVIRONMENT* env, const PAPERFORMAT* papers, int* width, int* length) {
    const int code = env->pdm.ScaleOption == 1 ? env->pdm.ScaleToPage : env->dm.dmPaperSize;
    *width = RowWidth(papers, code, env, length);
}

BOOL Util_DrawNupParer(HDC hdc, const RECT* rect, const ENVIRONMENT* env, const PAPERFORMAT* papers, COLORREF bg) {
    if (!hdc || !rect || !env) {
        Dbg_Print(1, WSTR("HWND NULL!"));
        return FALSE;
    }
    Fill(hdc, rect->left, rect->top, rect->right, rect->bottom, bg);
    const bool landscape = env->dm.dmOrientation == DMORIENT_LANDSCAPE;
    Grid grid;
    if (!GridOf(static_cast<int>(env->pdm.NUP), landscape, &grid)) return FALSE;

    // The sheet: 72 by 102 (102 by 72 turned), scaled by the paper's width
    // against the widest supported paper, fitted into the item and centred.
    int widest = 0;
    for (int i = 0; papers && papers[i].code; ++i)
        if ((papers[i].Enabled & 1) && papers[i].code != PAPER_CODE_USER) widest = std::max(widest, papers[i].PaperWidth);
    int paperW = 0, paperL = 0;
    Preview_PaperSize(env, papers, &paperW, &paperL);
    double share = widest > 0 && paperW > 0 ? std::min(1.0, static_cast<double>(paperW) / widest) : 1.0;
    share = std::max(share, 0.5);
    const double baseW = landscape ? 102 : 72, baseH = landscape ? 72 : 102;
    const int itemW = rect->right - rect->left, itemH = rect->bottom - rect->top;
    const double fit = std::min(itemW / baseW, itemH / baseH) * 0.92 * share;
    const int sw = std::max(8, static_cast<int>(baseW * fit)), sh = std::max(8, static_cast<int>(baseH * fit));
    const int sx = rect->left + (itemW - sw) / 2, sy = rect->top + (itemH - sh) / 2;

    const bool negative = env->pdm.Negative != 0;
    const COLORREF paper = negative ? kBlack : kWhite;
    const COLORREF ink = negative ? kWhite : kBlack;
    Fill(hdc, sx, sy, sx + sw, sy + sh, paper);

    // The block of cells, centred on the sheet; one page is scaled by the
    // user's scale (a smaller page leaves a margin, a larger one runs off
    // the sheet's right and bottom edges, which are then dashed).
    const int scale = PageScale(env);
    int blockW = sw * grid.cols * grid.cellW / 100, blockH = sh * grid.rows * grid.cellH / 100;
    if (grid.cols == 1 && grid.rows == 1) {
        blockW = blockW * scale / 100;
        blockH = blockH * scale / 100;
    }
    const int cw = std::max(2, blockW / grid.cols), ch = std::max(2, blockH / grid.rows);
    const int bx = scale > 100 ? sx + sw * (100 - grid.cellW) / 200 : sx + (sw - cw * grid.cols) / 2;
    const int by = scale > 100 ? sy + sh * (100 - grid.cellH) / 200 : sy + (sh - ch * grid.rows) / 2;
    const int n = grid.cols * grid.rows;
    const BYTE* order = n > 1 ? Lib_GetNUPLayout(env->dm.dmOrientation, n, static_cast<int>(env->pdm.NUPLayoutStyle))
                              : nullptr;
    const int style = static_cast<int>(env->pdm.NUPBorder);
    HPEN cellPen = CreatePen(style == 2 ? PS_DOT : PS_SOLID, 1, ink);
    for (int i = 0; i < n; ++i) {
        const int cx = bx + (i % grid.cols) * cw, cy = by + (i / grid.cols) * ch;
        // Neighbouring cells keep a gap; a page that runs off the sheet is
        // cut at its edge.
        const int r = std::min(cx + cw - 2, sx + sw - 2), b = std::min(cy + ch - 2, sy + sh - 2);
        if (r <= cx || b <= cy) continue;
        // The page's lines of "text", grey, so the cell reads as a page.
        for (int y = cy + ch / 8; y + 1 < b - ch / 8; y += std::max(2, ch / 8))
            Fill(hdc, cx + cw / 8, y, std::max(cx + cw / 8 + 1, r - cw / 8), y + 1, kGrey);
        if (style != 0) {
            HGDIOBJ old = SelectObject(hdc, cellPen);
            Frame(hdc, cx, cy, r + 1, b + 1);
            SelectObject(hdc, old);
        }
        WCHAR number[8];
        StringCchPrintfW(number, 8, WSTR("%d"), (order ? order[i] : i) + 1);
        RECT nr{cx, cy, r, b};
        CentredText(hdc, nr, number, ink, std::min(cw, ch) / 2);
    }
    DeleteObject(cellPen);

    // The sheet's outline; dashed right and bottom edges when the page is
    // larger than the sheet.
    HPEN solid = CreatePen(PS_SOLID, 1, kBlack);
    HPEN dashed = CreatePen(PS_DASH, 1, kBlack);
    HGDIOBJ old = SelectObject(hdc, solid);
    Line(hdc, sx, sy + sh - 1, sx, sy);
    Line(hdc, sx, sy, sx + sw - 1, sy);
    SelectObject(hdc, scale > 100 ? dashed : solid);
    Line(hdc, sx + sw - 1, sy, sx + sw - 1, sy + sh - 1);
    Line(hdc, sx + sw - 1, sy + sh - 1, sx, sy + sh - 1);
    SelectObject(hdc, old);
    DeleteObject(solid);
    DeleteObject(dashed);
    return TRUE;
}

void Util_PaperText(const ENVIRONMENT* env, const PAPERFORMAT* papers, LPWSTR out, int cch) {
    int w = 0, l = 0;
    Preview_PaperSize(env, papers, &w, &l);
    StringCchPrintfW(out, cch, WSTR("%4.2f x %4.2f cm"), w / 1000.0, l / 1000.0);
}

void Util_DrawPaperText(HDC hdc, const RECT* rect, const ENVIRONMENT* env, const PAPERFORMAT* papers, COLORREF bg) {
    if (!hdc || !rect) return;
    Fill(hdc, rect->left, rect->top, rect->right, rect->bottom, bg);
    WCHAR text[64];
    Util_PaperText(env, papers, text, 64);
    CentredText(hdc, *rect, text, kBlack, std::max(8, (rect->bottom - rect->top) * 2 / 3));
}

void Util_DrawCopies(HDC hdc, const RECT* rect, const ENVIRONMENT* env, COLORREF bg) {
    if (!hdc || !rect) return;
    Fill(hdc, rect->left, rect->top, rect->right, rect->bottom, bg);
    // Two sets of three pages: "1 2 3, 1 2 3" collated, "1 1, 2 2, 3 3"
    // not; reverse order counts down.
    const bool collate = env->dm.dmCollate || env->pdm.Collate;
    const bool reverse = env->pdm.ReverseOrder != 0;
    const int w = rect->right - rect->left, h = rect->bottom - rect->top;
    // Six pages with a third of a page between them and one more between
    // the collated sets: 6 + 5/3 + 1/3 page widths, plus a margin.
    const int pw = std::max(4, w * 3 / 28), ph = std::max(8, h * 2 / 3);
    HPEN pen = CreatePen(PS_SOLID, 1, kBlack);
    HGDIOBJ old = SelectObject(hdc, pen);
    for (int i = 0; i < 6; ++i) {
        const int page = collate ? i % 3 : i / 2;
        const int shown = reverse ? 3 - page : page + 1;
        const int x = rect->left + (w - (6 * pw + 6 * (pw / 3))) / 2 + i * (pw + pw / 3) + (i >= 3 ? pw / 3 : 0);
        const int y = rect->top + (h - ph) / 2;
        Fill(hdc, x, y, x + pw, y + ph, kWhite);
        Frame(hdc, x, y, x + pw, y + ph);
        WCHAR t[4];
        StringCchPrintfW(t, 4, WSTR("%d"), shown);
        RECT nr{x, y, x + pw, y + ph};
        CentredText(hdc, nr, t, kText, pw * 3 / 4);
    }
    SelectObject(hdc, old);
    DeleteObject(pen);
}

void Util_DrawOrientation(HDC hdc, const RECT* rect, const ENVIRONMENT* env, COLORREF bg) {
    if (!hdc || !rect) return;
    Fill(hdc, rect->left, rect->top, rect->right, rect->bottom, bg);
    const bool landscape = env->dm.dmOrientation == DMORIENT_LANDSCAPE;
    const int w = rect->right - rect->left, h = rect->bottom - rect->top;
    const int shortSide = std::min(w, h) * 2 / 3, longSide = shortSide * 141 / 100;
    int pw = landscape ? longSide : shortSide, ph = landscape ? shortSide : longSide;
    if (pw > w) { ph = ph * w / pw; pw = w; }
    if (ph > h) { pw = pw * h / ph; ph = h; }
    const int x = rect->left + (w - pw) / 2, y = rect->top + (h - ph) / 2;
    Fill(hdc, x, y, x + pw, y + ph, kWhite);
    HPEN pen = CreatePen(PS_SOLID, 1, kBlack);
    HGDIOBJ old = SelectObject(hdc, pen);
    Frame(hdc, x, y, x + pw, y + ph);
    SelectObject(hdc, old);
    DeleteObject(pen);
    RECT nr{x, y, x + pw, y + ph};
    CentredText(hdc, nr, WSTR("A"), kBlack, std::min(pw, ph) * 2 / 3);
}

void Util_DrawStatusIcon(HDC hdc, const RECT* rect, LPCWSTR mark, COLORREF bg) {
    if (!hdc || !rect) return;
    Fill(hdc, rect->left, rect->top, rect->right, rect->bottom, bg);
    if (!mark) return;
    HPEN pen = CreatePen(PS_SOLID, 1, kBlack);
    HGDIOBJ old = SelectObject(hdc, pen);
    Fill(hdc, rect->left + 1, rect->top + 1, rect->right - 1, rect->bottom - 1, kWhite);
    Frame(hdc, rect->left + 1, rect->top + 1, rect->right - 1, rect->bottom - 1);
    SelectObject(hdc, old);
    DeleteObject(pen);
    CentredText(hdc, *rect, mark, kBlack, (rect->bottom - rect->top) * 2 / 3);
}
