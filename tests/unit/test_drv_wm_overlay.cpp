// The job's watermark overlay: the record taken from the list by the
// device mode, the picture chain of BMP steps (keep, fit, tiled, density,
// errors), picture positions on the page with bottom alignment, the text
// scale and overlay size the status monitor gets for N-up, the real status
// monitor's centred and tiled text at 45 degrees (pictures left for a
// person to look at), and the overlay's lifetime while pages still use it
// and across DrvResetPDEV.
#include "common/dbg.h"
#include "common/ibitmap.h"
#include "common/misc.h"
#include "common/paper.h"
#include "common/records.h"
#include "overlay/wmcreate.h"
#include "overlay/wmlist.h"
#include "pdev.h"
#include "pipeline/slot.h"
#include "testroot.h"

#include "win32/windows.h"
#include "zplat/hooks.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::u16string PathOf(DWORD request) {
    WCHAR buf[MAX_PATH] = {};
    if (!MISC_GetPathName(buf, MAX_PATH, request)) return u"";
    return buf;
}

// --- a small PNG writer for 1-bit pages (1 = white), stored deflate ---

uint32_t Crc(const std::string& data, uint32_t crc = 0xFFFFFFFFu) {
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}
void Be32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}
void Chunk(std::string& png, const char* type, const std::string& data) {
    Be32(png, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    Be32(png, Crc(body) ^ 0xFFFFFFFFu);
}
bool WritePng(const std::string& path, const BYTE* bits, LONG width, LONG height, LONG stride) {
    std::string raw;
    const size_t row = static_cast<size_t>(width + 7) / 8;
    for (LONG y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(bits) + static_cast<size_t>(y) * stride, row);
    }
    std::string z = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size() || at == 0;) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n >= raw.size() ? '\1' : '\0');
        z.push_back(static_cast<char>(n & 0xFF));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xFF));
        z.push_back(static_cast<char>(~n >> 8 & 0xFF));
        z.append(raw, at, n);
        at += n;
        if (n == 0) break;
    }
    Be32(z, (b << 16) | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    Be32(ihdr, static_cast<uint32_t>(width));
    Be32(ihdr, static_cast<uint32_t>(height));
    ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, gray
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", "");
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(png.data(), static_cast<std::streamsize>(png.size()));
    return static_cast<bool>(f);
}

// Pictures for a person to look at: $ZEP7K1_ARTIFACT_DIR/nupwm, else
// "artifacts/nupwm" in the build folder (beside bin/).
std::string ArtifactDir() {
    const char* env = std::getenv("ZEP7K1_ARTIFACT_DIR");
    fs::path dir;
    if (env && *env) {
        dir = fs::path(env) / "nupwm";
    } else {
        std::error_code ec;
        dir = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "artifacts" / "nupwm";
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir.string();
}

// --- pictures ---

// A 24-bit BMP picture; ink(x, y) gives black, else white.
bool WritePicture(const std::u16string& path, int w, int h, const std::function<bool(int, int)>& ink) {
    const int lb = (w * 3 + 3) / 4 * 4;
    std::vector<BYTE> data(static_cast<size_t>(lb) * h, 0xFF);
    for (int y = 0; y < h; ++y)  // bottom line first
        for (int x = 0; x < w; ++x)
            if (ink(x, y)) std::memset(&data[static_cast<size_t>(h - 1 - y) * lb + x * 3], 0, 3);
    IBITMAP* obj = iBitmap_Create();
    const int rc = iBitmap_CreateBMP(obj, path.c_str(), 24, 600, w, h, data.data(), data.size());
    iBitmap_Free(obj);
    return rc == IBMP_OK;
}

struct Overlay {
    LPBYTE bits = nullptr;
    WM_OVERLAYINFO info{};
    ~Overlay() {
        if (bits) GlobalFree(bits);
    }
    bool Black(LONG x, LONG y) const {
        return !(bits[info.offBits + static_cast<size_t>(y) * info.lineBytes + x / 8] & (0x80 >> (x % 8)));
    }
    double BlackShare(LONG x0, LONG y0, LONG x1, LONG y1) const {
        long n = 0, all = 0;
        for (LONG y = y0; y < y1; ++y)
            for (LONG x = x0; x < x1; ++x, ++all) n += Black(x, y);
        return all ? static_cast<double>(n) / all : 0;
    }
};

bool LoadInto(const std::u16string& path, Overlay* o) {
    o->bits = WM_LoadOverlay(path.c_str(), 0, 0);
    return o->bits && WM_ValidateOverlay(o->bits, GlobalSize(o->bits), 0, 0, &o->info) == 1;
}

// A white 1-bit page in a slot.
struct Page {
    std::vector<BYTE> bits;
    PAGESLOT slot{};
    Page(LONG w, LONG h) : bits(static_cast<size_t>((w + 7) / 8) * h, 0xFF) {
        slot.fmBits = bits.data();
        slot.fmWidth = static_cast<DWORD>(w);
        slot.fmHeight = static_cast<DWORD>(h);
        slot.fmWidthBytes = static_cast<DWORD>((w + 7) / 8);
        slot.size = static_cast<DWORD>(bits.size());
        slot.bitsPerPixel = 1;
        slot.planes = 1;
    }
    bool Black(LONG x, LONG y) const {
        return !(bits[static_cast<size_t>(y) * slot.fmWidthBytes + x / 8] & (0x80 >> (x % 8)));
    }
    long BlackIn(LONG x0, LONG y0, LONG x1, LONG y1) const {
        long n = 0;
        for (LONG y = y0; y < y1; ++y)
            for (LONG x = x0; x < x1; ++x) n += Black(x, y);
        return n;
    }
};

// A PDEV of an A4 job at 600 dpi (freed with everything it holds).
struct JobDev {
    std::unique_ptr<PDEV> pdev = std::make_unique<PDEV>();
    explicit JobDev(DWORD nup = 1, SHORT paper = DMPAPER_A4) {
        PDEV& p = *pdev;
        p.BeginID = PDEV_BEGIN_ID;
        p.EndID = PDEV_END_ID;
        p.Size = sizeof(PDEV);
        p.resolution = 600;
        p.PageMargin = 43;
        p.density = 4;
        p.NUP = nup;
        p.orientation = DMORIENT_PORTRAIT;
        p.dm.dm.dmOrientation = DMORIENT_PORTRAIT;
        SetPaper(paper);
        p.wmApplyMode = 1;
    }
    void SetPaper(SHORT paper) {
        PDEV& p = *pdev;
        p.WorkPaperSize = paper;
        p.dm.dm.dmPaperSize = paper;
        p.imgScale = p.NUP > 1 ? Lib_CalculatePaperResizeScale(static_cast<int>(p.NUP), paper, paper, 0, 0, nullptr)
                               : 1000;
        WORD x = 0, y = 0;
        Lres_CalPaperSize(paper, 0, 0, 1, 600, 1000, 1, 43, &x, &y);
        p.curPaper.XPhys = x;
        p.curPaper.YPhys = y;
    }
    ~JobDev() {
        WM_FreeOverlays(pdev.get());
        for (auto& e : pdev->NUPBuf)
            if (e.pBits) GlobalFree(e.pBits);
    }
};

class WmOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        list_ = PathOf(MISC_REQ_WMLIST);
        ASSERT_FALSE(list_.empty());
    }
    void TearDown() override {
        zplat::SetDebugOutputHook(nullptr);
        if (traceOn_) SetTrace(false);
    }
    void SetTrace(bool on) {
        const std::u16string sw = PathOf(MISC_REQ_SHARED_FOLDER) + u"QovPrinter.ini";
        WritePrivateProfileStringW(u"Debug", u"DebugLevel", on ? u"1" : u"0", sw.c_str());
        WritePrivateProfileStringW(u"Debug", u"Drv", on ? u"1" : u"0", sw.c_str());
        Dbg_Init(DBG_MODULE_DRV, PathOf(MISC_REQ_SETTINGS).c_str());
        traceOn_ = on;
        lines_.clear();
        if (on)
            zplat::SetDebugOutputHook([this](const std::u16string& l) { lines_.push_back(Utf16ToUtf8(l)); });
        else
            zplat::SetDebugOutputHook(nullptr);
    }
    bool Traced(const std::string& part) const {
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    void Put(const std::u16string& section, const std::u16string& key, const std::u16string& value) {
        ASSERT_TRUE(WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), list_.c_str()));
    }
    std::u16string Shared(const std::u16string& name) { return PathOf(MISC_REQ_SHARED_FOLDER) + name; }
    // The real file behind the system folder's status monitor.
    std::string SmRealPath() {
        std::string real = zplat::MapPath(PathOf(MISC_REQ_SMEXE_SYSTEM));
        return real.substr(0, real.size() - 4);
    }
    void InstallScript(const std::string& body) {
        zt::WriteFile(SmRealPath(), "#!/bin/sh\n" + body + "\n");
        ASSERT_EQ(chmod(SmRealPath().c_str(), 0755), 0);
    }
    void InstallRealStatusMonitor() {
        std::error_code ec;
        const fs::path program = fs::read_symlink("/proc/self/exe", ec).parent_path() / "Zep7k1sm";
        ASSERT_TRUE(fs::exists(program)) << "build the Zep7k1sm target: " << program;
        ASSERT_TRUE(fs::copy_file(program, SmRealPath(), fs::copy_options::overwrite_existing, ec)) << ec.message();
        fs::permissions(SmRealPath(), fs::perms::owner_all);
    }

    zt::TempRoot root_;
    zt::FakeClockScope clock_;
    std::u16string list_;
    bool traceOn_ = false;
    std::vector<std::string> lines_;
};

// --- the job's record from the list -------------------------------------------

void SetDevmodeWatermark(PDEV* p, DWORD image, const std::u16string& name, const std::u16string& text) {
    PRIVDEVMODE& d = p->dm.pdm;
    d.WMBGEnable = image;
    std::memset(d.wmName, 0, sizeof d.wmName);
    std::memset(d.wmString, 0, sizeof d.wmString);
    std::memcpy(d.wmName, name.data(), std::min(name.size(), size_t{64}) * 2);
    std::memcpy(d.wmString, text.data(), std::min(text.size(), size_t{260}) * 2);
}

TEST_F(WmOverlay, JobRecordComesFromTheListByNameAndText) {
    const std::u16string picture = Shared(u"logo.bmp");
    ASSERT_TRUE(WritePicture(picture, 8, 8, [](int, int) { return true; }));
    const std::u16string name63(63, u'n');
    Put(u"Item1", u"Name", u"Draft");
    Put(u"Item1", u"Watermark", u"|0|DRAFT|80|Arial|60|1|30|1");
    Put(u"Item2", u"Name", name63);
    Put(u"Item2", u"Watermark", u"|0|LONG|60|Arial|72|0");
    Put(u"OverlayItem1", u"Name", u"Logo");
    Put(u"OverlayItem1", u"FullPathName", u"|0|" + picture + u"|3||2|8|0|100||0|0");

    JobDev d;
    PDEV* p = d.pdev.get();
    struct Case {
        const char* what;
        DWORD image;
        std::u16string name, text;
        DWORD flag;  // expected
    };
    const Case cases[] = {
        {"text item", 0, u"Draft", u"DRAFT", PDEV_TEXT_WATERMARK},
        {"text differs in case", 0, u"Draft", u"draft", 0},
        {"picture item", 1, u"Logo", picture, PDEV_IMAGE_WATERMARK},
        {"picture asked as text", 0, u"Logo", picture, 0},
        {"not in the list", 0, u"Secret", u"SECRET", 0},
        {"63-character name", 0, name63, u"LONG", PDEV_TEXT_WATERMARK},
        // A name that fills its field without a terminator is refused, not cut
        // to the 63-character item above.
        {"unterminated name", 0, name63 + u"n", u"LONG", 0},
        {"no name", 0, u"", u"DRAFT", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p->dwFlags = PDEV_TEXT_WATERMARK | PDEV_IMAGE_WATERMARK;  // stale flags go
        SetDevmodeWatermark(p, c.image, c.name, c.text);
        EXPECT_EQ(WM_SetJobWatermark(p), c.flag ? 1 : 0);
        EXPECT_EQ(p->dwFlags & (PDEV_TEXT_WATERMARK | PDEV_IMAGE_WATERMARK), c.flag);
        if (!c.flag) {
            EXPECT_EQ(p->WM.szName[0], 0);
        }
    }
    // The records as the overlay makers get them.
    SetDevmodeWatermark(p, 0, u"Draft", u"DRAFT");
    ASSERT_EQ(WM_SetJobWatermark(p), 1);
    EXPECT_EQ(p->WM.wDensity, 80);
    EXPECT_EQ(p->WM.wAngleDegree, 30);
    EXPECT_EQ(p->WM.wPlacement, 1);
    EXPECT_EQ(p->WM.wStyle, 1);
    SetDevmodeWatermark(p, 1, u"Logo", picture);
    ASSERT_EQ(WM_SetJobWatermark(p), 1);
    EXPECT_EQ(p->WM.wDensity, 3);
    EXPECT_EQ(p->WM.wResize, 2);
    EXPECT_EQ(p->WM.wPosition, 8);
    EXPECT_EQ(p->WM.wPlacement, 100);
    // A driver test program prints without a watermark.
    g_IsDTM = 1;
    EXPECT_EQ(WM_SetJobWatermark(p), 0);
    g_IsDTM = 0;
    EXPECT_EQ(p->dwFlags & (PDEV_TEXT_WATERMARK | PDEV_IMAGE_WATERMARK), 0u);
}

// --- the picture chain -----------------------------------------------------------

TEST_F(WmOverlay, PictureChainKeepsFitsOrTilesThePicture) {
    // 1000 x 500: a black left half, a white right half.
    const std::u16string picture = Shared(u"half.bmp");
    ASSERT_TRUE(WritePicture(picture, 1000, 500, [](int x, int) { return x < 500; }));
    const BYTE* table = Enable_GetThresholdTable(128);
    ASSERT_NE(table, nullptr);
    struct Case {
        const char* what;
        int sizeRule, scaleMethod;
        LONG w, h;
    };
    const Case cases[] = {
        {"keep", 0, 0, 1000, 500},
        {"fit", 2, 0, 4768, 2384},  // the box's width, the picture's proportions
        {"tiled", 1, 1, 4768, 6816},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string target = PathOf(MISC_REQ_TEMP_BMP);
        ASSERT_EQ(MISC_CreateOverlayWM(picture.c_str(), target.c_str(), 4768, 6816, 1, 4, table, 128, 128, 4,
                                       c.sizeRule, c.scaleMethod, WM_FLAG_DENSITY | WM_FLAG_HALFTONE),
                  1);
        Overlay o;
        ASSERT_TRUE(LoadInto(target, &o));
        EXPECT_EQ(o.info.width, c.w);
        EXPECT_EQ(o.info.height, c.h);
        // Black stays black and white stays white through density and
        // halftone; the tiles repeat the picture every 1000 x 500 pixels.
        const LONG half = c.w == 4768 && c.sizeRule == 2 ? 2384 : 500;
        EXPECT_GT(o.BlackShare(16, 16, half - 16, std::min<LONG>(c.h, 480)), 0.95);
        EXPECT_EQ(o.BlackShare(half + 16, 16, std::min<LONG>(c.w, 2 * half) - 16, std::min<LONG>(c.h, 480)), 0.0);
        if (c.scaleMethod == 1) {
            EXPECT_GT(o.BlackShare(1016, 516, 1480, 980), 0.95);
            EXPECT_EQ(o.BlackShare(1516, 516, 1980, 980), 0.0);
            EXPECT_GT(o.BlackShare(4016, 6016, 4480, 6480), 0.95);
        }
        MISC_Remove(target.c_str());
    }
}

TEST_F(WmOverlay, PictureChainFailuresWriteNoTarget) {
    const std::u16string picture = Shared(u"p.bmp");
    ASSERT_TRUE(WritePicture(picture, 40, 20, [](int, int) { return true; }));
    const std::u16string junk = Shared(u"junk.png");
    zt::WriteFile(zplat::MapPath(junk), "not a picture at all");
    const BYTE* table = Enable_GetThresholdTable(32);
    const std::u16string target = Shared(u"out.bmp");
    struct Case {
        const char* what;
        std::u16string picture;
        int w, h, scaleMethod;
        const BYTE* table;
        int expected;  // 0: any failure
    };
    const Case cases[] = {
        {"no picture", Shared(u"missing.bmp"), 100, 100, 0, table, WM_OVL_NO_FILE},
        {"empty name", u"", 100, 100, 0, table, WM_OVL_BAD_ARG},
        {"no width", picture, 0, 100, 0, table, WM_OVL_BAD_ARG},
        {"scale method 2", picture, 100, 100, 2, table, WM_OVL_BAD_ARG},
        {"no halftone table", picture, 100, 100, 0, nullptr, WM_OVL_BAD_ARG},
        {"not a picture", junk, 100, 100, 0, table, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = MISC_CreateOverlayWM(c.picture.c_str(), target.c_str(), c.w, c.h, 1, 4, c.table, 32, 32, 1, 0,
                                            c.scaleMethod, WM_FLAG_DENSITY | WM_FLAG_HALFTONE);
        if (c.expected) {
            EXPECT_EQ(rc, c.expected);
        } else {
            EXPECT_LT(rc, 0);
        }
        EXPECT_FALSE(fs::exists(zplat::MapPath(target)));
    }
    // The temporary files of the failed runs are gone.
    size_t bmps = 0;
    for (const auto& e : fs::directory_iterator(zplat::MapPath(PathOf(MISC_REQ_SHARED_FOLDER))))
        if (e.path().extension() == ".bmp" && e.path().filename() != "p.bmp") ++bmps;
    EXPECT_EQ(bmps, 0u);

    // Through the job: a list item whose file opens but is no picture gives
    // no overlay (only a finished chain counts) and the pages pass.
    SetTrace(true);
    Put(u"OverlayItem1", u"Name", u"Junk");
    Put(u"OverlayItem1", u"FullPathName", u"|0|" + junk + u"|1||0|4");
    JobDev d;
    SetDevmodeWatermark(d.pdev.get(), 1, u"Junk", junk);
    ASSERT_EQ(WM_SetJobWatermark(d.pdev.get()), 1);
    EXPECT_EQ(WM_MakeJobOverlay(d.pdev.get()), 0);
    EXPECT_EQ(d.pdev->pWMBits, nullptr);
    EXPECT_TRUE(Traced("MISC_CreateOverlayWM rc = -"));
    EXPECT_FALSE(Traced("LOAD "));
}

// --- the picture on the page: positions and bottom alignment -------------------

TEST_F(WmOverlay, PicturePositionsOnThePageWithBottomAlignment) {
    // 64 x 200: black only in its last 10 lines and its first 4.
    const std::u16string picture = Shared(u"tall.bmp");
    ASSERT_TRUE(WritePicture(picture, 64, 200, [](int, int y) { return y >= 190 || y < 4; }));
    Put(u"OverlayItem1", u"Name", u"Tall");
    Put(u"OverlayItem1", u"FullPathName", u"|0|" + picture + u"|4||0|0");
    JobDev d;
    PDEV* p = d.pdev.get();
    p->curPaper.XPhys = 256;
    p->curPaper.YPhys = 100;  // shorter than the picture
    SetDevmodeWatermark(p, 1, u"Tall", picture);
    ASSERT_EQ(WM_SetJobWatermark(p), 1);
    ASSERT_EQ(WM_MakeJobOverlay(p), 1);
    ASSERT_NE(p->pWMBits, nullptr);
    EXPECT_FALSE(fs::exists(zplat::MapPath(p->wmFileName))) << "the overlay file is deleted after loading";

    for (int position = 0; position <= 8; ++position) {
        SCOPED_TRACE(position);
        Page page(256, 100);
        page.slot.wmKind = SLOT_WM_IMAGE;
        page.slot.wmBits = p->pWMBits;
        page.slot.wmPosition = static_cast<SHORT>(position);
        ASSERT_EQ(WM_ApplyImageWaterMark(&page.slot), 1);
        const LONG x = (position % 3 == 0) ? 0 : (position % 3 == 1) ? 96 : 192;
        const int row = position / 3;
        // Outside the picture's columns nothing changes.
        EXPECT_EQ(page.BlackIn(0, 0, x, 100) + page.BlackIn(x + 64, 0, 256, 100), 0);
        if (row == 0) {
            // Top: the picture's first 100 lines, so its top band only.
            EXPECT_EQ(page.BlackIn(x, 0, x + 64, 4), 4 * 64);
            EXPECT_EQ(page.BlackIn(x, 4, x + 64, 100), 0);
        } else if (row == 1) {
            // Middle: y = (100 - 200) / 2 = -50: lines 50..149, no ink.
            EXPECT_EQ(page.BlackIn(x, 0, x + 64, 100), 0);
        } else {
            // Bottom: the picture's bottom line lies on the page's bottom line.
            EXPECT_EQ(page.BlackIn(x, 90, x + 64, 100), 10 * 64);
            EXPECT_EQ(page.BlackIn(x, 0, x + 64, 90), 0);
        }
    }
    // A text overlay always lies at the top left (it has the page's size).
    Page page(256, 100);
    page.slot.wmKind = SLOT_WM_TEXT;
    page.slot.wmBits = p->pWMBits;
    page.slot.wmPosition = 8;
    ASSERT_EQ(WM_ApplyImageWaterMark(&page.slot), 1);
    EXPECT_EQ(page.BlackIn(0, 0, 64, 4), 4 * 64);
}

// --- text: what the status monitor gets ----------------------------------------

TEST_F(WmOverlay, TextScaleAndOverlaySizeFollowTheSheet) {
    SetTrace(true);  // keeps this job's parameter file to read it back
    InstallScript("exit 1");  // "written", but nothing is: no overlay
    Put(u"Item1", u"Name", u"Draft");
    Put(u"Item1", u"Watermark", u"|0|DRAFT|60|Arial|72|0|45|0");
    struct Case {
        DWORD nup;
        int scale;
    };
    const Case cases[] = {{1, 100}, {2, 70}, {4, 50}, {6, 40}, {9, 33}, {16, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nup);
        JobDev d(c.nup);
        PDEV* p = d.pdev.get();
        SetDevmodeWatermark(p, 0, u"Draft", u"DRAFT");
        ASSERT_EQ(WM_SetJobWatermark(p), 1);
        const std::string temp = zplat::MapPath(PathOf(MISC_REQ_TEMP_FOLDER));
        for (const auto& e : fs::directory_iterator(temp))
            if (e.path().extension() == ".txt") fs::remove(e.path());
        lines_.clear();
        EXPECT_EQ(WM_MakeJobOverlay(p), 0);
        EXPECT_EQ(p->pWMBits, nullptr);
        EXPECT_TRUE(Traced("file size 0 refused!"));
        std::u16string param;
        for (const auto& e : fs::directory_iterator(temp))
            if (e.path().extension() == ".txt") param = zplat::UnmapPath(e.path().string());
        ASSERT_FALSE(param.empty());
        QovWM rec{};
        ASSERT_TRUE(MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyParam, &rec, sizeof rec, param.c_str()));
        EXPECT_EQ(rec.fTextScale, c.scale);
        LONG w = 0, h = 0;
        WM_JobOverlaySize(p, &w, &h);
        EXPECT_EQ(rec.nWidth, w);
        EXPECT_EQ(rec.nHeight, h);
        if (c.nup == 1) {
            EXPECT_EQ(w, 4768);
            EXPECT_EQ(h, 6816);
        } else {
            // The logical page at its N-up scale.
            EXPECT_LT(w, 4768);
            EXPECT_LT(h, 6816);
        }
        EXPECT_EQ(rec.nDstScale, 1);
        EXPECT_EQ(rec.nPageDensity, 4);
        EXPECT_EQ(rec.nMaxPageDensity, 7);
        EXPECT_EQ(lstrcmpW(rec.wmFileName, p->wmFileName), 0);
    }
}

TEST_F(WmOverlay, StatusMonitorThatFailsOrHangsGivesNoOverlayAndATraceLine) {
    SetTrace(true);
    Put(u"Item1", u"Name", u"Draft");
    Put(u"Item1", u"Watermark", u"|0|DRAFT|60|Arial|72|0|45|0");
    JobDev d;
    PDEV* p = d.pdev.get();
    SetDevmodeWatermark(p, 0, u"Draft", u"DRAFT");
    ASSERT_EQ(WM_SetJobWatermark(p), 1);
    struct Case {
        const char* script;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, "status monitor not found"},
        {"exit 1", "file size 0 refused!"},  // ends well but writes nothing
        {"sleep 2\nexit 1", "CreateTextBMP time out!"},
        {"exit 3", "CreateTextBMP fail! exit code = 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.script) InstallScript(c.script);
        lines_.clear();
        EXPECT_EQ(WM_MakeJobOverlay(p), 0);
        EXPECT_EQ(p->pWMBits, nullptr);
        EXPECT_TRUE(Traced(c.line));
    }
    // The pages pass unchanged and say why.
    Page page(64, 8);
    page.slot.wmKind = SLOT_WM_TEXT;
    page.slot.wmBits = p->pWMBits;
    lines_.clear();
    ASSERT_EQ(WM_ApplyImageWaterMark(&page.slot), 1);
    EXPECT_TRUE(Traced("lpWM NULL!"));
    EXPECT_EQ(page.BlackIn(0, 0, 64, 8), 0);
}

// The real status monitor draws the text; the pages with the centred and
// the tiled text at 45 degrees are written for a person to look at.
TEST_F(WmOverlay, RealStatusMonitorCentredAndTiledTextAt45Degrees) {
    zplat::SetClock(nullptr);  // a real program on the real clock
    InstallRealStatusMonitor();
    const std::string dir = ArtifactDir();
    struct Case {
        const char* name;
        const char16_t* list;
    };
    const Case cases[] = {
        {"wm-text-centre-45.png", u"|0|CONFIDENTIAL|100|Arial|96|1|45|0"},
        {"wm-text-tiled-45.png", u"|0|CONFIDENTIAL|100|Arial|48|1|45|1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(u"Item1", u"Name", u"Secret");
        Put(u"Item1", u"Watermark", c.list);
        JobDev d;
        PDEV* p = d.pdev.get();
        SetDevmodeWatermark(p, 0, u"Secret", u"CONFIDENTIAL");
        ASSERT_EQ(WM_SetJobWatermark(p), 1);
        ASSERT_EQ(WM_MakeJobOverlay(p), 1);
        Page page(4768, 6816);
        page.slot.wmKind = SLOT_WM_TEXT;
        page.slot.wmBits = p->pWMBits;
        ASSERT_EQ(WM_ApplyImageWaterMark(&page.slot), 1);
        const std::string png = dir + "/" + c.name;
        ASSERT_TRUE(WritePng(png, page.bits.data(), 4768, 6816, static_cast<LONG>(page.slot.fmWidthBytes)));
        std::printf("watermark page for a person to look at: %s\n", png.c_str());
        // Ink in thirds of the page (3 x 3).
        long third[3][3] = {};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                third[r][k] = page.BlackIn(k * 1589, r * 2272, (k + 1) * 1589, (r + 1) * 2272);
        if (std::strstr(c.name, "centre")) {
            // One line through the middle, rising to the right: the middle
            // third holds ink, the top-left and bottom-right corners none.
            EXPECT_GT(third[1][1], 2000);
            EXPECT_EQ(third[0][0], 0);
            EXPECT_EQ(third[2][2], 0);
            // Rising: more ink at the bottom left than at the top left.
            EXPECT_GE(third[2][0], third[0][0]);
        } else {
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) EXPECT_GT(third[r][k], 500) << "third " << r << "," << k;
        }
    }
}

// --- lifetime --------------------------------------------------------------------

TEST_F(WmOverlay, OverlayStaysValidWhilePagesStillUseIt) {
    const std::u16string picture = Shared(u"p.bmp");
    ASSERT_TRUE(WritePicture(picture, 64, 8, [](int, int) { return true; }));
    Put(u"OverlayItem1", u"Name", u"P");
    Put(u"OverlayItem1", u"FullPathName", u"|0|" + picture + u"|4||0|0");
    JobDev d;
    PDEV* p = d.pdev.get();
    p->curPaper.XPhys = 64;
    p->curPaper.YPhys = 8;
    SetDevmodeWatermark(p, 1, u"P", picture);
    ASSERT_EQ(WM_SetJobWatermark(p), 1);
    ASSERT_EQ(WM_MakeJobOverlay(p), 1);
    LPBYTE first = p->pWMBits;

    // A page of the pipeline is still being processed with the first overlay.
    PAGESLOT* busy = Pdev_Slot(p, 3);
    busy->wmBits = first;
    busy->wmKind = SLOT_WM_IMAGE;
    Slot_SetFlag(busy, SLOT_STARTED);

    // The page size changes: a new overlay; the first one is retired, not freed.
    ASSERT_EQ(WM_MakeJobOverlay(p), 1);
    EXPECT_NE(p->pWMBits, nullptr);
    EXPECT_EQ(WM_RetiredCount(p), 1);
    // The busy page still reads it (ASan would see a freed block here).
    Page page(64, 8);
    page.slot.wmKind = SLOT_WM_IMAGE;
    page.slot.wmBits = busy->wmBits;
    ASSERT_EQ(WM_ApplyImageWaterMark(&page.slot), 1);
    EXPECT_EQ(page.BlackIn(0, 0, 64, 8), 64 * 8);
    EXPECT_EQ(WM_ReleaseRetiredOverlays(p), 1);

    // Once the page has gone the retired overlay is freed.
    Slot_SetFlag(busy, 0);
    EXPECT_EQ(WM_ReleaseRetiredOverlays(p), 0);
    EXPECT_EQ(WM_RetiredCount(p), 0);

    // Retired overlays pass with the job to a new context and are freed at
    // its end.
    Slot_SetFlag(busy, SLOT_STARTED);
    busy->wmBits = p->pWMBits;
    WM_RetireOverlay(p);
    EXPECT_EQ(p->pWMBits, nullptr);
    EXPECT_EQ(WM_RetiredCount(p), 1);
    JobDev next;
    WM_MoveOverlays(p, next.pdev.get());
    EXPECT_EQ(WM_RetiredCount(p), 0);
    EXPECT_EQ(WM_RetiredCount(next.pdev.get()), 1);
    WM_FreeOverlays(next.pdev.get());
    EXPECT_EQ(WM_RetiredCount(next.pdev.get()), 0);
    Slot_SetFlag(busy, 0);
}

TEST_F(WmOverlay, ResetPdevMovesTheOverlayAndMakesANewOneForANewPageSize) {
    const std::u16string picture = Shared(u"p.bmp");
    ASSERT_TRUE(WritePicture(picture, 32, 32, [](int x, int y) { return x == y; }));
    Put(u"OverlayItem1", u"Name", u"P");
    // Tiled: the overlay has exactly the page's size.
    Put(u"OverlayItem1", u"FullPathName", u"|0|" + picture + u"|4||1|0");

    auto startedJob = [&](JobDev& d) {
        PDEV* p = d.pdev.get();
        SetDevmodeWatermark(p, 1, u"P", picture);
        ASSERT_EQ(WM_SetJobWatermark(p), 1);
        ASSERT_EQ(WM_MakeJobOverlay(p), 1);
        p->dwFlags |= PDEV_JOB_STARTED;
        p->ThreadJBIGMax = 4;
    };
    // Same paper: the overlay itself moves.
    {
        JobDev old(4), now(4);
        startedJob(old);
        LPBYTE overlay = old.pdev->pWMBits;
        PAGEBUFFER& sheet = old.pdev->NUPBuf[2];
        sheet.pBits = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, 64));
        sheet.widthBytes = 8;
        sheet.lines = 8;
        LPBYTE sheetBits = sheet.pBits;
        old.pdev->nupIndex = 2;
        old.pdev->epPageCount = 1;
        ASSERT_TRUE(DrvResetPDEV(reinterpret_cast<DHPDEV>(old.pdev.get()), reinterpret_cast<DHPDEV>(now.pdev.get())));
        EXPECT_EQ(now.pdev->pWMBits, overlay);
        EXPECT_EQ(old.pdev->pWMBits, nullptr);
        EXPECT_EQ(now.pdev->dwFlags & PDEV_IMAGE_WATERMARK, PDEV_IMAGE_WATERMARK);
        EXPECT_EQ(now.pdev->NUPBuf[2].pBits, sheetBits);
        EXPECT_EQ(old.pdev->NUPBuf[2].pBits, nullptr);
        EXPECT_EQ(now.pdev->nupIndex, 2);
    }
    // A new paper: a new overlay of the new page's size.
    {
        JobDev old(1, DMPAPER_A4), now(1, DMPAPER_A5);
        startedJob(old);
        WM_OVERLAYINFO before{};
        ASSERT_EQ(WM_ValidateOverlay(old.pdev->pWMBits, GlobalSize(old.pdev->pWMBits), 0, 0, &before), 1);
        EXPECT_EQ(before.width, 4768);
        ASSERT_TRUE(DrvResetPDEV(reinterpret_cast<DHPDEV>(old.pdev.get()), reinterpret_cast<DHPDEV>(now.pdev.get())));
        ASSERT_NE(now.pdev->pWMBits, nullptr);
        WM_OVERLAYINFO after{};
        ASSERT_EQ(WM_ValidateOverlay(now.pdev->pWMBits, GlobalSize(now.pdev->pWMBits), 0, 0, &after), 1);
        EXPECT_EQ(after.width, static_cast<LONG>(now.pdev->curPaper.XPhys));
        EXPECT_EQ(after.height, static_cast<LONG>(now.pdev->curPaper.YPhys));
        EXPECT_LT(after.width, before.width);
        EXPECT_EQ(old.pdev->pWMBits, nullptr);
        EXPECT_EQ(WM_RetiredCount(now.pdev.get()), 0);
    }
}

}  // namespace
