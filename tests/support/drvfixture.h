// Shared pieces of the render library's tests: a spooler printer of this
// driver with one open job, and the trace switch for the render module.
#pragma once

#include "common/dbg.h"
#include "common/misc.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zt {

// Installs this package's driver "Zep7k1" (its render library named
// `library` as the spooler knows it) and adds the printer `name` on `port`.
// The printer's handle (the caller closes it), or null.
inline HANDLE AddDriverPrinter(const std::u16string& name, const std::u16string& port = u"NUL",
                               const std::u16string& library = u"Zep7k1drv.dll", DWORD attributes = 0) {
    std::u16string driver = u"Zep7k1", drv = library, ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini",
                   help = u"Zep7k1.chm", pname = name, pport = port;
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = driver.data();
    di.pDriverPath = drv.data();
    di.pConfigFile = ui.data();
    di.pDataFile = data.data();
    di.pHelpFile = help.data();
    if (!AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di))) return nullptr;
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = pname.data();
    pi.pPortName = pport.data();
    pi.pDriverName = driver.data();
    pi.Attributes = attributes;
    return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
}

// A printer of this driver with one job, as the spooler has it while an
// application prints.
struct SpoolerJob {
    HANDLE printer = nullptr;
    DWORD job = 0;
    bool Make(const char16_t* port = u"NUL", DWORD attributes = PRINTER_ATTRIBUTE_LOCAL) {
        printer = AddDriverPrinter(u"Office", port, u"Zep7k1drv.dll", attributes);
        if (!printer) return false;
        std::u16string doc = u"report";
        DOC_INFO_1W info{doc.data(), nullptr, nullptr};
        job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
        return job != 0;
    }
    ~SpoolerJob() {
        if (printer) ClosePrinter(printer);
    }
};

// Turns the render module's trace on or off through the switch file
// "QovPrinter.ini" in the shared data folder, then re-reads the switches.
inline void SetDrvTrace(bool on, const std::u16string& settingsFile) {
    WCHAR folder[MAX_PATH] = {};
    ASSERT_EQ(MISC_GetPathName(folder, MAX_PATH, MISC_REQ_SHARED_FOLDER), 1);
    const std::u16string sw = std::u16string(folder) + u"QovPrinter.ini";
    ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"DebugLevel", on ? u"1" : u"0", sw.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", u"Drv", on ? u"1" : u"0", sw.c_str()));
    Dbg_Init(DBG_MODULE_DRV, settingsFile.c_str());
}

// Copies the built interface library from beside the test program into the
// driver folder of the machine root, where the driver's record names it
// ("Zep7k1ui.dll"), as 'zep7k1 printer add' installs it.
inline bool InstallInterfaceLibrary() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path from = fs::read_symlink("/proc/self/exe", ec).parent_path() / "libZep7k1ui.so";
    WCHAR dir[MAX_PATH] = {};
    DWORD needed = 0;
    if (ec || !GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed))
        return false;
    const fs::path to = zplat::MapPath(std::u16string(dir) + u"\\3\\Zep7k1ui.dll");
    fs::create_directories(to.parent_path(), ec);
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

}  // namespace zt
