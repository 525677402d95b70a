// The resident program with its status window on a virtual display: a
// hand-over written into "Zep7k1.ini" as the language monitor writes it
// makes the real window appear; Continue on a mismatch and Delete on a jam,
// pressed with the pointer (xdotool), take it away, Continue writing
// "ContinuePrint"; "uninstall" from a second process ends the instance.
#include "common/misc.h"
#include "common/records.h"
#include "e2e_proc.h"
#include "testroot.h"
#include "win32/profile.h"
#include "xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

class SmWindowE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.Start(ZSM_XVFB)) << "Xvfb";
        display = "DISPLAY=" + xvfb.Name();
        ASSERT_TRUE(MISC_GetPathName(settings, MAX_PATH, MISC_REQ_SETTINGS));
    }
    e2e::RunResult Xdo(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ZSM_XDOTOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::Run(argv, {display}, 10000);
    }
    // The window's size in pixels.
    std::pair<int, int> Geometry(const std::string& window) {
        const e2e::RunResult geo = Xdo({"getwindowgeometry", "--shell", window});
        auto value = [&](const std::string& key) {
            const size_t at = geo.out.find(key);
            return at == std::string::npos ? 0 : std::atoi(geo.out.c_str() + at + key.size());
        };
        return {value("WIDTH="), value("HEIGHT=")};
    }
    // The window is mapped before GTK gives it the dialog's size (wider
    // than high): waits for that size, the same twice in a row.
    bool Laidout(const std::string& window, int* w, int* h) {
        return e2e::WaitFor(
            [&] {
                const auto [w1, h1] = Geometry(window);
                e2e::WaitFor([] { return false; }, 100);
                const auto [w2, h2] = Geometry(window);
                *w = w2;
                *h = h2;
                return w1 == w2 && h1 == h2 && w2 > h2 && h2 > 90;
            },
            10000);
    }
    // The shown status window, or "".
    std::string Window() {
        const e2e::RunResult r = Xdo({"search", "--onlyvisible", "--name", "MFP Status Monitor"});
        return r.code == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
    }
    void HandOver(const char16_t* message, const char16_t* status) {
        ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyMessage, message, settings));
        ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyStatus, status, settings));
        const std::u16string seq = Utf8ToUtf16(std::to_string(++seq_));
        ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyLastMsg, seq.c_str(), settings));
    }
    // Presses the button at x, y (pixels in the window) until the window
    // goes; a first click may only bring the new window forward.
    bool Press(const std::string& window, int x, int y) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
            if (e2e::WaitFor([&] { return Window().empty(); }, 800)) return true;
        }
        return false;
    }
    zt::TempRoot root;
    zt::VirtualDisplay xvfb;
    std::string display;
    WCHAR settings[MAX_PATH] = {};
    long long seq_ = 7000;
};

// The buttons' places at the front end's dialog font: the template's
// dialog units (Continue 91,65 45x18; Delete 138,65 45x18) at the window's
// size over the template's 190 x 90.
TEST_F(SmWindowE2e, StatusWindowShowsAndItsButtonsAct) {
    e2e::Child sm;
    // GTK keeps its caches to the end of the process: a sanitizer build
    // doesn't count them as leaks (the view is leak-checked headless).
    ASSERT_TRUE(sm.Start({e2e::ExeDir() + "/Zep7k1sm"}, {display, "NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0"}));
    HandOver(u"1027", u"  35|");
    std::string window;
    ASSERT_TRUE(e2e::WaitFor([&] { return !(window = Window()).empty(); }, 10000)) << sm.Err();
    int w = 0, h = 0;
    ASSERT_TRUE(Laidout(window, &w, &h)) << w << "x" << h;
    const int y = (65 + 9) * h / 90;
    ASSERT_TRUE(Press(window, (91 + 22) * w / 190, y)) << "Continue at " << w << "x" << h << "\n" << sm.Err();
    EXPECT_EQ(GetPrivateProfileIntW(kSecPrinterInfo, kKeyContinuePrint, 0, settings), 1u);

    // The problem is gone, then a jam: only Delete is offered.
    HandOver(u"1026", u"");
    ASSERT_TRUE(WritePrivateProfileStringW(kSecPrinterInfo, kKeyContinuePrint, u"0", settings));
    e2e::WaitFor([] { return false; }, 400);  // a tick of the program
    HandOver(u"1027", u"  33|");
    ASSERT_TRUE(e2e::WaitFor([&] { return !(window = Window()).empty(); }, 10000)) << sm.Err();
    ASSERT_TRUE(Laidout(window, &w, &h)) << w << "x" << h;
    // Where Continue would be, nothing takes the window away.
    Xdo({"mousemove", "--window", window, std::to_string((91 + 22) * w / 190), std::to_string(y), "click", "1"});
    EXPECT_FALSE(e2e::WaitFor([&] { return Window().empty(); }, 600));
    EXPECT_EQ(GetPrivateProfileIntW(kSecPrinterInfo, kKeyContinuePrint, 0, settings), 0u);
    ASSERT_TRUE(Press(window, (138 + 22) * w / 190, y)) << "Delete";

    // "uninstall" from a second process ends the resident instance.
    EXPECT_EQ(e2e::Run({e2e::ExeDir() + "/Zep7k1sm", "uninstall"}, {}, 10000).code, 0);
    EXPECT_EQ(sm.Wait(10000), 0) << sm.Err();
}

}  // namespace
