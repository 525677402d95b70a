// The printer's connection: its printer data "Language" and
// "ServerPrinterIP", the raw-port and LPR check of its TCP/IP port, and the
// USB printer lookup over the device-interface list of simulated printers
// (vendor and product, Dot4 paths, "Port Number"), each as a table of cases.
#include "drvfixture.h"
#include "testroot.h"
#include "ui.h"

#include "common/records.h"
#include "win32/profile.h"
#include "win32/setupapi.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "zplat/usbdev.h"
#include "zplat/usbsim.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace usb = zplat::usbsim;
namespace fs = std::filesystem;

// The lower-case spelling matters: the lookup table below expects a device path spelled with
// capitals not to match this string.
constexpr char16_t kHwid[] = u"vid_4b1d&pid_9c02";
// SetLanguage creates this key under HKEY_LOCAL_MACHINE, and ConnectionDataByKindOfPrinter checks
// that nothing else does.
constexpr char16_t kModelKey[] = u"software\\Norvatek\\Printer\\Zep7k1";

// Adds a printer and returns its open handle, which the caller closes. A port name that starts
// with "IP_" is first created as a Standard TCP/IP port, so that PortData and ConfigurePort have a
// port record to work on; other names go straight to the fixture. The result of AddPortExW is not
// looked at here, so a port that could not be added shows up later, in the caller's checks.
HANDLE AddPrinterOn(const std::u16string& name, const std::u16string& port, DWORD attributes) {
    if (port.starts_with(u"IP_")) {
        std::u16string p = port;
        PORT_INFO_1W pi{p.data()};
        AddPortExW(nullptr, 1, reinterpret_cast<LPBYTE>(&pi), const_cast<LPWSTR>(u"Standard TCP/IP Port"));
    }
    return zt::AddDriverPrinter(name, port, u"Zep7k1drv.dll", attributes);
}

// The outcome of one printer data read. When the value is absent, rc holds the error and bytes
// stays empty, so callers test rc before they look at type or bytes.
struct Data {
    DWORD rc = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::vector<BYTE> bytes;
};
// Reads a value in two calls: the first, with no buffer, learns the size, and the second fetches
// the bytes. ERROR_SUCCESS on the first call is let through as well as ERROR_MORE_DATA, since a
// value of zero length needs no buffer. Another code is returned at once; that is how the tests
// see ERROR_FILE_NOT_FOUND for a value that was not stored.
Data PrinterData(HANDLE printer, const char16_t* name) {
    Data d;
    DWORD needed = 0;
    d.rc = GetPrinterDataW(printer, const_cast<LPWSTR>(name), &d.type, nullptr, 0, &needed);
    if (d.rc != ERROR_MORE_DATA && d.rc != ERROR_SUCCESS) return d;
    d.bytes.resize(needed);
    d.rc = GetPrinterDataW(printer, const_cast<LPWSTR>(name), &d.type, d.bytes.data(), needed, &needed);
    return d;
}

// Opens the key with RegOpenKeyExW, which does not create a missing key as RegCreateKeyExW would;
// the check therefore cannot bring about what it looks for.
bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure in here
// ends this helper but not the test that called it.
void SetLanguage(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kModelKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Language", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Asks the port monitor for the port's settings over an Xcv handle, opened by the name ",XcvPort "
// plus the port. The function returns a value, so it has to use EXPECT instead of ASSERT; out
// starts zeroed, and a read that fails shows port number 0 in the caller's comparison.
PORT_DATA_1 PortData(const std::u16string& port) {
    std::u16string name = u",XcvPort " + port;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    HANDLE xcv = nullptr;
    PORT_DATA_1 out{};
    EXPECT_TRUE(OpenPrinterW(name.data(), &xcv, &defaults));
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    DWORD needed = 0, status = 0;
    EXPECT_TRUE(XcvDataW(xcv, u"GetConfigInfo", reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(&out),
                         sizeof out, &needed, &status));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    ClosePrinter(xcv);
    return out;
}

// Changes protocol and port number by reading the current record, altering those two fields and
// sending the whole structure back. Starting from an empty PORT_DATA_1 would wipe the other
// settings, such as the host address.
void ConfigurePort(const std::u16string& port, DWORD protocol, DWORD number) {
    PORT_DATA_1 pd = PortData(port);
    pd.dwProtocol = protocol;
    pd.dwPortNumber = number;
    std::u16string name = u",XcvPort " + port;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    HANDLE xcv = nullptr;
    ASSERT_TRUE(OpenPrinterW(name.data(), &xcv, &defaults));
    DWORD needed = 0, status = 0;
    ASSERT_TRUE(XcvDataW(xcv, u"ConfigPort", reinterpret_cast<PBYTE>(&pd), sizeof pd, nullptr, 0, &needed, &status));
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    ClosePrinter(xcv);
}

// The identity (inode) of every stored port record: a record written again
// is a new file.
std::map<std::string, ino_t> PortRecords(const std::string& root) {
    std::map<std::string, ino_t> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // A record counts when its immediate directory is called "ports", wherever that lies below
        // the root. Comparing two of these maps also reveals records added or removed, because the
        // paths are the map's keys.
        if (!e.is_regular_file() || e.path().parent_path().filename() != "ports") continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0) out[e.path().string()] = st.st_ino;
    }
    return out;
}

class Discovery : public ::testing::Test {
protected:
    zt::TempRoot root;
    zt::FakeClockScope clock;
};

// --- connection data ---

TEST_F(Discovery, ConnectionDataByKindOfPrinter) {
    // The return value and the stored values are separate results. The local USB printer gets its
    // "Language" although the call returns FALSE for want of an address, while the network
    // connection returns FALSE and gets neither value.
    struct Case {
        const char16_t* name;
        const char16_t* port;
        DWORD attributes;
        bool languageInRegistry;
        BOOL rc;
        bool language;           // "Language" stored
        const char16_t* address;  // "ServerPrinterIP", null: not stored
    } cases[] = {
        {u"Net", u"IP_10.1.2.3", PRINTER_ATTRIBUTE_LOCAL, true, TRUE, true, u"10.1.2.3"},
        {u"NetNoReg", u"IP_192.168.100.200", PRINTER_ATTRIBUTE_LOCAL, false, TRUE, true, u"192.168.100.200"},
        {u"Usb", u"USB001", PRINTER_ATTRIBUTE_LOCAL, true, FALSE, true, nullptr},
        {u"\\\\server\\Shared", u"USB001", PRINTER_ATTRIBUTE_NETWORK, true, FALSE, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        // A root for this case alone. "Net" creates the model's key and "NetNoReg" right after it
        // expects the key to be absent, which would fail if both ran in one root.
        zt::TempRoot fresh;
        // Has to come before MISC_SetPrinterInfo, which copies the value. With no key the language
        // is still stored, as 0, so 0x0804 shows that the registry was really read.
        if (c.languageInRegistry) SetLanguage(0x0804);
        HANDLE printer = AddPrinterOn(c.name, c.port, c.attributes);
        ASSERT_NE(printer, nullptr);
        EXPECT_EQ(MISC_SetPrinterInfo(c.name, nullptr, UI_MODEL_NAME), c.rc);

        const Data lang = PrinterData(printer, u"Language");
        if (c.language) {
            ASSERT_EQ(lang.rc, static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(lang.type, static_cast<DWORD>(REG_DWORD));
            ASSERT_EQ(lang.bytes.size(), 4u);
            DWORD v = 0;
            std::memcpy(&v, lang.bytes.data(), 4);
            EXPECT_EQ(v, c.languageInRegistry ? 0x0804u : 0u);
        } else {
            EXPECT_EQ(lang.rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
        // Reading the language never creates the model's key.
        EXPECT_EQ(KeyExists(kModelKey), c.languageInRegistry);

        const Data ip = PrinterData(printer, u"ServerPrinterIP");
        if (c.address) {
            ASSERT_EQ(ip.rc, static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(ip.type, static_cast<DWORD>(REG_SZ));
            // The characters and their terminator.
            const std::u16string want = c.address;
            ASSERT_EQ(ip.bytes.size(), (want.size() + 1) * sizeof(WCHAR));
            std::u16string got(want.size() + 1, u'?');
            std::memcpy(got.data(), ip.bytes.data(), ip.bytes.size());
            EXPECT_EQ(got, want + u'\0');
        } else {
            EXPECT_EQ(ip.rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
        ClosePrinter(printer);
    }
    EXPECT_FALSE(MISC_SetPrinterInfo(u"Nobody", nullptr, UI_MODEL_NAME));
}

// The right to change the printer is asked for, not tried by writing.
TEST_F(Discovery, PrinterPropertiesLeavesNoPermissionValue) {
    HANDLE printer = AddPrinterOn(u"Office", u"USB001", PRINTER_ATTRIBUTE_LOCAL);
    ASSERT_NE(printer, nullptr);
    // The result is left unchecked: what counts is that the attempt leaves no "Permission" value
    // behind in the printer's data.
    PrinterProperties(nullptr, printer);
    EXPECT_EQ(PrinterData(printer, u"Permission").rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ClosePrinter(printer);
}

// The printer events record the connection and set the port: INITIALIZE
// directly, CACHE_REFRESH in the spooler's own context (the client's identity
// taken back afterwards); a connection to a shared printer gets nothing.
TEST_F(Discovery, PrinterEventsRecordTheConnection) {
    for (INT event : {PRINTER_EVENT_INITIALIZE, PRINTER_EVENT_CACHE_REFRESH}) {
        SCOPED_TRACE(event);
        zt::TempRoot fresh;
        HANDLE printer = AddPrinterOn(u"Net", u"IP_10.0.0.5", PRINTER_ATTRIBUTE_LOCAL);
        ASSERT_NE(printer, nullptr);
        EXPECT_TRUE(DrvPrinterEvent(const_cast<LPWSTR>(u"Net"), event, 0, 0));
        // The test never configures this port itself, so the 9101 read back comes from the event.
        EXPECT_EQ(PortData(u"IP_10.0.0.5").dwPortNumber, 9101u);
        EXPECT_EQ(PrinterData(printer, u"ServerPrinterIP").rc, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(PrinterData(printer, u"Language").rc, static_cast<DWORD>(ERROR_SUCCESS));
        ClosePrinter(printer);
    }
    // This part runs in the fixture's own root, as the loop's roots are gone by now. The event
    // still answers TRUE for the connection; the two missing values show that it was passed over.
    HANDLE shared = AddPrinterOn(u"\\\\server\\Shared", u"USB001", PRINTER_ATTRIBUTE_NETWORK);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(DrvPrinterEvent(const_cast<LPWSTR>(u"\\\\server\\Shared"), PRINTER_EVENT_ADD_CONNECTION, 0, 0));
    EXPECT_EQ(PrinterData(shared, u"Language").rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(PrinterData(shared, u"ServerPrinterIP").rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ClosePrinter(shared);
}

// --- raw port and LPR ---

TEST_F(Discovery, RawPortAndLprNumbers) {
    // MISC_SetRawPort is asked for 9101 in each case, yet an LPR port ends on 515: the protocol
    // decides the number and is itself left alone. A port that already has the right number must
    // not be written again, which the rewritten column records.
    struct Case {
        DWORD protocol, before, after;
        bool rewritten;
    } cases[] = {
        {PROTOCOL_RAWTCP_TYPE, 9100, 9101, true},  // the printer listens on 9101
        {PROTOCOL_RAWTCP_TYPE, 9101, 9101, false},
        {PROTOCOL_RAWTCP_TYPE, 2000, 9101, true},
        {PROTOCOL_LPR_TYPE, 515, 515, false},
        {PROTOCOL_LPR_TYPE, 9101, 515, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " port " << c.before);
        zt::TempRoot fresh;
        HANDLE printer = AddPrinterOn(u"Net", u"IP_10.0.0.9", PRINTER_ATTRIBUTE_LOCAL);
        ASSERT_NE(printer, nullptr);
        ConfigurePort(u"IP_10.0.0.9", c.protocol, c.before);
        // Taken after ConfigurePort, so that the write made there does not count as a rewrite by
        // MISC_SetRawPort.
        const auto records = PortRecords(fresh.Dir());
        // Without a record to compare, two empty maps would be equal and the cases that expect no
        // rewrite would pass without proving anything.
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(MISC_SetRawPort(u"Net", 9101));
        const PORT_DATA_1 pd = PortData(u"IP_10.0.0.9");
        EXPECT_EQ(pd.dwProtocol, c.protocol);
        EXPECT_EQ(pd.dwPortNumber, c.after);
        EXPECT_EQ(PortRecords(fresh.Dir()) != records, c.rewritten);
        ClosePrinter(printer);
    }
}

TEST_F(Discovery, RawPortOfOtherPrinters) {
    HANDLE usbPrinter = AddPrinterOn(u"Usb", u"USB001", PRINTER_ATTRIBUTE_LOCAL);
    HANDLE shared = AddPrinterOn(u"\\\\server\\Shared", u"USB001", PRINTER_ATTRIBUTE_NETWORK);
    ASSERT_NE(usbPrinter, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(MISC_SetRawPort(u"Usb", 9101));                // no TCP/IP record: nothing to set
    EXPECT_FALSE(MISC_SetRawPort(u"\\\\server\\Shared", 9101));  // not ours to set
    EXPECT_FALSE(MISC_SetRawPort(u"Nobody", 9101));
    ClosePrinter(usbPrinter);
    ClosePrinter(shared);
}

// --- USB device lookup ---

// A simulated USB printer listening in this process.
struct Device {
    // A constructor cannot use ASSERT, so a failed Listen or AttachDevice is reported and
    // construction goes on. A negative portNumber takes the other branch, which writes the
    // device's path into a ".device" file by hand; the file's name is the socket path with its
    // last five characters replaced.
    Device(const std::u16string& listenOn, const std::u16string& path, int portNumber) {
        std::string error;
        EXPECT_TRUE(listener.Listen(Utf16ToUtf8(listenOn), &error)) << error;
        if (portNumber >= 0) {
            EXPECT_TRUE(usb::AttachDevice(listenOn, path, static_cast<uint32_t>(portNumber)));
        } else {
            // Listed, but never given a port number.
            zt::WriteFile(usb::SocketPath(listenOn).substr(0, usb::SocketPath(listenOn).size() - 5) + ".device",
                          Utf16ToUtf8(path));
        }
    }
    // Its lifetime is the printer's presence: destroying the Device ends the listening, which
    // UsbPrinterThatIsGoneIsNotListed uses to take the printer away.
    usb::DeviceListener listener;
};

TEST_F(Discovery, UsbLookupByVendorPathAndPortNumber) {
    const std::u16string guid = u"{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
    // The first case is the one that opens. The others change one thing about it: the port number,
    // the product, the letter case, the form of the path, or whether a number is recorded.
    struct Case {
        const char* what;
        std::u16string path;  // of the printer listening on USB002
        int portNumber;       // -1: none recorded
        bool opened;
    } cases[] = {
        {"port number 2", usb::DevicePath(kHwid, u"USB002"), 2, true},
        {"port number 1", usb::DevicePath(kHwid, u"USB002"), 1, false},
        {"another product", usb::DevicePath(u"vid_4b1d&pid_9c03", u"USB002"), 2, false},
        {"vendor in capitals", usb::DevicePath(u"VID_4B1D&PID_9C02", u"USB002"), 2, false},
        {"Dot4 path", u"\\\\?\\usb#vid_4b1d&pid_9c02#USB002#dot4#" + guid, 2, false},
        {"no port number", usb::DevicePath(kHwid, u"USB002"), -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::TempRoot fresh;
        Device dev(u"USB002", c.path, c.portNumber);
        HANDLE h = MISC_OpenPrinter(kHwid, u"USB002");
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opened);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // The lookup reads the device's parameters; it never makes them.
        if (c.portNumber < 0) {
            EXPECT_FALSE(KeyExists(usb::DeviceParametersKey(c.path)));
        }
    }
}

// The two devices before the right one match by half: USB001 has the product but number 1, and
// USB002 has number 3 but another product. The lookup must want both and keep searching after a
// mismatch. The port name is given in lower case, unlike the name the device was attached with.
TEST_F(Discovery, UsbLookupGoesOnPastOtherPrintersAndIgnoresCase) {
    Device other(u"USB001", usb::DevicePath(kHwid, u"USB001"), 1);
    Device wrongProduct(u"USB002", usb::DevicePath(u"vid_4b1d&pid_0001", u"USB002"), 3);
    Device ours(u"USB003", usb::DevicePath(kHwid, u"USB003"), 3);
    HANDLE h = MISC_OpenPrinter(kHwid, u"usb003");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // A port no printer is attached on.
    EXPECT_EQ(MISC_OpenPrinter(kHwid, u"USB009"), INVALID_HANDLE_VALUE);
}

TEST_F(Discovery, UsbPrinterThatIsGoneIsNotListed) {
    // Held by pointer so that the printer can be removed in the middle of the test. The successful
    // open first proves that the later failure comes from the removal.
    auto dev = std::make_unique<Device>(u"USB004", usb::DevicePath(kHwid, u"USB004"), 4);
    HANDLE h = MISC_OpenPrinter(kHwid, u"USB004");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    dev.reset();  // the printer stops listening: its socket goes
    EXPECT_EQ(MISC_OpenPrinter(kHwid, u"USB004"), INVALID_HANDLE_VALUE);
}

TEST_F(Discovery, DeviceInterfaceListShape) {
    Device a(u"USB001", usb::DevicePath(kHwid, u"USB001"), 1);
    HDEVINFO list = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USBPRINT, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_USBPRINT, 0, &data));
    DWORD required = 0;
    // The usual size query: with no buffer the call has to fail with ERROR_INSUFFICIENT_BUFFER and
    // still report the size it needs.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    const std::u16string path = usb::DevicePath(kHwid, u"USB001");
    // Four bytes for cbSize, then the path and its terminator in two-byte characters.
    EXPECT_EQ(required, 4 + (path.size() + 1) * sizeof(WCHAR));
    // Elements of eight bytes give the structure suitable alignment, and adding 7 rounds up: 150
    // bytes would take 157 / 8 = 19 elements, or 152 bytes.
    std::vector<uint64_t> buf((required + 7) / 8);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    // The API expects the fixed size of the structure here, not the size of the buffer, which is
    // passed as its own argument.
    detail->cbSize = SP_DEVICE_INTERFACE_DETAIL_DATA_W_FIXED_SIZE;
    // One character short of the needed size. The call after it passes required again, so the
    // failure must leave the full size there.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required - 2, &required, nullptr));
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required, &required, nullptr));
    EXPECT_EQ(std::u16string(detail->DevicePath), path);
    // One device is attached, so index 1 is the first past the end; ERROR_NO_MORE_ITEMS is how an
    // enumeration loop learns to stop.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_USBPRINT, 1, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
    // The first call ended the handle, so a second one has to be refused.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(list));

    // Another class has no devices; a list that is not of interfaces is refused.
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    list = SetupDiGetClassDevsW(&other, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // A class without devices yields a valid, empty list rather than a failure, and the list still
    // has to be destroyed.
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &other, 0, &data));
    SetupDiDestroyDeviceInfoList(list);
    EXPECT_EQ(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USBPRINT, nullptr, nullptr, DIGCF_PRESENT),
              INVALID_HANDLE_VALUE);
}

}  // namespace
