// Device-mode sizes through the interface library: DrvConvertDevMode's
// three modes over 188-, 220- and 1301-byte device modes in and out,
// DrvDocumentProperties and DrvAdvancedDocumentProperties with device modes
// of every size, the prompting paths without the common property-sheet
// library, and DevQueryPrintEx.
#include "drvfixture.h"
#include "testroot.h"
#include "ui.h"

#include "win32/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The device modes of the matrix: a public part of 188 or 220 bytes with no
// private part, a 3.51 device mode (188 + 32), and the driver's own (1301).
// Broken: a 220-byte buffer whose header declares a public part of 0 bytes.
enum class Dm { Pub188, Pub220, Nt351, Full, Broken };

const char* Name(Dm d) {
    switch (d) {
    case Dm::Pub188: return "188";
    case Dm::Pub220: return "220";
    case Dm::Nt351: return "188+32";
    case Dm::Full: return "1301";
    case Dm::Broken: return "broken";
    }
    return "?";
}

WORD PublicSize(Dm d) { return d == Dm::Pub220 || d == Dm::Full || d == Dm::Broken ? 220 : 188; }
WORD PrivateSize(Dm d) { return d == Dm::Full ? 1081 : (d == Dm::Nt351 ? 32 : 0); }
size_t TotalSize(Dm d) { return size_t{PublicSize(d)} + PrivateSize(d); }

// A device mode of that shape with settings that differ from the
// defaults: landscape, Legal, 3 copies in public; 4-up and density 6 in
// private (the 32 bytes of the 3.51 shape are a foreign driver's).
std::vector<BYTE> Make(Dm d) {
    alignas(8) ENVIRONMENT e;
    SetDefaultDevMode(&e, u"Office", TRUE);
    e.dm.dmOrientation = 2;
    e.dm.dmPaperSize = DMPAPER_LEGAL;
    e.dm.dmCopies = 3;
    e.pdm.NUP = 4;
    e.pdm.Density = 6;
    std::vector<BYTE> b(TotalSize(d), 0);
    std::memcpy(b.data(), &e, PublicSize(d));
    if (d == Dm::Full) std::memcpy(b.data() + 220, &e.pdm, 1081);
    if (d == Dm::Nt351)
        for (int i = 0; i < 32; ++i) b[188 + i] = static_cast<BYTE>(0xA0 + i);
    DEVMODEW* dm = reinterpret_cast<DEVMODEW*>(b.data());
    dm->dmSize = PublicSize(d);
    dm->dmDriverExtra = PrivateSize(d);
    dm->dmSpecVersion = d == Dm::Pub220 || d == Dm::Full ? 0x401 : 0x320;
    dm->dmDriverVersion = d == Dm::Nt351 ? 0x350 : 0x500;
    if (d == Dm::Broken) dm->dmSize = 0;
    return b;
}

// An output buffer of `bytes` whose header declares the shape (the rest
// 0xCD, so untouched bytes show).
std::vector<BYTE> Out(Dm d, size_t bytes) {
    std::vector<BYTE> b(bytes, 0xCD);
    if (bytes >= DM_MIN_PUBLIC_SIZE) {
        std::vector<BYTE> m = Make(d);
        std::memcpy(b.data(), m.data(), DM_MIN_PUBLIC_SIZE);
    }
    return b;
}

DEVMODEW* Dmp(std::vector<BYTE>& b) { return reinterpret_cast<DEVMODEW*>(b.data()); }

struct Header {
    WORD spec, driver, size, extra;
};
Header Read(const std::vector<BYTE>& b) {
    Header h;
    std::memcpy(&h.spec, b.data() + offsetof(DEVMODEW, dmSpecVersion), 2);
    std::memcpy(&h.driver, b.data() + offsetof(DEVMODEW, dmDriverVersion), 2);
    std::memcpy(&h.size, b.data() + offsetof(DEVMODEW, dmSize), 2);
    std::memcpy(&h.extra, b.data() + offsetof(DEVMODEW, dmDriverExtra), 2);
    return h;
}
SHORT PublicShort(const std::vector<BYTE>& b, size_t offset) {
    SHORT v;
    std::memcpy(&v, b.data() + offset, 2);
    return v;
}

class UiConvert : public ::testing::Test {
protected:
    zt::TempRoot root;
    zt::FakeClockScope clock;
};

struct ConvertRow {
    DWORD mode;
    Dm in;
    Dm out;         // the shape the output's header declares (CDM_CONVERT)
    LONG cb;        // *pcbNeeded going in, and the output buffer's real size
    bool nullOut;
    BOOL rc;
    DWORD error;    // when rc is FALSE
    LONG cbAfter;
    Header header;  // of the output, when rc is TRUE
};

TEST_F(UiConvert, ConvertDevModeMatrix) {
    using D = Dm;
    const ConvertRow rows[] = {
        // CDM_CONVERT: into the output's own sizes.
        {CDM_CONVERT, D::Pub188, D::Pub188, 188, false, TRUE, 0, 188, {0x320, 0x500, 188, 0}},
        {CDM_CONVERT, D::Pub188, D::Pub220, 220, false, TRUE, 0, 220, {0x401, 0x500, 220, 0}},
        {CDM_CONVERT, D::Pub188, D::Full, 1301, false, TRUE, 0, 1301, {0x401, 0x500, 220, 1081}},
        {CDM_CONVERT, D::Pub220, D::Pub188, 188, false, TRUE, 0, 188, {0x320, 0x500, 188, 0}},
        {CDM_CONVERT, D::Pub220, D::Full, 1301, false, TRUE, 0, 1301, {0x401, 0x500, 220, 1081}},
        {CDM_CONVERT, D::Full, D::Pub188, 188, false, TRUE, 0, 188, {0x320, 0x500, 188, 0}},
        {CDM_CONVERT, D::Full, D::Pub220, 220, false, TRUE, 0, 220, {0x401, 0x500, 220, 0}},
        {CDM_CONVERT, D::Full, D::Full, 1301, false, TRUE, 0, 1301, {0x401, 0x500, 220, 1081}},
        {CDM_CONVERT, D::Full, D::Full, 2000, false, TRUE, 0, 1301, {0x401, 0x500, 220, 1081}},
        {CDM_CONVERT, D::Full, D::Nt351, 220, false, TRUE, 0, 220, {0x320, 0x350, 188, 32}},
        // The output's sizes don't fit the buffer, or the buffer does not
        // even hold the header that declares them: nothing is read or
        // written.
        {CDM_CONVERT, D::Full, D::Full, 1300, false, FALSE, ERROR_INVALID_PARAMETER, 1300, {}},
        {CDM_CONVERT, D::Full, D::Pub220, 219, false, FALSE, ERROR_INVALID_PARAMETER, 219, {}},
        {CDM_CONVERT, D::Full, D::Full, 40, false, FALSE, ERROR_INVALID_PARAMETER, 40, {}},
        {CDM_CONVERT, D::Full, D::Full, 0, false, FALSE, ERROR_INVALID_PARAMETER, 0, {}},
        {CDM_CONVERT, D::Full, D::Full, -5, false, FALSE, ERROR_INVALID_PARAMETER, -5, {}},
        {CDM_CONVERT, D::Full, D::Full, 1301, true, FALSE, ERROR_INVALID_PARAMETER, 1301, {}},
        // CDM_CONVERT351: always a 3.51 device mode of 220 bytes.
        {CDM_CONVERT351, D::Full, D::Full, 220, false, TRUE, 0, 220, {0x320, 0x350, 188, 32}},
        {CDM_CONVERT351, D::Pub188, D::Full, 220, false, TRUE, 0, 220, {0x320, 0x350, 188, 32}},
        {CDM_CONVERT351, D::Pub220, D::Full, 1301, false, TRUE, 0, 220, {0x320, 0x350, 188, 32}},
        {CDM_CONVERT351, D::Full, D::Full, 219, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 220, {}},
        {CDM_CONVERT351, D::Full, D::Full, 188, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 220, {}},
        {CDM_CONVERT351, D::Full, D::Full, 220, true, FALSE, ERROR_INSUFFICIENT_BUFFER, 220, {}},
        // An input whose header is no device mode's: nothing is written.
        {CDM_CONVERT351, D::Broken, D::Full, 220, false, FALSE, ERROR_INVALID_PARAMETER, 220, {}},
        {CDM_CONVERT, D::Broken, D::Full, 1301, false, FALSE, ERROR_INVALID_PARAMETER, 1301, {}},
        // CDM_DRIVER_DEFAULT: the driver's 1301 bytes of defaults.
        {CDM_DRIVER_DEFAULT, D::Pub188, D::Full, 1301, false, TRUE, 0, 1301, {0x401, 0x500, 220, 1081}},
        {CDM_DRIVER_DEFAULT, D::Pub188, D::Full, 4096, false, TRUE, 0, 1301, {0x401, 0x500, 220, 1081}},
        {CDM_DRIVER_DEFAULT, D::Pub188, D::Full, 1000, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 1301, {}},
        {CDM_DRIVER_DEFAULT, D::Pub188, D::Full, 220, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 1301, {}},
        {CDM_DRIVER_DEFAULT, D::Pub188, D::Full, 1301, true, FALSE, ERROR_INSUFFICIENT_BUFFER, 1301, {}},
        // Any other mode.
        {0x08, D::Full, D::Full, 1301, false, FALSE, ERROR_INVALID_PARAMETER, 1301, {}},
        {0, D::Full, D::Full, 1301, false, FALSE, ERROR_INVALID_PARAMETER, 1301, {}},
    };
    for (const ConvertRow& r : rows) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(r.mode) + ", in " + Name(r.in) + ", out " + Name(r.out) +
                     ", cb " + std::to_string(r.cb) + (r.nullOut ? ", no output" : ""));
        std::vector<BYTE> in = Make(r.in);
        // The output buffer is exactly cb bytes (at least one), so reading
        // or writing past it is caught under AddressSanitizer.
        std::vector<BYTE> out = Out(r.out, static_cast<size_t>(std::max<LONG>(r.cb, 1)));
        const std::vector<BYTE> before = out;
        LONG cb = r.cb;
        SetLastError(0);
        const BOOL rc = DrvConvertDevMode(const_cast<LPWSTR>(u"Office"), Dmp(in), r.nullOut ? nullptr : Dmp(out), &cb,
                                          r.mode);
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(cb, r.cbAfter);
        if (!r.rc) {
            EXPECT_EQ(GetLastError(), r.error);
            EXPECT_EQ(out, before) << "a failed conversion wrote into the output";
            continue;
        }
        const Header h = Read(out);
        EXPECT_EQ(h.spec, r.header.spec);
        EXPECT_EQ(h.driver, r.header.driver);
        EXPECT_EQ(h.size, r.header.size);
        EXPECT_EQ(h.extra, r.header.extra);
        const size_t written = size_t{h.size} + h.extra;
        for (size_t b = written; b < out.size(); ++b) ASSERT_EQ(out[b], 0xCD) << "byte " << b << " written";
        if (r.mode == CDM_DRIVER_DEFAULT) {
            alignas(8) ENVIRONMENT def;
            SetDefaultDevMode(&def, u"Office", Util_GetMetricFlag());
            EXPECT_EQ(std::memcmp(out.data(), &def, sizeof def), 0);
            continue;
        }
        // The public settings travel.
        EXPECT_EQ(PublicShort(out, offsetof(DEVMODEW, dmOrientation)), 2);
        EXPECT_EQ(PublicShort(out, offsetof(DEVMODEW, dmPaperSize)), DMPAPER_LEGAL);
        EXPECT_EQ(PublicShort(out, offsetof(DEVMODEW, dmCopies)), 3);
        // The private part: as much of the input's as the output holds,
        // from right after each public part; the rest of the output's stays.
        const size_t copied = std::min<size_t>(PrivateSize(r.in), h.extra);
        const std::vector<BYTE> src = Make(r.in);
        EXPECT_EQ(std::memcmp(out.data() + h.size, src.data() + PublicSize(r.in), copied), 0);
        if (r.mode == CDM_CONVERT && copied < h.extra) {
            EXPECT_EQ(std::memcmp(out.data() + h.size + copied, before.data() + h.size + copied, h.extra - copied), 0);
        }
        if (r.mode == CDM_CONVERT351 && copied < h.extra) {
            for (size_t b = h.size + copied; b < written; ++b) EXPECT_EQ(out[b], 0) << "byte " << b;
        }
    }
}

TEST_F(UiConvert, ConvertDevModeWithoutSizePointer) {
    std::vector<BYTE> in = Make(Dm::Full), out = Out(Dm::Full, 1301);
    for (DWORD mode : {CDM_CONVERT, CDM_CONVERT351, CDM_DRIVER_DEFAULT}) {
        SetLastError(0);
        EXPECT_FALSE(DrvConvertDevMode(nullptr, Dmp(in), Dmp(out), nullptr, mode));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // No input to convert.
    LONG cb = 1301;
    EXPECT_FALSE(DrvConvertDevMode(nullptr, nullptr, Dmp(out), &cb, CDM_CONVERT));
    cb = 220;
    EXPECT_FALSE(DrvConvertDevMode(nullptr, nullptr, Dmp(out), &cb, CDM_CONVERT351));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// DrvDocumentProperties hands back a device mode of the caller's own sizes,
// the driver's settings merged in.
TEST_F(UiConvert, DocumentPropertiesAnswerInTheCallersSizes) {
    HANDLE printer = zt::AddDriverPrinter(u"Office");
    ASSERT_NE(printer, nullptr);
    struct Row {
        Dm in;
        Header expect;
        bool privateMerged;  // our own private part, with the input's settings
    };
    const Row rows[] = {
        {Dm::Pub188, {0x320, 0x500, 188, 0}, false},
        {Dm::Nt351, {0x320, 0x350, 188, 32}, false},
        {Dm::Pub220, {0x401, 0x500, 220, 0}, false},
        {Dm::Full, {0x401, 0x500, 220, 1081}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Name(r.in));
        std::vector<BYTE> in = Make(r.in);
        std::vector<BYTE> out(1301, 0xCD);
        EXPECT_EQ(DrvDocumentProperties(nullptr, printer, const_cast<LPWSTR>(u"Office"), Dmp(out), Dmp(in),
                                        DM_IN_BUFFER | DM_OUT_BUFFER),
                  IDOK);
        const Header h = Read(out);
        EXPECT_EQ(h.spec, r.expect.spec);
        EXPECT_EQ(h.driver, r.expect.driver);
        EXPECT_EQ(h.size, r.expect.size);
        EXPECT_EQ(h.extra, r.expect.extra);
        for (size_t b = size_t{h.size} + h.extra; b < out.size(); ++b) ASSERT_EQ(out[b], 0xCD) << "byte " << b;
        EXPECT_EQ(PublicShort(out, offsetof(DEVMODEW, dmPaperSize)), DMPAPER_LEGAL);
        EXPECT_EQ(PublicShort(out, offsetof(DEVMODEW, dmCopies)), 3);
        if (r.privateMerged) {
            alignas(8) ENVIRONMENT e;
            std::memcpy(&e, out.data(), sizeof e);
            EXPECT_EQ(e.pdm.NUP, 4u);
            EXPECT_EQ(e.pdm.Density, 6u);
        } else if (h.extra) {
            // A foreign private part gets the start of ours (the signature
            // first), never its own bytes back unvalidated.
            DWORD sig;
            std::memcpy(&sig, out.data() + h.size, 4);
            EXPECT_EQ(sig, PRIVDATA_SIGNATURE);
        }
    }
    // Without an input the caller gets the whole device mode.
    std::vector<BYTE> out(1301, 0xCD);
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, const_cast<LPWSTR>(u"Office"), Dmp(out), nullptr, DM_OUT_BUFFER),
              IDOK);
    EXPECT_EQ(Read(out).size, 220);
    EXPECT_EQ(Read(out).extra, 1081);
    ClosePrinter(printer);
}

TEST_F(UiConvert, SizeQueriesTouchNothing) {
    HANDLE printer = zt::AddDriverPrinter(u"Office");
    ASSERT_NE(printer, nullptr);
    std::vector<BYTE> in = Make(Dm::Full), out(1301, 0xCD);
    const std::vector<BYTE> inBefore = in, outBefore = out;
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, nullptr, Dmp(out), Dmp(in), 0), 1301);
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, nullptr, nullptr, Dmp(in), DM_OUT_BUFFER), 1301);
    EXPECT_EQ(DrvAdvancedDocumentProperties(nullptr, printer, nullptr, nullptr, Dmp(in)), 1301);
    EXPECT_EQ(in, inBefore);
    EXPECT_EQ(out, outBefore);
    // The sheet function's simple path gives the size in the header too.
    DOCUMENTPROPERTYHEADER header{};
    header.cbSize = sizeof header;
    header.hPrinter = printer;
    header.pdmIn = Dmp(in);
    EXPECT_EQ(DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header)), 1301);
    EXPECT_EQ(header.cbOut, 1301u);
    ClosePrinter(printer);
}

// Without the common property-sheet library no sheet is shown, and the
// answer is never OK: the output stays as it was.
// Prompting opens the common property sheet; a sheet that is cancelled (no
// one works it) is never taken as OK and writes nothing.
TEST_F(UiConvert, CancelledPromptIsNotOk) {
    HANDLE printer = zt::AddDriverPrinter(u"Office");
    ASSERT_NE(printer, nullptr);
    std::vector<BYTE> in = Make(Dm::Full), out(1301, 0xCD);
    const std::vector<BYTE> outBefore = out;
    for (DWORD mode : {DWORD{DM_IN_PROMPT}, DWORD{DM_IN_PROMPT | DM_OUT_BUFFER}, DWORD{DM_IN_PROMPT | DM_IN_BUFFER | DM_OUT_BUFFER}}) {
        SCOPED_TRACE(mode);
        const LONG rc = DrvDocumentProperties(nullptr, printer, const_cast<LPWSTR>(u"Office"), Dmp(out), Dmp(in), mode);
        EXPECT_EQ(rc, IDCANCEL);
    }
    EXPECT_EQ(DrvAdvancedDocumentProperties(nullptr, printer, const_cast<LPWSTR>(u"Office"), Dmp(out), Dmp(in)), 0);
    // The device sheet has no page yet: the common UI refuses it.
    EXPECT_FALSE(PrinterProperties(nullptr, printer));
    EXPECT_EQ(out, outBefore);
    ClosePrinter(printer);
}

TEST_F(UiConvert, DevQueryPrintAcceptsEveryJob) {
    std::vector<BYTE> full = Make(Dm::Full), small = Make(Dm::Pub188);
    Dmp(full)->dmDuplex = 77;  // refused by the merge, the job still prints
    for (DEVMODEW* dm : {Dmp(full), Dmp(small), static_cast<DEVMODEW*>(nullptr)}) {
        DEVQUERYPRINT_INFO info{};
        info.cbSize = sizeof info;
        info.Level = 1;
        info.pDevMode = dm;
        EXPECT_TRUE(DevQueryPrintEx(&info));
        EXPECT_EQ(info.cchNeeded, 0u);
    }
    EXPECT_TRUE(DevQueryPrintEx(nullptr));
}

}  // namespace
