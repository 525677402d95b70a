// The spooler stand-in: printers, printer data, drivers, forms, ports, jobs
// shared between processes, and the TCP/IP port monitor's configuration.
#include "testroot.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "zplat/root.h"
#include "zplat/spooler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

std::string S(LPCWSTR s) { return s ? Utf16ToUtf8(s) : std::string("(null)"); }

struct W {
    explicit W(const char16_t* s) : str(s) {}
    LPWSTR p() { return str.data(); }
    std::u16string str;
};

void InstallDriver() {
    W name(u"Zep7k1"), drv(u"Zep7k1drv.dll"), ui(u"Zep7k1ui.dll"), data(u"Zep7k1.ini"), help(u"Zep7k1.chm"),
        mon(u"Zep7k1lm");
    DRIVER_INFO_3W di{};
    di.cVersion = 3;
    di.pName = name.p();
    di.pDriverPath = drv.p();
    di.pConfigFile = ui.p();
    di.pDataFile = data.p();
    di.pHelpFile = help.p();
    di.pMonitorName = mon.p();
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
}

HANDLE AddPrinter(const char16_t* name, const char16_t* port, DWORD attributes = 0, LPDEVMODEW dm = nullptr) {
    W n(name), p(port), d(u"Zep7k1");
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = n.p();
    pi.pPortName = p.p();
    pi.pDriverName = d.p();
    pi.Attributes = attributes;
    pi.pDevMode = dm;
    return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
}

HANDLE Open(const char16_t* name, DWORD access = PRINTER_ALL_ACCESS) {
    W n(name);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    HANDLE h = nullptr;
    return OpenPrinterW(n.p(), &h, &defaults) ? h : nullptr;
}

// The size query must fail with ERROR_INSUFFICIENT_BUFFER; then the data.
template <typename Call>
std::vector<BYTE> Fetch(Call call) {
    DWORD needed = 0;
    EXPECT_FALSE(call(nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buf(needed);
    DWORD again = 0;
    EXPECT_TRUE(call(buf.data(), needed, &again));
    EXPECT_EQ(again, needed);
    return buf;
}

PRINTER_INFO_2W Info2(HANDLE h, std::vector<BYTE>* keep) {
    *keep = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterW(h, 2, b, s, n); });
    PRINTER_INFO_2W pi{};
    if (keep->size() >= sizeof pi) std::memcpy(&pi, keep->data(), sizeof pi);
    return pi;
}

JOB_INFO_1W Job1(HANDLE h, DWORD id, std::vector<BYTE>* keep) {
    *keep = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetJobW(h, id, 1, b, s, n); });
    JOB_INFO_1W ji{};
    if (keep->size() >= sizeof ji) std::memcpy(&ji, keep->data(), sizeof ji);
    return ji;
}

DWORD JobStatus(HANDLE h, DWORD id) {
    std::vector<BYTE> buf;
    return Job1(h, id, &buf).Status;
}

std::vector<std::string> PrinterNames(DWORD flags) {
    DWORD needed = 0, count = 0;
    std::vector<std::string> out;
    if (EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count)) return out;
    std::vector<BYTE> buf(needed);
    EXPECT_TRUE(EnumPrintersW(flags, nullptr, 2, buf.data(), needed, &needed, &count));
    const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) out.push_back(S(pi[i].pPrinterName));
    return out;
}

DWORD StartDoc(HANDLE h, const char16_t* doc) {
    W d(doc);
    DOC_INFO_1W di{d.p(), nullptr, nullptr};
    return StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di));
}

bool Write(HANDLE h, const std::string& bytes) {
    DWORD written = 0xFFFF;
    BOOL ok = WritePrinter(h, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), &written);
    return ok && written == bytes.size();
}

class Spooler : public ::testing::Test {
protected:
    void SetUp() override { InstallDriver(); }
    zt::TempRoot root;
};

// --- children: other processes on the same machine root ---
ZT_CHILD(cancel_job) {
    HANDLE h = Open(Utf8ToUtf16(args.at(0)).c_str());
    if (!h) return 2;
    BOOL ok = SetJobW(h, static_cast<DWORD>(std::stoul(args.at(1))), 0, nullptr, JOB_CONTROL_CANCEL);
    ClosePrinter(h);
    return ok ? 0 : 1;
}

ZT_CHILD(job_has_status) {
    HANDLE h = Open(Utf8ToUtf16(args.at(0)).c_str());
    if (!h) return 2;
    DWORD needed = 0;
    GetJobW(h, static_cast<DWORD>(std::stoul(args.at(1))), 1, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed ? needed : 1);
    BOOL ok = GetJobW(h, static_cast<DWORD>(std::stoul(args.at(1))), 1, buf.data(), needed, &needed);
    ClosePrinter(h);
    if (!ok) return 3;
    JOB_INFO_1W ji;
    std::memcpy(&ji, buf.data(), sizeof ji);
    return (ji.Status & std::stoul(args.at(2))) ? 0 : 1;
}

ZT_CHILD(make_jobs) {
    HANDLE h = Open(Utf8ToUtf16(args.at(0)).c_str());
    if (!h) return 2;
    const int count = std::stoi(args.at(1));
    for (int i = 0; i < count; ++i) {
        if (!StartDoc(h, u"child job") || !Write(h, "x") || !EndDocPrinter(h)) return 1;
    }
    ClosePrinter(h);
    return 0;
}

// --- printers ---
TEST_F(Spooler, AddOpenGetAndDeletePrinter) {
    HANDLE h = AddPrinter(u"Office", u"USB001");
    ASSERT_NE(h, nullptr);

    std::vector<BYTE> buf;
    PRINTER_INFO_2W pi = Info2(h, &buf);
    EXPECT_EQ(S(pi.pPrinterName), "Office");
    EXPECT_EQ(S(pi.pPortName), "USB001");
    EXPECT_EQ(S(pi.pDriverName), "Zep7k1");
    EXPECT_EQ(pi.pServerName, nullptr);
    EXPECT_EQ(pi.Attributes & (PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_ENABLE_BIDI | PRINTER_ATTRIBUTE_NETWORK),
              DWORD{PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_ENABLE_BIDI});
    EXPECT_EQ(pi.Status, 0u);
    EXPECT_EQ(pi.cJobs, 0u);
    EXPECT_EQ(pi.pDevMode, nullptr);
    // The strings lie inside the caller's buffer, after the record.
    const BYTE* lo = buf.data() + sizeof(PRINTER_INFO_2W);
    const BYTE* hi = buf.data() + buf.size();
    for (LPWSTR s : {pi.pPrinterName, pi.pPortName, pi.pDriverName, pi.pComment, pi.pPrintProcessor}) {
        EXPECT_GE(reinterpret_cast<const BYTE*>(s), lo);
        EXPECT_LT(reinterpret_cast<const BYTE*>(s), hi);
    }

    // One byte short: FALSE, the size needed, and the buffer untouched.
    std::vector<BYTE> small(buf.size() - 1, 0xAB);
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(h, 2, small.data(), static_cast<DWORD>(small.size()), &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, buf.size());
    for (BYTE b : small) ASSERT_EQ(b, 0xAB);

    // Level 1: flags, "name,driver,location".
    auto l1 = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterW(h, 1, b, s, n); });
    const auto* p1 = reinterpret_cast<const PRINTER_INFO_1W*>(l1.data());
    EXPECT_EQ(S(p1->pName), "Office");
    EXPECT_EQ(S(p1->pDescription), "Office,Zep7k1,");

    // Names are matched without regard to case.
    HANDLE h2 = Open(u"oFFICE");
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(AddPrinter(u"OFFICE", u"USB002"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRINTER_ALREADY_EXISTS));

    EXPECT_TRUE(DeletePrinter(h2));
    EXPECT_EQ(Open(u"Office"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
    // The old handle no longer reaches a printer but can still be closed, with
    // either call.
    EXPECT_FALSE(GetPrinterW(h, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
    EXPECT_TRUE(ClosePrinter(h));
    EXPECT_TRUE(CloseHandle(h2));
    EXPECT_FALSE(ClosePrinter(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Spooler, AddPrinterChecksNameDriverAndPort) {
    struct Case {
        const char16_t* name;
        const char16_t* port;
        const char16_t* driver;
        DWORD error;
    };
    const Case cases[] = {
        {u"", u"USB001", u"Zep7k1", ERROR_INVALID_PRINTER_NAME},
        {u"a,b", u"USB001", u"Zep7k1", ERROR_INVALID_PRINTER_NAME},
        {u"a\\b", u"USB001", u"Zep7k1", ERROR_INVALID_PRINTER_NAME},
        {u"P1", u"USB001", u"NoSuchDriver", ERROR_UNKNOWN_PRINTER_DRIVER},
        {u"P2", u"LPT7:", u"Zep7k1", ERROR_UNKNOWN_PORT},
        {u"P3", u"USB000", u"Zep7k1", ERROR_UNKNOWN_PORT},
    };
    for (const auto& c : cases) {
        W n(c.name), p(c.port), d(c.driver);
        PRINTER_INFO_2W pi{};
        pi.pPrinterName = n.p();
        pi.pPortName = p.p();
        pi.pDriverName = d.p();
        SetLastError(0);
        EXPECT_EQ(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi)), nullptr) << S(c.name);
        EXPECT_EQ(GetLastError(), c.error) << S(c.name);
    }
    EXPECT_TRUE(PrinterNames(PRINTER_ENUM_LOCAL).empty());
    // A known kind of port is added with the printer.
    HANDLE h = AddPrinter(u"Net", u"IP_10.0.0.7");
    ASSERT_NE(h, nullptr);
    ClosePrinter(h);
    DWORD needed = 0, count = 0;
    EnumPortsW(nullptr, 1, nullptr, 0, &needed, &count);
    std::vector<BYTE> buf(needed);
    ASSERT_TRUE(EnumPortsW(nullptr, 1, buf.data(), needed, &needed, &count));
    std::set<std::string> ports;
    for (DWORD i = 0; i < count; ++i) ports.insert(S(reinterpret_cast<PORT_INFO_1W*>(buf.data())[i].pName));
    EXPECT_EQ(ports, (std::set<std::string>{"FILE:", "NUL", "IP_10.0.0.7"}));
}

TEST_F(Spooler, EnumPrintersSeparatesLocalPrintersAndConnections) {
    for (auto [name, attrs] : {std::pair{u"beta", DWORD{0}}, std::pair{u"Alpha", DWORD{0}},
                               std::pair{u"\\\\server\\Shared", DWORD{PRINTER_ATTRIBUTE_NETWORK}}}) {
        HANDLE h = AddPrinter(name, u"USB001", attrs);
        ASSERT_NE(h, nullptr) << S(name);
        ClosePrinter(h);
    }
    EXPECT_EQ(PrinterNames(PRINTER_ENUM_LOCAL), (std::vector<std::string>{"Alpha", "beta"}));
    EXPECT_EQ(PrinterNames(PRINTER_ENUM_CONNECTIONS), (std::vector<std::string>{"\\\\server\\Shared"}));
    EXPECT_EQ(PrinterNames(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS).size(), 3u);

    DWORD needed = 0, count = 7;
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(count, 0u);
    std::vector<BYTE> buf(needed);
    ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, buf.data(), needed, &needed, &count));
    const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    EXPECT_EQ(S(pi->pServerName), "\\\\server");
    EXPECT_TRUE(pi->Attributes & PRINTER_ATTRIBUTE_NETWORK);
    EXPECT_FALSE(pi->Attributes & PRINTER_ATTRIBUTE_LOCAL);

    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 3, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

TEST_F(Spooler, EnumPrintersWithoutPrintersNeedsNothing) {
    DWORD needed = 5, count = 5;
    EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(Spooler, SetPrinterStatusControlsAndLevels) {
    HANDLE h = AddPrinter(u"P", u"USB001");
    ASSERT_NE(h, nullptr);
    std::vector<BYTE> buf;
    DWORD status = PRINTER_STATUS_PAPER_JAM;
    ASSERT_TRUE(SetPrinterW(h, 0, reinterpret_cast<LPBYTE>(&status), PRINTER_CONTROL_SET_STATUS));
    EXPECT_EQ(Info2(h, &buf).Status, DWORD{PRINTER_STATUS_PAPER_JAM});
    // Pause belongs to the queue: a new device status keeps it.
    ASSERT_TRUE(SetPrinterW(h, 0, nullptr, PRINTER_CONTROL_PAUSE));
    status = 0;
    ASSERT_TRUE(SetPrinterW(h, 0, reinterpret_cast<LPBYTE>(&status), PRINTER_CONTROL_SET_STATUS));
    EXPECT_EQ(Info2(h, &buf).Status, DWORD{PRINTER_STATUS_PAUSED});
    ASSERT_TRUE(SetPrinterW(h, 0, nullptr, PRINTER_CONTROL_RESUME));
    EXPECT_EQ(Info2(h, &buf).Status, 0u);
    EXPECT_FALSE(SetPrinterW(h, 0, nullptr, PRINTER_CONTROL_SET_STATUS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Another process's handle sees the status.
    HANDLE other = Open(u"P");
    status = PRINTER_STATUS_DOOR_OPEN;
    ASSERT_TRUE(SetPrinterW(other, 0, reinterpret_cast<LPBYTE>(&status), PRINTER_CONTROL_SET_STATUS));
    EXPECT_EQ(Info2(h, &buf).Status, DWORD{PRINTER_STATUS_DOOR_OPEN});

    // Level 2: comment, port (added on the way), attributes.
    PRINTER_INFO_2W pi = Info2(h, &buf);
    W comment(u"second floor"), port(u"IP_10.1.1.9");
    pi.pComment = comment.p();
    pi.pPortName = port.p();
    pi.Attributes |= PRINTER_ATTRIBUTE_WORK_OFFLINE;
    ASSERT_TRUE(SetPrinterW(h, 2, reinterpret_cast<LPBYTE>(&pi), 0));
    std::vector<BYTE> buf2;
    PRINTER_INFO_2W after = Info2(other, &buf2);
    EXPECT_EQ(S(after.pComment), "second floor");
    EXPECT_EQ(S(after.pPortName), "IP_10.1.1.9");
    EXPECT_TRUE(after.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE);
    EXPECT_TRUE(after.Attributes & PRINTER_ATTRIBUTE_LOCAL);

    // Level 7: the directory entry.
    PRINTER_INFO_7W p7{nullptr, DSPRINT_UPDATE};
    ASSERT_TRUE(SetPrinterW(h, 7, reinterpret_cast<LPBYTE>(&p7), 0));
    auto l7 = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterW(h, 7, b, s, n); });
    EXPECT_EQ(reinterpret_cast<PRINTER_INFO_7W*>(l7.data())->dwAction, DWORD{DSPRINT_PUBLISH});
    EXPECT_NE(reinterpret_cast<PRINTER_INFO_7W*>(l7.data())->pszObjectGUID, nullptr);
    ClosePrinter(other);
    ClosePrinter(h);
}

TEST_F(Spooler, DefaultDeviceModeIsKeptWithThePrinter) {
    // A public part followed by 16 bytes of driver data.
    std::vector<BYTE> dm(sizeof(DEVMODEW) + 16, 0);
    auto* d = reinterpret_cast<DEVMODEW*>(dm.data());
    std::memcpy(d->dmDeviceName, u"Devmode", 16);
    d->dmSize = sizeof(DEVMODEW);
    d->dmDriverExtra = 16;
    d->dmPaperSize = DMPAPER_A4;
    for (int i = 0; i < 16; ++i) dm[sizeof(DEVMODEW) + i] = static_cast<BYTE>(0x50 + i);
    HANDLE h = AddPrinter(u"WithDevmode", u"USB001", 0, d);
    ASSERT_NE(h, nullptr);
    std::vector<BYTE> buf;
    PRINTER_INFO_2W pi = Info2(h, &buf);
    ASSERT_NE(pi.pDevMode, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pi.pDevMode) % 8, 0u);
    EXPECT_EQ(std::memcmp(pi.pDevMode, dm.data(), dm.size()), 0);
    ClosePrinter(h);

    // A public size nobody writes is refused.
    d->dmSize = 4000;
    EXPECT_EQ(AddPrinter(u"BadDevmode", u"USB001", 0, d), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Spooler, DefaultPrinter) {
    WCHAR name[64];
    DWORD size = 64;
    EXPECT_FALSE(GetDefaultPrinterW(name, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    for (auto n : {u"First", u"Second"}) ClosePrinter(AddPrinter(n, u"USB001"));
    ASSERT_TRUE(SetDefaultPrinterW(u"second"));
    size = 3;
    EXPECT_FALSE(GetDefaultPrinterW(name, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 7u);
    size = 64;
    ASSERT_TRUE(GetDefaultPrinterW(name, &size));
    EXPECT_EQ(S(name), "Second");
    EXPECT_EQ(PrinterNames(PRINTER_ENUM_DEFAULT), (std::vector<std::string>{"Second"}));
    EXPECT_FALSE(SetDefaultPrinterW(u"Nobody"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
    HANDLE h = Open(u"Second");
    ASSERT_TRUE(DeletePrinter(h));
    ClosePrinter(h);
    size = 64;
    EXPECT_FALSE(GetDefaultPrinterW(name, &size));
}

// --- printer data ---
TEST_F(Spooler, PrinterDataRoundTrip) {
    HANDLE h = AddPrinter(u"P", u"IP_10.0.0.2");
    ASSERT_NE(h, nullptr);
    DWORD lang = 0x0409;
    W langName(u"Language"), ipName(u"ServerPrinterIP"), missing(u"Missing");
    ASSERT_EQ(SetPrinterDataW(h, langName.p(), REG_DWORD, reinterpret_cast<LPBYTE>(&lang), 4),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A string stored without its terminator comes back as it was stored.
    const std::u16string ip = u"10.0.0.2";
    ASSERT_EQ(SetPrinterDataW(h, ipName.p(), REG_SZ, reinterpret_cast<LPBYTE>(const_cast<char16_t*>(ip.data())),
                              static_cast<DWORD>(ip.size() * 2)),
              static_cast<DWORD>(ERROR_SUCCESS));

    HANDLE other = Open(u"P");
    DWORD type = 0, needed = 0, value = 0;
    W langLower(u"LANGUAGE");
    EXPECT_EQ(GetPrinterDataW(other, langLower.p(), &type, nullptr, 0, &needed), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(GetPrinterDataW(other, langLower.p(), &type, reinterpret_cast<LPBYTE>(&value), 4, &needed),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 0x0409u);

    BYTE text[64] = {};
    EXPECT_EQ(GetPrinterDataW(other, ipName.p(), &type, text, 15, &needed), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(needed, 16u);
    EXPECT_EQ(GetPrinterDataW(other, ipName.p(), &type, text, sizeof text, &needed), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text), 8), ip);

    EXPECT_EQ(GetPrinterDataW(other, missing.p(), &type, text, sizeof text, &needed),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    WORD shortValue = 1;
    EXPECT_EQ(SetPrinterDataW(h, langName.p(), REG_DWORD, reinterpret_cast<LPBYTE>(&shortValue), 2),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Replacing a value keeps one value.
    lang = 0x0407;
    ASSERT_EQ(SetPrinterDataW(h, langLower.p(), REG_DWORD, reinterpret_cast<LPBYTE>(&lang), 4),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetPrinterDataW(other, langName.p(), &type, reinterpret_cast<LPBYTE>(&value), 4, &needed),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(value, 0x0407u);
    ClosePrinter(other);
    ClosePrinter(h);
}

// --- drivers ---
TEST_F(Spooler, DriverFolderAndDriverFiles) {
    auto dir = Fetch([](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterDriverDirectoryW(nullptr, nullptr, 1, b, s, n); });
    EXPECT_EQ(S(reinterpret_cast<LPCWSTR>(dir.data())), "C:\\Windows\\System32\\spool\\drivers\\x64");

    HANDLE h = AddPrinter(u"P", u"USB001");
    ASSERT_NE(h, nullptr);
    auto buf = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterDriverW(h, nullptr, 3, b, s, n); });
    const auto* di = reinterpret_cast<const DRIVER_INFO_3W*>(buf.data());
    const std::string folder = "C:\\Windows\\System32\\spool\\drivers\\x64\\3\\";
    EXPECT_EQ(di->cVersion, 3u);
    EXPECT_EQ(S(di->pName), "Zep7k1");
    EXPECT_EQ(S(di->pEnvironment), "Windows x64");
    EXPECT_EQ(S(di->pDriverPath), folder + "Zep7k1drv.dll");
    EXPECT_EQ(S(di->pConfigFile), folder + "Zep7k1ui.dll");
    EXPECT_EQ(S(di->pDataFile), folder + "Zep7k1.ini");
    EXPECT_EQ(S(di->pHelpFile), folder + "Zep7k1.chm");
    EXPECT_EQ(S(di->pMonitorName), "Zep7k1lm");

    // A file given by path is copied into the driver folder.
    const std::string src = zplat::MapPath(std::u16string(u"C:\\Windows\\temp\\extra.dat"));
    zt::WriteFile(src, "driver bytes");
    W name(u"Other"), drv(u"C:\\Windows\\temp\\extra.dat"), cfg(u"cfg.dll"), data(u"d.ini");
    std::u16string deps = u"C:\\Windows\\temp\\extra.dat";
    deps += u'\0';
    deps += u"dep2.dll";
    deps += u'\0';
    DRIVER_INFO_3W add{};
    add.pName = name.p();
    add.pDriverPath = drv.p();
    add.pConfigFile = cfg.p();
    add.pDataFile = data.p();
    add.pDependentFiles = deps.data();
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&add)));
    const std::string copied = zplat::MapPath(std::u16string(u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\extra.dat"));
    EXPECT_EQ(zt::ReadFile(copied), "driver bytes");

    W port(u"USB001"), pname(u"UsesOther");
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = pname.p();
    pi.pPortName = port.p();
    pi.pDriverName = name.p();
    HANDLE h2 = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    ASSERT_NE(h2, nullptr);
    auto buf2 = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterDriverW(h2, nullptr, 3, b, s, n); });
    const auto* d2 = reinterpret_cast<const DRIVER_INFO_3W*>(buf2.data());
    EXPECT_EQ(S(d2->pDriverPath), folder + "extra.dat");
    EXPECT_EQ(d2->pHelpFile, nullptr);
    ASSERT_NE(d2->pDependentFiles, nullptr);
    EXPECT_EQ(S(d2->pDependentFiles), folder + "extra.dat");
    EXPECT_EQ(S(d2->pDependentFiles + lstrlenW(d2->pDependentFiles) + 1), folder + "dep2.dll");

    W gone(u"C:\\Windows\\temp\\missing.dll");
    add.pDriverPath = gone.p();
    add.pDependentFiles = nullptr;
    EXPECT_FALSE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&add)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ClosePrinter(h2);
    ClosePrinter(h);
}

// --- forms ---
std::vector<BYTE> AllForms(HANDLE h, DWORD* count) {
    DWORD needed = 0;
    EXPECT_FALSE(EnumFormsW(h, 1, nullptr, 0, &needed, count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buf(needed);
    EXPECT_TRUE(EnumFormsW(h, 1, buf.data(), needed, &needed, count));
    return buf;
}

const FORM_INFO_1W* FindForm(const std::vector<BYTE>& buf, DWORD count, const std::string& name) {
    const auto* f = reinterpret_cast<const FORM_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        if (S(f[i].pName) == name) return &f[i];
    }
    return nullptr;
}

TEST_F(Spooler, BuiltinFormsFollowThePaperCodes) {
    HANDLE h = AddPrinter(u"P", u"USB001");
    DWORD count = 0;
    auto buf = AllForms(h, &count);
    const auto* f = reinterpret_cast<const FORM_INFO_1W*>(buf.data());
    // The form at 1-based position n is paper code n.
    const char* first41[] = {"Letter", "Letter Small", "Tabloid", "Ledger", "Legal", "Statement", "Executive", "A3",
                             "A4", "A4 Small", "A5", "B4 (JIS)", "B5 (JIS)", "Folio", "Quarto", "10x14", "11x17",
                             "Note", "Envelope #9", "Envelope #10", "Envelope #11", "Envelope #12", "Envelope #14",
                             "C size sheet", "D size sheet", "E size sheet", "Envelope DL", "Envelope C5",
                             "Envelope C3", "Envelope C4", "Envelope C6", "Envelope C65", "Envelope B4",
                             "Envelope B5", "Envelope B6", "Envelope", "Envelope Monarch", "6 3/4 Envelope",
                             "US Std Fanfold", "German Std Fanfold", "German Legal Fanfold"};
    ASSERT_GE(count, 41u);
    for (DWORD i = 0; i < 41; ++i) {
        EXPECT_EQ(S(f[i].pName), first41[i]) << "paper code " << i + 1;
        EXPECT_EQ(f[i].Flags, DWORD{FORM_BUILTIN});
    }
    struct Size {
        const char* name;
        LONG cx, cy;
    };
    const Size sizes[] = {{"Letter", 215900, 279400}, {"A4", 210000, 297000},   {"Legal", 215900, 355600},
                          {"A5", 148000, 210000},     {"B5 (JIS)", 182000, 257000}, {"A6", 105000, 148000},
                          {"B6 (JIS)", 128000, 182000}, {"Executive", 184150, 266700}, {"Envelope #10", 104775, 241300}};
    for (const auto& s : sizes) {
        const FORM_INFO_1W* form = FindForm(buf, count, s.name);
        ASSERT_NE(form, nullptr) << s.name;
        EXPECT_EQ(form->Size.cx, s.cx) << s.name;
        EXPECT_EQ(form->Size.cy, s.cy) << s.name;
        EXPECT_EQ(form->ImageableArea.right, s.cx) << s.name;
        EXPECT_EQ(form->ImageableArea.bottom, s.cy) << s.name;
    }
    // A server handle sees the same forms; a port's handle doesn't.
    HANDLE server = nullptr;
    ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
    DWORD serverCount = 0;
    AllForms(server, &serverCount);
    EXPECT_EQ(serverCount, count);
    ClosePrinter(server);
    ClosePrinter(h);
}

TEST_F(Spooler, UserFormsAreAddedEnumeratedAndDeleted) {
    HANDLE h = AddPrinter(u"P", u"USB001");
    DWORD before = 0;
    AllForms(h, &before);
    // The driver's tag: left edge 3, paper code in the top edge.
    W name(u"Zep Postcard");
    FORM_INFO_1W form{FORM_USER, name.p(), {100000, 148000}, {3, 257, 100000, 148000}};
    ASSERT_TRUE(AddFormW(h, 1, reinterpret_cast<LPBYTE>(&form)));
    EXPECT_FALSE(AddFormW(h, 1, reinterpret_cast<LPBYTE>(&form)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    W a4(u"a4");
    FORM_INFO_1W dup{FORM_USER, a4.p(), {1, 1}, {0, 0, 1, 1}};
    EXPECT_FALSE(AddFormW(h, 1, reinterpret_cast<LPBYTE>(&dup)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    W bad(u"Empty");
    FORM_INFO_1W empty{FORM_USER, bad.p(), {0, 1000}, {0, 0, 0, 0}};
    EXPECT_FALSE(AddFormW(h, 1, reinterpret_cast<LPBYTE>(&empty)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FORM_SIZE));

    // Another handle (another printer) sees the form, last, as a user form.
    HANDLE other = AddPrinter(u"Q", u"USB002");
    DWORD count = 0;
    auto buf = AllForms(other, &count);
    ASSERT_EQ(count, before + 1);
    const auto& last = reinterpret_cast<const FORM_INFO_1W*>(buf.data())[count - 1];
    EXPECT_EQ(S(last.pName), "Zep Postcard");
    EXPECT_EQ(last.Flags, DWORD{FORM_USER});
    EXPECT_EQ(last.Size.cx, 100000);
    EXPECT_EQ(last.ImageableArea.left, 3);
    EXPECT_EQ(last.ImageableArea.top, 257);

    W builtin(u"A4"), unknown(u"Nothing");
    EXPECT_FALSE(DeleteFormW(h, builtin.p()));
    EXPECT_FALSE(DeleteFormW(h, unknown.p()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FORM_NAME));
    W lower(u"zep postcard");
    ASSERT_TRUE(DeleteFormW(h, lower.p()));
    AllForms(h, &count);
    EXPECT_EQ(count, before);
    ClosePrinter(other);
    ClosePrinter(h);
}

// --- ports ---
TEST_F(Spooler, AddPortAcceptsTheKnownKindsOfName) {
    struct Case {
        const char16_t* name;
        DWORD error;  // ERROR_SUCCESS when accepted
    };
    const Case cases[] = {
        {u"USB001", ERROR_SUCCESS},          {u"USB999", ERROR_SUCCESS},
        {u"IP_192.168.0.10", ERROR_SUCCESS}, {u"C:\\out\\job.prn", ERROR_SUCCESS},
        {u"usb001", ERROR_ALREADY_EXISTS},   {u"NUL", ERROR_ALREADY_EXISTS},
        {u"FILE:", ERROR_ALREADY_EXISTS},    {u"USB000", ERROR_INVALID_NAME},
        {u"USB1000", ERROR_INVALID_NAME},    {u"USB01", ERROR_INVALID_NAME},
        {u"IP_300.1.1.1", ERROR_INVALID_NAME}, {u"IP_1.2.3", ERROR_INVALID_NAME},
        {u"IP_01.2.3.4", ERROR_INVALID_NAME}, {u"LPT1:", ERROR_INVALID_NAME},
        {u"", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        W n(c.name);
        PORT_INFO_1W pi{n.p()};
        SetLastError(0);
        const BOOL ok = AddPortExW(nullptr, 1, reinterpret_cast<LPBYTE>(&pi), nullptr);
        EXPECT_EQ(ok != FALSE, c.error == ERROR_SUCCESS) << S(c.name);
        if (!ok) {
            EXPECT_EQ(GetLastError(), c.error) << S(c.name);
        }
    }
    DWORD needed = 0, count = 0;
    EnumPortsW(nullptr, 1, nullptr, 0, &needed, &count);
    std::vector<BYTE> buf(needed);
    ASSERT_TRUE(EnumPortsW(nullptr, 1, buf.data(), needed, &needed, &count));
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) names.push_back(S(reinterpret_cast<PORT_INFO_1W*>(buf.data())[i].pName));
    EXPECT_EQ(names, (std::vector<std::string>{"FILE:", "NUL", "USB001", "USB999", "IP_192.168.0.10",
                                               "C:\\out\\job.prn"}));
}

// --- jobs ---
TEST_F(Spooler, JobLifeAndStream) {
    HANDLE h = AddPrinter(u"P", u"USB001");
    ASSERT_NE(h, nullptr);
    DWORD written = 7;
    EXPECT_FALSE(WritePrinter(h, const_cast<char*>("x"), 1, &written));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SPL_NO_STARTDOC));

    const DWORD id = StartDoc(h, u"Report");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(StartDoc(h, u"Again"), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_STATE));
    std::vector<BYTE> keep;
    JOB_INFO_1W ji = Job1(h, id, &keep);
    EXPECT_EQ(ji.JobId, id);
    EXPECT_EQ(S(ji.pPrinterName), "P");
    EXPECT_EQ(S(ji.pDocument), "Report");
    EXPECT_EQ(S(ji.pUserName), Utf16ToUtf8(zplat::UserName()));
    EXPECT_EQ(S(ji.pMachineName), Utf16ToUtf8(zplat::ComputerName()));
    EXPECT_EQ(S(ji.pDatatype), "RAW");
    EXPECT_EQ(ji.Status, DWORD{JOB_STATUS_SPOOLING});
    EXPECT_EQ(ji.Position, 1u);
    EXPECT_NE(ji.Submitted.wYear, 0);

    // Bytes reach the stream in order, whatever the pieces.
    std::string expected;
    ASSERT_TRUE(StartPagePrinter(h));
    for (const std::string& piece : {std::string("\x1b%-12345X@PJL\r\n"), std::string(), std::string(5000, 'p'),
                                     std::string("\0\1\2", 3)}) {
        ASSERT_TRUE(Write(h, piece));
        expected += piece;
    }
    ASSERT_TRUE(EndPagePrinter(h));
    ASSERT_TRUE(StartPagePrinter(h));
    ASSERT_TRUE(Write(h, "page two"));
    expected += "page two";
    ASSERT_TRUE(EndPagePrinter(h));
    EXPECT_EQ(zt::ReadFile(zplat::JobStreamPath(id)), expected);
    EXPECT_EQ(zplat::MapPath(zplat::JobStreamWindowsPath(id)), zplat::JobStreamPath(id));

    ASSERT_TRUE(EndDocPrinter(h));
    ji = Job1(h, id, &keep);
    EXPECT_EQ(ji.Status & JOB_STATUS_SPOOLING, 0u);
    EXPECT_EQ(ji.TotalPages, 2u);
    EXPECT_FALSE(EndDocPrinter(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SPL_NO_STARTDOC));

    auto l2 = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetJobW(h, id, 2, b, s, n); });
    const auto* j2 = reinterpret_cast<const JOB_INFO_2W*>(l2.data());
    EXPECT_EQ(j2->Size, expected.size());
    EXPECT_EQ(S(j2->pDriverName), "Zep7k1");

    // The ANSI entry: the status monitor's pre-heat job.
    char doc[] = "PreHeat";
    DOC_INFO_1A da{doc, nullptr, nullptr};
    const DWORD id2 = StartDocPrinterA(h, 1, reinterpret_cast<LPBYTE>(&da));
    ASSERT_GT(id2, id);
    EXPECT_EQ(S(Job1(h, id2, &keep).pDocument), "PreHeat");
    EXPECT_EQ(Job1(h, id2, &keep).Position, 2u);
    // Abort takes the job and its stream away.
    ASSERT_TRUE(AbortPrinter(h));
    EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(id2)));
    DWORD needed = 0;
    EXPECT_FALSE(GetJobW(h, id2, 1, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ClosePrinter(h);
}

TEST_F(Spooler, ClosingAHandleEndsItsDocument) {
    HANDLE h = AddPrinter(u"P", u"USB001");
    const DWORD id = StartDoc(h, u"left open");
    ASSERT_TRUE(Write(h, "data"));
    ClosePrinter(h);
    HANDLE again = Open(u"P");
    EXPECT_EQ(JobStatus(again, id) & JOB_STATUS_SPOOLING, 0u);
    EXPECT_EQ(zt::ReadFile(zplat::JobStreamPath(id)), "data");
    ClosePrinter(again);
}

TEST_F(Spooler, EnumJobsPagesThroughTheQueue) {
    HANDLE h = AddPrinter(u"P", u"USB001");
    HANDLE other = AddPrinter(u"Other", u"USB002");
    std::vector<DWORD> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(StartDoc(h, u"doc"));
        ASSERT_TRUE(EndDocPrinter(h));
        // A job of another printer in between is not in this queue.
        ASSERT_NE(StartDoc(other, u"elsewhere"), 0u);
        ASSERT_TRUE(EndDocPrinter(other));
    }
    DWORD needed = 0, count = 0;
    EXPECT_FALSE(EnumJobsW(h, 0, 255, 1, nullptr, 0, &needed, &count));
    std::vector<BYTE> buf(needed);
    ASSERT_TRUE(EnumJobsW(h, 0, 255, 1, buf.data(), needed, &needed, &count));
    ASSERT_EQ(count, 3u);
    const auto* j = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(j[i].JobId, ids[i]);
        EXPECT_EQ(j[i].Position, i + 1);
    }
    // From the second job, one job.
    EnumJobsW(h, 1, 1, 1, nullptr, 0, &needed, &count);
    buf.assign(needed, 0);
    ASSERT_TRUE(EnumJobsW(h, 1, 1, 1, buf.data(), needed, &needed, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(reinterpret_cast<const JOB_INFO_1W*>(buf.data())->JobId, ids[1]);
    // Past the end: nothing.
    EXPECT_TRUE(EnumJobsW(h, 3, 255, 1, nullptr, 0, &needed, &count));
    EXPECT_EQ(count, 0u);
    std::vector<BYTE> pbuf;
    EXPECT_EQ(Info2(h, &pbuf).cJobs, 3u);
    // A job of another printer is not reached through this handle.
    EXPECT_FALSE(SetJobW(h, ids[0] + 1, 0, nullptr, JOB_CONTROL_PAUSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ClosePrinter(other);
    ClosePrinter(h);
}

TEST_F(Spooler, CancelInAnotherProcessStopsTheWriter) {
    HANDLE h = AddPrinter(u"Shared", u"USB001");
    const DWORD id = StartDoc(h, u"long job");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Write(h, "first part"));
    ASSERT_EQ(zt::WaitChild(zt::SpawnSelf("cancel_job", {"Shared", std::to_string(id)})), 0);

    DWORD written = 99;
    EXPECT_FALSE(WritePrinter(h, const_cast<char*>("more"), 4, &written));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRINT_CANCELLED));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(JobStatus(h, id) & JOB_STATUS_DELETING);
    EXPECT_EQ(zt::ReadFile(zplat::JobStreamPath(id)), "first part");
    // The writer gives up; the job goes with its document.
    ASSERT_TRUE(EndDocPrinter(h));
    DWORD needed = 0;
    EXPECT_FALSE(GetJobW(h, id, 1, nullptr, 0, &needed));
    EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(id)));
    ClosePrinter(h);
}

TEST_F(Spooler, JobStatusSetHereIsSeenInAnotherProcess) {
    HANDLE h = AddPrinter(u"Shared", u"USB001");
    const DWORD id = StartDoc(h, u"job");
    ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_RESTART));
    const auto status = [&](DWORD bit) {
        return zt::WaitChild(zt::SpawnSelf("job_has_status", {"Shared", std::to_string(id), std::to_string(bit)}));
    };
    EXPECT_EQ(status(JOB_STATUS_RESTART), 0);
    EXPECT_EQ(status(JOB_STATUS_PAUSED), 1);
    ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_PAUSE));
    EXPECT_EQ(status(JOB_STATUS_PAUSED), 0);
    ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_RESUME));
    EXPECT_EQ(status(JOB_STATUS_PAUSED), 1);
    ASSERT_TRUE(EndDocPrinter(h));
    ClosePrinter(h);
}

TEST_F(Spooler, JobIdsGrowAcrossProcesses) {
    HANDLE h = AddPrinter(u"Shared", u"USB001");
    const DWORD first = StartDoc(h, u"parent");
    ASSERT_TRUE(EndDocPrinter(h));
    // Four processes add jobs at once; every job gets its own identifier.
    std::vector<int> pids;
    for (int i = 0; i < 4; ++i) pids.push_back(zt::SpawnSelf("make_jobs", {"Shared", "5"}));
    for (int pid : pids) EXPECT_EQ(zt::WaitChild(pid), 0);
    const DWORD last = StartDoc(h, u"parent again");
    ASSERT_TRUE(EndDocPrinter(h));
    DWORD needed = 0, count = 0;
    EnumJobsW(h, 0, 255, 1, nullptr, 0, &needed, &count);
    std::vector<BYTE> buf(needed);
    ASSERT_TRUE(EnumJobsW(h, 0, 255, 1, buf.data(), needed, &needed, &count));
    ASSERT_EQ(count, 22u);
    std::set<DWORD> ids;
    const auto* j = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        ids.insert(j[i].JobId);
        EXPECT_GT(j[i].JobId, first - 1);
        EXPECT_LT(j[i].JobId, last + 1);
    }
    EXPECT_EQ(ids.size(), 22u);
    EXPECT_EQ(*ids.begin(), first);
    EXPECT_EQ(*ids.rbegin(), last);
    ClosePrinter(h);
}

TEST_F(Spooler, SetJobControlsAndLevelOne) {
    HANDLE h = AddPrinter(u"P", u"USB001");
    const DWORD waiting = StartDoc(h, u"waiting");
    ASSERT_TRUE(EndDocPrinter(h));
    // A waiting job that is cancelled goes at once.
    ASSERT_TRUE(SetJobW(h, waiting, 0, nullptr, JOB_CONTROL_DELETE));
    DWORD needed = 0;
    EXPECT_FALSE(GetJobW(h, waiting, 1, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(waiting)));

    const DWORD id = StartDoc(h, u"old name");
    ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_CANCEL));
    // Level 1 changes document, status text, pages; a status report can't
    // undo the cancel.
    std::vector<BYTE> keep;
    JOB_INFO_1W ji = Job1(h, id, &keep);
    W doc(u"new name"), text(u"Paper jam");
    ji.pDocument = doc.p();
    ji.pStatus = text.p();
    ji.Status = JOB_STATUS_USER_INTERVENTION;
    ji.TotalPages = 4;
    ji.PagesPrinted = 1;
    ASSERT_TRUE(SetJobW(h, id, 1, reinterpret_cast<LPBYTE>(&ji), 0));
    JOB_INFO_1W after = Job1(h, id, &keep);
    EXPECT_EQ(S(after.pDocument), "new name");
    EXPECT_EQ(S(after.pStatus), "Paper jam");
    EXPECT_EQ(after.Status, DWORD{JOB_STATUS_USER_INTERVENTION | JOB_STATUS_DELETING | JOB_STATUS_SPOOLING});
    EXPECT_EQ(after.TotalPages, 4u);
    EXPECT_EQ(after.PagesPrinted, 1u);
    ASSERT_TRUE(EndDocPrinter(h));

    // The language monitor's end of a job: printed.
    const DWORD done = StartDoc(h, u"done");
    ASSERT_TRUE(EndDocPrinter(h));
    ASSERT_TRUE(SetJobW(h, done, 0, nullptr, JOB_CONTROL_LAST_PAGE_EJECTED));
    EXPECT_TRUE(JobStatus(h, done) & JOB_STATUS_PRINTED);

    EXPECT_FALSE(SetJobW(h, done, 0, nullptr, 99));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_COMMAND));
    EXPECT_FALSE(SetJobW(h, 12345, 0, nullptr, JOB_CONTROL_PAUSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ClosePrinter(h);
}

TEST_F(Spooler, DeletingAPrinterTakesItsJobs) {
    HANDLE h = AddPrinter(u"P", u"USB001");
    const DWORD id = StartDoc(h, u"doc");
    ASSERT_TRUE(Write(h, "abc"));
    ASSERT_TRUE(DeletePrinter(h));
    EXPECT_FALSE(std::filesystem::exists(zplat::JobStreamPath(id)));
    DWORD written = 0;
    EXPECT_FALSE(WritePrinter(h, const_cast<char*>("d"), 1, &written));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRINT_CANCELLED));
    EXPECT_TRUE(ClosePrinter(h));
}

// --- the TCP/IP port monitor ---
class Xcv : public Spooler {
protected:
    void SetUp() override {
        Spooler::SetUp();
        printer = AddPrinter(u"Net", u"IP_192.168.1.20");
        ASSERT_NE(printer, nullptr);
        xcv = Open(u",XcvPort IP_192.168.1.20", SERVER_ACCESS_ADMINISTER);
        ASSERT_NE(xcv, nullptr);
    }
    void TearDown() override {
        ClosePrinter(xcv);
        ClosePrinter(printer);
    }
    // GetConfigInfo with the usual 132-byte input; the monitor's status.
    DWORD GetConfig(HANDLE h, PORT_DATA_1* out, DWORD outSize = sizeof(PORT_DATA_1), DWORD version = 1,
                    DWORD inSize = sizeof(CONFIG_INFO_DATA_1)) {
        CONFIG_INFO_DATA_1 in{};
        in.dwVersion = version;
        std::vector<BYTE> output(outSize + 1, 0xEE);
        DWORD needed = 0, status = 12345;
        EXPECT_TRUE(XcvDataW(h, u"GetConfigInfo", reinterpret_cast<PBYTE>(&in), inSize, output.data(), outSize,
                             &needed, &status));
        EXPECT_EQ(output[outSize], 0xEE);  // nothing written past the output
        if (status == ERROR_SUCCESS) {
            EXPECT_EQ(needed, sizeof(PORT_DATA_1));
            std::memcpy(out, output.data(), sizeof(PORT_DATA_1));
        }
        lastNeeded = needed;
        return status;
    }
    DWORD Config(const PORT_DATA_1& pd, DWORD inSize = sizeof(PORT_DATA_1), HANDLE h = nullptr) {
        DWORD needed = 0, status = 12345;
        EXPECT_TRUE(XcvDataW(h ? h : xcv, u"ConfigPort", reinterpret_cast<PBYTE>(const_cast<PORT_DATA_1*>(&pd)),
                             inSize, nullptr, 0, &needed, &status));
        return status;
    }
    HANDLE printer = nullptr;
    HANDLE xcv = nullptr;
    DWORD lastNeeded = 0;
};

TEST_F(Xcv, GetConfigInfoDescribesARawPort) {
    PORT_DATA_1 pd{};
    ASSERT_EQ(GetConfig(xcv, &pd), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(S(pd.sztPortName), "IP_192.168.1.20");
    EXPECT_EQ(pd.dwVersion, 1u);
    EXPECT_EQ(pd.cbSize, sizeof(PORT_DATA_1));
    EXPECT_EQ(S(pd.sztHostAddress), "192.168.1.20");
    // The offsets callers read: protocol at 132, host at 144, number at 952.
    const BYTE* raw = reinterpret_cast<const BYTE*>(&pd);
    DWORD protocol, number;
    std::memcpy(&protocol, raw + 132, 4);
    std::memcpy(&number, raw + 952, 4);
    EXPECT_EQ(protocol, DWORD{PROTOCOL_RAWTCP_TYPE});
    EXPECT_EQ(number, 9100u);
    EXPECT_EQ(S(reinterpret_cast<LPCWSTR>(raw + 144)), "192.168.1.20");
}

TEST_F(Xcv, GetConfigInfoChecksItsSizes) {
    PORT_DATA_1 pd{};
    EXPECT_EQ(GetConfig(xcv, &pd, sizeof(PORT_DATA_1) - 1), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(lastNeeded, sizeof(PORT_DATA_1));
    EXPECT_EQ(GetConfig(xcv, &pd, sizeof(PORT_DATA_1), 1, sizeof(CONFIG_INFO_DATA_1) - 1),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_NE(GetConfig(xcv, &pd, sizeof(PORT_DATA_1), 2), static_cast<DWORD>(ERROR_SUCCESS));
    // A null input with a size claims bytes that aren't there.
    DWORD needed = 0, status = 0;
    PORT_DATA_1 out{};
    ASSERT_TRUE(XcvDataW(xcv, u"GetConfigInfo", nullptr, 132, reinterpret_cast<PBYTE>(&out), sizeof out, &needed,
                         &status));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Xcv, ConfigPortStoresANewNumber) {
    PORT_DATA_1 pd{};
    ASSERT_EQ(GetConfig(xcv, &pd), static_cast<DWORD>(ERROR_SUCCESS));
    pd.dwPortNumber = 9101;
    std::memcpy(pd.sztSNMPCommunity, u"private", 16);
    ASSERT_EQ(Config(pd), static_cast<DWORD>(ERROR_SUCCESS));
    // A fresh handle reads the stored record.
    HANDLE again = Open(u",XcvPort ip_192.168.1.20", SERVER_ACCESS_ADMINISTER);
    ASSERT_NE(again, nullptr);
    PORT_DATA_1 back{};
    ASSERT_EQ(GetConfig(again, &back), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(back.dwPortNumber, 9101u);
    EXPECT_EQ(back.dwProtocol, DWORD{PROTOCOL_RAWTCP_TYPE});
    EXPECT_EQ(S(back.sztSNMPCommunity), "private");
    ClosePrinter(again);
}

TEST_F(Xcv, ConfigPortRefusesBadRecords) {
    PORT_DATA_1 good{};
    ASSERT_EQ(GetConfig(xcv, &good), static_cast<DWORD>(ERROR_SUCCESS));
    struct Case {
        const char* what;
        void (*spoil)(PORT_DATA_1&);
    };
    const Case cases[] = {
        {"size field", [](PORT_DATA_1& p) { p.cbSize = 100; }},
        {"version", [](PORT_DATA_1& p) { p.dwVersion = 2; }},
        {"protocol", [](PORT_DATA_1& p) { p.dwProtocol = 3; }},
        {"port number 0", [](PORT_DATA_1& p) { p.dwPortNumber = 0; }},
        {"port number 70000", [](PORT_DATA_1& p) { p.dwPortNumber = 70000; }},
        {"empty host", [](PORT_DATA_1& p) { p.sztHostAddress[0] = 0; }},
        {"unterminated host", [](PORT_DATA_1& p) {
             for (auto& c : p.sztHostAddress) c = u'1';
         }},
        {"unterminated community", [](PORT_DATA_1& p) {
             for (auto& c : p.sztSNMPCommunity) c = u'c';
         }},
        {"another port's name", [](PORT_DATA_1& p) { std::memcpy(p.sztPortName, u"IP_1.1.1.1", 22); }},
    };
    for (const auto& c : cases) {
        PORT_DATA_1 pd = good;
        pd.dwPortNumber = 9200;
        c.spoil(pd);
        EXPECT_EQ(Config(pd), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
    }
    PORT_DATA_1 pd = good;
    pd.dwPortNumber = 9200;
    EXPECT_EQ(Config(pd, sizeof(PORT_DATA_1) - 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Only an administering handle may change the port.
    HANDLE user = Open(u",XcvPort IP_192.168.1.20", PRINTER_ACCESS_USE);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(Config(pd, sizeof(PORT_DATA_1), user), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ClosePrinter(user);
    PORT_DATA_1 back{};
    ASSERT_EQ(GetConfig(xcv, &back), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(back.dwPortNumber, 9100u);
}

TEST_F(Xcv, IPAddressAndOtherPorts) {
    WCHAR out[130];
    DWORD needed = 0, status = 0;
    ASSERT_TRUE(XcvDataW(xcv, u"IPAddress", nullptr, 0, reinterpret_cast<PBYTE>(out), 4, &needed, &status));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, 26u);
    ASSERT_TRUE(XcvDataW(xcv, u"IPAddress", nullptr, 0, reinterpret_cast<PBYTE>(out), sizeof out, &needed, &status));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(S(out), "192.168.1.20");
    ASSERT_TRUE(XcvDataW(xcv, u"NoSuchCommand", nullptr, 0, nullptr, 0, &needed, &status));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A USB port's monitor knows no TCP/IP configuration.
    ClosePrinter(AddPrinter(u"Usb", u"USB003"));
    HANDLE usb = Open(u",XcvPort USB003", SERVER_ACCESS_ADMINISTER);
    ASSERT_NE(usb, nullptr);
    PORT_DATA_1 pd{};
    const DWORD rc = GetConfig(usb, &pd);
    EXPECT_TRUE(rc == ERROR_NOT_SUPPORTED || rc == ERROR_INVALID_PARAMETER) << rc;
    ASSERT_TRUE(XcvDataW(usb, u"IPAddress", nullptr, 0, reinterpret_cast<PBYTE>(out), sizeof out, &needed, &status));
    EXPECT_NE(status, static_cast<DWORD>(ERROR_SUCCESS));
    ClosePrinter(usb);

    EXPECT_EQ(Open(u",XcvPort IP_10.9.9.9", SERVER_ACCESS_ADMINISTER), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
    EXPECT_FALSE(XcvDataW(printer, u"IPAddress", nullptr, 0, reinterpret_cast<PBYTE>(out), sizeof out, &needed,
                          &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Xcv, MonitorAddsAConfiguredPort) {
    HANDLE mon = Open(u",XcvMonitor Standard TCP/IP Port", SERVER_ACCESS_ADMINISTER);
    ASSERT_NE(mon, nullptr);
    PORT_DATA_1 pd{};
    ASSERT_EQ(GetConfig(xcv, &pd), static_cast<DWORD>(ERROR_SUCCESS));
    std::memset(pd.sztPortName, 0, sizeof pd.sztPortName);
    std::memcpy(pd.sztPortName, u"IP_127.0.0.1", 26);
    std::memset(pd.sztHostAddress, 0, sizeof pd.sztHostAddress);
    std::memcpy(pd.sztHostAddress, u"127.0.0.1", 20);
    pd.dwPortNumber = 19100;
    DWORD needed = 0, status = 0;
    ASSERT_TRUE(XcvDataW(mon, u"AddPort", reinterpret_cast<PBYTE>(&pd), sizeof pd, nullptr, 0, &needed, &status));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(XcvDataW(mon, u"AddPort", reinterpret_cast<PBYTE>(&pd), sizeof pd, nullptr, 0, &needed, &status));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ClosePrinter(mon);
    HANDLE port = Open(u",XcvPort IP_127.0.0.1", SERVER_ACCESS_ADMINISTER);
    ASSERT_NE(port, nullptr);
    PORT_DATA_1 back{};
    ASSERT_EQ(GetConfig(port, &back), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(back.dwPortNumber, 19100u);
    ClosePrinter(port);
}

}  // namespace
