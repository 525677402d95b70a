// The registry store: keys and values, size rules, case, deletion, the seed
// of a fresh machine root, the store file, and writers in two processes.
#include "testroot.h"
#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

const char16_t kModelKey[] = u"software\\Norvatek\\Printer\\Zep7k1";

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::u16string Num(int i) { return W(std::to_string(i)); }

LSTATUS SetDword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}
LSTATUS SetString(HKEY k, const char16_t* name, const std::u16string& s) {
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                          static_cast<DWORD>((s.size() + 1) * sizeof(char16_t)));
}
// The value's bytes, or the status when it can't be read.
struct Read {
    LSTATUS status;
    DWORD type;
    std::string bytes;
};
Read Query(HKEY k, const char16_t* name) {
    Read r{0, 0xDEAD, {}};
    DWORD size = 0;
    r.status = RegQueryValueExW(k, name, nullptr, &r.type, nullptr, &size);
    if (r.status != ERROR_SUCCESS) return r;
    r.bytes.assign(size, '\0');
    r.status = RegQueryValueExW(k, name, nullptr, &r.type, reinterpret_cast<BYTE*>(r.bytes.data()), &size);
    r.bytes.resize(size);
    return r;
}
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class Registry : public ::testing::Test {
protected:
    HKEY Create(const char16_t* path, DWORD* disposition = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disposition),
                  ERROR_SUCCESS);
        return k;
    }
    std::string Store() const { return zt::ReadFile(root.Path("registry.txt")); }
    zt::TempRoot root;
};

TEST_F(Registry, FreshRootHasTheSharedDataFolder) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE,
                          u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", &k),
              ERROR_SUCCESS);
    WCHAR buf[260] = {};
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"common documents", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::u16string(buf), u"C:\\Users\\Public\\Documents");
    EXPECT_EQ(size, 26u * sizeof(WCHAR));  // 25 characters and the terminator
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // The store is a readable UTF-8 file.
    EXPECT_NE(Store().find("\"Common Documents\"=sz:\"C:\\Users\\Public\\Documents\""), std::string::npos);
    EXPECT_NE(Store().find("[HKEY_LOCAL_MACHINE\\software\\microsoft\\windows\\currentversion\\explorer\\shell folders]"),
              std::string::npos);
}

TEST_F(Registry, CreateMakesIntermediateKeysAndReportsDisposition) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kModelKey, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    DWORD disp = 0;
    HKEY created = Create(kModelKey, &disp);
    EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    HKEY again = Create(u"SOFTWARE\\norvatek\\PRINTER\\zep7k1", &disp);
    EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    for (const char16_t* path : {u"software\\Norvatek", u"Software\\NORVATEK\\Printer", kModelKey}) {
        HKEY o = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &o), ERROR_SUCCESS) << Utf16ToUtf8(path);
        EXPECT_EQ(RegCloseKey(o), ERROR_SUCCESS);
    }
    // Opening below an open key; RegCreateKeyW too.
    HKEY printer = nullptr, sub = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek\\Printer", &printer), ERROR_SUCCESS);
    EXPECT_EQ(RegCreateKeyW(printer, u"Other\\Deeper", &sub), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyW(printer, u"other\\deeper", &sub), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    // The first spelling is the one kept.
    EXPECT_NE(Store().find("[HKEY_LOCAL_MACHINE\\software\\Norvatek\\Printer\\Zep7k1]"), std::string::npos);
    EXPECT_EQ(Store().find("zep7k1"), std::string::npos);
    for (HKEY h : {created, again, printer}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(Registry, QuerySizeRules) {
    HKEY k = Create(kModelKey);
    ASSERT_EQ(SetDword(k, u"Language", 0x0804), ERROR_SUCCESS);
    ASSERT_EQ(SetString(k, u"wmFile", u"C:\\wm.bmp"), ERROR_SUCCESS);  // 9 characters
    const BYTE bin[] = {0, 1, 0xFF, 0, 0x7F};
    ASSERT_EQ(RegSetValueExW(k, u"Blob", 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);

    struct Case {
        const char16_t* name;
        DWORD capacity;
        LSTATUS status;
        DWORD sizeAfter;
    } cases[] = {
        {u"Language", 4, ERROR_SUCCESS, 4}, {u"Language", 3, ERROR_MORE_DATA, 4},
        {u"Language", 64, ERROR_SUCCESS, 4}, {u"wmFile", 20, ERROR_SUCCESS, 20},
        {u"wmFile", 19, ERROR_MORE_DATA, 20}, {u"wmFile", 18, ERROR_MORE_DATA, 20},
        {u"Blob", 5, ERROR_SUCCESS, 5},      {u"Blob", 0, ERROR_MORE_DATA, 5},
        {u"Missing", 64, ERROR_FILE_NOT_FOUND, 64},
    };
    for (const auto& c : cases) {
        BYTE buf[64];
        std::memset(buf, 0xAB, sizeof buf);
        DWORD size = c.capacity, type = 0;
        EXPECT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf, &size), c.status) << Utf16ToUtf8(c.name);
        EXPECT_EQ(size, c.sizeAfter) << Utf16ToUtf8(c.name) << " " << c.capacity;
        if (c.status == ERROR_MORE_DATA) {
            EXPECT_EQ(buf[0], 0xAB) << "nothing copied on ERROR_MORE_DATA";
        }
    }
    // Size query without a buffer, and a query of the type alone.
    DWORD size = 0, type = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"wmFile", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(RegQueryValueExW(k, u"Blob", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    BYTE one[4];
    EXPECT_EQ(RegQueryValueExW(k, u"Blob", nullptr, nullptr, one, nullptr), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(Query(k, u"Blob").bytes, Bytes(bin, sizeof bin));
    DWORD lang = 0x0804;
    EXPECT_EQ(Query(k, u"LANGUAGE").bytes, Bytes(&lang, 4));
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, StoresExactlyTheBytesGiven) {
    HKEY k = Create(kModelKey);
    const char16_t noTerminator[] = u"abc";
    const char16_t embedded[] = u"a\0b";
    const BYTE odd[] = {'x', 0, 'y'};
    const DWORD big = 0xFFFFFFFFu;
    struct Case {
        const char16_t* name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {u"NoTerminator", REG_SZ, Bytes(noTerminator, 6)},
        {u"Embedded", REG_SZ, Bytes(embedded, 8)},
        {u"Odd", REG_SZ, Bytes(odd, 3)},
        {u"Empty", REG_SZ, ""},
        {u"ShortDword", REG_DWORD, Bytes(&big, 2)},
        {u"Dword", REG_DWORD, Bytes(&big, 4)},
        {u"Multi", REG_MULTI_SZ, Bytes(u"a\0b\0", 10)},
        {u"Text \"quoted\" 100% \u00FC\n", REG_EXPAND_SZ, Bytes(u"%TEMP%\\\u4E2D", 18)},
        {u"Surrogate", REG_SZ, Bytes(u"\xD800", 4)},
        {nullptr, REG_SZ, Bytes(u"default", 16)},
        {u"Odd type", 0x12345678u, "\x01\x02"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                                 static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS);
    }
    // Read back through a fresh handle, so everything went through the store file.
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kModelKey, &k), ERROR_SUCCESS);
    for (const auto& c : cases) {
        Read r = Query(k, c.name);
        EXPECT_EQ(r.status, ERROR_SUCCESS);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.bytes, c.bytes) << (c.name ? Utf16ToUtf8(c.name) : "(default)");
    }
    EXPECT_EQ(Query(k, u"").bytes, Bytes(u"default", 16));  // "" and null both name the default value
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, ValueNamesIgnoreCaseAndKeepTheirSpelling) {
    HKEY k = Create(kModelKey);
    ASSERT_EQ(SetDword(k, u"AtmMode", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"ATMMODE", 2), ERROR_SUCCESS);
    DWORD two = 2;
    EXPECT_EQ(Query(k, u"atmmode").bytes, Bytes(&two, 4));
    EXPECT_NE(Store().find("\"AtmMode\"=dword:00000002"), std::string::npos);
    EXPECT_EQ(Store().find("ATMMODE"), std::string::npos);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, Deletion) {
    HKEY model = Create(kModelKey);
    ASSERT_EQ(SetDword(model, u"wmPos", 3), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(model, u"WMPOS"), ERROR_SUCCESS);
    EXPECT_EQ(Query(model, u"wmPos").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(model, u"wmPos"), ERROR_FILE_NOT_FOUND);

    HKEY printer = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek\\Printer", &printer), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek"), ERROR_ACCESS_DENIED);  // has subkeys
    EXPECT_EQ(RegDeleteKeyW(printer, u"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(printer, u"ZEP7K1"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kModelKey, &gone), ERROR_FILE_NOT_FOUND);

    // The handle that was open on the deleted key now fails.
    EXPECT_EQ(Query(model, u"wmPos").status, ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(model, u"wmPos", 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyW(model, u"Child", &gone), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kModelKey, &gone), ERROR_FILE_NOT_FOUND);  // nothing recreated
    EXPECT_EQ(RegCloseKey(model), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);  // never a root
    EXPECT_EQ(RegCloseKey(printer), ERROR_SUCCESS);
}

TEST_F(Registry, HandlesAreChecked) {
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    HKEY k = Create(kModelKey);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetDword(k, u"x", 1), ERROR_INVALID_HANDLE);
    int local = 0;
    HKEY bogus = reinterpret_cast<HKEY>(&local);
    EXPECT_EQ(Query(bogus, u"x").status, ERROR_INVALID_HANDLE);
    HKEY out = nullptr;
    EXPECT_EQ(RegOpenKeyW(bogus, u"x", &out), ERROR_INVALID_HANDLE);

    // A key opened for reading can't be written.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kModelKey, 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(k, u"x", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);

    // Roots are separate trees.
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Control Panel\\International", &k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"Control Panel", &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ReadsAHandEditedStore) {
    zt::WriteFile(root.Path("registry.txt"),
                  "; edited by hand\r\n"
                  "[hkey_local_machine\\Software\\Norvatek\\Printer\\Zep7k1]\r\n"
                  "  \"Language\"=dword:404\r\n"
                  "\"wmFile\"=sz:\"a %22b%22 100%25\"\r\n"
                  "@=hex(3):0a,0B\r\n"
                  "garbage line\r\n"
                  "\"Bad\"=dword:xyz\r\n");
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kModelKey, &k), ERROR_SUCCESS);
    DWORD lang = 0x404;
    EXPECT_EQ(Query(k, u"Language").bytes, Bytes(&lang, 4));
    EXPECT_EQ(Query(k, u"wmFile").bytes, Bytes(u"a \"b\" 100%", 22));
    EXPECT_EQ(Query(k, nullptr).bytes, "\x0a\x0b");
    EXPECT_EQ(Query(k, u"Bad").status, ERROR_FILE_NOT_FOUND);
    HKEY parent = nullptr;  // ancestors of a stored key exist
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\norvatek", &parent), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

// Setting a value to what the store holds leaves the store file as it is (no
// new version); a real change, or a change of type alone, replaces it.
TEST_F(Registry, SettingTheStoredValueLeavesTheStoreUntouched) {
    HKEY k = Create(kModelKey);
    ASSERT_EQ(SetDword(k, u"EOJTimeout", 60000), ERROR_SUCCESS);
    ASSERT_EQ(SetString(k, u"Language", u"en"), ERROR_SUCCESS);
    auto version = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(root.Path("registry.txt").c_str(), &st), 0);
        return std::pair<ino_t, long long>(st.st_ino, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
    };
    const auto before = version();
    const std::string text = Store();
    EXPECT_EQ(SetDword(k, u"eojtimeout", 60000), ERROR_SUCCESS);
    EXPECT_EQ(SetString(k, u"Language", u"en"), ERROR_SUCCESS);
    EXPECT_EQ(version(), before);
    EXPECT_EQ(Store(), text);

    EXPECT_EQ(SetDword(k, u"EOJTimeout", 30000), ERROR_SUCCESS);
    const auto changed = version();
    EXPECT_NE(changed.first, before.first);
    const DWORD v = 30000;
    EXPECT_EQ(RegSetValueExW(k, u"EOJTimeout", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&v), sizeof v),
              ERROR_SUCCESS);
    EXPECT_NE(version().first, changed.first);
    EXPECT_EQ(Query(k, u"EOJTimeout").type, static_cast<DWORD>(REG_BINARY));
    // A key deleted meanwhile is still reported, whatever the value.
    HKEY sub = Create(u"software\\Norvatek\\Gone");
    ASSERT_EQ(SetDword(sub, u"X", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"software\\Norvatek\\Gone"), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(sub, u"X", 1), ERROR_KEY_DELETED);
    RegCloseKey(sub);
    RegCloseKey(k);
}

TEST_F(Registry, AFailedWriteIsReported) {
    HKEY k = Create(kModelKey);
    // Something that is no file where the store belongs: nothing can be read
    // or replaced, and no write may claim success.
    fs::remove(root.Path("registry.txt"));
    fs::create_directories(root.Path("registry.txt/blocked"));
    EXPECT_NE(SetDword(k, u"AtmMode", 1), ERROR_SUCCESS);
    HKEY other = nullptr;
    EXPECT_NE(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"software\\New", &other), ERROR_SUCCESS);
    EXPECT_EQ(other, nullptr);
    RegCloseKey(k);
}

// A write the disk refuses (here: the process may write no file beyond 4 KiB)
// is reported, and the store keeps what it had.
ZT_CHILD(registry_fsize) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    HKEY k = nullptr;
    if (RegOpenKeyW(HKEY_LOCAL_MACHINE, kModelKey, &k) != ERROR_SUCCESS) return 1;
    const std::string big(10000, 'z');
    if (RegSetValueExW(k, u"Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()), 10000) == ERROR_SUCCESS) {
        return 2;
    }
    if (SetDword(k, u"Small", 1) != ERROR_SUCCESS) return 3;
    return RegCloseKey(k) == ERROR_SUCCESS ? 0 : 4;
}

TEST_F(Registry, AWriteTheDiskRefusesIsReported) {
    HKEY k = Create(kModelKey);
    ASSERT_EQ(SetDword(k, u"Kept", 7), ERROR_SUCCESS);
    EXPECT_EQ(zt::WaitChild(zt::SpawnSelf("registry_fsize", {})), 0);
    EXPECT_EQ(Query(k, u"Big").status, ERROR_FILE_NOT_FOUND);
    DWORD seven = 7, one = 1;
    EXPECT_EQ(Query(k, u"Kept").bytes, Bytes(&seven, 4));
    EXPECT_EQ(Query(k, u"Small").bytes, Bytes(&one, 4));
    for (const auto& e : fs::directory_iterator(root.Dir())) {
        EXPECT_NE(e.path().filename().string().rfind("registry.txt.", 0), 0u) << "left behind: " << e.path();
    }
    RegCloseKey(k);
}

// --- two processes ---

constexpr int kWrites = 200;

ZT_CHILD(registry_writer) {
    const std::u16string name = W(args.at(0));
    HKEY k = nullptr;
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, kModelKey, &k) != ERROR_SUCCESS) return 1;
    for (int i = 0; i < kWrites; ++i) {
        const std::u16string key = i % 2 ? name + Num(i) : name + u"Count";
        if (SetDword(k, key.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS) return 2;
    }
    return RegCloseKey(k) == ERROR_SUCCESS ? 0 : 3;
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
    HKEY k = Create(kModelKey);
    int a = zt::SpawnSelf("registry_writer", {"A"});
    int b = zt::SpawnSelf("registry_writer", {"B"});
    // Readers meanwhile always find the seed value.
    HKEY shell = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"software\\microsoft\\windows\\currentversion\\explorer\\shell folders",
                          &shell),
              ERROR_SUCCESS);
    int misses = 0;
    for (int i = 0; i < 300; ++i) misses += Query(shell, u"Common Documents").status != ERROR_SUCCESS;
    EXPECT_EQ(zt::WaitChild(a), 0);
    EXPECT_EQ(zt::WaitChild(b), 0);
    EXPECT_EQ(misses, 0);
    for (const char16_t* name : {u"A", u"B"}) {
        DWORD last = kWrites - 2;
        EXPECT_EQ(Query(k, (std::u16string(name) + u"Count").c_str()).bytes, Bytes(&last, 4));
        for (int i = 1; i < kWrites; i += 2) {
            const std::u16string key = std::u16string(name) + Num(i);
            DWORD v = static_cast<DWORD>(i);
            EXPECT_EQ(Query(k, key.c_str()).bytes, Bytes(&v, 4)) << Utf16ToUtf8(key);
        }
    }
    RegCloseKey(shell);
    RegCloseKey(k);
}

TEST_F(Registry, ThreadsOpeningAndWritingAtOnceLoseNothing) {
    RegCloseKey(Create(kModelKey));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                HKEY k = nullptr;
                if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kModelKey, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
                const std::u16string name = u"T" + Num(t) + u"_" + Num(i);
                SetDword(k, name.c_str(), static_cast<DWORD>(i));
                RegCloseKey(k);
            }
        });
    }
    for (auto& th : threads) th.join();
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kModelKey, &k), ERROR_SUCCESS);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) {
            const std::u16string name = u"T" + Num(t) + u"_" + Num(i);
            DWORD v = static_cast<DWORD>(i);
            EXPECT_EQ(Query(k, name.c_str()).bytes, Bytes(&v, 4)) << Utf16ToUtf8(name);
        }
    }
    RegCloseKey(k);
}

}  // namespace
