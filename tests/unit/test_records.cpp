// Shared records: packed records in settings values, registry values of the
// package's key, status lists, the watermark parameter record.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "debugcapture.h"
#include "testroot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using zt::DebugCapture;

std::u16string SharedPath(const char16_t* name) { return std::u16string(u"C:\\Users\\Public\\Documents\\") + name; }

// Switches this module's trace fully on (all keys written, so nothing of an
// earlier test's state is kept).
void TraceOn() {
    const std::u16string sw = SharedPath(u"QovPrinter.ini");
    const char16_t* keys[] = {u"DebugLevel", u"WMsg2File", u"Drv", u"UI", u"LM", u"SM", u"DLL32"};
    const char16_t* values[] = {u"1", u"0", u"0", u"1", u"0", u"0", u"0"};
    for (int i = 0; i < 7; ++i) WritePrivateProfileStringW(u"Debug", keys[i], values[i], sw.c_str());
    Dbg_Init(DBG_MODULE_UI, SharedPath(u"Zep7k1.ini").c_str());
    ASSERT_EQ(Dbg_IsOn(), 1);
}

std::u16string ReadValue(const std::u16string& file, const char16_t* section, const char16_t* key) {
    std::vector<WCHAR> buf(8192);
    GetPrivateProfileStringW(section, key, u"<none>", buf.data(), static_cast<DWORD>(buf.size()), file.c_str());
    return buf.data();
}

std::u16string ParamFile() {
    WCHAR path[MAX_PATH];
    EXPECT_EQ(MISC_GetPathName(path, MAX_PATH, MISC_REQ_WM_PARAMFILE), 1);
    return path;
}

std::vector<BYTE> Pattern(size_t n, uint32_t seed) {
    std::vector<BYTE> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<BYTE>(seed >> 23);
    }
    return v;
}

// --- Base64 ---

TEST(Base64, KnownVectorsEncodeAndDecode) {
    struct Case {
        const char* bytes;
        size_t n;
        const char* text;
    } cases[] = {
        {"", 0, ""},         {"f", 1, "Zg=="},         {"fo", 2, "Zm8="},         {"foo", 3, "Zm9v"},
        {"foob", 4, "Zm9vYg=="}, {"fooba", 5, "Zm9vYmE="}, {"foobar", 6, "Zm9vYmFy"}, {"\xff\xfe\xfd", 3, "//79"},
        {"\x00\x10\x83", 3, "ABCD"}, {"\x00", 1, "AA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t n = c.n;
        char out[32];
        ASSERT_EQ(MISC_B64Encode(reinterpret_cast<const BYTE*>(c.bytes), n, out, sizeof out), std::strlen(c.text));
        EXPECT_STREQ(out, c.text);
        BYTE back[16] = {};
        ASSERT_TRUE(MISC_B64Decode(c.text, std::strlen(c.text), back, n));
        EXPECT_EQ(std::memcmp(back, c.bytes, n), 0);
    }
}

TEST(Base64, BadTextIsRejectedAndLeavesOutputAlone) {
    struct Case {
        const char* text;
        size_t n;
        const char* why;
    } cases[] = {
        {"Zm9vYmE", 5, "short by one"},
        {"Zm9vYmE==", 5, "one too long"},
        {"Zm9vYg", 4, "padding missing"},
        {"Zm9vYmFy", 5, "padding missing, data in its place"},
        {"Zm9vY===", 4, "too much padding"},
        {"Zm=vYmFy", 6, "padding inside"},
        {"Zm9v*mFy", 6, "foreign character"},
        {"Zm9v YmF", 6, "blank"},
        {"Zh==", 1, "bits past the last byte set"},
        {"Zm9=", 2, "bits past the last byte set"},
        {"", 3, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        BYTE out[16];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_FALSE(MISC_B64Decode(c.text, std::strlen(c.text), out, c.n));
        for (BYTE b : out) ASSERT_EQ(b, 0xAA);
    }
}

TEST(PackedRecord, QovWMRoundTripThroughTheParameterFile) {
    zt::TempRoot root;
    const std::u16string file = ParamFile();
    std::vector<BYTE> bytes = Pattern(sizeof(QovWM), 7);
    QovWM wm;
    std::memcpy(&wm, bytes.data(), sizeof wm);
    QovWM_SetText(&wm, u"CONFIDENTIAL");
    QovWM_SetWord(&wm, TYWM_OFF_FONTSIZE, 72);
    wm.nWidth = 4800;
    wm.nTableW = wm.nTableH = 16;
    StringCchCopyW(wm.wmFileName, MAX_PATH, u"C:\\Users\\Public\\Documents\\$1234.bmp");

    // The section argument is ignored: packed records live in "Job Information".
    ASSERT_EQ(MISC_WritePrivateProfileStruct(u"Elsewhere", kKeyParam, &wm, sizeof wm, file.c_str()), 1);
    const std::u16string text = ReadValue(file, kSecJobInfo, kKeyParam);
    EXPECT_EQ(text.size(), 3116u);
    EXPECT_EQ(ReadValue(file, u"Elsewhere", kKeyParam), u"<none>");

    QovWM back;
    std::memset(&back, 0, sizeof back);
    ASSERT_EQ(MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyParam, &back, sizeof back, file.c_str()), 1);
    EXPECT_EQ(std::memcmp(&back, &wm, sizeof wm), 0);
    WCHAR t[300];
    QovWM_GetText(&back, t, 300);
    EXPECT_EQ(std::u16string(t), u"CONFIDENTIAL");
    EXPECT_EQ(QovWM_GetWord(&back, TYWM_OFF_FONTSIZE), 72);
    EXPECT_EQ(back.nWidth, 4800);
}

TEST(PackedRecord, LengthsNotAMultipleOfThreeEndInPadding) {
    zt::TempRoot root;
    const std::u16string file = ParamFile();
    struct Case {
        UINT n;
        size_t pads;
    } cases[] = {{1, 2}, {2, 1}, {3, 0}, {256, 2}, {257, 1}, {258, 0}, {16 * 16, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<BYTE> data = Pattern(c.n, c.n);
        ASSERT_EQ(MISC_WritePrivateProfileStruct(kSecJobInfo, kKeyWmTable, data.data(), c.n, file.c_str()), 1);
        const std::u16string text = ReadValue(file, kSecJobInfo, kKeyWmTable);
        ASSERT_EQ(text.size(), MISC_B64Length(c.n));
        size_t pads = 0;
        while (pads < text.size() && text[text.size() - 1 - pads] == u'=') ++pads;
        EXPECT_EQ(pads, c.pads);
        std::vector<BYTE> back(c.n, 0);
        ASSERT_EQ(MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyWmTable, back.data(), c.n, file.c_str()), 1);
        EXPECT_EQ(back, data);
    }
}

TEST(PackedRecord, ShortCorruptOrMissingValuesFail) {
    zt::TempRoot root;
    const std::u16string file = ParamFile();
    std::vector<BYTE> data = Pattern(sizeof(QovWM), 3);
    ASSERT_EQ(MISC_WritePrivateProfileStruct(nullptr, kKeyParam, data.data(), sizeof(QovWM), file.c_str()), 1);
    const std::u16string good = ReadValue(file, kSecJobInfo, kKeyParam);

    struct Case {
        std::u16string value;
        const char* why;
    } cases[] = {
        {good.substr(0, good.size() - 4), "one group short"},
        {good.substr(0, 2000), "cut in the middle"},
        {good + u"AAAA", "one group too many"},
        {good.substr(0, 100) + u"!" + good.substr(101), "foreign character"},
        {good.substr(0, 100) + u"\u00e9" + good.substr(101), "non-ASCII character"},
        {good.substr(0, good.size() - 2) + u"AA", "padding replaced"},
    };
    DebugCapture cap;
    TraceOn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(WritePrivateProfileStringW(kSecJobInfo, kKeyParam, c.value.c_str(), file.c_str()));
        std::vector<BYTE> back(sizeof(QovWM), 0x5A);
        EXPECT_EQ(MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyParam, back.data(), sizeof(QovWM), file.c_str()), 0);
        EXPECT_EQ(back, std::vector<BYTE>(sizeof(QovWM), 0x5A));
    }

    cap.Clear();
    std::vector<BYTE> back(sizeof(QovWM));
    EXPECT_EQ(MISC_GetPrivateProfileStruct(kSecJobInfo, u"NoSuchKey", back.data(), sizeof(QovWM), file.c_str()), 0);
    EXPECT_TRUE(cap.Has("read INI fail!"));
    // An empty value is as good as none.
    ASSERT_TRUE(WritePrivateProfileStringW(kSecJobInfo, kKeyParam, u"", file.c_str()));
    cap.Clear();
    EXPECT_EQ(MISC_GetPrivateProfileStruct(kSecJobInfo, kKeyParam, back.data(), sizeof(QovWM), file.c_str()), 0);
    EXPECT_TRUE(cap.Has("read INI fail!"));
}

// --- QovWM ---

TEST(QovWMRecord, FieldsSitAtTheirOffsets) {
    QovWM wm;
    std::memset(&wm, 0, sizeof wm);
    struct Case {
        size_t offset;
        WORD value;
    } words[] = {{TYWM_OFF_DENSITY, 60}, {TYWM_OFF_FONTSIZE, 288}, {TYWM_OFF_STYLE, 3}, {TYWM_OFF_ANGLE, 360},
                 {TYWM_OFF_PLACEMENT, 1}};
    const BYTE* raw = reinterpret_cast<const BYTE*>(&wm);
    for (const auto& c : words) {
        QovWM_SetWord(&wm, c.offset, c.value);
        EXPECT_EQ(raw[c.offset] | (raw[c.offset + 1] << 8), c.value);
        EXPECT_EQ(QovWM_GetWord(&wm, c.offset), c.value);
    }
    // Not one of the fields: neither read nor written.
    QovWM_SetWord(&wm, 0, 99);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(QovWM_GetWord(&wm, 1000), 0);

    QovWM_SetText(&wm, u"AB");
    EXPECT_EQ(raw[132], 'A');
    EXPECT_EQ(raw[134], 'B');
    EXPECT_EQ(raw[136], 0);
    QovWM_SetFace(&wm, u"Arial");
    EXPECT_EQ(raw[656], 'A');

    // A text filling the whole field is cut to 259 characters and terminated.
    std::u16string longText(400, u'x');
    QovWM_SetText(&wm, longText.c_str());
    WCHAR out[400];
    QovWM_GetText(&wm, out, 400);
    EXPECT_EQ(std::u16string(out).size(), 259u);
    EXPECT_EQ(QovWM_GetWord(&wm, TYWM_OFF_DENSITY), 60);  // the next field is intact
    // The getter never passes the caller's capacity.
    QovWM_GetText(&wm, out, 5);
    EXPECT_EQ(std::u16string(out), u"xxxx");
}

// --- registry ---

TEST(Registry, SetValueCreatesTheKeyChainOnAFreshRoot) {
    zt::TempRoot root;
    DebugCapture cap;
    TraceOn();
    HKEY probe = nullptr;
    ASSERT_NE(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek", &probe), ERROR_SUCCESS);

    ASSERT_EQ(MISC_SetRegValue(MISC_REG_LANGUAGE, 0x0407, kModelName), 1);
    EXPECT_TRUE(cap.Has("Norvatek key create succ"));
    EXPECT_TRUE(cap.Has("Printer key create succ"));
    EXPECT_TRUE(cap.Has("Zep7k1 key create succ"));
    EXPECT_TRUE(cap.Has("Success"));

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek\\Printer\\Zep7k1", &key), ERROR_SUCCESS);
    DWORD type = 0, data = 0, size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(key, u"Language", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(data, 0x0407u);
    RegCloseKey(key);

    DWORD value = 123;
    EXPECT_EQ(MISC_GetRegValue(MISC_REG_LANGUAGE, &value, kModelName), 1);
    EXPECT_EQ(value, 0x0407u);

    // Second write: the keys are there, nothing is created.
    cap.Clear();
    EXPECT_EQ(MISC_SetRegValue(MISC_REG_WMPOS, 4, kModelName), 1);
    EXPECT_FALSE(cap.Has("create succ"));
}

TEST(Registry, ValueNamesByIndexAndMissingValues) {
    zt::TempRoot root;
    const char16_t* names[] = {u"IsLSU", u"AtmMode", u"Language", u"wmEnable", u"wmPos", u"wmDensity"};
    for (int i = 0; i < MISC_REG_VALUE_COUNT; ++i) {
        SCOPED_TRACE(i);
        DWORD v = 77;
        EXPECT_EQ(MISC_GetRegValue(i, &v, kModelName), 0);  // fresh root: no key yet
        EXPECT_EQ(v, 0u);
        ASSERT_EQ(MISC_SetRegValue(i, static_cast<DWORD>(100 + i), kModelName), 1);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek\\Printer\\Zep7k1", &key), ERROR_SUCCESS);
        DWORD data = 0, size = sizeof data, type = 0;
        EXPECT_EQ(RegQueryValueExW(key, names[i], nullptr, &type, reinterpret_cast<BYTE*>(&data), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(data, static_cast<DWORD>(100 + i));
        RegCloseKey(key);
    }
    DWORD v = 5;
    EXPECT_EQ(MISC_SetRegValue(MISC_REG_VALUE_COUNT, 1, kModelName), 0);
    EXPECT_EQ(MISC_GetRegValue(-1, &v, kModelName), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(MISC_GetRegValue(MISC_REG_LANGUAGE, &v, u"OtherModel"), 0);
    EXPECT_EQ(MISC_SetRegValue(MISC_REG_LANGUAGE, 1, u""), 0);
}

TEST(Registry, StringValueIsStoredWithItsTerminator) {
    zt::TempRoot root;
    ASSERT_EQ(MISC_SetRegString(MISC_REGSTR_WMFILE, u"C:\\pics\\logo.bmp", kModelName), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek\\Printer\\Zep7k1", &key), ERROR_SUCCESS);
    WCHAR buf[64] = {};
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"wmFile", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, (16u + 1u) * sizeof(WCHAR));
    EXPECT_EQ(std::u16string(buf), u"C:\\pics\\logo.bmp");
    // A string is not a DWORD.
    HKEY k2 = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek\\Printer\\Zep7k1", &k2), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k2, u"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"7"), 4), ERROR_SUCCESS);
    RegCloseKey(k2);
    DWORD v = 9;
    EXPECT_EQ(MISC_GetRegValue(MISC_REG_LANGUAGE, &v, kModelName), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(MISC_SetRegString(MISC_REGSTR_COUNT, u"x", kModelName), 0);
}

// --- status lists ---

TEST(StatusList, ItemsHaveTheirFixedShapes) {
    WCHAR list[MISC_STATUS_MAX + 1] = {};
    EXPECT_EQ(MISC_StatusAddCode(list, MISC_STATUS_MAX + 1, 35), 1);
    EXPECT_EQ(MISC_StatusAddCode(list, MISC_STATUS_MAX + 1, 268), 1);
    EXPECT_EQ(std::u16string(list), u"  35| 268|");
    EXPECT_EQ(lstrlenW(list), 10);

    WCHAR store[MISC_STATUS_MAX + 1] = {};
    EXPECT_EQ(MISC_StatusAddStoreName(store, MISC_STATUS_MAX + 1, u"ABC"), 1);
    EXPECT_EQ(std::u16string(store), u"StoreName|ABC|");

    struct Case {
        int code;
        const char16_t* item;
    } codes[] = {{0, u"   0|"}, {7, u"   7|"}, {9999, u"9999|"}, {12345, u"12345|"}, {-1, u"  -1|"}};
    for (const auto& c : codes) {
        WCHAR one[32] = {};
        EXPECT_EQ(MISC_StatusAddCode(one, 32, c.code), 1);
        EXPECT_EQ(std::u16string(one), c.item);
    }
}

TEST(StatusList, NeverLongerThan260Characters) {
    WCHAR list[400] = {};
    int added = 0;
    while (MISC_StatusAddCode(list, 400, 100 + added)) ++added;
    EXPECT_EQ(added, 52);  // 52 items of 5 characters
    EXPECT_EQ(lstrlenW(list), 260);
    EXPECT_EQ(list[259], u'|');

    // A store name is cut to what fits, and the item stays whole.
    WCHAR list2[400] = {};
    for (int i = 0; i < 40; ++i) ASSERT_EQ(MISC_StatusAddCode(list2, 400, i), 1);  // 200 characters
    std::u16string longName(100, u'N');
    EXPECT_EQ(MISC_StatusAddStoreName(list2, 400, longName.c_str()), 0);
    std::u16string s = list2;
    ASSERT_EQ(s.size(), 260u);
    EXPECT_EQ(s.substr(200, 10), u"StoreName|");
    EXPECT_EQ(s.back(), u'|');
    EXPECT_EQ(s.substr(210, 49), std::u16string(49, u'N'));
    // Full: nothing more is added, not even a part.
    EXPECT_EQ(MISC_StatusAddCode(list2, 400, 1), 0);
    EXPECT_EQ(MISC_StatusAddStoreName(list2, 400, u"X"), 0);
    EXPECT_EQ(lstrlenW(list2), 260);

    // A small caller buffer bounds the list too.
    WCHAR small[8] = {};
    EXPECT_EQ(MISC_StatusAddCode(small, 8, 35), 1);
    EXPECT_EQ(MISC_StatusAddCode(small, 8, 36), 0);
    EXPECT_EQ(std::u16string(small), u"  35|");
}

TEST(StatusList, ParsesWhatTheWriterWrites) {
    WCHAR list[MISC_STATUS_MAX + 1] = {};
    MISC_StatusAddCode(list, MISC_STATUS_MAX + 1, 35);
    MISC_StatusAddStoreName(list, MISC_STATUS_MAX + 1, u"Job 7");
    MISC_StatusAddCode(list, MISC_STATUS_MAX + 1, 268);
    MISC_STATUS_LIST parsed;
    EXPECT_EQ(MISC_ParseStatusList(list, &parsed), 2);
    EXPECT_EQ(parsed.codes[0], 35);
    EXPECT_EQ(parsed.codes[1], 268);
    EXPECT_EQ(std::u16string(parsed.storeName), u"Job 7");

    struct Case {
        const char16_t* text;
        std::vector<int> codes;
    } cases[] = {
        {u"", {}}, {u"0", {0}}, {u"  35|", {35}}, {u"35| x |268|", {35, 268}}, {u"|||", {}}, {u"12a|4|", {4}},
    };
    for (const auto& c : cases) {
        MISC_STATUS_LIST p;
        ASSERT_EQ(MISC_ParseStatusList(c.text, &p), static_cast<int>(c.codes.size()));
        for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(p.codes[i], c.codes[i]);
    }
    // A separator in a store name would break the list: it is replaced.
    WCHAR l2[MISC_STATUS_MAX + 1] = {};
    EXPECT_EQ(MISC_StatusAddStoreName(l2, MISC_STATUS_MAX + 1, u"A|B"), 0);
    EXPECT_EQ(std::u16string(l2), u"StoreName|A_B|");
}

// --- secrets ---

TEST(Secrets, PasswordsNeverReachTheTrace) {
    zt::TempRoot root;
    DebugCapture cap;
    TraceOn();
    WCHAR ini[MAX_PATH];
    ASSERT_EQ(MISC_GetPathName(ini, MAX_PATH, MISC_REQ_SETTINGS), 1);
    ASSERT_EQ(MISC_WriteProfileString(ini, kSecPrinterInfo, kKeyActPWD, u"hunter2"), 1);
    ASSERT_EQ(MISC_WriteProfileString(ini, kSecPrinterInfo, kKeySecPassWord, u"swordfish"), 1);
    ASSERT_EQ(MISC_WriteProfileString(ini, kSecPrinterInfo, kKeyActName, u"alice"), 1);
    EXPECT_FALSE(cap.Has("hunter2"));
    EXPECT_FALSE(cap.Has("swordfish"));
    EXPECT_TRUE(cap.Has("alice"));  // other values are traced
    EXPECT_EQ(ReadValue(ini, kSecPrinterInfo, kKeyActPWD), u"hunter2");
    EXPECT_TRUE(MISC_IsSecretKey(u"actpwd"));
    EXPECT_FALSE(MISC_IsSecretKey(kKeyStatus));
}

}  // namespace
