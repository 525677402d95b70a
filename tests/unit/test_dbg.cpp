// The trace log: line shapes per module, gates, limits, the log file.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "debugcapture.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zt::DebugCapture;

const std::u16string kShared = u"C:\\Users\\Public\\Documents\\";
const std::u16string kSwitchFile = kShared + u"QovPrinter.ini";
const std::u16string kSettings = kShared + u"Zep7k1.ini";

struct Switches {
    int debugLevel = 0, toFile = 0, drv = 0, ui = 0, lm = 0, sm = 0, dll32 = 0;
};

// Writes every key, so that no value of an earlier initialisation is kept.
void WriteSwitches(const std::u16string& file, const Switches& s) {
    const char16_t* keys[] = {u"DebugLevel", u"WMsg2File", u"Drv", u"UI", u"LM", u"SM", u"DLL32"};
    const int values[] = {s.debugLevel, s.toFile, s.drv, s.ui, s.lm, s.sm, s.dll32};
    for (int i = 0; i < 7; ++i) {
        const std::u16string v = Utf8ToUtf16(std::to_string(values[i]));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Debug", keys[i], v.c_str(), file.c_str()));
    }
}

void InitWith(int identity, const Switches& s) {
    WriteSwitches(kSwitchFile, s);
    Dbg_Init(identity, kSettings.c_str());
}

std::string LogPath() { return zplat::MapPath(kShared + u"Zep7k1.log"); }

struct Module {
    int identity;
    Switches on;
    const char16_t* prefix;
    char16_t indent;
};
const Module kModules[] = {
    {DBG_MODULE_LM, {1, 0, 0, 0, 1, 0, 0}, u"LM::", u'@'},
    {DBG_MODULE_SM, {1, 0, 0, 0, 0, 1, 0}, u"SM::", u'='},
    {DBG_MODULE_UI, {1, 0, 0, 1, 0, 0, 0}, u"UI::", u'+'},
    {DBG_MODULE_DRV, {1, 0, 1, 0, 0, 0, 0}, u"Drv::", u'-'},
    {DBG_MODULE_DLL32, {1, 0, 0, 0, 0, 0, 1}, u"T32::", u'#'},
};

const std::u16string kMarker = u"-------------------------------------->ERROR";

TEST(TraceLines, ShapesPerModule) {
    zt::TempRoot root;
    for (const Module& m : kModules) {
        SCOPED_TRACE(Utf16ToUtf8(m.prefix));
        InitWith(m.identity, m.on);
        ASSERT_EQ(Dbg_IsOn(), 1);
        DebugCapture cap;
        const std::u16string p = m.prefix;
        auto ind = [&](int n) { return std::u16string(static_cast<size_t>(n), m.indent); };

        Dbg_Print(1, u"no bracket %d", 1);
        Dbg_In(1, u"Outer");
        Dbg_In(1, u"Inner");
        Dbg_Print(1, u"x = %d, s = %s", 5, u"text");
        Dbg_Print(4, u"bad %x", 0x2a);
        Dbg_Out(1);
        Dbg_Print(1, u"back");
        Dbg_Out(1);
        Dbg_Info(u"Src", u"v = %d", 7);
        Dbg_Error(u"Src", u"failed %s", u"here");

        const std::vector<std::u16string> expect = {
            p + u"::no bracket 1",
            p + u"Outer in, 2",
            ind(2) + p + u"Inner in, 4",
            ind(4) + p + u"Inner::x = 5, s = text",
            ind(4) + p + u"Inner::bad 2a" + kMarker,
            ind(2) + p + u"Inner out",
            u" ",
            ind(2) + p + u"Outer::back",
            p + u"Outer out",
            u" ",
            p + u"Src::v = 7",
            p + u"Src::failed here" + kMarker,
        };
        EXPECT_EQ(cap.Lines(), expect);
    }
}

TEST(TraceLines, SwitchValueAndUnbalancedOut) {
    zt::TempRoot root;
    Switches s;
    s.debugLevel = 1;
    s.drv = 2;
    InitWith(DBG_MODULE_DRV, s);
    EXPECT_EQ(Dbg_IsOn(), 2);  // the switch's value, not only its truth

    DebugCapture cap;
    Dbg_Out(1);
    Dbg_Out(1);
    Dbg_In(1, u"F");
    Dbg_Out(1);
    const std::vector<std::u16string> expect = {u"Drv:: out", u" ", u"Drv:: out", u" ", u"Drv::F in, 2", u"Drv::F out",
                                                u" "};
    EXPECT_EQ(cap.Lines(), expect);

    // Re-initialising resets the nesting.
    Dbg_In(1, u"A");
    Dbg_In(1, u"B");
    InitWith(DBG_MODULE_DRV, s);
    cap.Clear();
    Dbg_In(1, u"C");
    EXPECT_EQ(cap.Lines(), std::vector<std::u16string>{u"Drv::C in, 2"});
    Dbg_Out(1);
}

TEST(TraceLines, Limits) {
    zt::TempRoot root;
    InitWith(DBG_MODULE_LM, kModules[0].on);
    DebugCapture cap;

    // 60 brackets with 60-character names: names are kept to 49 characters,
    // and only 50 of them.
    auto name = [](int i) {
        std::u16string n = Utf8ToUtf16("N" + std::to_string(100 + i));
        n.resize(60, u'x');
        return n;
    };
    for (int i = 0; i < 60; ++i) Dbg_In(1, name(i).c_str());
    std::vector<std::u16string> lines = cap.Lines();
    ASSERT_EQ(lines.size(), 60u);
    for (int i = 0; i < 60; ++i) {
        const std::u16string expect = std::u16string(static_cast<size_t>(2 * i), u'@') + u"LM::" +
                                      name(i).substr(0, 49) + u" in, " + Utf8ToUtf16(std::to_string(2 * i + 2));
        ASSERT_EQ(lines[static_cast<size_t>(i)], expect) << i;
    }
    cap.Clear();
    for (int i = 59; i >= 0; --i) Dbg_Out(1);
    lines = cap.Lines();
    ASSERT_EQ(lines.size(), 120u);
    for (int i = 59; i >= 0; --i) {
        const std::u16string& l = lines[static_cast<size_t>(2 * (59 - i))];
        const std::u16string n = i < 50 ? name(i).substr(0, 49) : u"";  // deeper than the stack: no name
        ASSERT_EQ(l, std::u16string(static_cast<size_t>(2 * i), u'@') + u"LM::" + n + u" out") << i;
    }

    // Indentation stops at 512 characters.
    for (int i = 0; i < 300; ++i) Dbg_In(1, u"D");
    cap.Clear();
    Dbg_Print(1, u"deep");
    Dbg_In(1, u"E");
    lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::u16string(512, u'@') + u"LM::::deep");  // slot 301 is past the name stack
    EXPECT_EQ(lines[1], std::u16string(512, u'@') + u"LM::E in, 602");
    for (int i = 0; i < 301; ++i) Dbg_Out(1);

    // A line holds at most 1023 characters and its terminator.
    cap.Clear();
    const std::u16string huge(3000, u'z');
    Dbg_Info(u"Src", u"%s", huge.c_str());
    Dbg_Error(u"Src", u"%s", huge.c_str());
    Dbg_Info(huge.c_str(), u"tail");
    lines = cap.Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_EQ(l.size(), 1023u);
    EXPECT_EQ(lines[0].substr(0, 12), u"LM::Src::zzz");
}

// --- gates ---

// A fresh module (a new process): no switch file and no "Debug" section.
ZT_CHILD(nofiles) {
    std::vector<std::u16string> seen;
    zplat::SetDebugOutputHook([&](const std::u16string& l) { seen.push_back(l); });
    WCHAR ini[MAX_PATH];
    if (MISC_GetPathName(ini, MAX_PATH, MISC_REQ_SETTINGS) != 1) return 2;
    if (!WritePrivateProfileStringW(kSecPrinterInfo, kKeyPrinterName, u"P1", ini)) return 3;
    Dbg_Init(DBG_MODULE_LM, ini);
    if (seen.size() != 2) return 4;  // the two paths Dbg_Init reports
    if (seen[0] != kSwitchFile || seen[1] != std::u16string(ini)) return 5;
    if (Dbg_IsOn() != 0) return 6;
    Dbg_In(1, u"F");
    Dbg_Print(1, u"x");
    Dbg_Print(4, u"x");
    Dbg_Info(u"S", u"x");
    Dbg_Error(u"S", u"x");
    Dbg_Out(1);
    if (seen.size() != 2) return 7;
    zplat::SetDebugOutputHook(nullptr);
    return 0;
}

TEST(TraceGates, NoSwitchesNothingIsPrinted) {
    zt::TempRoot root;
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("nofiles", {})), 0);
    EXPECT_FALSE(fs::exists(LogPath()));
}

TEST(TraceGates, OnlyTheSwitchedModuleTraces) {
    zt::TempRoot root;
    Switches s;
    s.debugLevel = 1;
    s.lm = 1;
    s.toFile = 1;
    DebugCapture cap;
    InitWith(DBG_MODULE_LM, s);
    cap.Clear();
    Dbg_Info(u"LM_Initialize", u"on");
    EXPECT_EQ(cap.Lines(), std::vector<std::u16string>{u"LM::LM_Initialize::on"});

    // The render library in the same process reads the same switches.
    for (int other : {DBG_MODULE_DRV, DBG_MODULE_UI, DBG_MODULE_SM, DBG_MODULE_DLL32}) {
        Dbg_Init(other, kSettings.c_str());
        cap.Clear();
        EXPECT_EQ(Dbg_IsOn(), 0);
        Dbg_In(1, u"DrvEnablePDEV");
        Dbg_Info(u"DrvEnablePDEV", u"x");
        Dbg_Error(u"DrvEnablePDEV", u"x");
        Dbg_Out(1);
        EXPECT_TRUE(cap.Lines().empty()) << other;
    }
    EXPECT_EQ(zt::ReadFile(LogPath()), "LM::LM_Initialize::on\r\n");
}

TEST(TraceGates, DebugLevelTwoDropsEntryAndLevelOneLines) {
    zt::TempRoot root;
    Switches s;
    s.debugLevel = 2;
    s.ui = 1;
    InitWith(DBG_MODULE_UI, s);
    DebugCapture cap;
    Dbg_In(1, u"PSUI_Init");
    Dbg_Print(1, u"detail");
    Dbg_Print(3, u"warn %d", 3);
    Dbg_Print(4, u"error");
    Dbg_Info(u"Src", u"info");
    Dbg_Error(u"Src", u"error");
    Dbg_Out(1);
    // The bracket still counts: the levelled lines are indented under it.
    const std::vector<std::u16string> expect = {
        u"++UI::PSUI_Init::warn 3",
        u"++UI::PSUI_Init::error" + kMarker,
        u"UI::Src::info",
        u"UI::Src::error" + kMarker,
    };
    EXPECT_EQ(cap.Lines(), expect);
}

TEST(TraceGates, SettingsFileWhenTheSwitchFileIsOff) {
    zt::TempRoot root;
    // The switch file turns nothing on: the caller's settings file decides.
    Switches off;
    WriteSwitches(kSwitchFile, off);
    Switches s;
    s.debugLevel = 1;
    s.sm = 3;
    WriteSwitches(kSettings, s);
    Dbg_Init(DBG_MODULE_SM, kSettings.c_str());
    EXPECT_EQ(Dbg_IsOn(), 3);
    DebugCapture cap;
    Dbg_Info(u"WinMain", u"x");
    EXPECT_EQ(cap.Lines(), std::vector<std::u16string>{u"SM::WinMain::x"});
    // Switched off in the settings file again.
    s.sm = 0;
    WriteSwitches(kSettings, s);
    Dbg_Init(DBG_MODULE_SM, kSettings.c_str());
    EXPECT_EQ(Dbg_IsOn(), 0);
}

// --- the log file ---

TEST(TraceFile, LinesEndInCrLfAndOutHasNoBlankLine) {
    zt::TempRoot root;
    Switches s = kModules[0].on;
    s.toFile = 1;
    InitWith(DBG_MODULE_LM, s);
    DebugCapture cap;
    Dbg_In(1, u"PL_WritePort");
    Dbg_Print(1, u"cb = %d", 512);
    Dbg_Out(1);
    Dbg_Error(u"PL_WritePort", u"write fail!");
    EXPECT_EQ(zt::ReadFile(LogPath()), "LM::PL_WritePort in, 2\r\n"
                                       "@@LM::PL_WritePort::cb = 512\r\n"
                                       "LM::PL_WritePort out\r\n"
                                       "LM::PL_WritePort::write fail!-------------------------------------->ERROR\r\n");
    // The debugger got the blank string after "out"; the file did not.
    EXPECT_EQ(cap.Lines().size(), 5u);
    EXPECT_EQ(cap.Lines()[3], u" ");
}

TEST(TraceFile, UnmappableCharactersBecomeTheDefaultCharacter) {
    zt::TempRoot root;
    Switches s = kModules[2].on;
    s.toFile = 1;
    InitWith(DBG_MODULE_UI, s);
    Dbg_Info(u"Name", u"%s", u"Caf\u00e9 \u4e2d\u6587 \U0001F600!");
    // é is in the ANSI code page; the others are not (one '?' per character).
    EXPECT_EQ(zt::ReadFile(LogPath()), "UI::Name::Caf\xE9 ?? ?!\r\n");

    // A long line converts to at most 1024 bytes, then CR LF.
    fs::remove(LogPath());
    const std::u16string huge(2000, u'\u00e9');
    Dbg_Info(u"N", u"%s", huge.c_str());
    const std::string bytes = zt::ReadFile(LogPath());
    EXPECT_EQ(bytes.size(), 1023u + 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

TEST(TraceFile, PlantedLinkIsNotFollowed) {
    zt::TempRoot root;
    Switches s = kModules[3].on;
    s.toFile = 1;
    InitWith(DBG_MODULE_DRV, s);
    const std::string victim = root.Path("victim.txt");
    zt::WriteFile(victim, "precious");
    fs::create_symlink(victim, LogPath());
    DebugCapture cap;
    Dbg_Info(u"DrvEnablePDEV", u"hello");
    EXPECT_EQ(zt::ReadFile(victim), "precious");
    EXPECT_EQ(cap.Lines(), std::vector<std::u16string>{u"Drv::DrvEnablePDEV::hello"});  // still to the debugger

    // A dangling link doesn't make its target appear either.
    fs::remove(LogPath());
    const std::string nowhere = root.Path("created-through-link.txt");
    fs::create_symlink(nowhere, LogPath());
    Dbg_Info(u"DrvEnablePDEV", u"again");
    EXPECT_FALSE(fs::exists(nowhere));
}

// Lines of one writer: "<tag> <n> " and a filler, so a torn line is seen.
std::u16string LineText(const std::string& tag, int n) {
    return Utf8ToUtf16(tag + " " + std::to_string(n) + " " + std::string(200, 'a' + static_cast<char>(n % 26)));
}

bool LineIsWhole(const std::string& line, const std::string& prefix, std::string* tag, int* n) {
    static const std::regex re(R"(^(.*)::(\w+) (\d+) ([a-z]+)$)");
    std::smatch m;
    if (!std::regex_match(line, m, re) || m[1] != prefix) return false;
    *tag = m[2];
    *n = std::stoi(m[3]);
    return m[4] == std::string(200, 'a' + static_cast<char>(*n % 26));
}

TEST(TraceFile, ThreadsKeepTheirLinesWhole) {
    zt::TempRoot root;
    Switches s = kModules[3].on;
    s.toFile = 1;
    InitWith(DBG_MODULE_DRV, s);
    DebugCapture cap;
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string tag = "t" + std::to_string(t);
            for (int i = 0; i < kLines; ++i) Dbg_Info(u"Page", u"%s", LineText(tag, i).c_str());
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(zt::ReadFile(LogPath()));
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        std::string tag;
        int n = 0;
        ASSERT_TRUE(LineIsWhole(line, "Drv::Page", &tag, &n)) << line;
        seen.insert(tag + "/" + std::to_string(n));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(cap.Lines().size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& l : cap.Lines()) {
        std::string tag;
        int n = 0;
        ASSERT_TRUE(LineIsWhole(Utf16ToUtf8(l), "Drv::Page", &tag, &n));
    }
}

ZT_CHILD(logwriter) {
    Dbg_Init(DBG_MODULE_LM, kSettings.c_str());
    if (Dbg_IsOn() != 1) return 2;
    const int count = std::stoi(args.at(1));
    for (int i = 0; i < count; ++i) Dbg_Info(u"Job", u"%s", LineText(args.at(0), i).c_str());
    return 0;
}

TEST(TraceFile, ProcessesAppendWholeLines) {
    zt::TempRoot root;
    Switches s = kModules[0].on;
    s.toFile = 1;
    WriteSwitches(kSwitchFile, s);
    constexpr int kLines = 300;
    const int p1 = zt::SpawnSelf("logwriter", {"pa", std::to_string(kLines)});
    const int p2 = zt::SpawnSelf("logwriter", {"pb", std::to_string(kLines)});
    const int p3 = zt::SpawnSelf("logwriter", {"pc", std::to_string(kLines)});
    EXPECT_EQ(zt::WaitChild(p1), 0);
    EXPECT_EQ(zt::WaitChild(p2), 0);
    EXPECT_EQ(zt::WaitChild(p3), 0);
    std::istringstream in(zt::ReadFile(LogPath()));
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        std::string tag;
        int n = 0;
        ASSERT_TRUE(LineIsWhole(line, "LM::Job", &tag, &n)) << line;
        seen.insert(tag + "/" + std::to_string(n));
    }
    EXPECT_EQ(seen.size(), 3u * kLines);
}

}  // namespace
