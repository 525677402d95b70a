// The capability queries: which transport the printer's port takes, the USB
// vendor command and the SNMP GET, and the five-second throttle in front of
// them. Everything runs on the caller's thread; the SNMP time-out (1000 ms,
// 3 retries) and the USB reply wait bound it.
#include "cap.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/spooler.h"
#include "win32/usbprint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Decides whether a printer may be asked for its capabilities and, if so, fetches them and stores
// them in the settings file. Cap_QueryIfDue is the way in: it stamps the attempt, makes sure a
// record exists, then calls Cap_QueryThread, which reads the printer's status and port name and
// hands over to the USB or the SNMP query. Both queries decode the reply, write the record and
// give back a CAP_QUERY_ code, which Cap_QueryIfDue saves beside the record. Apart from the
// settings file, the only shared state is the replaceable device opener.
HANDLE OpenDevicePath(LPCWSTR hardwareId, LPCWSTR portName) {
    // The USB printing class's device path of the printer on this port.
    WCHAR path[MAX_PATH];
    StringCchPrintfW(path, MAX_PATH, WSTR("\\\\?\\usb#%s#%s#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"), hardwareId,
                     portName);
    // Without FILE_FLAG_OVERLAPPED the handle is synchronous, which the DeviceIoControl calls rely
    // on when they pass a null OVERLAPPED.
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// A plain global without a lock: replace it through Cap_SetDeviceOpener while no query is running.
CapOpenDeviceFn g_openDevice = OpenDevicePath;

// Statuses in which the printer can't answer: only these skip the query
// (a busy or printing printer still answers its control requests).
constexpr DWORD kUnreachable = PRINTER_STATUS_OFFLINE | PRINTER_STATUS_ERROR | PRINTER_STATUS_NOT_AVAILABLE;

// Closes the handle on every return path. It also serves the Xcv handle, since OpenPrinterW made
// that one too.
struct PrinterCloser {
    HANDLE h;
    ~PrinterCloser() {
        if (h) ClosePrinter(h);
    }
};

// The port's SNMP community and host address from its monitor; false when
// the port is not a network port.
bool NetworkPort(LPCWSTR portName, WCHAR* address, DWORD addressChars, char* community, DWORD communityBytes) {
    WCHAR xcvName[MAX_PATH];
    StringCchPrintfW(xcvName, MAX_PATH, WSTR(",XcvPort %s"), portName);
    // The monitor is opened with administer access. A refusal returns false, so the caller can't
    // tell it from a port that isn't a network port.
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    HANDLE xcv = nullptr;
    if (!OpenPrinterW(xcvName, &xcv, &defaults) || !xcv) return false;
    PrinterCloser closer{xcv};
    BYTE out[260 * sizeof(WCHAR)] = {};
    DWORD needed = 0, status = 0;
    // Two results to check: the return value tells whether the call reached the monitor, status
    // what the monitor made of it.
    if (!XcvDataW(xcv, WSTR("IPAddress"), nullptr, 0, out, sizeof out, &needed, &status) || status != ERROR_SUCCESS)
        return false;
    // Both limits are in bytes. With the caller's 260 characters each side is 520, so the whole
    // buffer is copied; the next line ends the text even if the monitor filled it.
    std::memcpy(address, out, std::min<size_t>(sizeof out, addressChars * sizeof(WCHAR)));
    address[addressChars - 1] = 0;
    if (!address[0]) return false;
    // The community is a setting of the port; its default is the standard
    // read community.
    StringCchCopyA(community, communityBytes, CAP_SNMP_DEFAULT_COMMUNITY);
    // This second request is optional: if it fails or gives an empty community, the default copied
    // above stays and the port still counts as a network port.
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    PORT_DATA_1 pd{};
    if (XcvDataW(xcv, WSTR("GetConfigInfo"), reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(&pd),
                 sizeof pd, &needed, &status) &&
        status == ERROR_SUCCESS && pd.sztSNMPCommunity[0]) {
        pd.sztSNMPCommunity[MAX_SNMP_COMMUNITY_STR_LEN - 1] = 0;
        WideCharToMultiByte(CP_ACP, 0, pd.sztSNMPCommunity, -1, community, static_cast<int>(communityBytes), nullptr,
                            nullptr);
        community[communityBytes - 1] = 0;
    }
    return true;
}

}  // namespace

// Null puts the real opener back.
void Cap_SetDeviceOpener(CapOpenDeviceFn fn) { g_openDevice = fn ? fn : OpenDevicePath; }

int Cap_QueryUSBCapability(LPCWSTR portName, LPCWSTR settingsFile) {
    DbgScope scope(WSTR("Cap_QueryUSBCapability"));
    HANDLE dev = g_openDevice(CAP_USB_HWID, portName);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, but a replaced opener may return null,
    // so both count as no device.
    if (dev == INVALID_HANDLE_VALUE || !dev) {
        Dbg_Error(WSTR("Cap_QueryUSBCapability"), WSTR("no USB device on %s, error %d"), portName,
                  static_cast<int>(GetLastError()));
        return CAP_QUERY_NO_DEVICE;
    }
    BYTE command[CAP_USB_COMMAND_SIZE];
    std::memcpy(command, g_CapUSBCommand, sizeof command);
    DWORD returned = 0;
    // Stays as it is when either control request fails; only a reply that arrived changes it.
    int rc = CAP_QUERY_NO_ANSWER;
    // The order matters: SET sends the command to the printer, and the GET below, given the same
    // command bytes, fetches the answer to it.
    if (!DeviceIoControl(dev, IOCTL_USBPRINT_VENDOR_SET_COMMAND, command, sizeof command, nullptr, 0, &returned,
                         nullptr)) {
        Dbg_Error(WSTR("Cap_QueryUSBCapability"), WSTR("wmain:: DeviceIoControl write fail! error code = %d.\n"),
                  static_cast<int>(GetLastError()));
    } else {
        BYTE reply[CAP_USB_REPLY_MAX] = {};
        returned = 0;
        if (!DeviceIoControl(dev, IOCTL_USBPRINT_VENDOR_GET_COMMAND, command, sizeof command, reply, sizeof reply,
                             &returned, nullptr)) {
            Dbg_Error(WSTR("Cap_QueryUSBCapability"), WSTR("wmain:: DeviceIoControl read fail! error code = %d.\n"),
                      static_cast<int>(GetLastError()));
        } else {
            // The reply in a buffer of its own size: the decoder reads only
            // the bytes that came.
            std::vector<BYTE> got(reply, reply + std::min<DWORD>(returned, sizeof reply));
            // A parser result of 0 becomes CAP_QUERY_BAD_REPLY. A reply of no bytes gets here as
            // an empty vector with size 0.
            rc = Cap_ParseCapability(got.data(), static_cast<DWORD>(got.size()), settingsFile) ? CAP_QUERY_STORED
                                                                                               : CAP_QUERY_BAD_REPLY;
        }
    }
    CloseHandle(dev);
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int Cap_QueryNETCapability(LPCWSTR address, LPCSTR community, LPCWSTR settingsFile) {
    DbgScope scope(WSTR("Cap_QueryNETCapability"));
    char agent[MAX_PATH] = {};
    // The conversion returns 0 when the address doesn't fit in agent, so an overlong address ends
    // here like a missing one instead of being cut.
    if (!address || !address[0] ||
        WideCharToMultiByte(CP_ACP, 0, address, -1, agent, sizeof agent, nullptr, nullptr) <= 0) {
        Dbg_Error(WSTR("Cap_QueryNETCapability"), WSTR("no printer address"));
        return CAP_QUERY_NO_DEVICE;
    }
    agent[sizeof agent - 1] = 0;
    char comm[MAX_SNMP_COMMUNITY_STR_LEN * 3 + 1];
    // Null and empty both select the default community.
    StringCchCopyA(comm, sizeof comm, community && community[0] ? community : CAP_SNMP_DEFAULT_COMMUNITY);
    Dbg_Print(1, WSTR("agent = %S"), agent);  // never the community
    LPSNMP_MGR_SESSION session = SnmpMgrOpen(agent, comm, CAP_SNMP_TIMEOUT_MS, CAP_SNMP_RETRIES);
    if (!session) {
        Dbg_Error(WSTR("Cap_QueryNETCapability"), WSTR("SnmpMgrOpen fail! error code = %d.\n"),
                  static_cast<int>(GetLastError()));
        return CAP_QUERY_NO_DEVICE;
    }
    // A writable array, because SnmpMgrStrToOid takes a non-const string.
    char oidText[] = CAP_NET_OID;
    SnmpVarBindList list{};
    SnmpVarBind bind{};
    int rc = CAP_QUERY_NO_ANSWER;
    // On success bind.name owns memory from the SNMP library, which must be freed exactly once. On
    // failure only the session is open, so it alone is closed.
    if (!SnmpMgrStrToOid(oidText, &bind.name)) {
        Dbg_Error(WSTR("Cap_QueryNETCapability"), WSTR("SnmpMgrStrToOid fail!"));
        SnmpMgrClose(session);
        return CAP_QUERY_NO_ANSWER;
    }
    bind.value.asnType = ASN_NULL;
    // The list must come from SnmpUtilMemAlloc, because SnmpUtilVarBindListFree gives it back to
    // the same allocator and the request may replace its contents.
    list.list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(sizeof(SnmpVarBind)));
    if (list.list) {
        // A shallow copy: the name's memory now belongs to the list, and bind.name must not be
        // freed separately.
        list.list[0] = bind;
        list.len = 1;
    } else {
        // With no list to take it over, the name is freed here. list.len stays 0, which the test
        // below turns into CAP_QUERY_NO_ANSWER.
        SnmpUtilOidFree(&bind.name);
    }
    AsnInteger32 errorStatus = 0, errorIndex = 0;
    if (list.len != 1) {
        rc = CAP_QUERY_NO_ANSWER;
    } else if (!SnmpMgrRequest(session, SNMP_PDU_GET, &list, &errorStatus, &errorIndex)) {
        Dbg_Error(WSTR("Cap_QueryNETCapability"), WSTR("SnmpMgrRequest fail! error code = %d.\n"),
                  static_cast<int>(GetLastError()));
        // No exchange took place. An error reported by the agent itself is CAP_QUERY_BAD_REPLY in
        // the next branch.
        rc = CAP_QUERY_NO_ANSWER;
    } else if (errorStatus != SNMP_ERRORSTATUS_NOERROR || list.len < 1) {
        Dbg_Error(WSTR("Cap_QueryNETCapability"), WSTR("SNMP error status = %d, index = %d"),
                  static_cast<int>(errorStatus), static_cast<int>(errorIndex));
        rc = CAP_QUERY_BAD_REPLY;
    } else {
        CAP_RECORD record;
        if (!Cap_DecodeNETValue(&list.list[0].value, &record)) {
            rc = CAP_QUERY_BAD_REPLY;
        } else {
            // CAP_QUERY_BAD_REPLY also covers a good value whose record couldn't be written.
            rc = Cap_WriteRecord(settingsFile, &record) ? CAP_QUERY_STORED : CAP_QUERY_BAD_REPLY;
        }
    }
    // Only after decoding, since the value being decoded lives in this list. Frees the name and
    // the value along with the array.
    SnmpUtilVarBindListFree(&list);
    SnmpMgrClose(session);
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int Cap_QueryThread(LPCWSTR settingsFile, LPCWSTR printerName) {
    DbgScope scope(WSTR("Cap_QueryThread"));
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE printer = nullptr;
    if (!printerName || !OpenPrinterW(const_cast<LPWSTR>(printerName), &printer, &defaults) || !printer) {
        Dbg_Error(WSTR("Cap_QueryThread"), WSTR("OpenPrinter fail, error %d"), static_cast<int>(GetLastError()));
        return CAP_QUERY_NOT_ASKED;
    }
    DWORD status = 0, attributes = 0;
    WCHAR port[MAX_PATH] = {};
    {
        // The block ends the printer handle's life before the query starts, so it isn't held
        // during a slow USB or SNMP exchange.
        PrinterCloser closer{printer};
        DWORD needed = 0;
        // This call is meant to fail: it only reports the size needed. If needed stays 0, the
        // check below gives up.
        GetPrinterW(printer, 2, nullptr, 0, &needed);
        std::vector<BYTE> buf(needed ? needed : 1);
        if (!needed || !GetPrinterW(printer, 2, buf.data(), needed, &needed)) {
            Dbg_Error(WSTR("Cap_QueryThread"), WSTR("GetPrinter fail, error %d"), static_cast<int>(GetLastError()));
            return CAP_QUERY_NOT_ASKED;
        }
        const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
        status = info->Status;
        attributes = info->Attributes;
        // pPortName points into buf, which goes with the block, so the name is copied out. A null
        // name leaves port empty.
        if (info->pPortName) lstrcpynW(port, info->pPortName, MAX_PATH);
    }
    Dbg_Print(1, WSTR("Status = %d, Attributes = %d"), static_cast<int>(status), static_cast<int>(attributes));
    // PRINTER_ATTRIBUTE_NETWORK marks a connection to a shared printer, whose port isn't on this
    // machine. A TCP/IP port set up locally doesn't carry it and goes on to NetworkPort.
    if ((status & kUnreachable) || (attributes & PRINTER_ATTRIBUTE_NETWORK)) {
        Dbg_Print(1, WSTR("share printer or printer off line"));
        return CAP_QUERY_NOT_ASKED;
    }
    // Only the prefix is compared, with case: "USB001" matches, "usb001" doesn't.
    if (port[0] == u'U' && port[1] == u'S' && port[2] == u'B') return Cap_QueryUSBCapability(port, settingsFile);
    WCHAR address[260] = {};
    char community[MAX_SNMP_COMMUNITY_STR_LEN * 3 + 1] = {};
    if (NetworkPort(port, address, 260, community, sizeof community))
        return Cap_QueryNETCapability(address, community, settingsFile);
    Dbg_Print(1, WSTR("Not USB or Network"));
    return CAP_QUERY_NOT_ASKED;
}

int Cap_QueryIfDue(LPCWSTR settingsFile, LPCWSTR printerName) {
    DbgScope scope(WSTR("Cap_QueryIfDue"));
    const DWORD now = GetTickCount();
    WCHAR text[32] = {};
    GetPrivateProfileStringW(CAP_SECTION, CAP_KEY_TICKCOUNT, WSTR(""), text, 32, settingsFile);
    if (text[0]) {
        // Unsigned difference: right across the counter's wrap-around; a
        // stored value "ahead" of now (the counter restarted) is long ago.
        const DWORD last = static_cast<DWORD>(std::strtoul(Utf16ToUtf8(text).c_str(), nullptr, 10));
        // With last = 4294966296 (1000 before the wrap) and now = 2000, elapsed is 3000 and the
        // query is throttled. With last = 100000 and now = 3000 after a restart, it is 4294870296
        // and the query is due.
        const DWORD elapsed = now - last;
        Dbg_Print(1, WSTR("elapsed = %u"), elapsed);
        // Returns before anything is written, so the saved result of the previous query stays.
        if (elapsed < CAP_QUERY_INTERVAL_MS) return CAP_QUERY_THROTTLED;
    }
    WCHAR tick[16];
    StringCchPrintfW(tick, 16, WSTR("%lu"), now);
    // Stamped before the query, so a failed attempt also starts the interval and an unreachable
    // printer isn't asked at each call.
    MISC_WriteProfileString(settingsFile, CAP_SECTION, CAP_KEY_TICKCOUNT, tick);
    WCHAR version[16] = {};
    GetPrivateProfileStringW(WSTR("Printer Information"), WSTR("PDM Version"), WSTR(""), version, 16, settingsFile);
    if (lstrcmpW(version, WSTR("43521")) != 0)
        MISC_WriteProfileString(settingsFile, WSTR("Printer Information"), WSTR("PDM Version"), WSTR("43521"));
    // A record that is there stays until a reply replaces it.
    WCHAR paper[8] = {};
    GetPrivateProfileStringW(CAP_SECTION, WSTR("PAPER"), WSTR(""), paper, 8, settingsFile);
    // Done before the query, so that a failed one still leaves a record to read.
    if (!paper[0]) InitCapability(settingsFile);
    const int rc = Cap_QueryThread(settingsFile, printerName);
    // What became of it, for those who show the record: a failed query
    // leaves the record and its "Stored" as they were.
    WCHAR result[16];
    StringCchPrintfW(result, 16, WSTR("%d"), rc);
    MISC_WriteProfileString(settingsFile, CAP_SECTION, kKeyCapResult, result);
    // Uses the tick taken at the start, so after a success "Stored" equals the tick count of the
    // same attempt.
    if (rc == CAP_QUERY_STORED) MISC_WriteProfileString(settingsFile, CAP_SECTION, kKeyCapStored, tick);
    Dbg_Print(1, WSTR("out, rc = %d"), rc);
    return rc;
}
