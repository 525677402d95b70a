// Paper, tray, media and resolution tables and the page geometry built on
// them (see paper.h). Pure table lookups and integer arithmetic, apart from
// the margin override read from the settings file and the user's locale.
//
// The arithmetic runs in 64 bits: sheet sizes of user-defined papers, the
// squares of the 2-up cell and the per mille products pass 32 bits for large
// custom papers (a length of 2 m gives 2e5 hundredths of a millimetre,
// squared 4e10), and a 32-bit product would wrap into a wrong sheet.
#include "common/paper.h"

#include "common/dbg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace {

// clang-format off
static const PAPERFORMAT kPaperTable[PAPER_TABLE_ROWS + 1] = {
    //code booklet name  name2 xPhy yPhy XPhys YPhys xOff yOff xSize ySize  width  length type flags       en feed
    {    9,  0,     2001, 2001,  0,   0,   0,    0,    0,   0,   0,    0,   21000, 29700,  2, 0x00203B07, 1, 1},  // A4
    {   11,  9,     2004, 2004,  0,   0,   0,    0,    0,   0,   0,    0,   14800, 21000,  3, 0x00200B07, 1, 1},  // A5
    {   70,  0,     2024, 2024,  0,   0,   0,    0,    0,   0,   0,    0,   10600, 14800,  4, 0x00200B07, 1, 1},  // A6
    {   13,  0,     2005, 2005,  0,   0,   0,    0,    0,   0,   0,    0,   18200, 25700, 12, 0x00200B07, 1, 1},  // B5 (JIS)
    {   88, 13,     2026, 2026,  0,   0,   0,    0,    0,   0,   0,    0,   12800, 18200, 13, 0x00200B07, 1, 1},  // B6 (JIS)
    {    1,  0,     2000, 2000,  0,   0,   0,    0,    0,   0,   0,    0,   21590, 27940, 15, 0x00203B07, 1, 1},  // Letter
    {    5,  0,     2002, 2002,  0,   0,   0,    0,    0,   0,   0,    0,   21590, 35560, 16, 0x00200B07, 1, 1},  // Legal
    {  256,  0,     2022, 2022,  0,   0,   0,    0,    0,   0,   0,    0,   21590, 35560, 96, 0x00200B07, 1, 1},  // user-defined
    {    0,  0,        0,    0,  0,   0,   0,    0,    0,   0,   0,    0,       0,     0,  0, 0,          0, 0},  // end
};

static const PAPERSOURCEINFO kPaperSourceTable[PAPER_SOURCE_TABLE_ROWS + 1] = {
    // code name  res row  media mask  en
    {  4,   2150, 0,  0,   0x00630B00, 1},  // manual tray
    { 14,   2151, 0,  1,   0x00020B00, 1},  // main tray
    {  0,      0, 0,  0,   0,          0},  // end
};

static const MEDIATYPEINFO kMediaTable[MEDIA_TABLE_ROWS + 1] = {
    // code name  res printer en
    {261,   2116, 0,  19,     1},  // thin
    {257,   2100, 0,   8,     1},  // plain
    {263,   2118, 0,  20,     1},  // laser
    {258,   2101, 0,  17,     1},  // thick
    {260,   2109, 0,  10,     1},  // bond
    {277,   2120, 0,   5,     1},  // post card
    {265,   2103, 0,   3,     1},  // envelope
    {  0,      0, 0,   0,     0},  // end
};

// Only 600 dpi is enabled, so every job runs at 600 x 600.
static const RESOLUTIONINFO kResolutionTable[RESOLUTION_TABLE_ROWS + 1] = {
    // dpi  x     y     en
    { 300,  300,  300, 0},
    { 360,  360,  360, 0},
    { 600,  600,  600, 1},
    {1200, 1200, 1200, 0},
    {   0,    0,    0, 0},  // end
};

struct NameText {
    int id;        // name id of a table row
    LPCWSTR text;  // its English display text
};
static const NameText kNameTexts[] = {
    {2000, WSTR("Letter (215 x 279 mm)")},
    {2001, WSTR("A4 (210 x 297 mm)")},
    {2002, WSTR("Legal (215 x 355 mm)")},
    {2004, WSTR("A5 (148 x 210 mm)")},
    {2005, WSTR("B5 (182 x 257 mm)")},
    {2022, WSTR("User Define")},
    {2024, WSTR("A6 (106 x 148 mm)")},
    {2026, WSTR("B6 (128 x 182 mm)")},
    {2150, WSTR("Manual Tray")},
    {2151, WSTR("Main Tray")},
    {2116, WSTR("Thin")},
    {2100, WSTR("Plain")},
    {2118, WSTR("Laser")},
    {2101, WSTR("Thick")},
    {2109, WSTR("Bond")},
    {2120, WSTR("Post Card")},
    {2103, WSTR("Envelope")},
};

// N-up cell orders: one row per layout style 1..4.
static const BYTE kNup2Portrait[4][2] = {{0, 1}, {0, 1}, {1, 0}, {1, 0}};
static const BYTE kNup2Other[4][2] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
static const BYTE kNup4[4][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {1, 0, 3, 2}, {2, 0, 3, 1}};
static const BYTE kNup6Portrait[4][6] = {
    {0, 1, 2, 3, 4, 5}, {0, 2, 4, 1, 3, 5}, {2, 1, 0, 5, 4, 3}, {4, 2, 0, 5, 3, 1}};
static const BYTE kNup6Other[4][6] = {
    {0, 1, 2, 3, 4, 5}, {0, 3, 1, 4, 2, 5}, {1, 0, 3, 2, 5, 4}, {3, 0, 4, 1, 5, 2}};
static const BYTE kNup9[4][9] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 3, 6, 1, 4, 7, 2, 5, 8}, {2, 1, 0, 5, 4, 3, 8, 7, 6}, {6, 3, 0, 7, 4, 1, 8, 5, 2}};
static const BYTE kNup16[4][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
    {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12},
    {12, 8, 4, 0, 13, 9, 5, 1, 14, 10, 6, 2, 15, 11, 7, 3}};
// clang-format on

const int kUserPaperRow = 7;

int32_t ClampToInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Rounds a printable extent to a multiple of 32. 17, not 31: a remainder of
// 15 or more rounds up, so the area may grow past the margins by up to 17
// pixels, which the printer tolerates and the offsets absorb.
int64_t Round32(int64_t v) {
    return (v + 17) / 32 * 32;
}

// floor(sqrt(n)) for n >= 0.
int64_t ISqrt(int64_t n) {
    int64_t s = 0;
    while ((s + 1) * (s + 1) <= n) ++s;
    return s;
}

bool IsUserPaper(int code) {
    return code == PAPER_CODE_USER || code == PAPER_CODE_NONE;
}

// Width and length (0.01 mm) of a paper code: its row, or the custom size
// (0.1 mm, negative counts as 0) for a user-defined paper.
void PaperSize(int code, int customWidth, int customLength, int64_t* width, int64_t* length) {
    if (IsUserPaper(code)) {
        *width = int64_t{std::max(customWidth, 0)} * 10;
        *length = int64_t{std::max(customLength, 0)} * 10;
        return;
    }
    const PAPERFORMAT& row = kPaperTable[Lib_LocatePaperFormatIdx(code)];
    *width = row.PaperWidth;
    *length = row.PaperLength;
}

// The resolution of the dpi, exchanged for a paper fed long edge first.
void PaperResolution(int paperCode, int dpi, int* xRes, int* yRes) {
    const RESOLUTIONINFO& res = kResolutionTable[LocateResTblInx(dpi)];
    *xRes = res.XDpi;
    *yRes = res.YDpi;
    if (kPaperTable[Lib_LocatePaperFormatIdx(paperCode)].Feeding == PAPER_FEED_LONG_EDGE) std::swap(*xRes, *yRes);
    Dbg_Print(1, WSTR("xRes , yRes = %d , %d"), *xRes, *yRes);
}

// RAII for a process-heap block.
class HeapBlock {
public:
    explicit HeapBlock(SIZE_T bytes) : p_(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)) {}
    ~HeapBlock() {
        if (p_) HeapFree(GetProcessHeap(), 0, p_);
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    char* get() const { return static_cast<char*>(p_); }

private:
    void* p_;
};

}  // namespace

// --- tables ---

const PAPERFORMAT* Lib_GetPaperTable() {
    return kPaperTable;
}
const PAPERSOURCEINFO* Lib_GetPaperSourceTable() {
    return kPaperSourceTable;
}
const MEDIATYPEINFO* Lib_GetMediaTable() {
    return kMediaTable;
}
const RESOLUTIONINFO* Lib_GetResolutionTable() {
    return kResolutionTable;
}
int Lib_GetPaperTableRows() {
    return PAPER_TABLE_ROWS;
}
int Lib_GetPaperSourceTableRows() {
    return PAPER_SOURCE_TABLE_ROWS;
}
int Lib_GetMediaTableRows() {
    return MEDIA_TABLE_ROWS;
}
int Lib_GetResolutionTableRows() {
    return RESOLUTION_TABLE_ROWS;
}

LPCWSTR Lib_GetTableNameText(int nameId) {
    for (const NameText& n : kNameTexts)
        if (n.id == nameId) return n.text;
    return nullptr;
}

int Lib_CopyWorkingTables(PAPERFORMAT* papers, int paperCapacity, PAPERSOURCEINFO* sources, int sourceCapacity,
                          MEDIATYPEINFO* media, int mediaCapacity) {
    DbgScope scope(WSTR("Lib_CopyWorkingTables"));
    if ((papers && paperCapacity < PAPER_TABLE_ROWS + 1) || (sources && sourceCapacity < PAPER_SOURCE_TABLE_ROWS + 1) ||
        (media && mediaCapacity < MEDIA_TABLE_ROWS + 1)) {
        Dbg_Error(WSTR("Lib_CopyWorkingTables"), WSTR("table too small: %d , %d , %d"), paperCapacity, sourceCapacity,
                  mediaCapacity);
        return 0;
    }
    if (papers) std::copy(std::begin(kPaperTable), std::end(kPaperTable), papers);
    if (sources) std::copy(std::begin(kPaperSourceTable), std::end(kPaperSourceTable), sources);
    if (media) std::copy(std::begin(kMediaTable), std::end(kMediaTable), media);
    Dbg_Print(1, WSTR("ret = %d"), 1);
    return 1;
}

int Lib_FindPaperRow(const PAPERFORMAT* table, int code, BOOL requireEnabled) {
    if (!table) return -1;
    for (int i = 0; table[i].code != 0; ++i)
        if (table[i].code == code && (!requireEnabled || (table[i].Enabled & 1))) return i;
    return -1;
}

// --- lookups ---

int Lib_LocatePaperFormatIdx(int paperCode) {
    DbgScope scope(WSTR("Lib_LocatePaperFormatIdx"));
    int index = Lib_FindPaperRow(kPaperTable, paperCode, TRUE);
    if (index < 0) index = 1;
    Dbg_Print(1, WSTR("code = %d, index = %d"), paperCode, index);
    return index;
}

int Lres_LocatePaperType(int paperCode) {
    DbgScope scope(WSTR("Lres_LocatePaperType"));
    const int index = Lib_FindPaperRow(kPaperTable, paperCode, FALSE);
    const int type = index < 0 ? paperCode : kPaperTable[index].paper_type;
    Dbg_Print(1, WSTR("code = %d, paper_type = %d"), paperCode, type);
    return type;
}

int LocatePaperTray(int sourceCode) {
    DbgScope scope(WSTR("LocatePaperTray"));
    int index = 0;
    for (int i = 0; kPaperSourceTable[i].code != 0; ++i) {
        if (kPaperSourceTable[i].code == sourceCode && (kPaperSourceTable[i].Enabled & 1)) {
            index = i;
            break;
        }
    }
    Dbg_Print(1, WSTR("code = %d, index = %d"), sourceCode, index);
    return index;
}

int LocateMediaType(LONG mediaCode) {
    DbgScope scope(WSTR("LocateMediaType"));
    int index = 0;
    for (int i = 0; kMediaTable[i].code != 0; ++i) {
        if (kMediaTable[i].code == mediaCode && (kMediaTable[i].Enabled & 1)) {
            index = i;
            break;
        }
    }
    Dbg_Print(1, WSTR("code = %d, index = %d"), mediaCode, index);
    return index;
}

int LocateResTblInx(int dpi) {
    DbgScope scope(WSTR("LocateResTblInx"));
    int index = 2;
    for (int i = 0; kResolutionTable[i].Dpi != 0; ++i) {
        if (kResolutionTable[i].Dpi == dpi && (kResolutionTable[i].Enabled & 1)) {
            index = i;
            break;
        }
    }
    Dbg_Print(1, WSTR("dpi = %d, index = %d"), dpi, index);
    return index;
}

int Lib_GetTrayCode(int sourceCode) {
    DbgScope scope(WSTR("Lib_GetTrayCode"));
    const int code = kPaperSourceTable[LocatePaperTray(sourceCode)].code;
    Dbg_Print(1, WSTR("source = %d, tray = %d"), sourceCode, code);
    return code;
}

int Lib_GetMediaCode(LONG mediaCode) {
    DbgScope scope(WSTR("Lib_GetMediaCode"));
    const int code = kMediaTable[LocateMediaType(mediaCode)].PrinterCode;
    Dbg_Print(1, WSTR("media = %d, printer media = %d"), mediaCode, code);
    return code;
}

int LocateResCode(int printQuality) {
    DbgScope scope(WSTR("LocateResCode"));
    int retCode = 600;
    for (int i = 0; kResolutionTable[i].Dpi != 0; ++i) {
        if ((kResolutionTable[i].Enabled & 1) && kResolutionTable[i].XDpi == printQuality) {
            retCode = kResolutionTable[i].Dpi;
            break;
        }
    }
    Dbg_Print(1, WSTR("quality = %d"), printQuality);
    Dbg_Print(1, WSTR("retCode = %d"), retCode);
    return retCode;
}

// --- geometry ---

int Lres_GetPageMargin(int dpi, int margin) {
    DbgScope scope(WSTR("Lres_GetPageMargin"));
    // In double from the start: dpi * margin * 100 passes 32 bits for large
    // debug margins, and the conversion back is clamped so it is always
    // defined.
    const double pixels = std::ceil(static_cast<double>(dpi) * margin * 100.0 / 25400.0);
    const int result = pixels <= 0 ? 0 : pixels >= INT32_MAX ? INT32_MAX : static_cast<int>(pixels);
    Dbg_Print(1, WSTR("dpi = %d, margin = %d, pixels = %d"), dpi, margin, result);
    return result;
}

int32_t Lres_PaperPixels(int32_t size, int dpi) {
    if (size <= 0 || dpi <= 0) return 0;
    const int64_t product = int64_t{size} * dpi * 100;  // up to 3.3e5 * 3.2e4 * 100: needs 64 bits
    const double tenths = std::ceil(static_cast<double>(product) / 25400.0);
    return ClampToInt32(static_cast<int64_t>(tenths) / 10);
}

int Lres_CalPaperFormat(int paperCode, int customWidth, int customLength, int orientation, int dpi, int scale,
                        int nup, int margin, PAPERFORMAT* out) {
    DbgScope scope(WSTR("Lres_CalPaperFormat"));
    Dbg_Print(1, WSTR("code = %d, custom = %d x %d, orientation = %d, dpi = %d, scale = %d, nup = %d, margin = %d"),
              paperCode, customWidth, customLength, orientation, dpi, scale, nup, margin);
    if (!out) {
        Dbg_Error(WSTR("Lres_CalPaperFormat"), WSTR("pOutPaperFmt NULL"));
        return 0;
    }
    int xRes = 0;
    int yRes = 0;
    PaperResolution(paperCode, dpi, &xRes, &yRes);
    const int64_t mX = Lres_GetPageMargin(xRes, margin);
    const int64_t mY = Lres_GetPageMargin(yRes, margin);

    if (!IsUserPaper(paperCode)) {
        const int index = Lib_LocatePaperFormatIdx(paperCode);
        *out = kPaperTable[index];
        Dbg_Print(1, WSTR("index = %d"), index);
        Dbg_Print(1, WSTR("pOutPaperFmt->code = %d"), out->code);
    } else {
        // Every field starts from the user-defined row, so none of them is
        // left over from whatever the record held before.
        Dbg_Print(1, WSTR("customer paper"));
        int64_t width = 0;
        int64_t length = 0;
        PaperSize(paperCode, customWidth, customLength, &width, &length);
        *out = kPaperTable[kUserPaperRow];
        out->code = static_cast<int16_t>(paperCode);
        out->PaperWidth = ClampToInt32(width);
        out->PaperLength = ClampToInt32(length);
        out->paper_type = PAPER_TYPE_USER;
    }

    out->XPaperSize = Lres_PaperPixels(out->PaperWidth, xRes);
    out->YPaperSize = Lres_PaperPixels(out->PaperLength, yRes);
    // A sheet no larger than its margins has no printable area; it is kept
    // at 0 rather than going negative.
    out->xPhy = ClampToInt32(Round32(std::max<int64_t>(int64_t{out->XPaperSize} - 2 * mX, 0)));
    out->yPhy = ClampToInt32(Round32(std::max<int64_t>(int64_t{out->YPaperSize} - 2 * mY, 0)));
    out->XPhys = out->xPhy;
    out->YPhys = out->yPhy;
    out->XPrintingOffset = ClampToInt32((int64_t{out->XPaperSize} - out->XPhys) / 2);
    out->YPrintingOffset = ClampToInt32((int64_t{out->YPaperSize} - out->YPhys) / 2);

    Dbg_Print(1, WSTR("pOutPaperFmt->PaperWidth = %d"), out->PaperWidth);
    Dbg_Print(1, WSTR("pOutPaperFmt->PaperLength = %d"), out->PaperLength);
    Dbg_Print(1, WSTR("XPaperSize = %d"), out->XPaperSize);
    Dbg_Print(1, WSTR("YPaperSize = %d"), out->YPaperSize);
    Dbg_Print(1, WSTR("xPhy = %d"), out->xPhy);
    Dbg_Print(1, WSTR("yPhy = %d"), out->yPhy);
    Dbg_Print(1, WSTR("XPhys = %d"), out->XPhys);
    Dbg_Print(1, WSTR("YPhys = %d"), out->YPhys);
    Dbg_Print(1, WSTR("pOutPaperFmt->XPrintingOffset = %d"), out->XPrintingOffset);
    Dbg_Print(1, WSTR("pOutPaperFmt->YPrintingOffset = %d"), out->YPrintingOffset);
    Dbg_Print(1, WSTR("pOutPaperFmt->paper_type = %d"), out->paper_type);
    return 1;
}

int Lres_CalPaperSize(int paperCode, int customWidth, int customLength, int orientation, int dpi, int scale, int nup,
                      int margin, WORD* outWidth, WORD* outHeight) {
    DbgScope scope(WSTR("Lres_CalPaperSize"));
    Dbg_Print(1, WSTR("code = %d, custom = %d x %d, orientation = %d, dpi = %d, scale = %d, nup = %d, margin = %d"),
              paperCode, customWidth, customLength, orientation, dpi, scale, nup, margin);
    if (!outWidth || !outHeight) {
        Dbg_Error(WSTR("Lres_CalPaperSize"), WSTR("output NULL"));
        return 0;
    }
    if (scale <= 0) scale = 1000;
    int xRes = 0;
    int yRes = 0;
    PaperResolution(paperCode, dpi, &xRes, &yRes);
    const int64_t mX = Lres_GetPageMargin(xRes, margin);
    const int64_t mY = Lres_GetPageMargin(yRes, margin);
    int64_t width = 0;
    int64_t length = 0;
    PaperSize(paperCode, customWidth, customLength, &width, &length);
    const int64_t xSize = Lres_PaperPixels(ClampToInt32(width), xRes);
    const int64_t ySize = Lres_PaperPixels(ClampToInt32(length), yRes);

    // 16-bit results: clamped to the largest multiple of 32 that fits, so a
    // long custom paper gets a large page rather than a wrapped small one.
    const int64_t kMax16 = 65504;
    const int64_t w = std::clamp<int64_t>(Round32(std::max<int64_t>(xSize - 2 * mX, 0) * scale / 1000), 0, kMax16);
    const int64_t h = std::clamp<int64_t>(Round32(std::max<int64_t>(ySize - 2 * mY, 0) * scale / 1000), 0, kMax16);
    *outWidth = static_cast<WORD>(w);
    *outHeight = static_cast<WORD>(h);
    Dbg_Print(1, WSTR("XPaperSize = %d"), static_cast<int>(xSize));
    Dbg_Print(1, WSTR("YPaperSize = %d"), static_cast<int>(ySize));
    Dbg_Print(1, WSTR("width = %d"), static_cast<int>(w));
    Dbg_Print(1, WSTR("height = %d"), static_cast<int>(h));
    return 1;
}

SHORT Lib_CalculatePaperResizeScale(int nup, int srcPaper, int dstPaper, int customWidth, int customLength,
                                    LPCWSTR settingsFile) {
    DbgScope scope(WSTR("Lib_CalculatePaperResizeScale"));
    Dbg_Print(1, WSTR("nup = %d, src = %d, dst = %d, custom = %d x %d"), nup, srcPaper, dstPaper, customWidth,
              customLength);
    int64_t m = PAPER_DEFAULT_MARGIN;
    if (Dbg_IsOn() && settingsFile)
        m = static_cast<INT>(
            GetPrivateProfileIntW(WSTR("Debug"), WSTR("PageMargin"), PAPER_DEFAULT_MARGIN, settingsFile));
    if (m < 0) m = 0;  // a negative margin counts as none
    const int64_t M = 20 * m;  // both margins of one side, 0.01 mm
    Dbg_Print(1, WSTR("PageMargin = %d"), static_cast<int>(m));
    if (nup < 1) nup = 1;  // no N-up: the plain fit

    int64_t Ws = 0, Ls = 0, Wt = 0, Lt = 0;
    PaperSize(srcPaper, customWidth, customLength, &Ws, &Ls);
    PaperSize(dstPaper, customWidth, customLength, &Wt, &Lt);
    Ws -= M;
    Ls -= M;
    Dbg_Print(1, WSTR("nSrcW = %lld"), static_cast<long long>(Ws));
    Dbg_Print(1, WSTR("nSrcH = %lld"), static_cast<long long>(Ls));
    int64_t H = M;
    if (nup > 1) H += 10 * m * (std::max<int64_t>(2, ISqrt(nup)) - 1);  // one gap per additional column
    Wt -= H;
    Lt -= M;
    Dbg_Print(1, WSTR("nDstW = %lld"), static_cast<long long>(Wt));
    Dbg_Print(1, WSTR("nDstH = %lld"), static_cast<long long>(Lt));

    // Every size below is a divisor, or the cell made from it is: a paper
    // that is all margin has nothing to fit, so it is printed unscaled.
    if (Ws <= 0 || Ls <= 0 || Wt <= 0 || Lt <= 0) {
        Dbg_Error(WSTR("Lib_CalculatePaperResizeScale"), WSTR("paper smaller than its margins, scale = %d"), 1000);
        return 1000;
    }

    int64_t w = 0;
    int64_t h = 0;
    if (nup == 2) {
        if (2 * Wt * Wt > Lt * Lt) {
            w = Lt / 2;
            h = Lt * Lt / (2 * Wt);
        } else {
            w = Wt * Wt / Lt;
            h = Wt;
        }
    } else if (nup == 6) {
        w = Lt / 3;
        h = Wt / 2;
    } else {
        const int64_t s = ISqrt(nup);
        h = Lt / s;
        w = h * Wt / Lt;
    }
    Dbg_Print(1, WSTR("newW = %lld"), static_cast<long long>(w));
    Dbg_Print(1, WSTR("newH = %lld"), static_cast<long long>(h));

    const int64_t tmpW = w * 1000 / Ws;
    const int64_t tmpH = h * 1000 / Ls;
    const SHORT scale = static_cast<SHORT>(std::clamp<int64_t>(std::min(tmpW, tmpH), 1, INT16_MAX));
    Dbg_Print(1, WSTR("scale = %d"), scale);
    return scale;
}

SHORT Lib_CalculatePaperResizeScale(int scaleOption, int nup, int srcPaper, int dstPaper, int customWidth,
                                    int customLength, LPCWSTR settingsFile) {
    Dbg_Info(WSTR("Lib_CalculatePaperResizeScale"), WSTR("option = %d"), scaleOption);
    return Lib_CalculatePaperResizeScale(nup, srcPaper, dstPaper, customWidth, customLength, settingsFile);
}

int Lib_IsNeedRotate(int feeding, int orientation, int nup) {
    DbgScope scope(WSTR("Lib_IsNeedRotate"));
    int rotate = 0;
    const bool turning = nup == 2 || nup == 6;
    const bool known = turning || nup == 1 || nup == 4 || nup == 9 || nup == 16;
    if (known && (orientation == DMORIENT_PORTRAIT || orientation == DMORIENT_LANDSCAPE)) {
        const bool portrait = orientation == DMORIENT_PORTRAIT;
        if (feeding == PAPER_FEED_SHORT_EDGE)
            rotate = portrait == turning ? 1 : 0;
        else if (feeding == PAPER_FEED_LONG_EDGE)
            rotate = portrait != turning ? 1 : 0;
    }
    Dbg_Print(1, WSTR("feeding = %d, orientation = %d, nup = %d"), feeding, orientation, nup);
    Dbg_Print(1, WSTR("rotate 90 = %d"), rotate);
    return rotate;
}

const BYTE* Lib_GetNUPLayout(int orientation, int nup, int style) {
    DbgScope scope(WSTR("Lib_GetNUPLayout"));
    Dbg_Print(1, WSTR("orientation = %d, nup = %d, style = %d"), orientation, nup, style);
    int inx = style - 1;
    if (inx < 0 || inx > 3) {
        // Only 1..4 exist; an unknown style falls back to the plain order
        // rather than reading past the table.
        Dbg_Error(WSTR("Lib_GetNUPLayout"), WSTR("invalid style %d, using 1"), style);
        inx = 0;
    }
    Dbg_Print(1, WSTR("using inx = %d"), inx);
    switch (nup) {
    case 2:
        if (orientation == DMORIENT_PORTRAIT) {
            Dbg_Print(1, WSTR("using NUP2Layout_1"));
            return kNup2Portrait[inx];
        }
        Dbg_Print(1, WSTR("using NUP2Layout_2"));
        return kNup2Other[inx];
    case 4:
        return kNup4[inx];
    case 6:
        if (orientation == DMORIENT_PORTRAIT) {
            Dbg_Print(1, WSTR("using NUP6Layout_1"));
            return kNup6Portrait[inx];
        }
        Dbg_Print(1, WSTR("using NUP6Layout_2"));
        return kNup6Other[inx];
    case 9:
        return kNup9[inx];
    case 16:
        return kNup16[inx];
    default:
        Dbg_Print(1, WSTR("Invalid NUP value"));
        return nullptr;
    }
}

// --- metric country ---

int Lib_IsMetricCountryCode(LONG countryCode) {
    const bool inch = countryCode == 1 || countryCode == 2 || (countryCode >= 50 && countryCode <= 59) ||
                      (countryCode >= 500 && countryCode <= 599);
    return inch ? 0 : 1;
}

int IsMetricCountry() {
    DbgScope scope(WSTR("IsMetricCountry"));
    int bMetric = 0;
    const int size = GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, nullptr, 0);
    if (size <= 0) {
        Dbg_Error(WSTR("IsMetricCountry"), WSTR("GetLocaleInfoW err"));
    } else {
        HeapBlock text(static_cast<SIZE_T>(size) + 1);
        if (!text.get()) {
            Dbg_Error(WSTR("IsMetricCountry"), WSTR("MEMALLOC fail!"));
        } else if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, text.get(), size) <= 0) {
            Dbg_Error(WSTR("IsMetricCountry"), WSTR("GetLocaleInfoW err"));
        } else {
            const LONG lCountryCode = static_cast<LONG>(std::atol(text.get()));
            Dbg_Print(1, WSTR("lCountryCode = %d"), lCountryCode);
            bMetric = Lib_IsMetricCountryCode(lCountryCode);
        }
    }
    Dbg_Print(1, WSTR("bMetric = %d"), bMetric);
    return bMetric;
}

int Lib_IsMetricCountryCached() {
    static std::once_flag once;
    static int answer = 0;
    std::call_once(once, [] { answer = IsMetricCountry(); });
    return answer;
}
