// The text watermark bitmap maker (see textbmp.h): the parameter record,
// the bitmap, the screening and the file.
#include "textbmp.h"

#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/records.h"
#include "common/misc.h"
#include "win32/windows.h"
#include "win32/wingdi.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Screening levels by wDensity / 20.
constexpr int kScreenLevels[6] = {0, 30, 54, 84, 114, 150};
// Font size scale per unit of text scale and destination scale.
constexpr int kFontSizeScale = 69;
constexpr int kBmpDpi = 600;
constexpr int kTextScaleMin = 5;
constexpr int kTextScaleMax = 200;

// A locked global-heap block, freed on every exit path.
class GlobalBlock {
public:
    GlobalBlock() = default;
    ~GlobalBlock() {
        if (ptr_) GlobalUnlock(h_);
        if (h_) GlobalFree(h_);
    }
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;
    // SM_TWM_OK, SM_TWM_ERR_ALLOC or SM_TWM_ERR_LOCK.
    int Allocate(SIZE_T bytes) {
        h_ = GlobalAlloc(GMEM_MOVEABLE, bytes);
        if (!h_) return SM_TWM_ERR_ALLOC;
        ptr_ = static_cast<BYTE*>(GlobalLock(h_));
        return ptr_ ? SM_TWM_OK : SM_TWM_ERR_LOCK;
    }
    BYTE* Get() const { return ptr_; }

private:
    HGLOBAL h_ = nullptr;
    BYTE* ptr_ = nullptr;
};

// True when the wide field of count characters at offset holds a
// terminator, so that its text has at most count - 1 characters.
bool Terminated(const BYTE* base, size_t offset, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        WCHAR c;
        std::memcpy(&c, base + offset + i * sizeof(WCHAR), sizeof(c));
        if (c == 0) return true;
    }
    return false;
}

constexpr size_t kTyWmOffName = 4;
constexpr size_t kTyWmNameChars = 64;

// Screens the text in the bitmap's bits (bottom-up rows of stride bytes): a
// black pixel stays black only where the table's threshold for it is at or
// below the level. The table is laid over the page from its top left pixel,
// cell (x mod tableW, y mod tableH).
int Screen(BYTE* bits, int height, int stride, const BYTE* table, int tableW, int tableH, int level) {
    std::vector<BYTE> pattern;
    try {
        pattern.assign(static_cast<size_t>(stride) * tableH, 0);
    } catch (const std::bad_alloc&) {
        return SM_TWM_ERR_ALLOC;
    }
    for (int r = 0; r < tableH; ++r) {
        BYTE* row = pattern.data() + static_cast<size_t>(r) * stride;
        const BYTE* cells = table + static_cast<size_t>(r) * tableW;
        for (int x = 0; x < stride * 8; ++x) {
            if (cells[x % tableW] <= level) row[x >> 3] |= static_cast<BYTE>(0x80u >> (x & 7));
        }
    }
    for (int y = 0; y < height; ++y) {
        BYTE* line = bits + static_cast<size_t>(height - 1 - y) * stride;
        const BYTE* pat = pattern.data() + static_cast<size_t>(y % tableH) * stride;
        for (int i = 0; i < stride; ++i) {
            if (line[i] != 0xFF) line[i] = static_cast<BYTE>(~(static_cast<BYTE>(~line[i]) & pat[i]));
        }
    }
    return SM_TWM_OK;
}

// A memory context with a monochrome bitmap selected, released on every
// exit path.
class MemoryBitmap {
public:
    MemoryBitmap() = default;
    ~MemoryBitmap() {
        if (dc_ && old_) SelectObject(dc_, old_);
        if (bitmap_) {
            Dbg_Print(1, WSTR("free hBMP"));
            DeleteObject(bitmap_);
        }
        if (dc_) {
            Dbg_Print(1, WSTR("free hMemDC"));
            DeleteDC(dc_);
        }
    }
    MemoryBitmap(const MemoryBitmap&) = delete;
    MemoryBitmap& operator=(const MemoryBitmap&) = delete;
    bool CreateDC() {
        dc_ = CreateCompatibleDC(nullptr);
        return dc_ != nullptr;
    }
    bool CreateBitmap(int width, int height) {
        bitmap_ = ::CreateBitmap(width, height, 1, 1, nullptr);
        if (!bitmap_) return false;
        old_ = SelectObject(dc_, bitmap_);
        return old_ != nullptr;
    }
    HDC Dc() const { return dc_; }
    HBITMAP Bitmap() const { return bitmap_; }

private:
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

// A bottom-up 1-bit DIB header at 600 dots per inch with the palette 0
// black, 1 white.
struct MonoInfo {
    BITMAPINFOHEADER header;
    RGBQUAD colors[2];
};

// Whether folder (with its trailing backslash) is a prefix of path.
bool InFolder(const std::u16string& path, LPCWSTR folder) {
    const size_t n = static_cast<size_t>(lstrlenW(folder));
    return n > 0 && path.size() > n && _wcsnicmp(path.c_str(), folder, n) == 0;
}

}  // namespace

int SM_ScreenLevel(int wDensity) {
    if (wDensity < 20 || wDensity > 100) return 0;
    return kScreenLevels[wDensity / 20];
}

int iBitmap_BMPCreateTextWM(HINSTANCE instance, LPCWSTR fileName, const QovWM* wm, int width, int height,
                            int dstScale, int pageDensity, int maxPageDensity, float textScale, const BYTE* table,
                            int tableW, int tableH) {
    DbgScope scope(WSTR("iBitmap_BMPCreateTextWM"));
    Dbg_Print(1, WSTR("in"));
    int rc = SM_TWM_ERR_ARG;
    if (!wm || !fileName || !*fileName) {
        Dbg_Print(4, WSTR("file name error!"));
    } else if (!table) {
        Dbg_Print(4, WSTR("halftone table null!"));
    } else if (tableW < SM_TWM_TABLE_MIN || tableW > SM_TWM_TABLE_MAX || tableH < SM_TWM_TABLE_MIN ||
               tableH > SM_TWM_TABLE_MAX) {
        Dbg_Print(4, WSTR("halftone table size can't accept %d x %d!"), tableW, tableH);
    } else if (pageDensity <= 0) {
        Dbg_Print(4, WSTR("density value error nPageDensity = %d!"), pageDensity);
    } else if (maxPageDensity <= 0 || maxPageDensity < pageDensity) {
        Dbg_Print(4, WSTR("density value error nMaxPageDensity = %d!"), maxPageDensity);
    } else if (SM_ScreenLevel(QovWM_GetWord(wm, TYWM_OFF_DENSITY)) == 0) {
        Dbg_Print(4, WSTR("density value error wDensity = %d!"), QovWM_GetWord(wm, TYWM_OFF_DENSITY));
    } else if (dstScale < 1 || dstScale > 2 || !(textScale > 0.0f && textScale <= kTextScaleMax / 100.0f)) {
        Dbg_Print(4, WSTR("scale value error nDstScale = %d!"), dstScale);
    } else {
        rc = SM_TWM_OK;
    }
    if (rc != SM_TWM_OK) {
        Dbg_Print(1, WSTR("rc = %d"), rc);
        return rc;
    }

    if (!SM_CheckOutputPath(fileName)) {
        Dbg_Print(1, WSTR("rc = %d"), SM_TWM_ERR_ARG);
        return SM_TWM_ERR_ARG;
    }

    Dbg_Print(1, WSTR("CreateCompatibleDC"));
    MemoryBitmap mem;
    if (!mem.CreateDC()) {
        Dbg_Print(4, WSTR("create DC fail!"));
        Dbg_Print(1, WSTR("rc = %d"), SM_TWM_ERR_DC);
        return SM_TWM_ERR_DC;
    }
    // The drawing rectangle; a text scale above 1 lays the text out for a
    // larger area, clipped to the bitmap.
    RECT rect{0, 0, width, height};
    if (textScale > 1.0f) {
        rect.right = static_cast<LONG>(width * textScale);
        rect.bottom = static_cast<LONG>(height * textScale);
    }

    Dbg_Print(1, WSTR("CreateBitmap"));
    const int stride = iBitmap_LineBytes(1, width);
    if (width < 1 || height < 1 || width > SM_TWM_MAX_SIDE || height > SM_TWM_MAX_SIDE || stride <= 0 ||
        !mem.CreateBitmap(width, height)) {
        Dbg_Print(4, WSTR("CreateBitmap fail!"));
        Dbg_Print(1, WSTR("rc = %d"), SM_TWM_ERR_BITMAP);
        return SM_TWM_ERR_BITMAP;
    }
    Dbg_Print(1, WSTR("BitBlt"));
    if (!BitBlt(mem.Dc(), 0, 0, width, height, nullptr, 0, 0, WHITENESS)) {
        Dbg_Print(4, WSTR("BitBlt fail!"));
        Dbg_Print(1, WSTR("rc = %d"), SM_TWM_ERR_CLEAR);
        return SM_TWM_ERR_CLEAR;
    }

    Dbg_Print(1, WSTR("WmForFax/qvDrawWatermarkText start"));
    const int fontSizeScale = static_cast<int>(textScale * kFontSizeScale * dstScale);
    const int drawn = qvDrawWatermarkText(instance, mem.Dc(), &rect, wm, 0, 0, fontSizeScale, 1);
    if (drawn < 0) {
        Dbg_Print(4, WSTR("qvDrawWatermarkText fail!"));
        Dbg_Print(1, WSTR("rc = %d"), drawn);
        return drawn;
    }

    Dbg_Print(1, WSTR("GetDIBits start"));
    const SIZE_T bytes = static_cast<SIZE_T>(stride) * static_cast<SIZE_T>(height);
    GlobalBlock bits;
    rc = bits.Allocate(bytes);
    if (rc != SM_TWM_OK) {
        Dbg_Print(4, rc == SM_TWM_ERR_ALLOC ? WSTR("GlobalAlloc fail!") : WSTR("GlobalLock fail!"));
        Dbg_Print(1, WSTR("rc = %d"), rc);
        return rc;
    }
    MonoInfo info{};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = width;
    info.header.biHeight = height;
    info.header.biPlanes = 1;
    info.header.biBitCount = 1;
    info.header.biCompression = BI_RGB;
    info.header.biSizeImage = static_cast<DWORD>(bytes);
    info.header.biXPelsPerMeter = info.header.biYPelsPerMeter = static_cast<LONG>(kBmpDpi * 10000 / 254);
    info.colors[1] = RGBQUAD{255, 255, 255, 0};
    if (GetDIBits(mem.Dc(), mem.Bitmap(), 0, static_cast<UINT>(height), bits.Get(),
                  reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) != height) {
        Dbg_Print(4, WSTR("GetDIBits fail!"));
        Dbg_Print(1, WSTR("rc = %d"), SM_TWM_ERR_BITS);
        return SM_TWM_ERR_BITS;
    }

    const int level = SM_ScreenLevel(QovWM_GetWord(wm, TYWM_OFF_DENSITY));
    Dbg_Print(1, WSTR("density = %d"), level);
    Dbg_Print(1, WSTR("nTableW %d"), tableW);
    Dbg_Print(1, WSTR("nTableH %d"), tableH);
    Dbg_Print(1, WSTR("update bmp memory"));
    rc = Screen(bits.Get(), height, stride, table, tableW, tableH, level);
    if (rc != SM_TWM_OK) {
        Dbg_Print(4, WSTR("MEMALLOC fail!"));
        Dbg_Print(1, WSTR("rc = %d"), rc);
        return rc;
    }

    Dbg_Print(1, WSTR("iBitmap_CreateBMP"));
    Dbg_Print(1, WSTR("iBitmap_CreateBMP %d"), width);
    Dbg_Print(1, WSTR("iBitmap_CreateBMP %d"), height);
    Dbg_Print(1, WSTR("iBitmap_CreateBMP %s"), fileName);
    IBITMAP obj;
    iBitmap_Init(&obj);
    const int written = iBitmap_CreateBMP(&obj, fileName, 1, kBmpDpi, width, height, bits.Get(), bytes);
    iBitmap_Term(&obj);
    rc = written >= 0 ? SM_TWM_OK : written;
    if (rc != SM_TWM_OK) Dbg_Print(4, WSTR("iBitmap_CreateBMP fail! %d"), written);
    Dbg_Print(1, WSTR("free hDataMem"));
    Dbg_Print(1, WSTR("free hMem01"));
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int SM_CheckOutputPath(LPCWSTR fileName) {
    DbgScope scope(WSTR("SM_CheckOutputPath"));
    const std::u16string path = fileName ? fileName : u"";
    // A plain Windows path: drive, backslashes only, no "." or "..".
    bool plain = path.size() > 3 && path[1] == u':' && path[2] == u'\\' && path.find(u'/') == std::u16string::npos;
    for (size_t start = 3; plain && start <= path.size();) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string part = path.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..") plain = false;
        start = end + 1;
    }
    if (!plain) {
        Dbg_Error(WSTR("SM_CheckOutputPath"), WSTR("output path refused: %s"), path.c_str());
        return 0;
    }
    // Directly in one of the render library's temporary folders.
    const size_t slash = path.rfind(u'\\');
    WCHAR shared[MAX_PATH] = {};
    WCHAR userTemp[MAX_PATH] = {};
    if (!MISC_GetPathName(shared, MAX_PATH, MISC_REQ_SHARED_FOLDER)) shared[0] = 0;
    if (!MISC_GetPathName(userTemp, MAX_PATH, MISC_REQ_TEMP_FOLDER)) userTemp[0] = 0;
    const std::u16string folder = path.substr(0, slash + 1);
    LPCWSTR base = nullptr;
    for (LPCWSTR f : {static_cast<LPCWSTR>(shared), static_cast<LPCWSTR>(userTemp)}) {
        if (static_cast<size_t>(lstrlenW(f)) == folder.size() && InFolder(path, f)) base = f;
    }
    if (!base) {
        Dbg_Error(WSTR("SM_CheckOutputPath"), WSTR("output path outside the temporary folder: %s"), path.c_str());
        return 0;
    }
    // No link on the way, nor the file itself.
    for (size_t end = path.find(u'\\', 3); ; end = path.find(u'\\', end + 1)) {
        const std::u16string prefix = end == std::u16string::npos ? path : path.substr(0, end);
        const DWORD attr = GetFileAttributesW(prefix.c_str());
        if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
            Dbg_Error(WSTR("SM_CheckOutputPath"), WSTR("output path through a link refused: %s"), prefix.c_str());
            return 0;
        }
        if (end == std::u16string::npos) break;
    }
    const DWORD attr = GetFileAttributesW(path.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
        Dbg_Error(WSTR("SM_CheckOutputPath"), WSTR("output path is a folder: %s"), path.c_str());
        return 0;
    }
    return 1;
}

int SM_CheckTextWMParam(const QovWM* wm) {
    if (!wm) return SM_TWM_ERR_PARAM;
    const int density = QovWM_GetWord(wm, TYWM_OFF_DENSITY);
    const int fontSize = QovWM_GetWord(wm, TYWM_OFF_FONTSIZE);
    const int style = QovWM_GetWord(wm, TYWM_OFF_STYLE);
    const int angle = QovWM_GetWord(wm, TYWM_OFF_ANGLE);
    const int placement = QovWM_GetWord(wm, TYWM_OFF_PLACEMENT);
    if (density < 20 || density > 100) {
        Dbg_Print(4, WSTR("wDensity error"));
    } else if (fontSize < 1 || fontSize > 288) {
        Dbg_Print(4, WSTR("wFontSize error, %d"), fontSize);
    } else if (style > 3) {
        Dbg_Print(4, WSTR("wStyle error"));
    } else if (angle > 360) {
        Dbg_Print(4, WSTR("wAngleDegree error"));
    } else if (wm->nWidth < 1 || wm->nWidth > SM_TWM_MAX_SIDE) {
        Dbg_Print(4, WSTR("nWidth error"));
    } else if (wm->nHeight < 1 || wm->nHeight > SM_TWM_MAX_SIDE) {
        Dbg_Print(4, WSTR("nHeight error"));
    } else if (wm->nDstScale < 1 || wm->nDstScale > 2) {
        Dbg_Print(4, WSTR("nDstScale error"));
    } else if (wm->nPageDensity < 1 || wm->nPageDensity > 7) {
        Dbg_Print(4, WSTR("nPageDensity error"));
    } else if (wm->nMaxPageDensity < 1 || wm->nMaxPageDensity > 7) {
        Dbg_Print(4, WSTR("nMaxPageDensity error"));
    } else if (wm->nTableW < SM_TWM_TABLE_MIN || wm->nTableW > SM_TWM_TABLE_MAX_RECORD) {
        Dbg_Print(4, WSTR("nTableW error"));
    } else if (wm->nTableH < SM_TWM_TABLE_MIN || wm->nTableH > SM_TWM_TABLE_MAX_RECORD) {
        Dbg_Print(4, WSTR("nTableH error"));
    } else if (wm->fTextScale < kTextScaleMin || wm->fTextScale > kTextScaleMax) {
        Dbg_Print(4, WSTR("fTextScale = %d/100"), wm->fTextScale);
    } else if (placement > 1) {
        Dbg_Print(4, WSTR("wPlacement error"));
    } else if (wm->nTableW != wm->nTableH) {
        Dbg_Print(4, WSTR("error nTableW != nTableH"));
    } else if (!Terminated(wm->TyWM, kTyWmOffName, kTyWmNameChars)) {
        // Text fields are bounded before anything narrows or copies them.
        Dbg_Print(4, WSTR("szName error"));
    } else if (!Terminated(wm->TyWM, TYWM_OFF_STRING, TYWM_STRING_CHARS)) {
        Dbg_Print(4, WSTR("szString error"));
    } else if (!Terminated(wm->TyWM, TYWM_OFF_FACE, TYWM_FACE_CHARS)) {
        Dbg_Print(4, WSTR("face name error"));
    } else if (!Terminated(reinterpret_cast<const BYTE*>(wm->wmFileName), 0, MAX_PATH)) {
        Dbg_Print(4, WSTR("wmFileName error"));
    } else {
        return 1;
    }
    return SM_TWM_ERR_PARAM;
}

int SM_CreateTextBMPUsingIni_New(LPCWSTR paramFile) {
    DbgScope scope(WSTR("SM_CreateTextBMPUsingIni_New"));
    Dbg_Print(1, WSTR("WM_FONTFACE_MAX_LEN %d bytes"), WM_FONTFACE_MAX_LEN);
    Dbg_Print(1, WSTR("MAX_PATH %d bytes"), MAX_PATH);
    Dbg_Print(1, WSTR("QovWM %d bytes"), static_cast<int>(sizeof(QovWM)));
    Dbg_Print(1, WSTR("TyWM %d bytes"), static_cast<int>(QOVWM_TYWM_SIZE));
    if (!paramFile || !*paramFile) {
        Dbg_Print(4, WSTR("read watermark setting fail!"));
        return 0;
    }
    std::unique_ptr<QovWM> wmOut(new (std::nothrow) QovWM);
    if (!wmOut) {
        Dbg_Print(4, WSTR("MEMALLOC fail!"));
        return 0;
    }
    std::memset(wmOut.get(), 0, sizeof(QovWM));
    if (!MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyParam, wmOut.get(), sizeof(QovWM), paramFile)) {
        Dbg_Print(4, WSTR("read watermark setting fail!"));
        return 0;
    }
    if (SM_CheckTextWMParam(wmOut.get()) != 1) return SM_TWM_ERR_PARAM;
    Dbg_Print(1, WSTR("wmOut->nWidth = %d"), wmOut->nWidth);
    Dbg_Print(1, WSTR("wmOut->nHeight = %d"), wmOut->nHeight);
    Dbg_Print(1, WSTR("wmOut->nDstScale = %d"), wmOut->nDstScale);
    Dbg_Print(1, WSTR("wmOut->nPageDensity = %d"), wmOut->nPageDensity);
    Dbg_Print(1, WSTR("wmOut->nMaxPageDensity = %d"), wmOut->nMaxPageDensity);
    Dbg_Print(1, WSTR("wmOut->wmFileName = %s"), wmOut->wmFileName);
    Dbg_Print(1, WSTR("wmOut->nTableW = %d"), wmOut->nTableW);
    Dbg_Print(1, WSTR("wmOut->nTableH = %d"), wmOut->nTableH);

    const size_t tableBytes = static_cast<size_t>(wmOut->nTableW) * static_cast<size_t>(wmOut->nTableH);
    std::unique_ptr<BYTE[]> table(new (std::nothrow) BYTE[tableBytes]);
    if (!table) {
        Dbg_Print(4, WSTR("MEMALLOC fail!"));
        return 0;
    }
    if (!MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyWmTable, table.get(), static_cast<UINT>(tableBytes),
                                      paramFile)) {
        Dbg_Print(4, WSTR("read DEVMODE setting fail!"));
        return 0;
    }
    Dbg_Print(1, WSTR("iBitmap_BMPCreateTextWM start"));
    const int rc = iBitmap_BMPCreateTextWM(nullptr, wmOut->wmFileName, wmOut.get(), wmOut->nWidth,
                                           wmOut->nHeight, wmOut->nDstScale, wmOut->nPageDensity,
                                           wmOut->nMaxPageDensity, wmOut->fTextScale / 100.0f, table.get(),
                                           wmOut->nTableW, wmOut->nTableH);
    Dbg_Print(1, WSTR("free HTTable"));
    Dbg_Print(1, WSTR("free wmOut"));
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}
