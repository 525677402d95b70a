// Wide profile functions: reading, writing, encodings, failures, and writers
// in several processes and threads at once.
#include "testroot.h"
#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/strings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

const char16_t kIni[] = u"C:\\Users\\Public\\Documents\\test.ini";

std::string Utf16File(const std::u16string& text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::string N(const std::u16string& s) { return Utf16ToUtf8(s); }
std::u16string Num(int i) { return W(std::to_string(i)); }

class Profile : public ::testing::Test {
protected:
    std::string Real() const { return zplat::MapPath(std::u16string(kIni)); }
    void Put(const std::string& bytes) const { zt::WriteFile(Real(), bytes); }
    std::string Bytes() const { return zt::ReadFile(Real()); }

    struct Got {
        std::string text;
        DWORD ret;
    };
    Got Get(const char16_t* section, const char16_t* key, const char16_t* def, DWORD capacity = 256,
            const char16_t* file = kIni) const {
        std::u16string buf(capacity + 1, u'#');
        DWORD ret = GetPrivateProfileStringW(section, key, def, buf.data(), capacity, file);
        return {N(buf.substr(0, ret)), ret};
    }
    // A list result (null-separated), as items.
    std::vector<std::string> List(const char16_t* section, DWORD capacity = 1024, DWORD* retOut = nullptr) const {
        std::u16string buf(capacity, u'#');
        DWORD ret = GetPrivateProfileStringW(section, nullptr, u"unused", buf.data(), capacity, kIni);
        if (retOut) *retOut = ret;
        std::vector<std::string> items;
        size_t start = 0;
        for (size_t i = 0; i < ret; ++i) {
            if (buf[i] == u'\0') {
                items.push_back(N(buf.substr(start, i - start)));
                start = i + 1;
            }
        }
        EXPECT_EQ(buf[ret], u'\0');
        return items;
    }
    BOOL Write(const char16_t* section, const char16_t* key, const char16_t* value) const {
        return WritePrivateProfileStringW(section, key, value, kIni);
    }

    zt::TempRoot root;
};

const char16_t kSample[] =
    u"; settings of the test\r\n"
    u"[Printer Information]\r\n"
    u"PrinterName = My Printer  \r\n"
    u"Message=1027\r\n"
    u"Empty=\r\n"
    u"Quoted=\"  spaced  \"\r\n"
    u"Single='x'\r\n"
    u"Mismatched=\"abc'\r\n"
    u"  Indented\t=\ttabbed\t\r\n"
    u"NoEquals line\r\n"
    u";Commented=1\r\n"
    u"Eq=a=b\r\n"
    u"\r\n"
    u"[ Other ]\r\n"
    u"Message=other\r\n"
    u"[printer information]\r\n"
    u"Later=from the repeated section\r\n";

TEST_F(Profile, ReadsValuesAsWindowsDoes) {
    Put(Utf16File(kSample));
    struct Case {
        const char16_t* section;
        const char16_t* key;
        const char16_t* def;
        const char* expected;
    } cases[] = {
        {u"Printer Information", u"Message", u"d", "1027"},
        {u"PRINTER INFORMATION", u"message", u"d", "1027"},  // names ignore case
        {u"Printer Information", u"PrinterName", u"d", "My Printer"},  // trimmed
        {u"Printer Information", u"Empty", u"d", ""},                  // empty is not absent
        {u"Printer Information", u"Quoted", u"d", "  spaced  "},       // quotes go, inner blanks stay
        {u"Printer Information", u"Single", u"d", "x"},
        {u"Printer Information", u"Mismatched", u"d", "\"abc'"},
        {u"Printer Information", u"Indented", u"d", "tabbed"},
        {u"Printer Information", u"Eq", u"d", "a=b"},  // split at the first '='
        {u"Printer Information", u"NoEquals line", u"d", "d"},
        {u"Printer Information", u"NoEquals", u"d", "d"},
        {u"Printer Information", u";Commented", u"d", "d"},
        {u"Printer Information", u"Commented", u"d", "d"},
        {u"Printer Information", u"Later", u"d", "from the repeated section"},
        {u"Printer Information", u"Absent", u"fallback", "fallback"},
        {u"Printer Information", u"Absent", u"trailing  \t ", "trailing"},  // default trimmed at the end
        {u"Printer Information", u"Absent", u"  lead", "  lead"},
        {u"Printer Information", u"Absent", nullptr, ""},
        {u"Other", u"Message", u"d", "other"},  // blanks inside brackets trimmed
        {u"Missing", u"Message", u"d", "d"},
    };
    for (const auto& c : cases) {
        Got g = Get(c.section, c.key, c.def);
        EXPECT_EQ(g.text, c.expected) << N(c.section) << "/" << N(c.key);
        EXPECT_EQ(g.ret, std::string(c.expected).size()) << N(c.key);
    }
    SetLastError(0);
    EXPECT_EQ(Get(u"Printer Information", u"Absent", u"d").text, "d");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Profile, MissingFileGivesDefaultAndFileNotFound) {
    SetLastError(0);
    Got g = Get(u"S", u"K", u"def");
    EXPECT_EQ(g.text, "def");
    EXPECT_EQ(g.ret, 3u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetPrivateProfileIntW(u"S", u"K", 17, kIni), 17u);
    DWORD ret = 99;
    EXPECT_TRUE(List(nullptr, 16, &ret).empty());
    EXPECT_EQ(ret, 0u);
}

TEST_F(Profile, CutsResultsToCapacity) {
    Put(Utf16File(u"[S]\r\nK=abcdef\r\n"));
    struct Case {
        DWORD capacity;
        const char16_t* key;
        const char16_t* def;
        const char* expected;
    } cases[] = {
        {7, u"K", u"", "abcdef"}, {6, u"K", u"", "abcde"}, {4, u"K", u"", "abc"},
        {2, u"K", u"", "a"},      {1, u"K", u"", ""},      {5, u"None", u"defaultvalue", "defa"},
    };
    for (const auto& c : cases) {
        std::u16string buf(c.capacity + 4, u'#');
        DWORD ret = GetPrivateProfileStringW(u"S", c.key, c.def, buf.data(), c.capacity, kIni);
        EXPECT_EQ(N(buf.substr(0, ret)), c.expected) << c.capacity;
        EXPECT_EQ(ret, std::string(c.expected).size()) << c.capacity;
        EXPECT_EQ(buf[ret], u'\0');
        EXPECT_EQ(buf[c.capacity], u'#') << "wrote past the capacity";
    }
}

TEST_F(Profile, EnumeratesSectionsAndKeys) {
    Put(Utf16File(kSample));
    EXPECT_EQ(List(nullptr), (std::vector<std::string>{"Printer Information", "Other"}));
    EXPECT_EQ(List(u"printer information"),
              (std::vector<std::string>{"PrinterName", "Message", "Empty", "Quoted", "Single", "Mismatched",
                                        "Indented", "Eq", "Later"}));
    DWORD ret = 99;
    EXPECT_TRUE(List(u"Nowhere", 8, &ret).empty());
    EXPECT_EQ(ret, 0u);

    // Sizes: "Printer Information\0Other\0" is 26 characters plus the final terminator.
    std::u16string buf(40, u'#');
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, nullptr, buf.data(), 27, kIni), 26u);
    EXPECT_EQ(buf.substr(0, 27), std::u16string(u"Printer Information\0Other\0\0", 27));
    // One short: the last name is cut, the list still ends with two terminators.
    buf.assign(40, u'#');
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, nullptr, buf.data(), 26, kIni), 24u);
    EXPECT_EQ(buf.substr(0, 26), std::u16string(u"Printer Information\0Othe\0\0", 26));
    EXPECT_EQ(buf[26], u'#');
    buf.assign(40, u'#');
    EXPECT_EQ(GetPrivateProfileStringW(u"Other", nullptr, nullptr, buf.data(), 5, kIni), 3u);
    EXPECT_EQ(buf.substr(0, 5), std::u16string(u"Mes\0\0", 5));
}

TEST_F(Profile, ReadsWholeSection) {
    Put(Utf16File(u"[A]\r\n k1 = v1 \r\n;c=1\r\nk2=\"q\"\r\n[B]\r\nx=y\r\n"));
    std::u16string buf(64, u'#');
    DWORD ret = GetPrivateProfileSectionW(u"a", buf.data(), 64, kIni);
    EXPECT_EQ(ret, 13u);
    EXPECT_EQ(buf.substr(0, 14), std::u16string(u"k1=v1\0k2=\"q\"\0\0", 14));
    buf.assign(64, u'#');
    EXPECT_EQ(GetPrivateProfileSectionW(u"a", buf.data(), 8, kIni), 6u);
    EXPECT_EQ(buf.substr(0, 8), std::u16string(u"k1=v1\0\0\0", 8));
}

TEST_F(Profile, ParsesIntegersAsWindowsDoes) {
    Put(Utf16File(u"[N]\r\na=42\r\nb=-5\r\nc=0x1F\r\nd=12abc\r\ne=abc\r\nf=\r\ng= +7 \r\nh=\"9\"\r\n"
                  u"i=0X10\r\nj=4294967295\r\nk=-0x10\r\nl=0x\r\n"));
    struct Case {
        const char16_t* key;
        UINT expected;
    } cases[] = {
        {u"a", 42},   {u"b", static_cast<UINT>(-5)}, {u"c", 31},         {u"d", 12},
        {u"e", 0},    {u"f", 77},  // empty: the default
        {u"g", 7},    {u"h", 9},                     {u"i", 16},         {u"j", 4294967295u},
        {u"k", static_cast<UINT>(-16)},              {u"l", 0},          {u"absent", 77},
    };
    for (const auto& c : cases) EXPECT_EQ(GetPrivateProfileIntW(u"N", c.key, 77, kIni), c.expected) << N(c.key);
    EXPECT_EQ(GetPrivateProfileIntW(u"N", u"absent", -3, kIni), static_cast<UINT>(-3));
}

TEST_F(Profile, LongLinesHaveNoLimit) {
    const std::u16string big(100000, u'x');
    Put(Utf16File(u"[S]\r\nBig=" + big + u"\r\nAfter=1\r\n"));
    std::u16string buf(100001, u'#');
    EXPECT_EQ(GetPrivateProfileStringW(u"S", u"Big", u"", buf.data(), 100001, kIni), 100000u);
    EXPECT_EQ(buf.substr(0, 100000), big);
    EXPECT_EQ(Get(u"S", u"After", u"").text, "1");
    // A written long value reads back whole.
    std::u16string other(100000, u'y');
    other[0] = u'<';
    other.back() = u'>';
    ASSERT_TRUE(Write(u"S", u"Other", other.c_str()));
    buf.assign(100001, u'#');
    EXPECT_EQ(GetPrivateProfileStringW(u"S", u"Other", u"", buf.data(), 100001, kIni), 100000u);
    EXPECT_EQ(buf.substr(0, 100000), other);
    EXPECT_EQ(Get(u"S", u"Big", u"", 10).text, "xxxxxxxxx");
}

TEST_F(Profile, WritesKeepEverythingElse) {
    Put(Utf16File(u"; top comment\r\n"
                  u"[A]\r\n"
                  u"k1 = old\r\n"
                  u"odd line\r\n"
                  u"k2=two\r\n"
                  u"\r\n"
                  u"; about B\r\n"
                  u"[B]\r\n"
                  u"x=1\r\n"
                  u"[C]\r\n"
                  u"gone=1\r\n"
                  u"; c's comment\r\n"
                  u"[D]\r\n"
                  u"y=2\r\n"));
    ASSERT_TRUE(Write(u"a", u"K1", u"new"));        // update keeps the file's spelling of the key
    ASSERT_TRUE(Write(u"A", u"k3", u"three"));      // new key after the section's last key
    ASSERT_TRUE(Write(u"B", u"x", nullptr));        // delete a key
    ASSERT_TRUE(Write(u"c", nullptr, nullptr));     // delete a section with its comment
    ASSERT_TRUE(Write(u"New Section", u"n", u""));  // new section at the end
    ASSERT_TRUE(Write(u"B", u"missing", nullptr));  // deleting what is not there is fine
    ASSERT_TRUE(Write(u"Nowhere", nullptr, nullptr));
    EXPECT_EQ(Bytes(), Utf16File(u"; top comment\r\n"
                                 u"[A]\r\n"
                                 u"k1=new\r\n"
                                 u"odd line\r\n"
                                 u"k2=two\r\n"
                                 u"k3=three\r\n"
                                 u"\r\n"
                                 u"; about B\r\n"
                                 u"[B]\r\n"
                                 u"[D]\r\n"
                                 u"y=2\r\n"
                                 u"[New Section]\r\n"
                                 u"n=\r\n"));
    EXPECT_EQ(Get(u"New Section", u"n", u"d").text, "");
}

TEST_F(Profile, DeletesRepeatedKeysAndSections) {
    Put(Utf16File(u"[S]\r\nk=1\r\nK=2\r\n[T]\r\nt=1\r\n[s]\r\nk=3\r\nm=4\r\n"));
    ASSERT_TRUE(Write(u"S", u"k", nullptr));
    EXPECT_EQ(Get(u"S", u"k", u"none").text, "none");
    EXPECT_EQ(Get(u"S", u"m", u"none").text, "4");
    ASSERT_TRUE(Write(u"S", nullptr, nullptr));
    EXPECT_EQ(Bytes(), Utf16File(u"[T]\r\nt=1\r\n"));
}

TEST_F(Profile, AnsiFileIsReadInTheCodePageAndStaysAnsi) {
    // Windows-1252: E9 is e-acute; 81 has no character and must survive untouched.
    Put("[S]\nName=Caf\xE9\n; caf\xE9 \x81 comment\nOther=1");
    EXPECT_EQ(Get(u"S", u"Name", u"").text, "Caf\xC3\xA9");
    ASSERT_TRUE(Write(u"S", u"New", u"Zo\u00EB"));
    EXPECT_EQ(Bytes(), "[S]\r\nName=Caf\xE9\r\n; caf\xE9 \x81 comment\r\nOther=1\r\nNew=Zo\xEB\r\n");
    EXPECT_EQ(Get(u"s", u"new", u"").text, "Zo\xC3\xAB");
}

TEST_F(Profile, NewFileIsAnsiAndBomOnlyFileBecomesUnicode) {
    ASSERT_TRUE(Write(u"S", u"K", u"v"));
    EXPECT_EQ(Bytes(), "[S]\r\nK=v\r\n");
    Put("\xFF\xFE");
    ASSERT_TRUE(Write(u"S", u"K", u"\u4E2D"));
    EXPECT_EQ(Bytes(), Utf16File(u"[S]\r\nK=\u4E2D\r\n"));
    EXPECT_EQ(Get(u"S", u"K", u"").text, "\xE4\xB8\xAD");
}

TEST_F(Profile, Utf8FileWithBomStaysUtf8) {
    Put("\xEF\xBB\xBF[S]\r\nK=\xE2\x82\xAC\r\n");
    EXPECT_EQ(Get(u"S", u"K", u"").text, "\xE2\x82\xAC");
    ASSERT_TRUE(Write(u"S", u"L", u"\u00FC"));
    EXPECT_EQ(Bytes(), "\xEF\xBB\xBF[S]\r\nK=\xE2\x82\xAC\r\nL=\xC3\xBC\r\n");
}

TEST_F(Profile, AcceptsEveryLineEnd) {
    Put(Utf16File(u"[S]\nA=1\rB=2\r\nC=3\n\n[T]\rD=4"));
    EXPECT_EQ(Get(u"S", u"A", u"").text, "1");
    EXPECT_EQ(Get(u"S", u"B", u"").text, "2");
    EXPECT_EQ(Get(u"S", u"C", u"").text, "3");
    EXPECT_EQ(Get(u"T", u"D", u"").text, "4");
    ASSERT_TRUE(Write(u"T", u"D", u"5"));
    EXPECT_EQ(Bytes(), Utf16File(u"[S]\r\nA=1\r\nB=2\r\nC=3\r\n\r\n[T]\r\nD=5\r\n"));
}

TEST_F(Profile, DamagedUnicodeFilesAreReadSafely) {
    // An odd byte at the end is no character.
    Put(Utf16File(u"[S]\r\nK=v") + "\x41");
    EXPECT_EQ(Get(u"S", u"K", u"").text, "v");
    ASSERT_TRUE(Write(u"S", u"L", u"w"));
    EXPECT_EQ(Bytes(), Utf16File(u"[S]\r\nK=v\r\nL=w\r\n"));

    // Garbage after the mark: lone surrogates, terminators, brackets without end.
    std::string garbage = "\xFF\xFE";
    const unsigned char junk[] = {0x00, 0xD8, '[', 0, 'x', 0, 0x00, 0xDC, '=', 0, 0, 0, '\n', 0, 0xFF, 0xFF, '['};
    for (int round = 0; round < 50; ++round) garbage.append(reinterpret_cast<const char*>(junk), sizeof junk);
    Put(garbage);
    EXPECT_EQ(Get(u"S", u"K", u"def").text, "def");
    DWORD ret = 0;
    List(nullptr, 4096, &ret);
    ASSERT_TRUE(Write(u"S", u"K", u"ok"));
    EXPECT_EQ(Get(u"S", u"K", u"def").text, "ok");
    EXPECT_EQ(Bytes().compare(0, 2, "\xFF\xFE"), 0);

    for (const char* tiny : {"\xFF", "\xFF\xFE\x5B", "\xEF\xBB", ""}) {
        Put(tiny);
        EXPECT_EQ(Get(u"S", u"K", u"def").text, "def");
    }
}

TEST_F(Profile, FailuresAreReported) {
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"K", u"v", u"C:\\No\\Such\\Folder\\x.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(fs::exists(zplat::MapPath(u"C:\\No")));

    Put(Utf16File(u"[S]\r\nK=old\r\n"));
    const std::string before = Bytes();
    ::chmod(Real().c_str(), 0444);
    SetLastError(0);
    EXPECT_FALSE(Write(u"S", u"K", u"new"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Write(u"S", nullptr, nullptr));
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(Get(u"S", u"K", u"").text, "old");  // still readable
    ::chmod(Real().c_str(), 0644);

    // Text that would read back as other lines is refused, not written.
    for (auto [sec, key, val] : {std::tuple{u"S", u"K", u"a\r\nX=planted"}, std::tuple{u"S", u"K\n", u"v"},
                                 std::tuple{u"S]x", u"K", u"v"}, std::tuple{u"S", u"a=b", u"v"},
                                 std::tuple{u"S", u"  ", u"v"}, std::tuple{u"S", u";K", u"v"}}) {
        SetLastError(0);
        EXPECT_FALSE(Write(sec, key, val)) << N(key);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"K", u"v", kIni));
    EXPECT_EQ(Bytes(), before);
}

// A write the disk refuses (here: the process may write no file beyond 4 KiB)
// fails with an error, and the file keeps what it had.
ZT_CHILD(profile_fsize) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    const std::u16string big(10000, u'z');
    SetLastError(0);
    if (WritePrivateProfileStringW(u"S", u"Big", big.c_str(), kIni)) return 1;
    if (GetLastError() == ERROR_SUCCESS) return 2;
    if (!WritePrivateProfileStringW(u"S", u"Small", u"1", kIni)) return 3;
    return 0;
}

TEST_F(Profile, AWriteTheDiskRefusesIsReported) {
    Put(Utf16File(u"[S]\r\nKept=7\r\n"));
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("profile_fsize", {})), 0);
    EXPECT_EQ(Bytes(), Utf16File(u"[S]\r\nKept=7\r\nSmall=1\r\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(Real()).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Profile, WriteLeavesNothingBesideTheFile) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Write(u"S", u"K", Num(i).c_str()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(Real()).parent_path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"test.ini"});
    EXPECT_FALSE(fs::is_empty(root.Path(".locks/profile")));
}

// What identifies one version of the file: a replace makes a new file (new
// inode), and any change in place would move the change time.
struct Version {
    ino_t inode = 0;
    long long changedNs = -1, modifiedNs = -1;
    bool operator==(const Version&) const = default;
};
Version VersionOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
            st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// A write the file already says leaves the file as it is: no new version,
// no temporary file, not even when the file's spelling differs from what
// would be written (blanks around the value, another case of the names).
TEST_F(Profile, AWriteTheFileAlreadySaysLeavesItUntouched) {
    const std::string text = Utf16File(u"; kept\r\n[Job Information]\r\nLMRun = 0\r\nJobID=17\r\n[Printer Information]\r\nMessage=\r\n");
    Put(text);
    const Version before = VersionOf(Real());
    ASSERT_NE(before.inode, 0u);
    struct Case {
        const char16_t *section, *key, *value;
    };
    for (const Case& c : {Case{u"Job Information", u"LMRun", u"0"}, Case{u"job information", u"jobid", u"17"},
                          Case{u"Job Information", u"JobID", u"  17 "}, Case{u"Printer Information", u"Message", u""},
                          Case{u"Job Information", u"NoSuchKey", nullptr},
                          Case{u"No Such Section", nullptr, nullptr}}) {
        SetLastError(0);
        EXPECT_TRUE(Write(c.section, c.key, c.value)) << N(c.section) << " " << (c.key ? N(c.key) : "(section)");
        EXPECT_EQ(VersionOf(Real()), before) << (c.key ? N(c.key) : "(section)");
    }
    EXPECT_EQ(Bytes(), text);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(Real()).parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"test.ini"});

    // Nothing to delete in a file that does not exist: no file either.
    EXPECT_TRUE(WritePrivateProfileStringW(u"S", u"K", nullptr, u"C:\\Users\\Public\\Documents\\none.ini"));
    EXPECT_FALSE(fs::exists(zplat::MapPath(u"C:\\Users\\Public\\Documents\\none.ini")));

    // A read-only file is refused even what it already says, as before.
    ::chmod(Real().c_str(), 0444);
    SetLastError(0);
    EXPECT_FALSE(Write(u"Job Information", u"LMRun", u"0"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ::chmod(Real().c_str(), 0644);
}

ZT_CHILD(profile_reader) {
    // args: key, the value it must read, then the value to write (may be the same)
    std::u16string buf(64, u'\0');
    GetPrivateProfileStringW(u"Job Information", W(args.at(0)).c_str(), u"?", buf.data(), 64, kIni);
    if (N(buf.c_str()) != args.at(1)) return 1;
    if (!WritePrivateProfileStringW(u"Job Information", W(args.at(0)).c_str(), W(args.at(2)).c_str(), kIni)) return 2;
    return 0;
}

// A changed value replaces the file whole (a new version, nothing left
// beside it) and another process reads it at once; the other process
// writing what is already there makes no new version, writing a change
// does, and this process reads that.
TEST_F(Profile, AChangedValueIsANewVersionThatAnotherProcessSees) {
    Put(Utf16File(u"[Job Information]\r\nLMRun=0\r\n"));
    const Version first = VersionOf(Real());
    ASSERT_TRUE(Write(u"Job Information", u"LMRun", u"1"));
    const Version second = VersionOf(Real());
    EXPECT_NE(second.inode, first.inode);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("profile_reader", {"LMRun", "1", "1"})), 0);
    EXPECT_EQ(VersionOf(Real()), second);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("profile_reader", {"LMRun", "1", "0"})), 0);
    EXPECT_NE(VersionOf(Real()).inode, second.inode);
    EXPECT_EQ(GetPrivateProfileIntW(u"Job Information", u"LMRun", 7, kIni), 0u);
    EXPECT_EQ(Bytes(), Utf16File(u"[Job Information]\r\nLMRun=0\r\n"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(Real()).parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"test.ini"});
}

// Readers in other threads, while one writer keeps changing a value, always
// read one whole version: the lines after a long one are always there, and
// the value is one that was written.
TEST_F(Profile, ReadersWhileAValueKeepsChangingSeeWholeVersions) {
    const std::u16string filler(6000, u'f');
    Put(Utf16File(u"[S]\r\nValue=start\r\nFiller=" + filler + u"\r\nAfter=end\r\n"));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::string after = Get(u"S", u"After", u"missing").text;
                const std::string value = Get(u"S", u"Value", u"missing").text;
                if (after != "end" || (value != "start" && value != "short" && value.rfind("a longer value", 0) != 0))
                    ++torn;
                ++reads;
            }
        });
    }
    for (int i = 0; i < 150; ++i) {
        const std::u16string v = i % 2 ? std::u16string(u"short") : u"a longer value " + Num(i);
        ASSERT_TRUE(Write(u"S", u"Value", v.c_str()));
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(Get(u"S", u"Value", u"").text, "short");
    EXPECT_EQ(Get(u"S", u"After", u"").text, "end");
}

TEST_F(Profile, BareFileNameLivesInTheWindowsFolder) {
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"K", u"v", u"bare.ini"));
    EXPECT_TRUE(fs::exists(zplat::MapPath(u"C:\\Windows\\bare.ini")));
    EXPECT_EQ(Get(u"S", u"K", u"", 16, u"C:\\Windows\\BARE.INI").text, "v");
}

// --- concurrent writers ---

constexpr int kWrites = 200;

// Alternates between updating its own counter key and adding a new key of
// its own: every write must survive the other process's writes.
ZT_CHILD(profile_writer) {
    const std::u16string name = W(args.at(0));
    for (int i = 0; i < kWrites; ++i) {
        const std::u16string v = Num(i);
        const std::u16string key = i % 2 ? name + v : name + u"Count";
        if (!WritePrivateProfileStringW(u"Shared", key.c_str(), v.c_str(), kIni)) return 1;
    }
    return 0;
}

void ExpectAllWrites(const std::u16string& name) {
    char16_t buf[32];
    GetPrivateProfileStringW(u"Shared", (name + u"Count").c_str(), u"lost", buf, 32, kIni);
    EXPECT_EQ(N(buf), std::to_string(kWrites - 2)) << N(name);
    for (int i = 1; i < kWrites; i += 2) {
        const std::u16string key = name + Num(i);
        EXPECT_EQ(GetPrivateProfileIntW(u"Shared", key.c_str(), -1, kIni), static_cast<UINT>(i)) << N(key);
    }
}

TEST_F(Profile, TwoProcessesWritingAtOnceLoseNothing) {
    Put(Utf16File(u"[Shared]\r\nSentinel=here\r\n"));
    int a = zt::SpawnSelf("profile_writer", {"A"});
    int b = zt::SpawnSelf("profile_writer", {"B"});
    // Meanwhile a reader never sees a partial file.
    int misses = 0;
    for (int i = 0; i < 300; ++i) {
        char16_t buf[16];
        GetPrivateProfileStringW(u"Shared", u"Sentinel", u"missing", buf, 16, kIni);
        if (N(buf) != "here") ++misses;
    }
    EXPECT_EQ(zt::WaitChild(a), 0);
    EXPECT_EQ(zt::WaitChild(b), 0);
    EXPECT_EQ(misses, 0);
    ExpectAllWrites(u"A");
    ExpectAllWrites(u"B");
    EXPECT_EQ(Bytes().compare(0, 2, "\xFF\xFE"), 0);
}

TEST_F(Profile, ThreadsWritingAtOnceLoseNothing) {
    Put(Utf16File(u""));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                std::u16string key = u"T" + Num(t) + u"_" + Num(i);
                WritePrivateProfileStringW(u"Threads", key.c_str(), Num(i).c_str(), kIni);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 50; ++i) {
            std::u16string key = u"T" + Num(t) + u"_" + Num(i);
            EXPECT_EQ(GetPrivateProfileIntW(u"Threads", key.c_str(), -1, kIni), static_cast<UINT>(i));
        }
    }
}

}  // namespace
