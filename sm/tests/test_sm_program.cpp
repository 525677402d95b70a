// The status monitor program run as its own process: one resident instance
// per user however often it is started, "uninstall" from another process
// ends it, "install" leaves the start-up entries (the run value and the
// desktop session's autostart file) and becomes the resident instance, and
// the settings words store their values.
#include "common/misc.h"
#include "common/records.h"
#include "e2e_proc.h"
#include "sm.h"
#include "testroot.h"
#include "win32/profile.h"
#include "zplat/root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Program() { return e2e::ExeDir() + "/Zep7k1sm"; }

// The run value, "" when there is none.
std::u16string RunEntry() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegRunKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return u"";
    WCHAR buf[MAX_PATH] = {};
    DWORD size = sizeof buf, type = 0;
    const LSTATUS rc = RegQueryValueExW(key, kModelName, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::u16string(buf) : u"";
}

// The program where the start-up entry points: the system folder, under
// its Windows name as "zep7k1 printer add" installs it.
std::u16string InstallIntoSystemFolder() {
    WCHAR exe[MAX_PATH];
    EXPECT_TRUE(MISC_GetPathName(exe, MAX_PATH, MISC_REQ_SMEXE_SYSTEM));
    const std::string real = zplat::MapPath(exe);
    fs::create_directories(fs::path(real).parent_path());
    EXPECT_EQ(symlink(Program().c_str(), real.c_str()), 0);
    return exe;
}

struct ProgramTest : ::testing::Test {
    void SetUp() override {
        home = root.Dir() + "/home";
        fs::create_directories(home);
        env = {"HOME=" + home, "XDG_CONFIG_HOME="};
    }
    zt::TempRoot root;
    std::string home;
    std::vector<std::string> env;
};

TEST_F(ProgramTest, TwoStartsLeaveOneInstanceAndUninstallEndsIt) {
    e2e::Child first;
    ASSERT_TRUE(first.Start({Program()}, env));
    ASSERT_TRUE(e2e::WaitFor([] { return SM_IsResidentRunning() == 1; }, 10000));
    // The second start finds the first and ends at once; so does the model
    // name word.
    for (const char* word : {"", "Zep7k1"}) {
        std::vector<std::string> argv{Program()};
        if (word[0]) argv.push_back(word);
        const auto second = e2e::Run(argv, env, 10000);
        EXPECT_EQ(second.code, 0) << word;
        EXPECT_TRUE(first.Running()) << word;
    }
    const auto un = e2e::Run({Program(), "uninstall"}, env, 10000);
    EXPECT_EQ(un.code, 0);
    EXPECT_EQ(first.Wait(10000), 0) << "the resident instance did not end";
    EXPECT_EQ(SM_IsResidentRunning(), 0);
    // With nobody resident, "uninstall" only removes the entries.
    EXPECT_EQ(e2e::Run({Program(), "uninstall"}, env, 10000).code, 0);
    // ... and leaves no request behind for the next instance.
    e2e::Child next;
    ASSERT_TRUE(next.Start({Program()}, env));
    ASSERT_TRUE(e2e::WaitFor([] { return SM_IsResidentRunning() == 1; }, 10000));
    EXPECT_TRUE(next.Running());
    EXPECT_EQ(e2e::Run({Program(), "uninstall"}, env, 10000).code, 0);
    EXPECT_EQ(next.Wait(10000), 0);
}

TEST_F(ProgramTest, InstallWritesTheStartupEntriesAndUninstallRemovesThem) {
    // Without the program in the system or driver folder no entry is written.
    e2e::Child none;
    ASSERT_TRUE(none.Start({Program(), "install"}, env));
    ASSERT_TRUE(e2e::WaitFor([] { return SM_IsResidentRunning() == 1; }, 10000));
    EXPECT_EQ(RunEntry(), u"");
    EXPECT_EQ(e2e::Run({Program(), "uninstall"}, env, 10000).code, 0);
    ASSERT_EQ(none.Wait(10000), 0);

    const std::u16string exe = InstallIntoSystemFolder();
    e2e::Child resident;
    ASSERT_TRUE(resident.Start({Program(), "install"}, env));
    ASSERT_TRUE(e2e::WaitFor([] { return SM_IsResidentRunning() == 1; }, 10000));
    EXPECT_EQ(RunEntry(), exe);
    const std::string desktop = home + "/.config/autostart/Zep7k1sm.desktop";
    ASSERT_TRUE(fs::exists(desktop));
    const std::string text = e2e::Slurp(desktop);
    EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
    EXPECT_NE(text.find("ZEP7K1_ROOT=" + root.Dir()), std::string::npos) << text;
    EXPECT_NE(text.find(zplat::MapPath(exe) + " Zep7k1\n"), std::string::npos) << text;
    // A second install finds the instance and ends.
    EXPECT_EQ(e2e::Run({Program(), "install"}, env, 10000).code, 0);
    EXPECT_TRUE(resident.Running());

    EXPECT_EQ(e2e::Run({Program(), "uninstall"}, env, 10000).code, 0);
    EXPECT_EQ(resident.Wait(10000), 0);
    EXPECT_EQ(RunEntry(), u"");
    EXPECT_FALSE(fs::exists(desktop));
}

TEST_F(ProgramTest, SettingsWordsStoreTheirValues) {
    struct Case {
        std::vector<std::string> args;
        int index;  // MISC_REG_ value, -1: "wmFile"
        DWORD value;
        std::u16string text;
    };
    const Case cases[] = {
        {{"SetATM", "1"}, MISC_REG_ATMMODE, 1, u""},
        {{"charset", "1041"}, MISC_REG_LANGUAGE, 1041, u""},
        {{"wmEnable", "1"}, MISC_REG_WMENABLE, 1, u""},
        {{"wmPos", "3"}, MISC_REG_WMPOS, 3, u""},
        {{"wmDensity", "70"}, MISC_REG_WMDENSITY, 70, u""},
        {{"wmDensity", "dark"}, MISC_REG_WMDENSITY, 0, u""},  // not a number: 0
        {{"wmFile", "c:\\marks\\draft copy.bmp"}, -1, 0, u"c:\\marks\\draft copy.bmp"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{Program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(e2e::Run(argv, env, 10000).code, 0) << c.args[0];
        if (c.index >= 0) {
            DWORD v = 12345;
            EXPECT_EQ(MISC_GetRegValue(c.index, &v, kModelName), 1) << c.args[0];
            EXPECT_EQ(v, c.value) << c.args[0];
        } else {
            HKEY key = nullptr;
            ASSERT_EQ(MISC_OpenRegKey(kModelName, &key), 1);
            WCHAR buf[MAX_PATH] = {};
            DWORD size = sizeof buf, type = 0;
            EXPECT_EQ(RegQueryValueExW(key, MISC_RegStringName(MISC_REGSTR_WMFILE), nullptr, &type,
                                       reinterpret_cast<LPBYTE>(buf), &size),
                      ERROR_SUCCESS);
            RegCloseKey(key);
            EXPECT_EQ(std::u16string(buf), c.text);
        }
    }
    // A word without its number changes nothing; a word not in the table
    // ends the program at once.
    ASSERT_EQ(e2e::Run({Program(), "SetATM"}, env, 10000).code, 0);
    DWORD atm = 0;
    EXPECT_EQ(MISC_GetRegValue(MISC_REG_ATMMODE, &atm, kModelName), 1);
    EXPECT_EQ(atm, 1u);
    EXPECT_EQ(e2e::Run({Program(), "accounting"}, env, 10000).code, 0);
    EXPECT_EQ(SM_IsResidentRunning(), 0);
    // "charset" 2052 chooses the simplified Chinese file.
    ASSERT_EQ(e2e::Run({Program(), "charset", "2052"}, env, 10000).code, 0);
    WCHAR lang[MAX_PATH];
    ASSERT_TRUE(MISC_GetPathName(lang, MAX_PATH, MISC_REQ_LANGFILE));
    EXPECT_NE(Utf16ToUtf8(lang).find("Zep7smcs.ini"), std::string::npos);
}

}  // namespace
