// zep7k1 properties as a person uses it, on a virtual display: the window
// is worked with the pointer and keyboard (xdotool), OK stores the
// settings, and the next zep7k1 print carries them: the decoded job has the
// paper, the copies and the N-up chosen in the window.
#include "e2e_proc.h"
#include "testroot.h"
#include "xvfb.h"

#include "win32/spooler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

class PropertiesE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // A display of our own: Xvfb writes its number once it is ready.
        ASSERT_TRUE(xvfb.Start(ZUI_XVFB)) << "Xvfb";
        display = "DISPLAY=" + xvfb.Name();
    }
    e2e::RunResult Xdo(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ZUI_XDOTOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::Run(argv, {display}, 10000);
    }
    // A click at a point of the window (pixels from its top left).
    void Click(const std::string& window, int x, int y) {
        EXPECT_EQ(Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"}).code, 0);
        EXPECT_EQ(Xdo({"sleep", "0.3"}).code, 0);
    }
    // A drop-down list: focus it (its list opened and closed again), then
    // step from its first entry.
    void Choose(const std::string& window, int x, int y, int steps) {
        Click(window, x, y);
        Xdo({"key", "Escape"});
        std::vector<std::string> keys{"key", "Home"};
        for (int i = 0; i < steps; ++i) keys.push_back("Down");
        Xdo(keys);
        Xdo({"sleep", "0.3"});
    }
    zt::TempRoot root;
    zt::VirtualDisplay xvfb;
    std::string display;
};

TEST_F(PropertiesE2e, WhatOkStoresIsWhatTheNextPrintUses) {
    const std::string work = root.Dir();
    e2e::RunResult r = e2e::Zep7k1({"printer", "add", "Office", "--port", "NUL", "--default"});
    ASSERT_EQ(r.code, 0) << r.err;

    e2e::Child props;
    // GTK keeps its caches to the end of the process: a sanitizer build
    // doesn't count them as leaks of the window's process (the same pages
    // are leak-checked headless).
    ASSERT_TRUE(props.Start({e2e::ExeDir() + "/zep7k1", "properties"}, {display, "NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0"}));
    std::string window;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            r = Xdo({"search", "--onlyvisible", "--name", "Printing Preferences"});
            window = r.out.substr(0, r.out.find('\n'));
            return r.code == 0 && !window.empty();
        },
        15000))
        << props.Err();
    // The first clicks only bring the new window forward (an empty spot,
    // then "Collate", whose state is not checked below).
    Click(window, 300, 380);
    Xdo({"sleep", "0.5"});
    // Where the pages put their controls (the templates at the front end's
    // dialog font): Basic's copies spin, the tabs, the paper and N-up lists
    // and OK.
    Click(window, 40, 180);
    Click(window, 86, 146);  // copies up: 2
    Click(window, 86, 146);  // copies up: 3
    Click(window, 63, 18);   // the Paper tab
    Choose(window, 122, 93, 1);  // A5, after A4
    Click(window, 105, 18);  // the Layout tab
    Choose(window, 187, 76, 2);  // 4-up, after off and 2-up
    Click(window, 250, 420);  // OK
    ASSERT_EQ(props.Wait(15000), 0) << props.Err();
    EXPECT_NE(props.Out().find("stored as the default settings of 'Office'"), std::string::npos) << props.Out();
    // What OK stored is this user's own (level 9); the printer's default
    // for everyone (level 8) is as it was, so other users don't get it.
    {
        std::u16string name = u"Office";
        HANDLE h = nullptr;
        PRINTER_DEFAULTSW use{nullptr, nullptr, PRINTER_ACCESS_USE};
        ASSERT_TRUE(OpenPrinterW(name.data(), &h, &use));
        auto deviceMode = [&](DWORD level) {
            std::vector<uint64_t> buf(1024);
            DWORD needed = 0;
            EXPECT_TRUE(GetPrinterW(h, level, reinterpret_cast<LPBYTE>(buf.data()), 8 * 1024, &needed)) << level;
            const DEVMODEW* dm = reinterpret_cast<const PRINTER_INFO_9W*>(buf.data())->pDevMode;
            return dm ? std::vector<short>{dm->dmPaperSize, dm->dmCopies} : std::vector<short>{};
        };
        EXPECT_EQ(deviceMode(9), (std::vector<short>{DMPAPER_A5, 3}));
        EXPECT_EQ(deviceMode(8), std::vector<short>{});
        ClosePrinter(h);
    }

    // Four pages of a real document, no print options: the stored settings.
    const std::string job = work + "/job.prn", pages = work + "/pages";
    r = e2e::Zep7k1({"print", "--out", job, "--pages", "1-4", "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = e2e::Zep7k1({"decode", job, "--out", pages});
    ASSERT_EQ(r.code, 0) << r.err;
    const e2e::Json report = e2e::ReadJson(pages + "/report.json");
    ASSERT_TRUE(report.is_object());
    ASSERT_EQ(report.at("jobs").size(), 1u);
    const e2e::Json& j = report.at("jobs").at(0);
    // Four pages on one 4-up sheet, three copies of it, on A5 (printer
    // paper code 3).
    EXPECT_EQ(j.at("trailer").at("total_pages").get<int>(), 1);
    ASSERT_EQ(j.at("pages").size(), 3u);
    for (const auto& p : j.at("pages")) {
        EXPECT_EQ(p.at("paper").get<int>(), 3);
        EXPECT_EQ(p.at("black_dots").get<uint64_t>(), j.at("pages").at(0).at("black_dots").get<uint64_t>());
    }
}

}  // namespace
