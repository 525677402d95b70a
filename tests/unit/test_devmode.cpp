// The driver's device mode: the record's bytes, the merge of incoming device
// modes (public rules, private rules, duplex), the copy between sizes and
// versions, malformed input, and the paper's resolution against forms.
#include "common/dbg.h"
#include "common/devmode.h"
#include "common/misc.h"
#include "common/paper.h"
#include "testroot.h"
#include "win32/spooler.h"
#include "win32/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

ENVIRONMENT Defaults(BOOL metric = TRUE) {
    alignas(8) ENVIRONMENT e;
    SetDefaultDevMode(&e, WSTR("Zep7k1 Printer"), metric);
    return e;
}

std::vector<BYTE> Bytes(const ENVIRONMENT& e) {
    std::vector<BYTE> v(sizeof e);
    std::memcpy(v.data(), &e, sizeof e);
    return v;
}

// Little-endian value of width bytes at offset.
uint32_t At(const std::vector<BYTE>& b, size_t offset, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(b.at(offset + i)) << (8 * i);
    return v;
}

void Put(std::vector<BYTE>& b, size_t offset, size_t width, uint32_t v) {
    for (size_t i = 0; i < width; ++i) b.at(offset + i) = static_cast<BYTE>(v >> (8 * i));
}

struct MergeResult {
    int rc;
    ENVIRONMENT out;
};

// Merges the source bytes (exactly that buffer, so an over-read trips the
// address sanitizer) into a fresh default record.
MergeResult Merge(const std::vector<BYTE>& src, BOOL metric = TRUE) {
    MergeResult r{0, Defaults(metric)};
    std::vector<BYTE> exact(src);
    r.rc = ValidateSetDevMode(&r.out, exact.empty() ? nullptr : reinterpret_cast<const DEVMODEW*>(exact.data()),
                              static_cast<DWORD>(exact.size()));
    return r;
}

MergeResult Merge(const ENVIRONMENT& src) { return Merge(Bytes(src)); }

std::u16string Text(const WCHAR* s, size_t capacity) {
    std::u16string t;
    for (size_t i = 0; i < capacity && s[i]; ++i) t += s[i];
    return t;
}

// --- the record ---

TEST(DevmodeRecord, DefaultBytesAtTheirOffsets) {
    struct Row {
        size_t offset, width;
        uint32_t a4, letter;  // metric, not metric
        const char* what;
    };
    const Row rows[] = {
        {64, 2, 0x401, 0x401, "dmSpecVersion"},
        {66, 2, 0x500, 0x500, "dmDriverVersion"},
        {68, 2, 220, 220, "dmSize"},
        {70, 2, 1081, 1081, "dmDriverExtra"},
        {72, 4, 0x0201F70F, 0x0201F70F, "dmFields"},
        {76, 2, 1, 1, "dmOrientation"},
        {78, 2, 9, 1, "dmPaperSize"},
        {80, 2, 2970, 2794, "dmPaperLength"},
        {82, 2, 2100, 2159, "dmPaperWidth"},
        {84, 2, 100, 100, "dmScale"},
        {86, 2, 1, 1, "dmCopies"},
        {88, 2, 14, 14, "dmDefaultSource"},
        {90, 2, 600, 600, "dmPrintQuality"},
        {92, 2, 1, 1, "dmColor"},
        {94, 2, 1, 1, "dmDuplex"},
        {96, 2, 600, 600, "dmYResolution"},
        {98, 2, 1, 1, "dmTTOption"},
        {100, 2, 0, 0, "dmCollate"},
        {102, 2, 0, 0, "dmFormName empty"},
        {180, 4, 1, 1, "dmNup"},
        {196, 4, 257, 257, "dmMediaType"},
        {200, 4, 257, 257, "dmDitherType"},
        {220, 4, 0x56495250, 0x56495250, "dwPrivDATA"},
        {224, 4, 0, 0, "ReverseOrder"},
        {240, 4, 1, 1, "WMBGApply"},
        {244, 4, 0, 0, "WMBGEnable"},
        {896, 4, 1, 1, "NUP"},
        {900, 4, 1, 1, "NUPLayoutStyle"},
        {904, 4, 0, 0, "TonerSaving"},
        {908, 4, 0, 0, "Negative"},
        {912, 4, 0, 0, "NUPBorder"},
        {916, 4, 3, 3, "Density"},
        {920, 2, 100, 100, "ScaleRatio"},
        {922, 2, 2, 2, "ScaleOption"},
        {924, 2, 9, 1, "ScaleToPage"},
        {926, 2, 0, 0, "DuplexEnable"},
        {928, 2, 171, 171, "Duplex"},
        {930, 2, 1, 1, "Feeding"},
        {932, 2, 0, 0, "Collate"},
        {934, 2, 1, 1, "Copies"},
        {936, 2, 1, 1, "Orientation"},
        {938, 2, 1, 1, "QualityMode"},
        {1038, 2, 3, 3, "BookletDivideSheets"},
        {1040, 1, 1, 1, "TextAsBlack"},
        {1041, 1, 1, 1, "TwinColorEnable"},
        {1042, 1, 0, 0, "AccountingEnable"},
        {1159, 2, 300, 300, "WaitTimeout"},
        {1165, 1, 1, 1, "FixedPaperSize"},
        {1166, 1, 0, 0, "JobBuildEnable"},
        {1273, 2, 9, 1, "SavedPaperSize"},
        {1275, 1, 0, 0, "BookletBinding"},
        {1276, 1, 1, 1, "BookletDivideMode"},
        {1277, 2, 0, 0, "CollateType"},
        {1279, 1, 30, 30, "TwinColorDiff"},
        {1284, 2, 0, 0, "MonochromeType"},
        {1290, 1, 7, 7, "reserved 1290"},
    };
    const auto a4 = Bytes(Defaults(TRUE));
    const auto letter = Bytes(Defaults(FALSE));
    ASSERT_EQ(a4.size(), 1301u);
    for (const Row& r : rows) {
        EXPECT_EQ(At(a4, r.offset, r.width), r.a4) << r.what;
        EXPECT_EQ(At(letter, r.offset, r.width), r.letter) << r.what;
    }
    EXPECT_EQ(std::memcmp(a4.data() + 220, "PRIV", 4), 0);
    // Every byte no row names is zero (reserved ranges, texts, accounting).
    std::vector<bool> named(a4.size(), false);
    for (const Row& r : rows)
        for (size_t i = 0; i < r.width; ++i) named[r.offset + i] = true;
    for (size_t i = 0; i < 64; ++i) named[i] = true;  // device name
    for (size_t i = 0; i < a4.size(); ++i)
        if (!named[i]) {
            EXPECT_EQ(a4[i], 0) << "offset " << i;
        }
}

TEST(DevmodeRecord, DeviceNameIsCutTo31Characters) {
    alignas(8) ENVIRONMENT e;
    SetDefaultDevMode(&e, WSTR("A printer name that is much longer than the field"), TRUE);
    EXPECT_EQ(Text(e.dm.dmDeviceName, 32), u"A printer name that is much lon");
    EXPECT_EQ(e.dm.dmDeviceName[31], 0);
    SetDefaultDevMode(&e, nullptr, TRUE);
    EXPECT_EQ(e.dm.dmDeviceName[0], 0);
    EXPECT_EQ(SetDefaultDevMode(nullptr, nullptr, TRUE), 0);
}

TEST(DevmodeRecord, OddOffsetFieldsCopyInAndOut) {
    alignas(8) ENVIRONMENT e = Defaults();
    Env_SetWord(e.pdm.WaitTimeout, 0x1234);
    Env_SetText(e.pdm.ActName, WSTR("A user name longer than twenty-eight characters"));
    const auto b = Bytes(e);
    EXPECT_EQ(b[1159], 0x34);
    EXPECT_EQ(b[1160], 0x12);
    EXPECT_EQ(Env_GetWord(e.pdm.WaitTimeout), 0x1234);
    WCHAR name[64];
    EXPECT_EQ(Env_GetText(e.pdm.ActName, name, 64), 28u);
    EXPECT_EQ(std::u16string(name), u"A user name longer than twen");
    EXPECT_EQ(At(b, 1043, 2), static_cast<uint32_t>(u'A'));
    EXPECT_EQ(At(b, 1043 + 56, 2), 0u);  // the field's last character stays the terminator
    EXPECT_EQ(Env_GetText(e.pdm.ActName, name, 5), 4u);
    EXPECT_EQ(std::u16string(name), u"A us");
}

// --- version mapping ---

TEST(DevmodeVersion, SizeGivesTheVersion) {
    struct Row {
        WORD size, ownVersion;
        int expected;
    };
    const Row rows[] = {
        {188, 0x111, 0x320}, {212, 0x111, 0x400}, {220, 0x111, 0x401}, {100, 0x123, 0x123}, {300, 0x410, 0x410},
        {220, 0, 0x401},     {150, 0, 0},
    };
    for (const Row& r : rows) {
        std::vector<BYTE> b(1400, 0);
        Put(b, 64, 2, r.ownVersion);
        Put(b, 68, 2, r.size);
        EXPECT_EQ(MyCheckDevmodeVersion(reinterpret_cast<const DEVMODEW*>(b.data()), static_cast<DWORD>(b.size())),
                  r.expected)
            << "size " << r.size;
    }
    EXPECT_EQ(MyCheckDevmodeVersion(nullptr, 1301), 0);
    std::vector<BYTE> shortBuffer(40, 0);
    EXPECT_EQ(MyCheckDevmodeVersion(reinterpret_cast<const DEVMODEW*>(shortBuffer.data()), 40), 0);
}

// --- copy between sizes ---

TEST(DevmodeConvert, From188BytesWithoutPrivateData) {
    std::vector<BYTE> src(188, 0);
    Put(src, 64, 2, 0x320);
    Put(src, 66, 2, 0x123);
    Put(src, 68, 2, 188);
    Put(src, 70, 2, 0);
    Put(src, 76, 2, 2);  // landscape
    alignas(8) ENVIRONMENT out = Defaults();
    const int copied = ConvertDevmode(reinterpret_cast<const DEVMODEW*>(src.data()), 188, &out.dm, sizeof out);
    EXPECT_EQ(copied, 188);
    EXPECT_EQ(out.dm.dmSize, 220);
    EXPECT_EQ(out.dm.dmDriverExtra, 1081);
    EXPECT_EQ(out.dm.dmDriverVersion, 0x500);
    EXPECT_EQ(out.dm.dmSpecVersion, 0x401);
    EXPECT_EQ(out.dm.dmOrientation, 2);
    EXPECT_EQ(out.dm.dmMediaType, 257u);  // past 188: the destination's own
    EXPECT_EQ(out.pdm.dwPrivDATA, PRIVDATA_SIGNATURE);
}

TEST(DevmodeConvert, PrivatePartStartsAtTheSourcesSize) {
    // A 212-byte public part followed by a signed private part.
    alignas(8) ENVIRONMENT priv = Defaults();
    priv.pdm.NUP = 4;
    std::vector<BYTE> src(212 + 1081, 0);
    Put(src, 64, 2, 0x400);
    Put(src, 68, 2, 212);
    Put(src, 70, 2, 1081);
    std::memcpy(src.data() + 212, &priv.pdm, 1081);
    alignas(8) ENVIRONMENT out = Defaults();
    EXPECT_EQ(ConvertDevmode(reinterpret_cast<const DEVMODEW*>(src.data()), static_cast<DWORD>(src.size()), &out.dm,
                             sizeof out),
              212 + 1081);
    EXPECT_EQ(out.pdm.NUP, 4u);
    // And the merge uses it.
    EXPECT_EQ(Merge(src).out.pdm.NUP, 4u);
}

TEST(DevmodeConvert, LargerPublicPartAndNullPointers) {
    std::vector<BYTE> src(300 + 1081, 0);
    Put(src, 64, 2, 0x401);
    Put(src, 68, 2, 300);
    Put(src, 70, 2, 1081);
    alignas(8) ENVIRONMENT priv = Defaults();
    priv.pdm.Density = 6;
    std::memcpy(src.data() + 300, &priv.pdm, 1081);
    alignas(8) ENVIRONMENT out = Defaults();
    EXPECT_EQ(ConvertDevmode(reinterpret_cast<const DEVMODEW*>(src.data()), static_cast<DWORD>(src.size()), &out.dm,
                             sizeof out),
              220 + 1081);
    EXPECT_EQ(out.pdm.Density, 6u);
    EXPECT_EQ(ConvertDevmode(nullptr, 0, &out.dm, sizeof out), -1);
    EXPECT_EQ(ConvertDevmode(&out.dm, sizeof out, nullptr, 0), -1);
    // A destination buffer smaller than the sizes it declares is refused.
    EXPECT_EQ(ConvertDevmode(reinterpret_cast<const DEVMODEW*>(src.data()), static_cast<DWORD>(src.size()), &out.dm,
                             1000),
              -1);
}

// --- the merge: public members ---

struct FieldCase {
    const char* name;
    std::function<void(ENVIRONMENT&)> source;  // change to a default source
    std::function<int(const ENVIRONMENT&)> read;
    int expected;
};

void RunCases(const std::vector<FieldCase>& cases, bool withPrivatePart) {
    for (const FieldCase& c : cases) {
        alignas(8) ENVIRONMENT src = Defaults();
        c.source(src);
        std::vector<BYTE> bytes = Bytes(src);
        if (!withPrivatePart) {
            bytes.resize(220);
            Put(bytes, 70, 2, 0);
        }
        const MergeResult r = Merge(bytes);
        EXPECT_EQ(r.rc, 1) << c.name;
        EXPECT_EQ(c.read(r.out), c.expected) << c.name;
    }
}

TEST(DevmodeMerge, PublicRules) {
    const std::vector<FieldCase> cases = {
        {"tray 7 (automatic) becomes the default tray, 14",
         [](ENVIRONMENT& e) {
             e.dm.dmDefaultSource = DMBIN_AUTO;
             e.dm.dmFields |= DM_DEFAULTSOURCE;
         },
         [](const ENVIRONMENT& e) { return e.dm.dmDefaultSource; }, 14},
        {"tray 99 (not in the table) becomes the first row, 4", [](ENVIRONMENT& e) { e.dm.dmDefaultSource = 99; },
         [](const ENVIRONMENT& e) { return e.dm.dmDefaultSource; }, 4},
        {"tray 4", [](ENVIRONMENT& e) { e.dm.dmDefaultSource = 4; },
         [](const ENVIRONMENT& e) { return e.dm.dmDefaultSource; }, 4},
        {"tray 7 without DM_DEFAULTSOURCE is ignored",
         [](ENVIRONMENT& e) {
             e.dm.dmDefaultSource = 7;
             e.dm.dmFields &= ~DM_DEFAULTSOURCE;
         },
         [](const ENVIRONMENT& e) { return e.dm.dmDefaultSource; }, 14},
        {"landscape", [](ENVIRONMENT& e) { e.dm.dmOrientation = 2; },
         [](const ENVIRONMENT& e) { return e.dm.dmOrientation; }, 2},
        {"orientation 3", [](ENVIRONMENT& e) { e.dm.dmOrientation = 3; },
         [](const ENVIRONMENT& e) { return e.dm.dmOrientation; }, 1},
        {"landscape without DM_ORIENTATION",
         [](ENVIRONMENT& e) {
             e.dm.dmOrientation = 2;
             e.dm.dmFields &= ~DM_ORIENTATION;
         },
         [](const ENVIRONMENT& e) { return e.dm.dmOrientation; }, 1},
        {"A5 takes its size", [](ENVIRONMENT& e) { e.dm.dmPaperSize = 11; },
         [](const ENVIRONMENT& e) { return e.dm.dmPaperSize * 100000 + e.dm.dmPaperWidth * 10 + 0; }, 11 * 100000 + 14800},
        {"A5 length", [](ENVIRONMENT& e) { e.dm.dmPaperSize = 11; },
         [](const ENVIRONMENT& e) { return e.dm.dmPaperLength; }, 2100},
        {"paper whatever the flags say",
         [](ENVIRONMENT& e) {
             e.dm.dmPaperSize = 5;
             e.dm.dmFields = 0;
         },
         [](const ENVIRONMENT& e) { return e.dm.dmPaperSize; }, 5},
        {"A3 (not in the table) keeps A4", [](ENVIRONMENT& e) { e.dm.dmPaperSize = 8; },
         [](const ENVIRONMENT& e) { return e.dm.dmPaperSize; }, 9},
        {"custom 5 mm wide passes unchanged",
         [](ENVIRONMENT& e) {
             e.dm.dmPaperSize = 256;
             e.dm.dmPaperWidth = 50;
             e.dm.dmPaperLength = 1000;
         },
         [](const ENVIRONMENT& e) { return e.dm.dmPaperSize * 10000 + e.dm.dmPaperWidth; }, 256 * 10000 + 50},
        {"custom width 0 is refused",
         [](ENVIRONMENT& e) {
             e.dm.dmPaperSize = 256;
             e.dm.dmPaperWidth = 0;
             e.dm.dmPaperLength = 1000;
         },
         [](const ENVIRONMENT& e) { return e.dm.dmPaperSize; }, 9},
        {"custom negative length is refused",
         [](ENVIRONMENT& e) {
             e.dm.dmPaperSize = 256;
             e.dm.dmPaperWidth = 1000;
             e.dm.dmPaperLength = -3;
         },
         [](const ENVIRONMENT& e) { return e.dm.dmPaperLength; }, 2970},
        {"scale 24", [](ENVIRONMENT& e) { e.dm.dmScale = 24; }, [](const ENVIRONMENT& e) { return e.dm.dmScale; },
         100},
        {"scale 25 without DM_SCALE", [](ENVIRONMENT& e) { e.dm.dmScale = 25; },
         [](const ENVIRONMENT& e) { return e.dm.dmScale; }, 25},
        {"scale 400", [](ENVIRONMENT& e) { e.dm.dmScale = 400; }, [](const ENVIRONMENT& e) { return e.dm.dmScale; },
         400},
        {"scale 401", [](ENVIRONMENT& e) { e.dm.dmScale = 401; }, [](const ENVIRONMENT& e) { return e.dm.dmScale; },
         100},
        {"copies 999", [](ENVIRONMENT& e) { e.dm.dmCopies = 999; }, [](const ENVIRONMENT& e) { return e.dm.dmCopies; },
         999},
        {"copies 1000", [](ENVIRONMENT& e) { e.dm.dmCopies = 1000; },
         [](const ENVIRONMENT& e) { return e.dm.dmCopies; }, 1},
        {"copies 0", [](ENVIRONMENT& e) { e.dm.dmCopies = 0; }, [](const ENVIRONMENT& e) { return e.dm.dmCopies; }, 1},
        {"quality 300 is refused", [](ENVIRONMENT& e) { e.dm.dmPrintQuality = 300; },
         [](const ENVIRONMENT& e) { return e.dm.dmPrintQuality * 10000 + e.dm.dmYResolution; }, 600 * 10000 + 600},
        {"colour is always monochrome", [](ENVIRONMENT& e) { e.dm.dmColor = 2; },
         [](const ENVIRONMENT& e) { return e.dm.dmColor; }, 1},
        {"DM_COLOR is set", [](ENVIRONMENT&) {},
         [](const ENVIRONMENT& e) { return (e.dm.dmFields & DM_COLOR) ? 1 : 0; }, 1},
        {"collate 1", [](ENVIRONMENT& e) { e.dm.dmCollate = 1; }, [](const ENVIRONMENT& e) { return e.dm.dmCollate; },
         1},
        {"collate 2", [](ENVIRONMENT& e) { e.dm.dmCollate = 2; }, [](const ENVIRONMENT& e) { return e.dm.dmCollate; },
         0},
        {"media 262 (not in the table)", [](ENVIRONMENT& e) { e.dm.dmMediaType = 262; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.dm.dmMediaType); }, 257},
        {"media 277", [](ENVIRONMENT& e) { e.dm.dmMediaType = 277; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.dm.dmMediaType); }, 277},
        {"media 261, the first row", [](ENVIRONMENT& e) { e.dm.dmMediaType = 261; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.dm.dmMediaType); }, 261},
        {"media 257 + 65536 does not pass as 257", [](ENVIRONMENT& e) { e.dm.dmMediaType = 257 + 65536 + 20; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.dm.dmMediaType); }, 257},
        {"duplex 2 without a private part", [](ENVIRONMENT& e) { e.dm.dmDuplex = 2; },
         [](const ENVIRONMENT& e) { return e.pdm.DuplexEnable * 1000 + e.pdm.Duplex; }, 1171},
        {"duplex 3 without a private part", [](ENVIRONMENT& e) { e.dm.dmDuplex = 3; },
         [](const ENVIRONMENT& e) { return e.pdm.DuplexEnable * 1000 + e.pdm.Duplex; }, 1172},
        {"duplex 7 becomes simplex", [](ENVIRONMENT& e) { e.dm.dmDuplex = 7; },
         [](const ENVIRONMENT& e) { return e.dm.dmDuplex * 10 + e.pdm.DuplexEnable; }, 10},
    };
    RunCases(cases, false);
}

TEST(DevmodeMerge, CustomPaperSetsItsFlagsAndClearsTheFormName) {
    alignas(8) ENVIRONMENT src = Defaults();
    src.dm.dmPaperSize = 256;
    src.dm.dmPaperWidth = 1500;
    src.dm.dmPaperLength = 2000;
    src.dm.dmFields = 0;
    MergeResult r{0, Defaults()};
    StringCchCopyW(r.out.dm.dmFormName, CCHFORMNAME, WSTR("A4"));
    r.out.dm.dmFields = 0;
    std::vector<BYTE> b = Bytes(src);
    EXPECT_EQ(ValidateSetDevMode(&r.out, reinterpret_cast<const DEVMODEW*>(b.data()), 1301), 1);
    EXPECT_EQ(r.out.dm.dmFields & (DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH),
              DWORD(DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH));
    EXPECT_EQ(r.out.dm.dmFormName[0], 0);
    EXPECT_EQ(r.out.dm.dmPaperWidth, 1500);
}

// --- the merge: private part ---

TEST(DevmodeMerge, PrivateRules) {
    const std::vector<FieldCase> cases = {
        {"Density 0 becomes the default, 3", [](ENVIRONMENT& e) { e.pdm.Density = 0; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.Density); }, 3},
        {"Density 8 becomes the default, 3", [](ENVIRONMENT& e) { e.pdm.Density = 8; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.Density); }, 3},
        {"Density 7", [](ENVIRONMENT& e) { e.pdm.Density = 7; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.Density); }, 7},
        {"NUP 3 leaves 1", [](ENVIRONMENT& e) { e.pdm.NUP = 3; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.NUP); }, 1},
        {"NUP 16", [](ENVIRONMENT& e) { e.pdm.NUP = 16; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.NUP); }, 16},
        {"NUPLayoutStyle 5", [](ENVIRONMENT& e) { e.pdm.NUPLayoutStyle = 5; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.NUPLayoutStyle); }, 1},
        {"NUPBorder 2", [](ENVIRONMENT& e) { e.pdm.NUPBorder = 2; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.NUPBorder); }, 2},
        {"NUPBorder 3", [](ENVIRONMENT& e) { e.pdm.NUPBorder = 3; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.NUPBorder); }, 0},
        {"SavedPaperSize A5", [](ENVIRONMENT& e) { Env_SetWord(e.pdm.SavedPaperSize, 11); },
         [](const ENVIRONMENT& e) { return Env_GetWord(e.pdm.SavedPaperSize); }, 11},
        {"SavedPaperSize A3", [](ENVIRONMENT& e) { Env_SetWord(e.pdm.SavedPaperSize, 8); },
         [](const ENVIRONMENT& e) { return Env_GetWord(e.pdm.SavedPaperSize); }, 9},
        {"Orientation 2", [](ENVIRONMENT& e) { e.pdm.Orientation = 2; },
         [](const ENVIRONMENT& e) { return e.pdm.Orientation; }, 2},
        {"Copies 1000", [](ENVIRONMENT& e) { e.pdm.Copies = 1000; }, [](const ENVIRONMENT& e) { return e.pdm.Copies; },
         1},
        {"Collate 1", [](ENVIRONMENT& e) { e.pdm.Collate = 1; }, [](const ENVIRONMENT& e) { return e.pdm.Collate; }, 1},
        {"ReverseOrder 2", [](ENVIRONMENT& e) { e.pdm.ReverseOrder = 2; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.ReverseOrder); }, 0},
        {"ScaleRatio 400", [](ENVIRONMENT& e) { e.pdm.ScaleRatio = 400; },
         [](const ENVIRONMENT& e) { return e.pdm.ScaleRatio; }, 400},
        {"ScaleRatio 24", [](ENVIRONMENT& e) { e.pdm.ScaleRatio = 24; },
         [](const ENVIRONMENT& e) { return e.pdm.ScaleRatio; }, 100},
        {"fit to A5",
         [](ENVIRONMENT& e) {
             e.pdm.ScaleOption = 1;
             e.pdm.ScaleToPage = 11;
         },
         [](const ENVIRONMENT& e) { return e.pdm.ScaleOption * 1000 + e.pdm.ScaleToPage; }, 1011},
        {"ScaleToPage is looked at only with a valid ScaleOption",
         [](ENVIRONMENT& e) {
             e.pdm.ScaleOption = 3;
             e.pdm.ScaleToPage = 11;
         },
         [](const ENVIRONMENT& e) { return e.pdm.ScaleOption * 1000 + e.pdm.ScaleToPage; }, 2009},
        {"ScaleToPage A3",
         [](ENVIRONMENT& e) {
             e.pdm.ScaleOption = 1;
             e.pdm.ScaleToPage = 8;
         },
         [](const ENVIRONMENT& e) { return e.pdm.ScaleToPage; }, 9},
        {"WMBGApply 2", [](ENVIRONMENT& e) { e.pdm.WMBGApply = 2; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.WMBGApply); }, 2},
        {"WMBGApply 0", [](ENVIRONMENT& e) { e.pdm.WMBGApply = 0; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.WMBGApply); }, 1},
        {"TonerSaving 1", [](ENVIRONMENT& e) { e.pdm.TonerSaving = 1; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.TonerSaving); }, 1},
        {"Negative 2", [](ENVIRONMENT& e) { e.pdm.Negative = 2; },
         [](const ENVIRONMENT& e) { return static_cast<int>(e.pdm.Negative); }, 0},
        {"Feeding 2", [](ENVIRONMENT& e) { e.pdm.Feeding = 2; }, [](const ENVIRONMENT& e) { return e.pdm.Feeding; }, 2},
        {"QualityMode 3", [](ENVIRONMENT& e) { e.pdm.QualityMode = 3; },
         [](const ENVIRONMENT& e) { return e.pdm.QualityMode; }, 1},
        {"QualityMode 0", [](ENVIRONMENT& e) { e.pdm.QualityMode = 0; },
         [](const ENVIRONMENT& e) { return e.pdm.QualityMode; }, 0},
        {"TextAsBlack 0", [](ENVIRONMENT& e) { e.pdm.TextAsBlack = 0; },
         [](const ENVIRONMENT& e) { return e.pdm.TextAsBlack; }, 0},
        {"TwinColorEnable 2", [](ENVIRONMENT& e) { e.pdm.TwinColorEnable = 2; },
         [](const ENVIRONMENT& e) { return e.pdm.TwinColorEnable; }, 1},
        {"MonochromeType 1", [](ENVIRONMENT& e) { e.pdm.MonochromeType = 1; },
         [](const ENVIRONMENT& e) { return e.pdm.MonochromeType; }, 1},
        {"CenterImage 1", [](ENVIRONMENT& e) { e.pdm.CenterImage = 1; },
         [](const ENVIRONMENT& e) { return e.pdm.CenterImage; }, 1},
        {"WaitTimeout 59", [](ENVIRONMENT& e) { Env_SetWord(e.pdm.WaitTimeout, 59); },
         [](const ENVIRONMENT& e) { return Env_GetWord(e.pdm.WaitTimeout); }, 300},
        {"WaitTimeout 1800", [](ENVIRONMENT& e) { Env_SetWord(e.pdm.WaitTimeout, 1800); },
         [](const ENVIRONMENT& e) { return Env_GetWord(e.pdm.WaitTimeout); }, 1800},
        {"WaitTimeout 1801", [](ENVIRONMENT& e) { Env_SetWord(e.pdm.WaitTimeout, 1801); },
         [](const ENVIRONMENT& e) { return Env_GetWord(e.pdm.WaitTimeout); }, 300},
        {"CollateType 1", [](ENVIRONMENT& e) { Env_SetWord(e.pdm.CollateType, 1); },
         [](const ENVIRONMENT& e) { return Env_GetWord(e.pdm.CollateType); }, 1},
        {"CollateType 2", [](ENVIRONMENT& e) { Env_SetWord(e.pdm.CollateType, 2); },
         [](const ENVIRONMENT& e) { return Env_GetWord(e.pdm.CollateType); }, 0},
        {"TwinColorDiff is always copied", [](ENVIRONMENT& e) { e.pdm.TwinColorDiff = 255; },
         [](const ENVIRONMENT& e) { return e.pdm.TwinColorDiff; }, 255},
        {"ReservedText that fits", [](ENVIRONMENT& e) { e.pdm.ReservedText[0] = u'x'; },
         [](const ENVIRONMENT& e) { return e.pdm.ReservedText[0]; }, u'x'},
        {"ReservedText without an end",
         [](ENVIRONMENT& e) {
             for (auto& c : e.pdm.ReservedText) c = u'x';
         },
         [](const ENVIRONMENT& e) { return e.pdm.ReservedText[0]; }, 0},
        // The duplex mode and the settings carried to the job.
        {"manual duplex survives",
         [](ENVIRONMENT& e) {
             e.dm.dmDuplex = 2;
             e.pdm.DuplexEnable = 1;
             e.pdm.Duplex = 170;
         },
         [](const ENVIRONMENT& e) { return e.pdm.DuplexEnable * 1000 + e.pdm.Duplex; }, 1170},
        {"booklet left binding survives dmDuplex 2",
         [](ENVIRONMENT& e) {
             e.dm.dmDuplex = 2;
             e.pdm.Duplex = 173;
         },
         [](const ENVIRONMENT& e) { return e.pdm.Duplex; }, 173},
        {"booklet right binding survives dmDuplex 3",
         [](ENVIRONMENT& e) {
             e.dm.dmDuplex = 3;
             e.pdm.Duplex = 174;
         },
         [](const ENVIRONMENT& e) { return e.pdm.Duplex; }, 174},
        {"Duplex 175 is refused, dmDuplex 3 gives 172",
         [](ENVIRONMENT& e) {
             e.dm.dmDuplex = 3;
             e.pdm.Duplex = 175;
         },
         [](const ENVIRONMENT& e) { return e.pdm.Duplex; }, 172},
        {"BookletDivideSheets 20", [](ENVIRONMENT& e) { e.pdm.BookletDivideSheets = 20; },
         [](const ENVIRONMENT& e) { return e.pdm.BookletDivideSheets; }, 20},
        {"BookletDivideSheets 21", [](ENVIRONMENT& e) { e.pdm.BookletDivideSheets = 21; },
         [](const ENVIRONMENT& e) { return e.pdm.BookletDivideSheets; }, 3},
        {"BookletDivideSheets 0", [](ENVIRONMENT& e) { e.pdm.BookletDivideSheets = 0; },
         [](const ENVIRONMENT& e) { return e.pdm.BookletDivideSheets; }, 3},
        {"BookletBinding 1", [](ENVIRONMENT& e) { e.pdm.BookletBinding = 1; },
         [](const ENVIRONMENT& e) { return e.pdm.BookletBinding; }, 1},
        {"BookletDivideMode 0", [](ENVIRONMENT& e) { e.pdm.BookletDivideMode = 0; },
         [](const ENVIRONMENT& e) { return e.pdm.BookletDivideMode; }, 0},
        {"Rotate180 1", [](ENVIRONMENT& e) { e.pdm.Rotate180 = 1; },
         [](const ENVIRONMENT& e) { return e.pdm.Rotate180; }, 1},
        {"Rotate180 2", [](ENVIRONMENT& e) { e.pdm.Rotate180 = 2; },
         [](const ENVIRONMENT& e) { return e.pdm.Rotate180; }, 0},
        {"JobBuildEnable 1", [](ENVIRONMENT& e) { e.pdm.JobBuildEnable = 1; },
         [](const ENVIRONMENT& e) { return e.pdm.JobBuildEnable; }, 1},
        {"FixedPaperSize 0", [](ENVIRONMENT& e) { e.pdm.FixedPaperSize = 0; },
         [](const ENVIRONMENT& e) { return e.pdm.FixedPaperSize; }, 0},
        // Never taken from an incoming device mode.
        {"SecuryEnable", [](ENVIRONMENT& e) { e.pdm.SecuryEnable = 1; },
         [](const ENVIRONMENT& e) { return e.pdm.SecuryEnable; }, 0},
        {"SecuryMode", [](ENVIRONMENT& e) { e.pdm.SecuryMode = 2; },
         [](const ENVIRONMENT& e) { return e.pdm.SecuryMode; }, 0},
        {"AccountingEnable", [](ENVIRONMENT& e) { e.pdm.AccountingEnable = 1; },
         [](const ENVIRONMENT& e) { return e.pdm.AccountingEnable; }, 0},
        {"ActName", [](ENVIRONMENT& e) { Env_SetText(e.pdm.ActName, WSTR("user")); },
         [](const ENVIRONMENT& e) { return e.pdm.ActName[0]; }, 0},
        {"ActPWD", [](ENVIRONMENT& e) { Env_SetText(e.pdm.ActPWD, WSTR("secret")); },
         [](const ENVIRONMENT& e) { return e.pdm.ActPWD[0]; }, 0},
        {"reserved bytes", [](ENVIRONMENT& e) { e.pdm.Reserved1167[5] = 9; },
         [](const ENVIRONMENT& e) { return e.pdm.Reserved1167[5]; }, 0},
        {"reserved 1290", [](ENVIRONMENT& e) { e.pdm.Reserved1290 = 1; },
         [](const ENVIRONMENT& e) { return e.pdm.Reserved1290; }, 7},
    };
    RunCases(cases, true);
}

TEST(DevmodeMerge, WatermarkNameAndTextTravelTogether) {
    alignas(8) ENVIRONMENT src = Defaults();
    src.pdm.WMBGEnable = 1;
    StringCchCopyW(src.pdm.wmName, 64, WSTR("Draft"));
    StringCchCopyW(src.pdm.wmString, 260, WSTR("C:\\marks\\draft.bmp"));
    MergeResult r = Merge(src);
    EXPECT_EQ(r.out.pdm.WMBGEnable, 1u);
    EXPECT_EQ(Text(r.out.pdm.wmName, 64), u"Draft");
    EXPECT_EQ(Text(r.out.pdm.wmString, 260), u"C:\\marks\\draft.bmp");

    // A text without its end inside the field: neither is taken, the switch is.
    for (auto& c : src.pdm.wmString) c = u'y';
    r = Merge(src);
    EXPECT_EQ(r.out.pdm.WMBGEnable, 1u);
    EXPECT_EQ(r.out.pdm.wmName[0], 0);
    EXPECT_EQ(r.out.pdm.wmString[0], 0);

    // An invalid switch takes neither.
    StringCchCopyW(src.pdm.wmString, 260, WSTR("text"));
    src.pdm.WMBGEnable = 2;
    r = Merge(src);
    EXPECT_EQ(r.out.pdm.WMBGEnable, 0u);
    EXPECT_EQ(r.out.pdm.wmName[0], 0);
}

TEST(DevmodeMerge, ForeignPrivatePartIsIgnoredWhole) {
    alignas(8) ENVIRONMENT src = Defaults();
    src.pdm.NUP = 4;
    src.pdm.Density = 6;
    src.dm.dmOrientation = 2;

    // Wrong signature.
    std::vector<BYTE> b = Bytes(src);
    b[220] = 'X';
    MergeResult r = Merge(b);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out.pdm.NUP, 1u);
    EXPECT_EQ(r.out.pdm.Density, 3u);       // not 6: the private rules did not run
    EXPECT_EQ(r.out.dm.dmOrientation, 2);  // the public part still counts
    EXPECT_EQ(r.out.pdm.dwPrivDATA, PRIVDATA_SIGNATURE);

    // Another private size, with the signature.
    b = Bytes(src);
    b.resize(220 + 1000);
    Put(b, 70, 2, 1000);
    r = Merge(b);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out.pdm.NUP, 1u);

    // A larger private part, with the signature.
    b = Bytes(src);
    b.resize(220 + 1200, 0);
    Put(b, 70, 2, 1200);
    r = Merge(b);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out.pdm.NUP, 1u);
}

TEST(DevmodeMerge, DuplexReconciliation) {
    struct Row {
        const char* what;
        int dmDuplex;         // source's public value (with DM_DUPLEX)
        int enable, mode;     // source's private part
        int destMode;         // destination's Duplex before the merge
        int outDm, outEnable, outMode;
    };
    const Row rows[] = {
        {"dmDuplex 1 switches a private enable off", 1, 1, 171, 171, 1, 0, 171},
        {"dmDuplex 2 gives long edge", 2, 0, 171, 171, 2, 1, 171},
        {"dmDuplex 3 gives short edge", 3, 0, 171, 171, 3, 1, 172},
        {"dmDuplex 2 over a short-edge choice gives long edge", 2, 1, 172, 171, 2, 1, 171},
        {"booklet 173 from the source is kept", 2, 1, 173, 171, 2, 1, 173},
        {"booklet 173 already in the destination is kept", 2, 1, 171, 173, 2, 1, 171},
        {"booklet 173 in the destination, source 175", 2, 1, 175, 173, 2, 1, 173},
        {"manual 170 with dmDuplex 3", 3, 1, 170, 171, 3, 1, 170},
        {"refused dmDuplex with private duplex on names the binding", 9, 1, 172, 171, 3, 1, 172},
        {"refused dmDuplex with private duplex on, long edge", 0, 1, 171, 171, 2, 1, 171},
        {"refused dmDuplex with private duplex off", 9, 0, 172, 171, 1, 0, 172},
    };
    for (const Row& r : rows) {
        alignas(8) ENVIRONMENT src = Defaults();
        src.dm.dmDuplex = static_cast<SHORT>(r.dmDuplex);
        src.pdm.DuplexEnable = static_cast<WORD>(r.enable);
        src.pdm.Duplex = static_cast<WORD>(r.mode);
        alignas(8) ENVIRONMENT out = Defaults();
        out.pdm.Duplex = static_cast<WORD>(r.destMode);
        std::vector<BYTE> b = Bytes(src);
        ASSERT_EQ(ValidateSetDevMode(&out, reinterpret_cast<const DEVMODEW*>(b.data()), 1301), 1);
        EXPECT_EQ(out.dm.dmDuplex, r.outDm) << r.what;
        EXPECT_EQ(out.pdm.DuplexEnable, r.outEnable) << r.what;
        EXPECT_EQ(out.pdm.Duplex, r.outMode) << r.what;
    }
}

// The carried settings reach a job: merged once into the printer's
// defaults and once more (as the render library does) they are still there.
TEST(DevmodeMerge, CarriedSettingsSurviveTwoMerges) {
    alignas(8) ENVIRONMENT user = Defaults();
    user.dm.dmDuplex = 2;
    user.pdm.DuplexEnable = 1;
    user.pdm.Duplex = 170;
    user.pdm.Rotate180 = 1;
    user.pdm.JobBuildEnable = 1;
    user.pdm.FixedPaperSize = 0;
    user.pdm.BookletDivideSheets = 8;
    user.pdm.BookletBinding = 1;
    user.pdm.BookletDivideMode = 0;
    MergeResult first = Merge(user);
    ASSERT_EQ(first.rc, 1);
    MergeResult job = Merge(first.out);
    ASSERT_EQ(job.rc, 1);
    EXPECT_EQ(job.out.pdm.DuplexEnable, 1);
    EXPECT_EQ(job.out.pdm.Duplex, 170);
    EXPECT_EQ(job.out.dm.dmDuplex, 2);
    EXPECT_EQ(job.out.pdm.Rotate180, 1);
    EXPECT_EQ(job.out.pdm.JobBuildEnable, 1);
    EXPECT_EQ(job.out.pdm.FixedPaperSize, 0);
    EXPECT_EQ(job.out.pdm.BookletDivideSheets, 8);
    EXPECT_EQ(job.out.pdm.BookletBinding, 1);
    EXPECT_EQ(job.out.pdm.BookletDivideMode, 0);
    // A merge of a default record changes nothing but the colour flag,
    // which every merge sets.
    alignas(8) ENVIRONMENT expected = Defaults();
    expected.dm.dmFields |= DM_COLOR;
    EXPECT_EQ(Bytes(Merge(Defaults()).out), Bytes(expected));
}

// --- malformed input ---

TEST(DevmodeMalformed, RejectedCleanlyAndDestinationUnchanged) {
    struct Row {
        const char* what;
        std::function<std::vector<BYTE>()> make;
    };
    auto base = [] { return Bytes(Defaults()); };
    const Row rows[] = {
        {"empty after the header", [] { return std::vector<BYTE>(75, 0); }},
        {"short buffer of a full device mode",
         [&] {
             auto b = base();
             b.resize(500);
             return b;
         }},
        {"dmSize past the buffer",
         [&] {
             auto b = base();
             Put(b, 68, 2, 0xFFFF);
             return b;
         }},
        {"dmDriverExtra past the buffer",
         [&] {
             auto b = base();
             Put(b, 70, 2, 1082);
             return b;
         }},
        {"public part without the header",
         [&] {
             auto b = base();
             Put(b, 68, 2, 40);
             return b;
         }},
        {"public part of 0",
         [&] {
             auto b = base();
             Put(b, 68, 2, 0);
             Put(b, 64, 2, 0x401);
             return b;
         }},
        {"unknown size and version 0",
         [&] {
             auto b = base();
             Put(b, 68, 2, 200);
             Put(b, 64, 2, 0);
             return b;
         }},
    };
    const auto defaults = Bytes(Defaults());
    for (const Row& r : rows) {
        auto src = r.make();
        if (src.size() > 79) Put(src, 78, 2, 5);  // Legal, if anything were read
        const MergeResult m = Merge(src);
        EXPECT_EQ(m.rc, 0) << r.what;
        EXPECT_EQ(Bytes(m.out), defaults) << r.what;
    }
}

TEST(DevmodeMalformed, NullPointersAndIncompleteDestination) {
    alignas(8) ENVIRONMENT out = Defaults();
    const auto before = Bytes(out);
    EXPECT_EQ(ValidateSetDevMode(&out, nullptr, 1301), 1);
    EXPECT_EQ(Bytes(out), before);
    alignas(8) ENVIRONMENT src = Defaults();
    EXPECT_EQ(ValidateSetDevMode(nullptr, &src.dm, sizeof src), 1);
    out.dm.dmDriverExtra = 0;
    EXPECT_EQ(ValidateSetDevMode(&out, &src.dm, sizeof src), 0);
}

TEST(DevmodeMalformed, UnalignedSourceAndBareDevmode) {
    alignas(8) ENVIRONMENT src = Defaults();
    src.dm.dmOrientation = 2;
    src.pdm.NUP = 9;
    std::vector<BYTE> shifted(1 + sizeof src);
    std::memcpy(shifted.data() + 1, &src, sizeof src);
    alignas(8) ENVIRONMENT out = Defaults();
    ASSERT_EQ(ValidateSetDevMode(&out, reinterpret_cast<const DEVMODEW*>(shifted.data() + 1), sizeof src), 1);
    EXPECT_EQ(out.dm.dmOrientation, 2);
    EXPECT_EQ(out.pdm.NUP, 9u);

    // A destination at an odd address too.
    std::vector<BYTE> odd(1 + sizeof src);
    ASSERT_EQ(SetDefaultDevMode(reinterpret_cast<ENVIRONMENT*>(odd.data() + 1), WSTR("odd"), TRUE), 1);
    ASSERT_EQ(ValidateSetDevMode(reinterpret_cast<ENVIRONMENT*>(odd.data() + 1),
                                 reinterpret_cast<const DEVMODEW*>(shifted.data() + 1), sizeof src),
              1);
    std::memcpy(&out, odd.data() + 1, sizeof out);
    EXPECT_EQ(out.dm.dmOrientation, 2);
    EXPECT_EQ(out.pdm.NUP, 9u);

    // A bare 220-byte public device mode: public rules only.
    std::vector<BYTE> bare(220);
    std::memcpy(bare.data(), &src, 220);
    Put(bare, 70, 2, 0);
    const MergeResult m = Merge(bare);
    EXPECT_EQ(m.rc, 1);
    EXPECT_EQ(m.out.dm.dmOrientation, 2);
    EXPECT_EQ(m.out.pdm.NUP, 1u);
}

// --- forms ---

class DevmodeForms : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(OpenPrinterW(nullptr, &server_, nullptr));
        ASSERT_TRUE(Lib_CopyWorkingTables(papers_, PAPER_TABLE_ROWS + 1, nullptr, 0, nullptr, 0));
        // The printer reports only A4 and Letter.
        for (int i = 0; papers_[i].code != 0; ++i)
            papers_[i].Enabled = (papers_[i].code == 9 || papers_[i].code == 1) ? 1 : 0;
    }
    void TearDown() override {
        if (server_) ClosePrinter(server_);
    }
    void AddForm(LPCWSTR name, LONG cx, LONG cy, RECTL area) {
        std::u16string n(name);
        FORM_INFO_1W f{FORM_USER, n.data(), {cx, cy}, area};
        ASSERT_TRUE(AddFormW(server_, 1, reinterpret_cast<LPBYTE>(&f))) << GetLastError();
    }
    zt::TempRoot root_;
    zt::FakeClockScope clock_;
    HANDLE server_ = nullptr;
    PAPERFORMAT papers_[PAPER_TABLE_ROWS + 1];
};

TEST_F(DevmodeForms, PaperRowsThenTaggedSpoolerForms) {
    AddForm(WSTR("Driver Card"), 90000, 140000, {3, 300, 0, 0});
    AddForm(WSTR("Someone Else's"), 100000, 100000, {0, 0, 100000, 100000});
    AddForm(WSTR("Driver Strip"), 80000, 250000, {3, 301, 0, 0});
    DWORD count = 0;
    LOGICAL_FORM* forms = GetDatabaseForms(nullptr, server_, &count, papers_);
    ASSERT_NE(forms, nullptr);
    ASSERT_EQ(count, 4u);
    struct Want {
        DWORD code;
        LONG cx, cy;
        const char16_t* name;
    };
    const Want want[] = {
        {9, 210000, 297000, u"A4 (210 x 297 mm)"},
        {1, 215900, 279400, u"Letter (215 x 279 mm)"},
        {300, 90000, 140000, u"Driver Card"},
        {301, 80000, 250000, u"Driver Strip"},
    };
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(forms[i].PaperCode, want[i].code) << i;
        EXPECT_EQ(forms[i].fi.Size.cx, want[i].cx) << i;
        EXPECT_EQ(forms[i].fi.Size.cy, want[i].cy) << i;
        EXPECT_EQ(std::u16string(forms[i].FormName), want[i].name) << i;
        EXPECT_EQ(forms[i].fi.pName, forms[i].FormName) << i;
    }
    HeapFree(GetProcessHeap(), 0, forms);
}

TEST_F(DevmodeForms, ResolutionByCodeByNameAndWithoutMatch) {
    AddForm(WSTR("Driver Card"), 90000, 140000, {3, 300, 0, 0});
    struct Row {
        const char* what;
        int paper;
        DWORD fields;
        const char16_t* formName;
        int rc, outPaper, outWidth, outLength;
        const char16_t* outName;
    };
    const int fallback = Lib_IsMetricCountryCached() ? 9 : 1;
    const int fbWidth = fallback == 9 ? 2100 : 2159, fbLength = fallback == 9 ? 2970 : 2794;
    const char16_t* fbName = fallback == 9 ? u"A4 (210 x 297 mm)" : u"Letter (215 x 279 mm)";
    const Row rows[] = {
        {"Letter by code", 1, DM_PAPERSIZE, u"", 0, 1, 2159, 2794, u"Letter (215 x 279 mm)"},
        {"spooler form by name", 9, DM_FORMNAME, u"Driver Card", 0, 300, 900, 1400, u"Driver Card"},
        {"names match case-sensitively", 9, DM_FORMNAME, u"driver card", 2, fallback, fbWidth, fbLength, fbName},
        {"Legal, which the printer no longer reports", 5, DM_PAPERSIZE, u"", 2, fallback, fbWidth, fbLength, fbName},
    };
    for (const Row& r : rows) {
        alignas(8) ENVIRONMENT e = Defaults();
        e.dm.dmPaperSize = static_cast<SHORT>(r.paper);
        e.dm.dmFields = r.fields;
        StringCchCopyW(e.dm.dmFormName, CCHFORMNAME, r.formName);
        EXPECT_EQ(ValidateDevModeForm(nullptr, server_, &e, papers_), r.rc) << r.what;
        EXPECT_EQ(e.dm.dmPaperSize, r.outPaper) << r.what;
        EXPECT_EQ(e.dm.dmPaperWidth, r.outWidth) << r.what;
        EXPECT_EQ(e.dm.dmPaperLength, r.outLength) << r.what;
        EXPECT_EQ(Text(e.dm.dmFormName, CCHFORMNAME), r.outName) << r.what;
        EXPECT_TRUE(r.rc != 2 || (e.dm.dmFields & DM_PAPERSIZE)) << r.what;
    }
}

TEST_F(DevmodeForms, NoFormsReadable) {
    alignas(8) ENVIRONMENT e = Defaults();
    e.dm.dmPaperSize = 5;
    DWORD count = 7;
    EXPECT_EQ(GetDatabaseForms(nullptr, reinterpret_cast<HANDLE>(0x1234), &count, papers_), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ValidateDevModeForm(nullptr, reinterpret_cast<HANDLE>(0x1234), &e, papers_), 2);
    EXPECT_EQ(e.dm.dmPaperSize, 5);
}

TEST_F(DevmodeForms, CustomSizeClamps) {
    struct Row {
        int maxPageWidth;  // 0: no switch
        int paper, width, length;
        int outWidth, outLength;
    };
    const Row rows[] = {
        {0, 256, 50, 1000, 760, 1270},     {0, 256, 3000, 30000, 2159, 20000}, {0, 0, 1000, 2000, 1000, 2000},
        {0, 256, -20, -5, 760, 1270},      {3000, 256, 2800, 1500, 2800, 1500}, {3000, 256, 3200, 1500, 3000, 1500},
        {100, 256, 2000, 1500, 760, 1500},
    };
    for (const Row& r : rows) {
        if (r.maxPageWidth) {
            WCHAR ini[MAX_PATH];
            ASSERT_EQ(MISC_GetPathName(ini, MAX_PATH, MISC_PATH_SETTINGS), 1);
            WCHAR value[16];
            StringCchPrintfW(value, 16, WSTR("%d"), r.maxPageWidth);
            ASSERT_TRUE(WritePrivateProfileStringW(WSTR("Debug"), WSTR("MaxPageWidth"), value, ini));
        }
        alignas(8) ENVIRONMENT e = Defaults();
        e.dm.dmPaperSize = static_cast<SHORT>(r.paper);
        e.dm.dmPaperWidth = static_cast<SHORT>(r.width);
        e.dm.dmPaperLength = static_cast<SHORT>(r.length);
        EXPECT_EQ(ValidateDevModeForm(nullptr, server_, &e, papers_), 1);
        EXPECT_EQ(e.dm.dmPaperWidth, r.outWidth) << r.width << " max " << r.maxPageWidth;
        EXPECT_EQ(e.dm.dmPaperLength, r.outLength) << r.length;
        EXPECT_EQ(e.dm.dmPaperSize, r.paper);
    }
}

// The whole path of a custom paper: a width of 5 mm passes the merge and is
// raised by the form check.
TEST_F(DevmodeForms, TinyCustomWidthPassesMergeThenIsRaised) {
    alignas(8) ENVIRONMENT src = Defaults();
    src.dm.dmPaperSize = 256;
    src.dm.dmPaperWidth = 50;
    src.dm.dmPaperLength = 1500;
    MergeResult m = Merge(src);
    ASSERT_EQ(m.out.dm.dmPaperWidth, 50);
    EXPECT_EQ(ValidateDevModeForm(nullptr, server_, &m.out, papers_), 1);
    EXPECT_EQ(m.out.dm.dmPaperWidth, 760);
}

// --- the trace ---

TEST(DevmodeTrace, PasswordNeverTraced) {
    zt::TempRoot root;
    zt::FakeClockScope clock;
    zt::WriteFile(root.Path("C/Users/Public/Documents/QovPrinter.ini"), "[Debug]\r\nDebugLevel=1\r\nUI=1\r\n");
    WCHAR ini[MAX_PATH];
    ASSERT_EQ(MISC_GetPathName(ini, MAX_PATH, MISC_PATH_SETTINGS), 1);
    std::vector<std::u16string> lines;
    zplat::SetDebugOutputHook([&](const std::u16string& line) { lines.push_back(line); });
    Dbg_Init(DBG_MODULE_UI, ini);

    alignas(8) ENVIRONMENT src = Defaults();
    Env_SetText(src.pdm.ActName, WSTR("alice"));
    Env_SetText(src.pdm.ActPWD, WSTR("Sesame42"));
    src.pdm.AccountingEnable = 1;
    MergeResult m = Merge(src);
    DumpDevMode(&src);
    DumpDevMode(&m.out);
    zplat::SetDebugOutputHook(nullptr);
    Dbg_Init(DBG_MODULE_UI, WSTR(""));

    bool sawMerge = false, sawName = false;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(u"Sesame42"), std::u16string::npos) << Utf16ToUtf8(l);
        if (l.find(u"ValidateSetDevMode") != std::u16string::npos) sawMerge = true;
        if (l.find(u"ActName = alice") != std::u16string::npos) sawName = true;
    }
    EXPECT_TRUE(sawMerge);  // the trace was on
    EXPECT_TRUE(sawName);
}

// --- the fuzzer's seeds ---

// The kept seeds of the device-mode fuzzer are made here, so that they
// follow the record: a changed layout fails this test. With
// ZEP7K1_WRITE_SEEDS set the files are written anew instead.
TEST(DevmodeCorpus, SeedsFollowTheRecord) {
    std::vector<std::pair<std::string, std::vector<BYTE>>> seeds;
    alignas(8) ENVIRONMENT e = Defaults();
    seeds.push_back({"default_environment", Bytes(e)});

    alignas(8) ENVIRONMENT b = e;
    b.dm.dmDriverExtra = 0;
    b.dm.dmOrientation = 2;
    b.dm.dmDuplex = 3;
    auto bare = Bytes(b);
    bare.resize(220);
    seeds.push_back({"bare_devmode_220", bare});

    auto truncated = Bytes(e);
    truncated.resize(600);
    seeds.push_back({"truncated_600", truncated});

    alignas(8) ENVIRONMENT o = e;
    o.dm.dmSize = 188;
    o.dm.dmSpecVersion = 0x320;
    o.dm.dmDriverExtra = 0;
    o.dm.dmPaperSize = 256;
    o.dm.dmPaperWidth = 50;
    o.dm.dmPaperLength = 1000;
    auto old = Bytes(o);
    old.resize(188);
    seeds.push_back({"devmode_188", old});

    alignas(8) ENVIRONMENT c = e;
    c.dm.dmDuplex = 2;
    c.pdm.DuplexEnable = 1;
    c.pdm.Duplex = 170;
    c.pdm.Rotate180 = 1;
    c.pdm.JobBuildEnable = 1;
    c.pdm.BookletDivideSheets = 8;
    c.pdm.BookletBinding = 1;
    c.pdm.NUP = 4;
    c.pdm.WMBGEnable = 1;
    StringCchCopyW(c.pdm.wmName, 64, WSTR("Draft"));
    StringCchCopyW(c.pdm.wmString, 260, WSTR("DRAFT"));
    Env_SetWord(c.pdm.WaitTimeout, 1800);
    Env_SetText(c.pdm.ActPWD, WSTR("secret"));
    seeds.push_back({"carried_settings", Bytes(c)});

    alignas(8) ENVIRONMENT s = c;
    s.dm.dmSize = 212;
    s.dm.dmSpecVersion = 0x400;
    std::vector<BYTE> v(212 + 1081);
    std::memcpy(v.data(), &s, 212);
    std::memcpy(v.data() + 212, &s.pdm, 1081);
    seeds.push_back({"devmode_212_private", v});

    const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus" / "devmode";
    const bool write = std::getenv("ZEP7K1_WRITE_SEEDS") != nullptr;
    for (const auto& [name, bytes] : seeds) {
        const std::string path = (dir / name).string();
        const std::string want(bytes.begin(), bytes.end());
        if (write)
            zt::WriteFile(path, want);
        else
            EXPECT_EQ(zt::ReadFile(path), want) << name;
    }
}

}  // namespace
