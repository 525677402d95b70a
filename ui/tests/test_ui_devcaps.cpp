// DrvDeviceCapabilities: the index table answered on a spooler printer of
// this driver, the paper sizes and extents all in tenths of a millimetre
// and agreeing with the device modes the library hands out, the test-host
// check, and the library's export list.
#include "drvfixture.h"
#include "testroot.h"
#include "ui.h"

#include "common/misc.h"
#include "common/records.h"
#include "win32/profile.h"
#include "win32/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string ExeDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

std::u16string SettingsFile() {
    WCHAR path[MAX_PATH] = {};
    EXPECT_TRUE(Util_GetSettingsFile(path));
    return path;
}

// How the entries of a list answer are laid out.
enum class Kind { Value, Words, Dwords, Points, Longs, Names };

struct Row {
    WORD index;
    DWORD answer;  // the return value, with and without a buffer
    Kind kind;
    std::vector<LONG> numbers;         // Words, Dwords, Longs; Points as x, y pairs
    std::vector<std::u16string> names;  // Names
    DWORD width;                       // characters per name
};

const std::vector<LONG> kPaperSizes = {2100, 2970, 1480, 2100, 1060, 1480, 1820, 2570,
                                       1280, 1820, 2159, 2794, 2159, 3556, 760,  1270};
const std::vector<std::u16string> kPaperNames = {u"A4 (210 x 297 mm)",     u"A5 (148 x 210 mm)",
                                                 u"A6 (106 x 148 mm)",     u"B5 (182 x 257 mm)",
                                                 u"B6 (128 x 182 mm)",     u"Letter (215 x 279 mm)",
                                                 u"Legal (215 x 355 mm)", u"User Define"};
constexpr DWORD kErr = 0xFFFFFFFFu;

DWORD Extent(LONG w, LONG l) { return static_cast<DWORD>(w) | (static_cast<DWORD>(l) << 16); }

const Row kTable[] = {
    {DC_FIELDS, 0x0201FF0F, Kind::Value, {}, {}, 0},
    {DC_PAPERS, 8, Kind::Words, {9, 11, 70, 13, 88, 1, 5, 256}, {}, 0},
    {DC_PAPERSIZE, 8, Kind::Points, kPaperSizes, {}, 0},
    {DC_MINEXTENT, Extent(760, 1270), Kind::Value, {}, {}, 0},
    {DC_MAXEXTENT, Extent(2159, 20000), Kind::Value, {}, {}, 0},
    {DC_BINS, 2, Kind::Words, {4, 14}, {}, 0},
    {DC_DUPLEX, 1, Kind::Value, {}, {}, 0},
    {DC_SIZE, 220, Kind::Value, {}, {}, 0},
    {DC_EXTRA, 1081, Kind::Value, {}, {}, 0},
    {DC_VERSION, 0x401, Kind::Value, {}, {}, 0},
    {DC_DRIVER, 0x500, Kind::Value, {}, {}, 0},
    {DC_BINNAMES, 2, Kind::Names, {}, {u"Manual Tray", u"Main Tray"}, 24},
    {DC_ENUMRESOLUTIONS, 1, Kind::Longs, {600, 600}, {}, 0},
    {DC_FILEDEPENDENCIES, 0, Kind::Names, {}, {u""}, 1},
    {DC_TRUETYPE, 1, Kind::Value, {}, {}, 0},
    {DC_PAPERNAMES, 8, Kind::Names, {}, kPaperNames, 64},
    {DC_ORIENTATION, 270, Kind::Value, {}, {}, 0},
    {DC_COPIES, 999, Kind::Value, {}, {}, 0},
    {DC_COLLATE, 1, Kind::Value, {}, {}, 0},
    {DC_PERSONALITY, 1, Kind::Names, {}, {u"GDI"}, 32},
    {DC_MEDIAREADY, 8, Kind::Names, {}, kPaperNames, 64},
    {DC_STAPLE, 0, Kind::Value, {}, {}, 0},
    {DC_PRINTRATEPPM, 30, Kind::Value, {}, {}, 0},
    {DC_COLORDEVICE, 0, Kind::Value, {}, {}, 0},
    {DC_MEDIATYPENAMES, 7, Kind::Names, {}, {u"Thin", u"Plain", u"Laser", u"Thick", u"Bond", u"Post Card", u"Envelope"}, 64},
    {DC_MEDIATYPES, 7, Kind::Dwords, {261, 257, 263, 258, 260, 277, 265}, {}, 0},
    // Indexes the driver does not answer.
    {0, kErr, Kind::Value, {}, {}, 0},
    {DC_BINADJUST, kErr, Kind::Value, {}, {}, 0},
    {DC_EMF_COMPLIANT, kErr, Kind::Value, {}, {}, 0},
    {DC_DATATYPE_PRODUCED, kErr, Kind::Value, {}, {}, 0},
    {DC_MANUFACTURER, kErr, Kind::Value, {}, {}, 0},
    {DC_MODEL, kErr, Kind::Value, {}, {}, 0},
    {DC_PRINTRATE, kErr, Kind::Value, {}, {}, 0},
    {DC_PRINTRATEUNIT, kErr, Kind::Value, {}, {}, 0},
    {DC_PRINTERMEM, kErr, Kind::Value, {}, {}, 0},
    {DC_NUP, kErr, Kind::Value, {}, {}, 0},
    {36, kErr, Kind::Value, {}, {}, 0},
    {0xFFFF, kErr, Kind::Value, {}, {}, 0},
};

// Bytes one answer of the row fills.
size_t Bytes(const Row& r) {
    switch (r.kind) {
    case Kind::Value: return 0;
    case Kind::Words: return r.numbers.size() * 2;
    case Kind::Dwords:
    case Kind::Longs:
    case Kind::Points: return r.numbers.size() * 4;
    case Kind::Names: return r.names.size() * r.width * 2;
    }
    return 0;
}

class UiDevCaps : public ::testing::Test {
protected:
    void SetUp() override {
        printer = zt::AddDriverPrinter(u"Office");
        ASSERT_NE(printer, nullptr);
        Util_SetHostExecutable(u"C:\\Program Files\\Office\\writer.exe");
    }
    void TearDown() override {
        if (printer) ClosePrinter(printer);
        Util_SetHostExecutable(nullptr);
    }
    DWORD Caps(WORD index, void* out, DEVMODEW* dm = nullptr) {
        return DrvDeviceCapabilities(printer, const_cast<LPWSTR>(u"Office"), index, out, dm);
    }
    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
};

TEST_F(UiDevCaps, IndexTable) {
    for (const Row& r : kTable) {
        SCOPED_TRACE("index " + std::to_string(r.index));
        // A null buffer gives the answer (the count of a list) alone.
        EXPECT_EQ(Caps(r.index, nullptr), r.answer);
        // A buffer gets the entries and nothing past them.
        std::vector<BYTE> buf(Bytes(r) + 64, 0xCD);
        EXPECT_EQ(Caps(r.index, buf.data()), r.answer);
        const BYTE* p = buf.data();
        for (size_t i = 0; i < r.numbers.size(); ++i) {
            LONG v = 0;
            if (r.kind == Kind::Words) {
                WORD w;
                std::memcpy(&w, p + 2 * i, 2);
                v = w;
            } else {
                std::memcpy(&v, p + 4 * i, 4);
            }
            EXPECT_EQ(v, r.numbers[i]) << "entry " << i;
        }
        for (size_t i = 0; i < r.names.size(); ++i) {
            std::u16string entry(r.width, u'\0');
            std::memcpy(entry.data(), p + i * r.width * 2, r.width * 2);
            EXPECT_EQ(std::u16string(entry.c_str()), r.names[i]) << "name " << i;
            // The rest of the entry is zero, terminator included.
            for (size_t c = r.names[i].size(); c < r.width; ++c) EXPECT_EQ(entry[c], 0) << "name " << i;
        }
        for (size_t b = Bytes(r); b < buf.size(); ++b) ASSERT_EQ(buf[b], 0xCD) << "byte " << b << " written";
    }
}

TEST_F(UiDevCaps, AnswersDoNotDependOnTheDeviceMode) {
    // A landscape Legal job with a user-defined size in its history: the
    // extents and the lists describe the driver, not the job.
    alignas(8) ENVIRONMENT env;
    SetDefaultDevMode(&env, u"Office", TRUE);
    env.dm.dmOrientation = 2;
    env.dm.dmPaperSize = DMPAPER_USER;
    env.dm.dmPaperWidth = 1000;
    env.dm.dmPaperLength = 1500;
    EXPECT_EQ(Caps(DC_MINEXTENT, nullptr, &env.dm), Extent(760, 1270));
    EXPECT_EQ(Caps(DC_MAXEXTENT, nullptr, &env.dm), Extent(2159, 20000));
    EXPECT_EQ(Caps(DC_PAPERS, nullptr, &env.dm), 8u);
    // A device mode that fails the version check is refused.
    env.dm.dmSize = 100;
    env.dm.dmSpecVersion = 0;
    EXPECT_EQ(Caps(DC_PAPERS, nullptr, &env.dm), kErr);
}

// Every size the library answers is in tenths of a millimetre: each
// paper's DC_PAPERSIZE is the dmPaperWidth and dmPaperLength its device
// mode carries, and the extents are the range the device mode accepts.
TEST_F(UiDevCaps, PaperUnitsAgreeWithTheDeviceMode) {
    const std::u16string ini = SettingsFile();
    ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"MaxPageWidth", u"3000", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Information", u"Custom width", u"1500", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Information", u"Custom height", u"2500", ini.c_str()));

    const DWORD n = Caps(DC_PAPERS, nullptr);
    ASSERT_EQ(n, 8u);
    std::vector<WORD> codes(n);
    std::vector<POINT> sizes(n);
    ASSERT_EQ(Caps(DC_PAPERS, codes.data()), n);
    ASSERT_EQ(Caps(DC_PAPERSIZE, sizes.data()), n);
    const DWORD minExt = Caps(DC_MINEXTENT, nullptr), maxExt = Caps(DC_MAXEXTENT, nullptr);
    EXPECT_EQ(minExt, Extent(760, 1270));
    EXPECT_EQ(maxExt, Extent(3000, 20000));

    for (DWORD i = 0; i < n; ++i) {
        SCOPED_TRACE("paper " + std::to_string(codes[i]));
        alignas(8) ENVIRONMENT in, out;
        SetDefaultDevMode(&in, u"Office", TRUE);
        in.dm.dmPaperSize = static_cast<SHORT>(codes[i]);
        if (codes[i] == DMPAPER_USER) {
            in.dm.dmPaperWidth = static_cast<SHORT>(sizes[i].x);
            in.dm.dmPaperLength = static_cast<SHORT>(sizes[i].y);
        }
        ASSERT_EQ(DrvDocumentProperties(nullptr, printer, const_cast<LPWSTR>(u"Office"), &out.dm, &in.dm,
                                        DM_IN_BUFFER | DM_OUT_BUFFER),
                  IDOK);
        EXPECT_EQ(out.dm.dmPaperSize, static_cast<SHORT>(codes[i]));
        EXPECT_EQ(out.dm.dmPaperWidth, sizes[i].x);
        EXPECT_EQ(out.dm.dmPaperLength, sizes[i].y);
        EXPECT_GE(sizes[i].x, LOWORD(minExt));
        EXPECT_GE(sizes[i].y, HIWORD(minExt));
        EXPECT_LE(sizes[i].x, LOWORD(maxExt));
        EXPECT_LE(sizes[i].y, HIWORD(maxExt));
    }
    // The saved user-defined size, in tenths.
    EXPECT_EQ(sizes[7].x, 1500);
    EXPECT_EQ(sizes[7].y, 2500);

    // The extents are the limits a user-defined size is brought to.
    for (const POINT& asked : {POINT{10, 10}, POINT{32000, 32000}}) {
        alignas(8) ENVIRONMENT in, out;
        SetDefaultDevMode(&in, u"Office", TRUE);
        in.dm.dmPaperSize = DMPAPER_USER;
        in.dm.dmPaperWidth = static_cast<SHORT>(asked.x);
        in.dm.dmPaperLength = static_cast<SHORT>(asked.y);
        ASSERT_EQ(DrvDocumentProperties(nullptr, printer, const_cast<LPWSTR>(u"Office"), &out.dm, &in.dm,
                                        DM_IN_BUFFER | DM_OUT_BUFFER),
                  IDOK);
        const DWORD ext = asked.x < 100 ? minExt : maxExt;
        EXPECT_EQ(out.dm.dmPaperWidth, static_cast<SHORT>(LOWORD(ext)));
        EXPECT_EQ(out.dm.dmPaperLength, static_cast<SHORT>(HIWORD(ext)));
    }
}

// The saved user-defined size is tenths of a millimetre; the working
// paper table keeps hundredths (times 10, not 100), and the answers give
// tenths again.
TEST_F(UiDevCaps, SavedUserSizeKeepsItsUnit) {
    const std::u16string ini = SettingsFile();
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Information", u"Custom width", u"2000", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Information", u"Custom height", u"9000", ini.c_str()));
    Util_InitWorkingTables(ini.c_str());
    WORKING_TABLES t;
    Util_SnapshotWorkingTables(&t);
    EXPECT_EQ(t.papers[7].code, DMPAPER_USER);
    EXPECT_EQ(t.papers[7].PaperWidth, 20000);
    EXPECT_EQ(t.papers[7].PaperLength, 90000);  // 900 mm
    // The built-in rows are untouched.
    EXPECT_EQ(t.papers[0].PaperWidth, 21000);
    POINT sizes[8];
    ASSERT_EQ(Caps(DC_PAPERSIZE, sizes), 8u);
    EXPECT_EQ(sizes[7].x, 2000);
    EXPECT_EQ(sizes[7].y, 9000);
    // Values no device mode can hold fall back to the defaults.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Information", u"Custom height", u"70000", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Printer Information", u"Custom width", u"-5", ini.c_str()));
    ASSERT_EQ(Caps(DC_PAPERSIZE, sizes), 8u);
    EXPECT_EQ(sizes[7].x, 760);
    EXPECT_EQ(sizes[7].y, 1270);
}

TEST_F(UiDevCaps, TaggedSpoolerFormsFollowThePaperRows) {
    // A form of this driver (left edge 3, paper code in the top edge) and
    // one that is not.
    std::u16string tagged = u"Index card", plain = u"Poster";
    FORM_INFO_1W forms[2] = {
        {FORM_USER, tagged.data(), {127000, 203200}, {3, 300, 127000, 203200}},
        {FORM_USER, plain.data(), {500000, 700000}, {0, 0, 500000, 700000}},
    };
    for (auto& f : forms) ASSERT_TRUE(AddFormW(printer, 1, reinterpret_cast<LPBYTE>(&f)));
    ASSERT_EQ(Caps(DC_PAPERS, nullptr), 9u);
    WORD codes[9];
    POINT sizes[9];
    WCHAR names[9][64];
    ASSERT_EQ(Caps(DC_PAPERS, codes), 9u);
    ASSERT_EQ(Caps(DC_PAPERSIZE, sizes), 9u);
    ASSERT_EQ(Caps(DC_PAPERNAMES, names), 9u);
    EXPECT_EQ(codes[8], 300);
    EXPECT_EQ(sizes[8].x, 1270);  // micrometres to tenths of a millimetre
    EXPECT_EQ(sizes[8].y, 2032);
    EXPECT_EQ(std::u16string(names[8]), u"Index card");
    EXPECT_EQ(codes[0], 9);
}

TEST_F(UiDevCaps, DriverTestProgramsGetNoMediaReady) {
    struct Host {
        const char16_t* exe;
        DWORD dtm;
    };
    const Host hosts[] = {
        {u"C:\\WTT\\printdrvstress.exe", 1},
        {u"C:\\WTT\\PRDEVICECAPABILITIES.EXE", 1},
        {u"D:\\x\\PGremlin2.exe", 1},
        {u"pgremlin2.exe.old", 1},  // the name begins with it
        {u"C:\\WTT\\PGremlin.exe", 0},
        {u"C:\\printdrvstress.exe\\writer.exe", 0},  // only the file name counts
        {u"", 0},
    };
    for (const Host& h : hosts) {
        SCOPED_TRACE(Utf16ToUtf8(h.exe));
        EXPECT_EQ(Util_SetHostExecutable(h.exe), h.dtm);
        EXPECT_EQ(Caps(DC_MEDIAREADY, nullptr), h.dtm ? 0u : 8u);
    }
}

// The dynamic symbols a shared object defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (data.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, data.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr str = section(sh.sh_link);
        for (size_t s = 0; s < sh.sh_size / sizeof(Elf64_Sym); ++s) {
            Elf64_Sym sym;
            std::memcpy(&sym, data.data() + sh.sh_offset + s * sizeof sym, sizeof sym);
            const int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)) continue;
            names.insert(std::string(data.data() + str.sh_offset + sym.st_name));
        }
    }
    return names;
}

TEST(UiLibrary, ExportsExactlyTheEntryPoints) {
    const std::set<std::string> expected = {
        "DllMain",         "DrvDeviceCapabilities",     "DevQueryPrintEx",         "DrvConvertDevMode",
        "DrvDocumentProperties", "DrvAdvancedDocumentProperties", "DrvDocumentPropertySheets",
        "DrvDevicePropertySheets", "PrinterProperties", "DrvUpgradePrinter", "DrvPrinterEvent",
        "DrvDocumentEvent", "UI_PropSheets",
    };
    EXPECT_EQ(DefinedDynamicSymbols(ExeDir() + "/libZep7k1ui.so"), expected);
}

}  // namespace
