// DrvDocumentEvent, both libraries loaded by path as the spooler and GDI
// load them: the interface library's start-of-document and start-of-page
// events reach the render library's DrvEscape as escape 6001 carrying the
// application's device context, through ExtEscape on a device context the
// GDI host opened; the other events send nothing.
#include "drvfixture.h"
#include "testroot.h"

#include "win32/printdc.h"
#include "win32/strings.h"
#include "win32/winddiui.h"
#include "zplat/gdihost.h"
#include "zplat/hooks.h"
#include "zplat/printdc.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zplat::gdihost;

namespace {

std::string ExeDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

bool FileExists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using PFN_DrvDocumentEvent = INT (*)(HANDLE, HDC, INT, ULONG, PVOID, ULONG, PVOID);

// One escape as the device context received it.
struct Escape {
    ULONG code;
    std::vector<BYTE> input;
    ULONG cjOut;
    LONG rc;
};

class UiDocumentEvent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FileExists(ExeDir() + "/libZep7k1drv.so") || !FileExists(ExeDir() + "/libZep7k1ui.so"))
            GTEST_SKIP() << "the libraries are not built beside the test";
        printer = zt::AddDriverPrinter(u"Office", u"NUL", zplat::UnmapPath(ExeDir() + "/libZep7k1drv.so"));
        ASSERT_NE(printer, nullptr);
        ui = LoadLibraryW(zplat::UnmapPath(ExeDir() + "/libZep7k1ui.so").c_str());
        ASSERT_NE(ui, nullptr);
        documentEvent = reinterpret_cast<PFN_DrvDocumentEvent>(GetProcAddress(ui, "DrvDocumentEvent"));
        ASSERT_NE(documentEvent, nullptr);
    }
    void TearDown() override {
        if (ui) FreeLibrary(ui);
        if (printer) ClosePrinter(printer);
    }
    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
    HMODULE ui = nullptr;
    PFN_DrvDocumentEvent documentEvent = nullptr;
};

TEST_F(UiDocumentEvent, StartDocAndStartPageReachTheRenderLibrary) {
    WCHAR settings[MAX_PATH] = {};
    ASSERT_EQ(MISC_GetPathName(settings, MAX_PATH, MISC_REQ_SETTINGS), 1);
    zt::SetDrvTrace(true, settings);
    std::mutex linesMutex;
    std::vector<std::u16string> lines;
    zplat::SetDebugOutputHook([&](const std::u16string& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(line);
    });

    HostDC dc;
    OpenParams p;
    p.printerName = u"Office";  // the render library comes from the printer's driver
    ASSERT_TRUE(dc.Open(p)) << dc.Error();

    // The device context as the application holds it: ExtEscape on it
    // goes to the host's device context, and is recorded on the way.
    std::vector<Escape> seen;
    HDC hdc = zplat::RegisterPrinterDC([&](ULONG code, ULONG cjIn, const void* in, ULONG cjOut, void* out) {
        Escape e{code, {}, cjOut, 0};
        if (in) e.input.assign(static_cast<const BYTE*>(in), static_cast<const BYTE*>(in) + cjIn);
        e.rc = dc.ExtEscape(code, cjIn, in, cjOut, out);
        seen.push_back(e);
        return e.rc;
    });
    ASSERT_NE(hdc, nullptr);
    const ULONG before = dc.Stats().Count(INDEX_DrvEscape);

    struct Event {
        INT event;
        INT rc;
        bool escape;
    };
    const Event events[] = {
        {DOCUMENTEVENT_CREATEDCPRE, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_CREATEDCPOST, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_STARTDOC, DOCUMENTEVENT_SUCCESS, true},
        {DOCUMENTEVENT_STARTPAGE, DOCUMENTEVENT_SUCCESS, true},
        {DOCUMENTEVENT_ENDPAGE, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_STARTPAGE, DOCUMENTEVENT_SUCCESS, true},
        {DOCUMENTEVENT_ENDPAGE, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_ENDDOC, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_RESETDCPRE, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_RESETDCPOST, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_ABORTDOC, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_DELETEDC, DOCUMENTEVENT_SUCCESS, false},
        {DOCUMENTEVENT_ESCAPE, DOCUMENTEVENT_UNSUPPORTED, false},
        {DOCUMENTEVENT_ENDDOCPOST, DOCUMENTEVENT_UNSUPPORTED, false},
        {0, DOCUMENTEVENT_UNSUPPORTED, false},
        {-1, DOCUMENTEVENT_UNSUPPORTED, false},
    };
    size_t escapes = 0;
    for (const Event& e : events) {
        SCOPED_TRACE("event " + std::to_string(e.event));
        EXPECT_EQ(documentEvent(printer, hdc, e.event, 0, nullptr, 0, nullptr), e.rc);
        if (e.escape) ++escapes;
        ASSERT_EQ(seen.size(), escapes);
    }
    zplat::UnregisterPrinterDC(hdc);
    zplat::SetDebugOutputHook(nullptr);

    for (const Escape& e : seen) {
        EXPECT_EQ(e.code, 6001u);
        ASSERT_EQ(e.input.size(), sizeof(HDC));  // 8 bytes: the handle itself
        HDC carried;
        std::memcpy(&carried, e.input.data(), sizeof carried);
        EXPECT_EQ(carried, hdc);
        EXPECT_EQ(e.cjOut, 0u);
        EXPECT_EQ(e.rc, 0);  // the render library keeps nothing to answer
    }
    // Each reached the render library's DrvEscape, which took it as the
    // device context for the overlay.
    EXPECT_EQ(dc.Stats().Count(INDEX_DrvEscape) - before, 3u);
    size_t saved = 0;
    for (const auto& l : lines)
        if (l.find(u"save HDC for overlay or watermark") != std::u16string::npos && l.find(u"Drv::") != std::u16string::npos)
            ++saved;
    EXPECT_EQ(saved, 3u);
    zt::SetDrvTrace(false, settings);
}

TEST_F(UiDocumentEvent, AClosedDeviceContextGetsNoEscape) {
    int calls = 0;
    HDC hdc = zplat::RegisterPrinterDC([&](ULONG, ULONG, const void*, ULONG, void*) {
        ++calls;
        return LONG{1};
    });
    EXPECT_EQ(documentEvent(printer, hdc, DOCUMENTEVENT_STARTDOC, 0, nullptr, 0, nullptr), DOCUMENTEVENT_SUCCESS);
    EXPECT_EQ(calls, 1);
    zplat::UnregisterPrinterDC(hdc);
    // The event still succeeds: the document goes on without an overlay.
    EXPECT_EQ(documentEvent(printer, hdc, DOCUMENTEVENT_STARTPAGE, 0, nullptr, 0, nullptr), DOCUMENTEVENT_SUCCESS);
    EXPECT_EQ(calls, 1);
    SetLastError(0);
    EXPECT_EQ(ExtEscape(hdc, 6001, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(ExtEscape(nullptr, 6001, 0, nullptr, 0, nullptr), 0);
}

}  // namespace
