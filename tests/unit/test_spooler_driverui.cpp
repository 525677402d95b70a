// The platform calls the printer's interface library the way the spooler and
// GDI do: loaded by the path of its driver's config file, DrvPrinterEvent on
// printer add, connection, attribute change and deletion, and
// DeviceCapabilitiesW / DocumentPropertiesW passed on to its entry points.
// A recording stand-in (tests/fakes/fake_driverui.cpp) shows what the
// platform hands over; the package's own interface library shows the
// answers and effects arriving.
#include "common/devmode.h"
#include "common/misc.h"
#include "common/records.h"
#include "drvfixture.h"
#include "testroot.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/winddiui.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tests call the spooler's public functions and check what reaches a driver's interface
// library and what comes back. DriverUi installs a recording library as the driver's config file,
// makes the calls, then compares the records fetched by Calls() with a table in call order. OwnUi
// registers the package's own library instead and checks its real answers and effects. In both,
// the library must be in the driver folder before a printer is added, since adding one already
// raises an event. The records are read straight from the library's memory, so this struct must
// keep the layout the library was built with.
extern "C" struct FAKEUI_CALL {
    char function[32];
    INT code;
    HANDLE printer;
    char16_t name[64];
    bool input;
    bool output;
    DWORD oldAttributes, newAttributes;
};
using PFN_Calls = const FAKEUI_CALL* (*)(int*);
using PFN_Clear = void (*)();

// The directory call takes and returns sizes in bytes, hence sizeof dir. The "\3" subfolder goes
// with cVersion 3 in AddDriver, which names the config file without a path, so a library copied
// here is the one that driver refers to.
std::u16string DriverFolder() {
    WCHAR dir[MAX_PATH] = {};
    DWORD needed = 0;
    EXPECT_TRUE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed));
    return std::u16string(dir) + u"\\3";
}

// A driver whose config file is `config` in the driver folder.
void AddDriver(const std::u16string& driverName, const std::u16string& config) {
    // The record's members are non-const pointers, so the strings are copied into locals that live
    // until the spooler call returns.
    std::u16string name = driverName, drv = u"Zep7k1drv.dll", ui = config, data = u"Zep7k1.ini";
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = name.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    // An ASSERT returns only from this function; the caller goes on unless it checks for a fatal
    // failure itself.
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
}

// Returns null on failure rather than asserting, because gtest's ASSERT macros need a void
// function. The caller checks the handle and closes it.
HANDLE AddPrinter(const std::u16string& printerName, const std::u16string& driverName, DWORD attributes = 0) {
    std::u16string n = printerName, port = u"NUL", d = driverName;
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = n.data();
    pi.pPortName = port.data();
    pi.pDriverName = d.data();
    pi.Attributes = attributes;
    return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
}

class DriverUi : public ::testing::Test {
protected:
    // The recording library installed as "FakeUi.dll" and held loaded.
    void InstallFake() {
        std::error_code ec;
        // The library is looked for beside the running test binary, so the working directory does
        // not matter. Only the copy's error is asserted, and an unreadable link or a missing
        // folder shows up there.
        const fs::path from = fs::read_symlink("/proc/self/exe", ec).parent_path() / "libzep7k1_fake_driverui.so";
        const std::u16string to = DriverFolder() + u"\\FakeUi.dll";
        fs::create_directories(fs::path(zplat::MapPath(to)).parent_path(), ec);
        ASSERT_TRUE(fs::copy_file(from, zplat::MapPath(to), fs::copy_options::overwrite_existing, ec)) << ec.message();
        // Loaded from the installed path, not the build folder, so that the test and the platform
        // share one module and one list of records. Holding this reference also keeps the list
        // alive when the platform frees the library between calls.
        fake = LoadLibraryW(to.c_str());
        ASSERT_NE(fake, nullptr);
        calls = reinterpret_cast<PFN_Calls>(GetProcAddress(fake, "FakeUi_Calls"));
        clear = reinterpret_cast<PFN_Clear>(GetProcAddress(fake, "FakeUi_Clear"));
        ASSERT_TRUE(calls && clear);
        AddDriver(u"Fake", u"FakeUi.dll");
    }
    // Copies the records out, so that a later call into the library or a clear() does not change
    // what a test is comparing. InstallFake() must have succeeded first, as the pointer is null
    // until then.
    std::vector<FAKEUI_CALL> Calls() const {
        int n = 0;
        const FAKEUI_CALL* c = calls(&n);
        return std::vector<FAKEUI_CALL>(c, c + n);
    }
    // Runs even when a test body stopped at an ASSERT. The handle is null if InstallFake() never
    // got as far as loading, and calls and clear point into the library, so neither may be used
    // after this.
    void TearDown() override {
        if (fake) FreeLibrary(fake);
    }

    zt::TempRoot root;
    HMODULE fake = nullptr;
    PFN_Calls calls = nullptr;
    PFN_Clear clear = nullptr;
};

// Seven steps that could raise an event, two adds, two sets, two deletes and no clear() in
// between, give five records: the second set changes nothing. The network printer's add and delete
// arrive as connection events instead of INITIALIZE and DELETE.
TEST_F(DriverUi, PrinterEventsReachTheDriversLibrary) {
    ASSERT_NO_FATAL_FAILURE(InstallFake());
    HANDLE local = AddPrinter(u"Desk", u"Fake", PRINTER_ATTRIBUTE_LOCAL);
    ASSERT_NE(local, nullptr);
    HANDLE shared = AddPrinter(u"\\\\server\\Shared", u"Fake", PRINTER_ATTRIBUTE_NETWORK);
    ASSERT_NE(shared, nullptr);

    // Attributes: a change is an event with the old and new bits; the same
    // attributes again are none.
    std::vector<uint64_t> buf(4096);
    DWORD needed = 0;
    // The buffer is made of 64-bit units so that the record's pointers are aligned; 4096 of them
    // are the 8 * 4096 bytes passed here.
    ASSERT_TRUE(GetPrinterW(local, 2, reinterpret_cast<LPBYTE>(buf.data()), 8 * 4096, &needed));
    auto* pi = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
    // Read back instead of assumed, since the spooler's stored bits need not be just the ones
    // given to AddPrinter.
    const DWORD before = pi->Attributes;
    pi->Attributes = before | PRINTER_ATTRIBUTE_QUEUED;
    ASSERT_TRUE(SetPrinterW(local, 2, reinterpret_cast<LPBYTE>(pi), 0));
    ASSERT_TRUE(SetPrinterW(local, 2, reinterpret_cast<LPBYTE>(pi), 0));
    // Deleting works through the open handle, so closing comes last; a deleted printer's handle
    // still has to be closed.
    ASSERT_TRUE(DeletePrinter(local));
    ASSERT_TRUE(DeletePrinter(shared));
    ClosePrinter(local);
    ClosePrinter(shared);

    struct Want {
        INT event;
        std::u16string name;
    };
    const Want want[] = {
        {PRINTER_EVENT_INITIALIZE, u"Desk"},
        {PRINTER_EVENT_ADD_CONNECTION, u"\\\\server\\Shared"},
        {PRINTER_EVENT_ATTRIBUTES_CHANGED, u"Desk"},
        {PRINTER_EVENT_DELETE, u"Desk"},
        {PRINTER_EVENT_DELETE_CONNECTION, u"\\\\server\\Shared"},
    };
    const std::vector<FAKEUI_CALL> got = Calls();
    // Fatal, because the loop indexes want by got's size and the checks after it read got[2].
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(got[i].function, "DrvPrinterEvent");
        EXPECT_EQ(got[i].code, want[i].event);
        EXPECT_EQ(std::u16string(got[i].name), want[i].name);
    }
    EXPECT_EQ(got[2].oldAttributes, before);
    EXPECT_EQ(got[2].newAttributes, before | PRINTER_ATTRIBUTE_QUEUED);
}

TEST_F(DriverUi, CapabilitiesAndDocumentPropertiesArePassedOn) {
    ASSERT_NO_FATAL_FAILURE(InstallFake());
    HANDLE h = AddPrinter(u"Desk", u"Fake");
    ASSERT_NE(h, nullptr);
    // Drops the INITIALIZE event from AddPrinter, so that record 0 is the DC_PAPERS call.
    clear();
    WORD list[8] = {};
    alignas(8) BYTE dm[300] = {};
    auto* out = reinterpret_cast<DEVMODEW*>(dm);
    DEVMODEW in{};
    in.dmSize = sizeof in;
    std::u16string name = u"Desk";

    EXPECT_EQ(DeviceCapabilitiesW(u"Desk", nullptr, DC_PAPERS, nullptr, nullptr), 3);
    EXPECT_EQ(DeviceCapabilitiesW(u"Desk", nullptr, DC_BINS, reinterpret_cast<LPWSTR>(list), &in), 3);
    EXPECT_EQ(list[2], 9);
    // Mode 0 asks only for the size. The recording library answers 300, which is why dm has 300
    // bytes, more than a bare DEVMODEW.
    EXPECT_EQ(DocumentPropertiesW(nullptr, h, name.data(), nullptr, nullptr, 0), 300);
    EXPECT_EQ(DocumentPropertiesW(nullptr, h, name.data(), out, nullptr, DM_OUT_BUFFER), IDOK);
    // The value is written by the library, so finding it here shows that the caller's own buffer
    // was passed through.
    EXPECT_EQ(out->dmCopies, 42);
    // Without DM_IN_BUFFER the input is not the driver's to read.
    EXPECT_EQ(DocumentPropertiesW(nullptr, h, name.data(), out, &in, DM_OUT_BUFFER), IDOK);
    // With no printer handle the platform has to open the printer by name, so the last row expects
    // a handle that is not null and not h.
    EXPECT_EQ(DocumentPropertiesW(nullptr, nullptr, name.data(), out, &in, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);

    struct Want {
        const char* function;
        INT code;
        bool ownHandle;  // the caller's printer handle was passed on
        bool input, output;
    };
    // One row for each call above, in the same order. The two capability calls have no handle to
    // pass on, so ownHandle is false; the fifth call supplies an input, yet its row expects none.
    const Want want[] = {
        {"DrvDeviceCapabilities", DC_PAPERS, false, false, false},
        {"DrvDeviceCapabilities", DC_BINS, false, true, true},
        {"DrvDocumentProperties", 0, true, false, false},
        {"DrvDocumentProperties", DM_OUT_BUFFER, true, false, true},
        {"DrvDocumentProperties", DM_OUT_BUFFER, true, false, true},
        {"DrvDocumentProperties", DM_IN_BUFFER | DM_OUT_BUFFER, false, true, true},
    };
    const std::vector<FAKEUI_CALL> got = Calls();
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(got[i].function, want[i].function);
        EXPECT_EQ(got[i].code, want[i].code);
        EXPECT_EQ(std::u16string(got[i].name), u"Desk");
        EXPECT_NE(got[i].printer, nullptr);  // a printer handle, opened for the call when none was given
        EXPECT_EQ(got[i].printer == h, want[i].ownHandle);
        EXPECT_EQ(got[i].input, want[i].input);
        EXPECT_EQ(got[i].output, want[i].output);
    }
    ClosePrinter(h);
}

TEST_F(DriverUi, WithoutTheLibraryTheCallsFail) {
    AddDriver(u"Zep7k1", u"Zep7k1ui.dll");  // not installed
    HANDLE h = AddPrinter(u"Desk", u"Zep7k1");
    ASSERT_NE(h, nullptr);  // the event only goes unheard
    std::u16string name = u"Desk";
    EXPECT_EQ(DeviceCapabilitiesW(u"Desk", nullptr, DC_PAPERS, nullptr, nullptr), -1);
    EXPECT_LT(DocumentPropertiesW(nullptr, h, name.data(), nullptr, nullptr, 0), 0);
    // A printer that does not exist gives the same -1 as a missing library; the last error tells
    // this case by its own code. It is read at once, before another call can replace it.
    EXPECT_EQ(DeviceCapabilitiesW(u"Nowhere", nullptr, DC_PAPERS, nullptr, nullptr), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
    ClosePrinter(h);
}

// The package's own interface library, installed as 'printer add' does.
class OwnUi : public ::testing::Test {
protected:
    // The library goes in before any printer is added, so the INITIALIZE event finds it. The
    // driver record is the same as in WithoutTheLibraryTheCallsFail, which leaves the library out.
    void SetUp() override {
        ASSERT_TRUE(zt::InstallInterfaceLibrary());
        AddDriver(u"Zep7k1", u"Zep7k1ui.dll");
    }
    zt::TempRoot root;
};

TEST_F(OwnUi, AddingAPrinterInitialisesItThroughTheLibrary) {
    WCHAR settings[MAX_PATH] = {};
    ASSERT_EQ(MISC_GetPathName(settings, MAX_PATH, MISC_REQ_SETTINGS), 1);
    // The default text comes back only when the key is missing, so a different answer after
    // AddPrinter proves that the key was written.
    auto jobBuild = [&] {
        WCHAR v[32] = {};
        GetPrivateProfileStringW(kSecPrinterInfo, u"Job Build", u"(absent)", v, 32, settings);
        return std::u16string(v);
    };
    ASSERT_EQ(jobBuild(), u"(absent)");
    HANDLE h = AddPrinter(u"Desk", u"Zep7k1", PRINTER_ATTRIBUTE_LOCAL);
    ASSERT_NE(h, nullptr);
    // PRINTER_EVENT_INITIALIZE writes "Job Build" of "Printer Information".
    EXPECT_EQ(jobBuild(), u"");
    ClosePrinter(h);
}

TEST_F(OwnUi, AnswersComeFromTheLibrary) {
    HANDLE h = AddPrinter(u"Desk", u"Zep7k1");
    ASSERT_NE(h, nullptr);
    // Index, the count or value, and a list's first entries where given.
    struct Case {
        WORD index;
        int answer;
        std::vector<DWORD> first;  // WORD lists for papers and bins, DWORD for media
    };
    // The last row is an index the library does not know, answered with -1.
    const Case cases[] = {
        {DC_PAPERS, 8, {9, 11, 70}},
        {DC_BINS, 2, {4, 14}},
        {DC_MEDIATYPES, 7, {261, 257, 263}},
        {DC_COPIES, 999, {}},
        {DC_SIZE, 220, {}},
        {DC_EXTRA, 1081, {}},
        {DC_DRIVER, 0x500, {}},
        {DC_FILEDEPENDENCIES, 0, {}},
        {999, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // The capability call is given no buffer length, so 8192 zeroed bytes leave ample room for
        // the lists expected here. Asking with and without a buffer must give the same answer.
        std::vector<uint64_t> buf(1024);
        EXPECT_EQ(DeviceCapabilitiesW(u"Desk", nullptr, c.index, nullptr, nullptr), c.answer);
        EXPECT_EQ(DeviceCapabilitiesW(u"Desk", nullptr, c.index, reinterpret_cast<LPWSTR>(buf.data()), nullptr),
                  c.answer);
        for (size_t i = 0; i < c.first.size(); ++i) {
            DWORD v = 0;
            // Entry 2 of the media list is the DWORD at byte 8 (263), while entry 2 of the papers
            // is the WORD at byte 4 (70).
            if (c.index == DC_MEDIATYPES) std::memcpy(&v, reinterpret_cast<BYTE*>(buf.data()) + 4 * i, 4);
            else v = reinterpret_cast<WORD*>(buf.data())[i];
            EXPECT_EQ(v, c.first[i]) << i;
        }
    }
    // Names sit in fixed cells of CCH_BINNAME characters, so the second starts at that offset and
    // not after the first one's terminator.
    std::vector<char16_t> names(2 * CCH_BINNAME);
    ASSERT_EQ(DeviceCapabilitiesW(u"Desk", nullptr, DC_BINNAMES, names.data(), nullptr), 2);
    EXPECT_EQ(std::u16string(names.data()), u"Manual Tray");
    EXPECT_EQ(std::u16string(names.data() + CCH_BINNAME), u"Main Tray");

    // The device mode: its size, the printer's, and the printer's with an
    // application's settings merged by the driver's rules.
    std::u16string name = u"Desk";
    // Fatal, so that the driver is not asked to fill env when its size is not the expected one.
    ASSERT_EQ(DocumentPropertiesW(nullptr, h, name.data(), nullptr, nullptr, 0), ENV_SIZE);
    alignas(8) ENVIRONMENT env{}, merged{};
    ASSERT_EQ(DocumentPropertiesW(nullptr, h, name.data(), &env.dm, nullptr, DM_OUT_BUFFER), IDOK);
    EXPECT_EQ(env.dm.dmSize, ENV_PUBLIC_SIZE);
    EXPECT_EQ(env.dm.dmDriverExtra, ENV_PRIVATE_SIZE);
    EXPECT_EQ(env.pdm.dwPrivDATA, PRIVDATA_SIGNATURE);
    EXPECT_EQ(std::u16string(env.dm.dmDeviceName), u"Desk");
    EXPECT_EQ(env.dm.dmCopies, 1);
    // Starts from the printer's complete mode, so the private part and its signature stay valid
    // and only the values below differ.
    alignas(8) ENVIRONMENT want = env;
    want.dm.dmCopies = 5;
    want.dm.dmFields |= DM_COPIES;
    want.dm.dmDefaultSource = 77;  // no such tray: the driver takes its first
    want.dm.dmFields |= DM_DEFAULTSOURCE;
    want.pdm.NUP = 4;
    ASSERT_EQ(DocumentPropertiesW(nullptr, h, name.data(), &merged.dm, &want.dm, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
    EXPECT_EQ(merged.dm.dmCopies, 5);
    // 77 is replaced by 4, the first entry of the DC_BINS list above.
    EXPECT_EQ(merged.dm.dmDefaultSource, 4);
    EXPECT_EQ(merged.pdm.NUP, 4u);
    ClosePrinter(h);
}

}  // namespace
