// Watermarks of the render library: the list file's text and image items,
// the search by name, the status monitor's parameter file, the real status
// monitor making a text overlay, the overlay checks, and the AND of an
// overlay into a page.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "overlay/wmlist.h"
#include "pdev.h"
#include "testroot.h"

#include "win32/windows.h"
#include "zplat/hooks.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

std::u16string PathOf(DWORD request) {
    WCHAR buf[MAX_PATH] = {};
    if (!MISC_GetPathName(buf, MAX_PATH, request)) return u"";
    return buf;
}

class Wm : public ::testing::Test {
protected:
    void SetUp() override {
        list_ = PathOf(MISC_REQ_WMLIST);
        ASSERT_FALSE(list_.empty());
    }
    void TearDown() override {
        zplat::SetDebugOutputHook(nullptr);
        if (traceOn_) {
            SetTrace(false);
        }
    }
    // The render library's trace, captured (keeps the temporary files).
    void SetTrace(bool on) {
        const std::u16string sw = PathOf(MISC_REQ_SHARED_FOLDER) + u"QovPrinter.ini";
        WritePrivateProfileStringW(u"Debug", u"DebugLevel", on ? u"1" : u"0", sw.c_str());
        WritePrivateProfileStringW(u"Debug", u"Drv", on ? u"1" : u"0", sw.c_str());
        Dbg_Init(DBG_MODULE_DRV, PathOf(MISC_REQ_SETTINGS).c_str());
        traceOn_ = on;
        lines_.clear();
        if (on) {
            zplat::SetDebugOutputHook([this](const std::u16string& l) { lines_.push_back(Utf16ToUtf8(l)); });
        } else {
            zplat::SetDebugOutputHook(nullptr);
        }
    }
    bool Traced(const std::string& part) const {
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    void Put(const std::u16string& section, const std::u16string& key, const std::u16string& value) {
        ASSERT_TRUE(WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), list_.c_str()));
    }
    // A picture file that exists (its content does not matter to the list).
    std::u16string Picture(const std::u16string& name) {
        const std::u16string p = PathOf(MISC_REQ_SHARED_FOLDER) + name;
        zt::WriteFile(zplat::MapPath(p), "picture");
        return p;
    }

    zt::TempRoot root_;
    zt::FakeClockScope clock_;  // temporary names wait a random while
    std::u16string list_;
    bool traceOn_ = false;
    std::vector<std::string> lines_;
};

// --- text field lists ---------------------------------------------------------

TEST_F(Wm, TextFieldLists) {
    const std::u16string text259(259, u'T'), text260(260, u'T');
    struct Case {
        std::u16string list;
        int rc;
        int density = 0, size = 0, style = 0, angle = 0, placement = 0;
    };
    const Case cases[] = {
        {u"|0|SAMPLE|70|Arial|72|0|45|0", 0, 60, 72, 0, 45, 0},
        {u"|0|SAMPLE|100|Courier New|288|3|360|1", 0, 100, 288, 3, 360, 1},
        {u"|0|SAMPLE|20|Arial|1|0", 0, 20, 1, 0, 45, 0},          // angle and placement: defaults
        {u"|0|SAMPLE|60|Arial|72|2|90", 0, 60, 72, 2, 90, 0},     // placement: default
        {u"|0|SAMPLE|60|Arial|72|0|0|0|junk|more", 0, 60, 72, 0, 0, 0},  // further fields ignored
        {u"|1|SAMPLE|60|Arial|72|0", WM_ERR_ITEM},                // kind
        {u"|0|SAMPLE|60|Arial|72", WM_ERR_ITEM},                  // five fields
        {u"|0|SAMPLE|10|Arial|72|0", WM_ERR_ITEM},                // darkness 0 after rounding
        {u"|0|SAMPLE|120|Arial|72|0", WM_ERR_ITEM},
        {u"|0|SAMPLE|60|Arial|0|0", WM_ERR_ITEM},
        {u"|0|SAMPLE|60|Arial|289|0", WM_ERR_ITEM},
        {u"|0|SAMPLE|60|Arial|72|4", WM_ERR_ITEM},
        {u"|0|SAMPLE|60|Arial|72|0|361", WM_ERR_ITEM},
        {u"|0|SAMPLE|60|Arial|72|0|45|2", WM_ERR_ITEM},
        {u"|0|SAMPLE|60|" + std::u16string(32, u'F') + u"|72|0", WM_ERR_ITEM},  // face of 32
        {u"|0|" + text260 + u"|60|Arial|72|0", WM_ERR_ITEM},                    // text of 260
        {u"|0|" + text259 + u"|60|Arial|72|0", 0, 60, 72, 0, 45, 0},
        {u"", WM_ERR_ITEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.list.substr(0, 60)));
        TyWM item;
        std::memset(&item, 0xAB, sizeof item);
        ASSERT_EQ(MISC_ParseTextWMStr(c.list.c_str(), &item), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(item.valid, 1);
            EXPECT_EQ(item.kind, 0);
            EXPECT_EQ(item.wDensity, c.density);
            EXPECT_EQ(item.wFontSize, c.size);
            EXPECT_EQ(item.wStyle, c.style);
            EXPECT_EQ(item.wAngleDegree, c.angle);
            EXPECT_EQ(item.wPlacement, c.placement);
        } else {
            // Refused: back at the text defaults, nothing half-filled.
            TyWM defaults;
            WM_InitItem(&defaults, WM_KIND_TEXT);
            EXPECT_EQ(std::memcmp(&item, &defaults, sizeof item), 0);
        }
    }
    // A field list longer than 519 characters is refused, not cut.
    const std::u16string padded = u"|0|SAMPLE|60|Arial|72|0|45|0|" + std::u16string(520 - 29, u'x');
    ASSERT_EQ(padded.size(), 520u);
    TyWM item;
    EXPECT_EQ(MISC_ParseTextWMStr(padded.c_str(), &item), WM_ERR_ITEM);
    EXPECT_EQ(MISC_ParseTextWMStr(padded.substr(0, 519).c_str(), &item), 0);
    EXPECT_EQ(MISC_ParseTextWMStr(u"|0|SAMPLE|60|Arial|72|0", nullptr), WM_ERR_ITEM);
    // The texts land at their record offsets.
    ASSERT_EQ(MISC_ParseTextWMStr(u"|0|SAMPLE|60|Courier New|72|0", &item), 0);
    const BYTE* raw = reinterpret_cast<const BYTE*>(&item);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(raw + 132)), u"SAMPLE");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(raw + 656)), u"Courier New");
}

TEST_F(Wm, Defaults) {
    TyWM t, i;
    WM_InitItem(&t, WM_KIND_TEXT);
    WM_InitItem(&i, WM_KIND_IMAGE);
    EXPECT_EQ(t.valid, 0);
    EXPECT_EQ(t.szName[0], 0);
    EXPECT_EQ(t.wDensity, 60);
    EXPECT_EQ(std::u16string(t.szFaceName), u"Arial");
    EXPECT_EQ(t.wFontSize, 72);
    EXPECT_EQ(t.wAngleDegree, 45);
    EXPECT_EQ(t.wPlacement, 0);
    EXPECT_EQ(i.wDensity, 1);
    EXPECT_EQ(i.wResize, 0);
    EXPECT_EQ(i.wPosition, 0);
    EXPECT_EQ(i.wAngleDegree, 0);
    EXPECT_EQ(i.wPlacement, 100);
    EXPECT_EQ(std::u16string(i.szFaceName), u"Arial");
}

// --- image field lists --------------------------------------------------------

TEST_F(Wm, ImageFieldLists) {
    SetTrace(true);
    const std::u16string pic = Picture(u"logo.png");
    const std::u16string thumb = PathOf(MISC_REQ_SHARED_FOLDER) + u"thumb.bmp";
    struct Case {
        std::u16string list;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {u"|1|" + pic + u"|3||2|8|0|100|" + thumb + u"|4|2", nullptr},
        {u"|1|" + pic + u"|0||0|0", nullptr},
        {u"|1||3||2|8", "ERROR szString is NULL!"},
        {u"|1|" + pic + u".gone|3||2|8", "ERROR file not exist!"},
        {u"|1|" + pic + u"|5||2|8", "ERROR wDensity out of range!"},
        {u"|1|" + pic + u"|3||3|8", "ERROR wResize out of range!"},
        {u"|1|" + pic + u"|3||2|9", "ERROR wPosition out of range!"},
        {u"|1|" + pic + u"|3||2|-1", "ERROR wPosition out of range!"},
        {u"|1|" + pic + u"|3||2|8|0|100|" + thumb + u"|5|2", "ERROR wThumbnailDensity out of range!"},
        {u"|1|" + pic + u"|3||2|8|0|100|" + thumb + u"|4|3", "ERROR wThumbnailResize out of range!"},
        {u"|1|" + pic + u"|3||2|8|0|100|" + std::u16string(260, u'p'), "ERROR thumbnail path too long!"},
        {u"|1|" + pic + u"|3||2", "ERROR too few fields!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.list.substr(0, 80)));
        lines_.clear();
        TyWM item;
        const int rc = WM_ParseImageWMStr(c.list.c_str(), &item);
        if (!c.message) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(item.valid, 1);
            EXPECT_EQ(std::u16string(item.szString), pic);
            EXPECT_EQ(item.wPlacement, 100);
        } else {
            EXPECT_EQ(rc, WM_ERR_ITEM);
            EXPECT_TRUE(Traced(c.message));
            EXPECT_EQ(item.valid, 0);
        }
    }
    TyWM item;
    ASSERT_EQ(WM_ParseImageWMStr((u"|1|" + pic + u"|3||2|8|0|100|" + thumb + u"|4|2").c_str(), &item), 0);
    EXPECT_EQ(item.wDensity, 3);
    EXPECT_EQ(item.wResize, 2);
    EXPECT_EQ(item.wPosition, 8);
    EXPECT_EQ(std::u16string(item.szThumbnail), thumb);
    EXPECT_EQ(item.wThumbnailDensity, 4);
    EXPECT_EQ(item.wThumbnailResize, 2);
}

// --- the list file ------------------------------------------------------------

TEST_F(Wm, ListReadsEveryItemSectionWithoutGapsOrDuplicates) {
    SetTrace(true);
    Put(u"Watermarks", u"NumberOfItems", u"1");  // stale: every section is tried
    Put(u"Item1", u"Name", u"Draft");
    Put(u"Item1", u"Watermark", u"|0|DRAFT|60|Arial|72|0|45|0");
    Put(u"Item2", u"Name", u"");  // skipped
    Put(u"Item2", u"Watermark", u"|0|X|60|Arial|72|0");
    Put(u"Item3", u"Name", u"Broken");  // refused
    Put(u"Item3", u"Watermark", u"|0|X|60|Arial|72");
    Put(u"Item4", u"Name", u"DRAFT");  // same name and text ignoring case: dropped
    Put(u"Item4", u"Watermark", u"|0|draft|80|Arial|36|1|0|1");
    Put(u"Item5", u"Name", std::u16string(64, u'n'));  // name too long: refused
    Put(u"Item5", u"Watermark", u"|0|LONG|60|Arial|72|0");
    Put(u"Item6", u"Name", std::u16string(63, u'n'));
    Put(u"Item6", u"Watermark", u"|0|LONG|60|Arial|72|0");
    Put(u"Item7", u"Name", u"NoList");  // empty field list: skipped
    Put(u"Item8", u"Name", std::u16string(2000, u'N'));  // far too long: refused, not cut to a match
    Put(u"Item8", u"Watermark", u"|0|HUGE|60|Arial|72|0");
    Put(u"Item9", u"Name", u"HugeList");
    Put(u"Item9", u"Watermark", u"|0|HUGE|60|Arial|72|0|45|0|" + std::u16string(1500, u'x'));
    Put(u"Item19", u"Name", u"Last");
    Put(u"Item19", u"Watermark", u"|0|LAST|40|Arial|12|1");
    Put(u"Item20", u"Name", u"BeyondCapacity");
    Put(u"Item20", u"Watermark", u"|0|NO|40|Arial|12|1");

    TyWM items[WM_TEXT_CAPACITY];
    for (auto& it : items) WM_InitItem(&it, WM_KIND_TEXT);
    int count = 0;
    EXPECT_EQ(WM_ReadWaterMark(1, items, WM_TEXT_CAPACITY, &count), 4);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::u16string(items[1].szName), u"Draft");
    EXPECT_EQ(std::u16string(items[2].szName), std::u16string(63, u'n'));
    EXPECT_EQ(std::u16string(items[3].szName), u"Last");
    EXPECT_EQ(items[3].wDensity, 40);
    EXPECT_EQ(items[4].valid, 0);  // the dropped duplicate's place was reused, then reset
    EXPECT_TRUE(Traced("ERROR found same WM item!"));
    EXPECT_TRUE(Traced("nItemCount = 4"));

    // Image items come from their own sections.
    const std::u16string pic = Picture(u"seal.png");
    Put(u"OverlayItem2", u"Name", u"Seal");
    Put(u"OverlayItem2", u"FullPathName", u"|1|" + pic + u"|2||1|4");
    Put(u"OverlayItem3", u"Name", u"Gone");
    Put(u"OverlayItem3", u"FullPathName", u"|1|" + pic + u"x|2||1|4");
    TyWM images[WM_IMAGE_CAPACITY];
    for (auto& it : images) WM_InitItem(&it, WM_KIND_IMAGE);
    EXPECT_EQ(WM_ReadWaterMark(0, images, WM_IMAGE_CAPACITY, &count), 2);
    EXPECT_EQ(std::u16string(images[1].szName), u"Seal");
    EXPECT_EQ(images[1].wPosition, 4);
    EXPECT_TRUE(Traced("ERROR file not exist!"));
}

TEST_F(Wm, ReadFromNameMatchesNameAndTextExactly) {
    Put(u"Item1", u"Name", u"Draft");
    Put(u"Item1", u"Watermark", u"|0|DRAFT|60|Arial|72|0|30|1");
    Put(u"Item2", u"Name", u"draft");  // duplicate ignoring case: dropped
    Put(u"Item2", u"Watermark", u"|0|draft|60|Arial|72|0");
    TyWM out;
    ASSERT_EQ(WM_ReadWMFromName(u"Draft", u"DRAFT", WM_KIND_TEXT, &out), 1);
    EXPECT_EQ(out.valid, 1);
    EXPECT_EQ(out.wAngleDegree, 30);
    EXPECT_EQ(out.wPlacement, 1);
    for (auto [name, text] : {std::pair{u"draft", u"draft"}, {u"Draft", u"Draft"}, {u"Nothing", u"DRAFT"}}) {
        SCOPED_TRACE(Utf16ToUtf8(name));
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(WM_ReadWMFromName(name, text, WM_KIND_TEXT, &out), 0);
        TyWM defaults;
        WM_InitItem(&defaults, WM_KIND_TEXT);
        EXPECT_EQ(std::memcmp(&out, &defaults, sizeof out), 0);
    }
    // Image kind searches the image items only.
    const std::u16string pic = Picture(u"a.png");
    Put(u"OverlayItem1", u"Name", u"Draft");
    Put(u"OverlayItem1", u"FullPathName", u"|1|" + pic + u"|2||1|4");
    EXPECT_EQ(WM_ReadWMFromName(u"Draft", u"DRAFT", WM_KIND_IMAGE, &out), 0);
    ASSERT_EQ(WM_ReadWMFromName(u"Draft", pic.c_str(), WM_KIND_IMAGE, &out), 1);
    EXPECT_EQ(out.wResize, 1);
    EXPECT_EQ(out.wPlacement, 100);
}

// --- the parameter file -------------------------------------------------------

std::vector<BYTE> Table(int n) {
    std::vector<BYTE> t(static_cast<size_t>(n) * n);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<BYTE>((i * 37 + 11) % 256);
    return t;
}

TEST_F(Wm, ParameterFileRoundTrip) {
    TyWM wm;
    ASSERT_EQ(MISC_ParseTextWMStr(u"|0|CONFIDENTIAL|80|Arial|48|1|30|1", &wm), 0);
    StringCchCopyW(wm.szName, 64, u"Conf");
    // Unterminated texts in the record are terminated in what is sent.
    TyWM raw = wm;
    for (auto& c : raw.szFaceName) c = u'F';
    const std::u16string param = PathOf(MISC_BASE_USERTEMP | MISC_PATH_TEMP_TXT);
    const std::u16string overlay = PathOf(MISC_REQ_TEMP_BMP);
    const std::vector<BYTE> table = Table(32);
    ASSERT_EQ(WM_CreateTextBMP_SaveIni_New(param.c_str(), overlay.c_str(), &raw, 2400, 3300, 1, 4, 7,
                                           WM_TextScale(2), table.data(), 32, 32),
              1);
    QovWM back;
    ASSERT_EQ(MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyParam, &back, sizeof back, param.c_str()), 1);
    QovWM expect;
    ASSERT_EQ(WM_FillQovWM(&expect, &raw, overlay.c_str(), 2400, 3300, 1, 4, 7, 70, 32, 32), 1);
    EXPECT_EQ(std::memcmp(&back, &expect, sizeof back), 0);
    EXPECT_EQ(back.nWidth, 2400);
    EXPECT_EQ(back.nHeight, 3300);
    EXPECT_EQ(back.nDstScale, 1);
    EXPECT_EQ(back.nPageDensity, 4);
    EXPECT_EQ(back.nMaxPageDensity, 7);
    EXPECT_EQ(back.fTextScale, 70);
    EXPECT_EQ(back.nTableW, 32);
    EXPECT_EQ(std::u16string(back.wmFileName), overlay);
    WCHAR face[40];
    QovWM_GetFace(&back, face, 40);
    EXPECT_EQ(std::u16string(face), std::u16string(31, u'F'));
    EXPECT_EQ(QovWM_GetWord(&back, TYWM_OFF_DENSITY), 80);
    EXPECT_EQ(QovWM_GetWord(&back, TYWM_OFF_ANGLE), 30);
    EXPECT_EQ(QovWM_GetWord(&back, TYWM_OFF_PLACEMENT), 1);
    // The record's name and the rest of the TyWM part are passed on whole.
    EXPECT_EQ(std::memcmp(back.TyWM, &wm, offsetof(TyWM, szFaceName)), 0);
    std::vector<BYTE> tableBack(32 * 32);
    ASSERT_EQ(MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyWmTable, tableBack.data(), 32 * 32, param.c_str()), 1);
    EXPECT_EQ(tableBack, table);
    WCHAR text[300] = {};
    GetPrivateProfileStringW(kSecJobInfo, kKeyText, u"", text, 300, param.c_str());
    EXPECT_EQ(std::u16string(text), u"CONFIDENTIAL");

    // Refused: no table, a table that is not square or out of range, an
    // overlay path too long for the record.
    EXPECT_EQ(WM_CreateTextBMP_SaveIni_New(param.c_str(), overlay.c_str(), &wm, 10, 10, 1, 4, 7, 100, nullptr, 32, 32), 0);
    EXPECT_EQ(WM_CreateTextBMP_SaveIni_New(param.c_str(), overlay.c_str(), &wm, 10, 10, 1, 4, 7, 100, table.data(), 32, 16), 0);
    EXPECT_EQ(WM_CreateTextBMP_SaveIni_New(param.c_str(), overlay.c_str(), &wm, 10, 10, 1, 4, 7, 100, table.data(), 8, 8), 0);
    const std::u16string longPath = u"C:\\" + std::u16string(257, u'p');
    EXPECT_EQ(WM_CreateTextBMP_SaveIni_New(param.c_str(), longPath.c_str(), &wm, 10, 10, 1, 4, 7, 100, table.data(), 32, 32), 0);
}

TEST_F(Wm, TextScaleByPagesPerSheet) {
    const std::pair<DWORD, int> cases[] = {{1, 100}, {2, 70}, {4, 50}, {6, 40}, {9, 33}, {16, 25}, {0, 100}};
    for (auto [nup, scale] : cases) EXPECT_EQ(WM_TextScale(nup), scale) << nup;
}

// --- the overlay bitmap -------------------------------------------------------

// A 1-bit BMP file image; pixel (x, y) black when black(x, y); y = 0 is the
// top line.
std::string MakeBmp(int w, int h, const std::function<bool(int, int)>& black, bool topDown = false) {
    const int lb = (w + 31) / 32 * 4;
    const DWORD off = 14 + 40 + 8;
    const DWORD size = off + static_cast<DWORD>(lb * h);
    std::string b(size, '\0');
    auto u16 = [&](size_t at, unsigned v) { b[at] = char(v & 0xFF); b[at + 1] = char(v >> 8 & 0xFF); };
    auto u32 = [&](size_t at, unsigned v) { u16(at, v & 0xFFFF); u16(at + 2, v >> 16); };
    b[0] = 'B';
    b[1] = 'M';
    u32(2, size);
    u32(10, off);
    u32(14, 40);
    u32(18, static_cast<unsigned>(w));
    u32(22, static_cast<unsigned>(topDown ? -h : h));
    u16(26, 1);
    u16(28, 1);
    u32(34, static_cast<unsigned>(lb * h));
    // palette: 0 black, 1 white
    b[58] = b[59] = b[60] = char(0xFF);
    for (int y = 0; y < h; ++y) {
        const int stored = topDown ? y : h - 1 - y;
        for (int x = 0; x < w; ++x) {
            if (!black(x, y)) b[off + stored * lb + x / 8] |= char(0x80 >> (x % 8));
        }
    }
    return b;
}
const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

TEST_F(Wm, OverlayChecksRefuseMalformedBitmaps) {
    const auto diag = [](int x, int y) { return x == y; };
    const std::string good = MakeBmp(40, 30, diag);
    WM_OVERLAYINFO info{};
    ASSERT_EQ(WM_ValidateOverlay(Bytes(good), good.size(), 40, 30, &info), 1);
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.height, 30);
    EXPECT_EQ(info.lineBytes, 8u);
    EXPECT_EQ(info.offBits, 62u);
    EXPECT_EQ(WM_ValidateOverlay(Bytes(good), good.size(), 0, 0, &info), 1);

    struct Case {
        const char* name;
        std::function<void(std::string&)> spoil;
        size_t size;  // 0: the spoilt file's size
        LONG w = 0, h = 0;
    };
    auto put32 = [](std::string& b, size_t at, unsigned v) {
        for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i) & 0xFF);
    };
    const Case cases[] = {
        {"truncated", [&](std::string& b) { b.resize(b.size() - 1); put32(b, 2, b.size()); }, 0},
        {"short read", [](std::string&) {}, good.size() - 10},
        {"size field", [&](std::string& b) { put32(b, 2, b.size() + 1); }, 0},
        {"not BM", [](std::string& b) { b[1] = 'A'; }, 0},
        {"8 bits", [](std::string& b) { b[28] = 8; }, 0},
        {"planes", [](std::string& b) { b[26] = 2; }, 0},
        {"compressed", [](std::string& b) { b[30] = 1; }, 0},
        {"offset past end", [&](std::string& b) { put32(b, 10, b.size() + 4); }, 0},
        {"pixels past end", [&](std::string& b) { put32(b, 10, 62 + 8); }, 0},
        {"header size", [&](std::string& b) { put32(b, 14, 0x7FFFFFF0u); }, 0},
        {"small header", [&](std::string& b) { put32(b, 14, 12); }, 0},
        {"height", [&](std::string& b) { put32(b, 22, 31); }, 0},
        {"width 0", [&](std::string& b) { put32(b, 18, 0); }, 0},
        {"inverted palette", [](std::string& b) { b[54] = b[55] = b[56] = char(0xFF); b[58] = b[59] = b[60] = 0; }, 0},
        {"not the page size", [](std::string&) {}, 0, 41, 30},
        {"not the page height", [](std::string&) {}, 0, 40, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = good;
        c.spoil(b);
        const size_t n = c.size ? c.size : b.size();
        EXPECT_EQ(WM_ValidateOverlay(Bytes(b), n, c.w, c.h, &info), 0);
    }
    EXPECT_EQ(WM_ValidateOverlay(nullptr, 100, 0, 0, &info), 0);
}

TEST_F(Wm, LoadedOverlayHasItsTopLineFirst) {
    const auto topRow = [](int, int y) { return y == 0; };
    for (bool topDown : {false, true}) {
        SCOPED_TRACE(topDown);
        const std::string bmp = MakeBmp(20, 10, topRow, topDown);
        const std::u16string path = PathOf(MISC_REQ_TEMP_BMP);
        zt::WriteFile(zplat::MapPath(path), bmp);
        LPBYTE bits = WM_LoadOverlay(path.c_str(), 20, 10);
        ASSERT_NE(bits, nullptr);
        EXPECT_EQ(bits[62], 0x00);      // top line: black
        EXPECT_EQ(bits[62] & 0x0F, 0);
        EXPECT_EQ(bits[62 + 4], 0xFF);  // the next line: white
        EXPECT_EQ(GlobalSize(bits), bmp.size());
        GlobalFree(bits);
        // A cut file and a file of another size are not used.
        zt::WriteFile(zplat::MapPath(path), bmp.substr(0, bmp.size() - 4));
        EXPECT_EQ(WM_LoadOverlay(path.c_str(), 20, 10), nullptr);
        zt::WriteFile(zplat::MapPath(path), bmp);
        EXPECT_EQ(WM_LoadOverlay(path.c_str(), 24, 10), nullptr);
    }
    EXPECT_EQ(WM_LoadOverlay(u"C:\\nowhere\\x.bmp", 0, 0), nullptr);
}

// --- applying -----------------------------------------------------------------

TEST_F(Wm, OverlayOrigin) {
    LONG x = -1, y = -1;
    WM_OverlayOrigin(4768, 6816, 1000, 500, 4, &x, &y);
    EXPECT_EQ(x, 1880);  // 1884 truncated to a multiple of 8
    EXPECT_EQ(y, 3158);
    WM_OverlayOrigin(4768, 6816, 1000, 7000, 8, &x, &y);
    EXPECT_EQ(x, 3768);
    EXPECT_EQ(y, 6816 - 7000);  // bottom line on the page's bottom line
    WM_OverlayOrigin(100, 100, 300, 50, 2, &x, &y);
    EXPECT_EQ(x, 0);  // wider than the page: from the left edge
    EXPECT_EQ(y, 0);
    WM_OverlayOrigin(100, 100, 10, 10, 0, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

// Every case is compared with a pixel-by-pixel model; the page lies in a
// larger buffer whose guard bytes and padding bits must stay as they were.
TEST_F(Wm, OverlayPlacementMatchesModelAndStaysOnThePage) {
    std::mt19937 rng(7);
    struct Size {
        int w, h;
    };
    const Size pages[] = {{64, 40}, {61, 37}, {9, 5}};
    const Size marks[] = {{16, 8}, {13, 7}, {61, 37}, {100, 80}, {1, 1}, {70, 3}};
    for (const Size& pg : pages) {
        for (const Size& mk : marks) {
            for (int pos = 0; pos <= 8; ++pos) {
                SCOPED_TRACE(testing::Message() << pg.w << "x" << pg.h << " " << mk.w << "x" << mk.h << " p" << pos);
                const auto ink = [&](int x, int y) { return (x * 7 + y * 3) % 5 == 0; };
                const std::string bmp = MakeBmp(mk.w, mk.h, ink);
                const std::u16string path = PathOf(MISC_REQ_TEMP_BMP);
                zt::WriteFile(zplat::MapPath(path), bmp);
                LPBYTE ov = WM_LoadOverlay(path.c_str(), 0, 0);
                ASSERT_NE(ov, nullptr);
                const int stride = (pg.w + 7) / 8 + 1;  // one spare byte a line
                const size_t guard = 16;
                std::vector<BYTE> buf(guard * 2 + static_cast<size_t>(stride) * pg.h);
                for (auto& b : buf) b = static_cast<BYTE>(rng() | 0x11);
                const std::vector<BYTE> before = buf;
                WM_PAGEVIEW page{buf.data() + guard, static_cast<size_t>(stride) * pg.h, pg.w, pg.h, stride};
                ASSERT_EQ(WM_ApplyOverlay(&page, ov, bmp.size(), pos), 1);
                LONG ox = 0, oy = 0;
                WM_OverlayOrigin(pg.w, pg.h, mk.w, mk.h, pos, &ox, &oy);
                for (size_t i = 0; i < guard; ++i) {
                    ASSERT_EQ(buf[i], before[i]);
                    ASSERT_EQ(buf[buf.size() - 1 - i], before[buf.size() - 1 - i]);
                }
                for (int y = 0; y < pg.h; ++y) {
                    for (int bit = 0; bit < stride * 8; ++bit) {
                        const size_t at = guard + static_cast<size_t>(y) * stride + bit / 8;
                        const BYTE mask = static_cast<BYTE>(0x80 >> (bit % 8));
                        bool expectWhite = before[at] & mask;
                        const int wx = bit - ox, wy = y - oy;
                        if (bit < pg.w && wx >= 0 && wx < mk.w && wy >= 0 && wy < mk.h && ink(wx, wy)) {
                            expectWhite = false;
                        }
                        ASSERT_EQ((buf[at] & mask) != 0, expectWhite) << "x " << bit << " y " << y;
                    }
                }
                GlobalFree(ov);
            }
        }
    }
}

TEST_F(Wm, ApplyRefusesBadPagesAndOverlays) {
    SetTrace(true);
    const std::string bmp = MakeBmp(8, 8, [](int, int) { return true; });
    std::vector<BYTE> buf(8, 0xFF);
    WM_PAGEVIEW page{buf.data(), buf.size(), 8, 8, 1};
    EXPECT_EQ(WM_ApplyOverlay(&page, nullptr, 0, 0), 0);
    EXPECT_TRUE(Traced("lpWM NULL!"));
    WM_PAGEVIEW small = page;
    small.bytes = 7;  // the lines don't fit the buffer
    EXPECT_EQ(WM_ApplyOverlay(&small, Bytes(bmp), bmp.size(), 0), 0);
    WM_PAGEVIEW narrow = page;
    narrow.width = 9;  // wider than its stride
    EXPECT_EQ(WM_ApplyOverlay(&narrow, Bytes(bmp), bmp.size(), 0), 0);
    EXPECT_EQ(WM_ApplyOverlay(&page, Bytes(bmp), bmp.size() - 1, 0), 0);  // the block's size disagrees
    EXPECT_EQ(buf, std::vector<BYTE>(8, 0xFF));
}

// --- the status monitor -------------------------------------------------------

// The real file behind the system folder's "Zep7k1sm.exe" (programs carry
// no extension here).
std::string SmRealPath() {
    std::string real = zplat::MapPath(PathOf(MISC_REQ_SMEXE_SYSTEM));
    return real.substr(0, real.size() - 4);
}

void InstallScript(const std::string& body) {
    const std::string real = SmRealPath();
    zt::WriteFile(real, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(real.c_str(), 0755), 0);
}

TEST_F(Wm, TextOverlayFromTheRealStatusMonitor) {
    // The real program takes real time: the 30 s limit runs on the real clock.
    zplat::SetClock(nullptr);
    // The built program beside this test program.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path program = self.parent_path() / "Zep7k1sm";
    ASSERT_TRUE(std::filesystem::exists(program)) << "build the Zep7k1sm target: " << program;
    ASSERT_TRUE(std::filesystem::copy_file(program, SmRealPath(), std::filesystem::copy_options::overwrite_existing, ec))
        << ec.message();
    std::filesystem::permissions(SmRealPath(), std::filesystem::perms::owner_all);

    TyWM wm;
    ASSERT_EQ(MISC_ParseTextWMStr(u"|0|DRAFT|100|Arial|48|1|0|0", &wm), 0);
    const std::u16string overlay = PathOf(MISC_REQ_TEMP_BMP);
    const BYTE* table = Enable_GetThresholdTable(32);
    ASSERT_NE(table, nullptr);
    const int W = 1200, H = 900;
    LPBYTE bits = WM_MakeTextOverlay(overlay.c_str(), W, H, &wm, 600, 4, 1, table, 32, 32);
    ASSERT_NE(bits, nullptr);
    WM_OVERLAYINFO info{};
    ASSERT_EQ(WM_ValidateOverlay(bits, GlobalSize(bits), W, H, &info), 1);
    // Ink in the middle of the page, none in the top and bottom quarters
    // (lines are top first now).
    auto black = [&](int x, int y) { return !(bits[info.offBits + y * info.lineBytes + x / 8] & (0x80 >> (x % 8))); };
    long mid = 0, edge = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (black(x, y)) (y > H / 4 && y < 3 * H / 4 ? mid : edge)++;
    EXPECT_GT(mid, 500);
    EXPECT_EQ(edge, 0);
    GlobalFree(bits);
    // Trace off: the overlay file and this job's parameter file are gone.
    EXPECT_FALSE(std::filesystem::exists(zplat::MapPath(overlay)));
    size_t params = 0;
    for (const auto& e : std::filesystem::directory_iterator(zplat::MapPath(PathOf(MISC_REQ_TEMP_FOLDER))))
        if (e.path().extension() == ".txt") ++params;
    EXPECT_EQ(params, 0u);
}

TEST_F(Wm, FailingStatusMonitorsGiveNoOverlay) {
    SetTrace(true);
    TyWM wm;
    ASSERT_EQ(MISC_ParseTextWMStr(u"|0|DRAFT|60|Arial|48|0", &wm), 0);
    const BYTE* table = Enable_GetThresholdTable(32);
    const std::u16string overlay = PathOf(MISC_REQ_TEMP_BMP);

    // No program: no run.
    EXPECT_EQ(WM_MakeTextOverlay(overlay.c_str(), 100, 100, &wm, 600, 4, 1, table, 32, 32), nullptr);
    EXPECT_TRUE(Traced("status monitor not found"));
    EXPECT_FALSE(Traced("params = "));

    struct Case {
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        {"exit 1", "file size 0 refused!"},  // claims success, writes nothing: the empty file is refused
        {"exit 0", "CreateTextBMP fail! exit code = 0"},
        {"exit 245", "CreateTextBMP fail! exit code = 245"},
        {"sleep 2\nexit 1", "CreateTextBMP time out!"},  // the fake clock runs the 30 s out at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        InstallScript(c.script);
        lines_.clear();
        EXPECT_EQ(WM_MakeTextOverlay(overlay.c_str(), 100, 100, &wm, 600, 4, 1, table, 32, 32), nullptr);
        EXPECT_TRUE(Traced(c.message));
        EXPECT_TRUE(Traced("params = CreateTextBMP \""));
    }
}

}  // namespace

namespace {

// The pipeline step on a slot: text overlays at the top left, image
// overlays at their position, no overlay or a refused one: page unchanged.
TEST_F(Wm, SlotStep) {
    const std::string bmp = MakeBmp(16, 4, [](int, int) { return true; });  // all black
    const std::u16string path = PathOf(MISC_REQ_TEMP_BMP);
    zt::WriteFile(zplat::MapPath(path), bmp);
    LPBYTE ov = WM_LoadOverlay(path.c_str(), 0, 0);
    ASSERT_NE(ov, nullptr);
    auto run = [&](DWORD kind, SHORT position, LPBYTE wm, DWORD bits = 1) {
        std::vector<BYTE> page(4 * 8, 0xFF);  // 32 x 8 pixels
        PAGESLOT slot;
        std::memset(&slot, 0, sizeof slot);
        slot.wmKind = kind;
        slot.wmBits = wm;
        slot.wmPosition = position;
        slot.fmBits = page.data();
        slot.fmWidth = 32;
        slot.fmHeight = 8;
        slot.fmWidthBytes = 4;
        slot.size = static_cast<DWORD>(page.size());
        slot.bitsPerPixel = bits;
        EXPECT_EQ(WM_ApplyImageWaterMark(&slot), 1);
        return page;
    };
    auto blackBytes = [](const std::vector<BYTE>& p) {
        std::vector<int> at;
        for (size_t i = 0; i < p.size(); ++i)
            if (p[i] == 0) at.push_back(static_cast<int>(i));
        return at;
    };
    EXPECT_EQ(blackBytes(run(SLOT_WM_TEXT, 8, ov)), (std::vector<int>{0, 1, 4, 5, 8, 9, 12, 13}));
    EXPECT_EQ(blackBytes(run(SLOT_WM_IMAGE, 8, ov)), (std::vector<int>{18, 19, 22, 23, 26, 27, 30, 31}));
    EXPECT_TRUE(blackBytes(run(SLOT_WM_NONE, 0, ov)).empty());
    EXPECT_TRUE(blackBytes(run(SLOT_WM_IMAGE, 0, nullptr)).empty());
    EXPECT_TRUE(blackBytes(run(SLOT_WM_TEXT, 0, ov, 8)).empty());  // a gray page is not touched
    // An overlay block whose header does not match the block is not used.
    LPBYTE bad = static_cast<LPBYTE>(GlobalAlloc(GPTR, bmp.size() + 8));
    std::memcpy(bad, bmp.data(), bmp.size());
    EXPECT_TRUE(blackBytes(run(SLOT_WM_TEXT, 0, bad)).empty());
    GlobalFree(bad);
    GlobalFree(ov);
}

}  // namespace

namespace {

std::u16string Num(int v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

TEST_F(Wm, HalftoneTableChoice) {
    const std::u16string settings = PathOf(MISC_REQ_SETTINGS);
    std::vector<BYTE> table(256 * 256);
    int side = 0;
    ASSERT_EQ(WM_GetHalftoneTable(settings.c_str(), 600, table.data(), table.size(), &side), 1);
    EXPECT_EQ(side, 128);
    EXPECT_EQ(std::memcmp(table.data(), Enable_GetThresholdTable(128), 128 * 128), 0);
    ASSERT_EQ(WM_GetHalftoneTable(settings.c_str(), 1200, table.data(), table.size(), &side), 1);
    EXPECT_EQ(side, 32);
    EXPECT_EQ(std::memcmp(table.data(), Enable_GetThresholdTable(32), 32 * 32), 0);
    // A developer table: used when square and 16..128.
    const std::u16string file = PathOf(MISC_REQ_SHARED_FOLDER) + u"ht.bin";
    auto developer = [&](int w, int h) {
        zt::WriteFile(zplat::MapPath(file), std::string(static_cast<size_t>(w * h), char(77)));
        WritePrivateProfileStringW(u"Debug", u"HNAME", file.c_str(), settings.c_str());
        WritePrivateProfileStringW(u"Debug", u"HWIDTH", Num(w).c_str(), settings.c_str());
        WritePrivateProfileStringW(u"Debug", u"HHEIGHT", Num(h).c_str(), settings.c_str());
    };
    developer(64, 64);
    ASSERT_EQ(WM_GetHalftoneTable(settings.c_str(), 600, table.data(), table.size(), &side), 1);
    EXPECT_EQ(side, 64);
    EXPECT_EQ(table[64 * 64 - 1], 77);
    for (auto [w, h] : {std::pair{64, 32}, {200, 200}, {8, 8}}) {
        developer(w, h);
        ASSERT_EQ(WM_GetHalftoneTable(settings.c_str(), 600, table.data(), table.size(), &side), 1);
        EXPECT_EQ(side, 128) << w << "x" << h;
    }
}

// Each run gets its own parameter file; the record carries the run's
// geometry, resolution scale and N-up text scale.
TEST_F(Wm, EveryRunWritesItsOwnParameterFile) {
    SetTrace(true);  // keeps the parameter files
    InstallScript("exit 0");
    TyWM wm;
    ASSERT_EQ(MISC_ParseTextWMStr(u"|0|DRAFT|60|Arial|48|0", &wm), 0);
    const BYTE* table = Enable_GetThresholdTable(32);
    const std::u16string overlay = PathOf(MISC_REQ_TEMP_BMP);
    EXPECT_EQ(WM_MakeTextOverlay(overlay.c_str(), 4768, 6816, &wm, 600, 3, 2, table, 32, 32), nullptr);
    EXPECT_EQ(WM_MakeTextOverlay(overlay.c_str(), 9536, 13632, &wm, 1200, 5, 4, table, 32, 32), nullptr);
    std::vector<std::u16string> files;
    const std::u16string temp = PathOf(MISC_REQ_TEMP_FOLDER);
    for (const auto& e : std::filesystem::directory_iterator(zplat::MapPath(temp)))
        if (e.path().extension() == ".txt") files.push_back(zplat::UnmapPath(e.path().string()));
    ASSERT_EQ(files.size(), 2u);
    std::vector<QovWM> recs(2);
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ(MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyParam, &recs[i], sizeof(QovWM), files[i].c_str()), 1);
    if (recs[0].nDstScale != 1) std::swap(recs[0], recs[1]);
    EXPECT_EQ(recs[0].nDstScale, 1);
    EXPECT_EQ(recs[0].fTextScale, 70);  // 2-up
    EXPECT_EQ(recs[0].nPageDensity, 3);
    EXPECT_EQ(recs[0].nWidth, 4768);
    EXPECT_EQ(recs[1].nDstScale, 2);
    EXPECT_EQ(recs[1].fTextScale, 50);  // 4-up
    EXPECT_EQ(recs[1].nHeight, 13632);
    EXPECT_EQ(std::u16string(recs[1].wmFileName), overlay);
    EXPECT_TRUE(Traced("WM PARAM INI using "));
}

}  // namespace
