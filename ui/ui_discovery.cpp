// The printer's connection, kept in order for the other parts: its printer
// data "Language" and, for a network port, "ServerPrinterIP"; the raw TCP
// port number of its standard TCP/IP port (9101, or 515 for LPR); and the
// path from a USB port name to the USB printer device that the capability
// query opens.
//
// Everything works through the spooler's printer and port-monitor calls and,
// for USB, the device-interface list of the USB printing class.
#include "cap.h"
#include "common/dbg.h"
#include "common/records.h"
#include "ui.h"
#include "win32/files.h"
#include "win32/profile.h"
#include "win32/setupapi.h"
#include "win32/spooler.h"
#include "win32/strings.h"

#include <cstring>
#include <vector>

namespace {

constexpr DWORD kLprPort = 515;
// The device-parameters key of a USB printing interface; %s: its name (the
// device path with every backslash replaced by '#').
constexpr WCHAR kDeviceParameters[] =
    WSTR("SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}\\%s\\#\\Device Parameters");

struct PrinterHandle {
    HANDLE h = nullptr;
    ~PrinterHandle() {
        if (h) ClosePrinter(h);
    }
};

// Printer information level 2; empty on failure.
std::vector<uint64_t> ReadInfo2(HANDLE printer) {
    DWORD needed = 0;
    if (GetPrinterW(printer, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || !needed)
        return {};
    std::vector<uint64_t> buf((needed + 7) / 8);
    if (!GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) return {};
    return buf;
}

bool OpenByName(LPCWSTR name, DWORD access, HANDLE* out) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    *out = nullptr;
    return name && OpenPrinterW(const_cast<LPWSTR>(name), out, &defaults) && *out;
}

enum class PortData { Read, NotTcp, Failed };

// The port's configuration handle and record. NotTcp: the monitor answered
// that the port has no standard TCP/IP record (USB, file and other ports);
// Failed: a spooler or monitor call failed. *error: the reason.
PortData ReadPortData(LPCWSTR portName, PrinterHandle* xcv, PORT_DATA_1* port, DWORD* error) {
    WCHAR name[MAX_PATH + 16] = {};
    *error = ERROR_INVALID_PARAMETER;
    if (!portName || FAILED(StringCchPrintfW(name, MAX_PATH + 16, WSTR(",XcvPort %s"), portName)))
        return PortData::Failed;
    if (!OpenByName(name, SERVER_ACCESS_ADMINISTER, &xcv->h)) {
        *error = GetLastError();
        return PortData::Failed;
    }
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    std::memset(port, 0, sizeof *port);
    DWORD needed = 0, status = 0;
    if (!XcvDataW(xcv->h, WSTR("GetConfigInfo"), reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(port),
                  sizeof *port, &needed, &status)) {
        *error = GetLastError();
        return PortData::Failed;
    }
    *error = status;
    if (status == ERROR_SUCCESS) return PortData::Read;
    return status == ERROR_NOT_SUPPORTED ? PortData::NotTcp : PortData::Failed;
}

}  // namespace

BOOL MISC_SetPrinterInfo(LPCWSTR printerName, LPVOID /*reserved*/, LPCWSTR model) {
    DbgScope scope(WSTR("MISC_SetPrinterInfo"));
    WCHAR line[MAX_PATH + 16];
    StringCchPrintfW(line, MAX_PATH + 16, WSTR("PrinterName %s\n"),
                     printerName && printerName[0] ? printerName : WSTR("Empty"));
    OutputDebugStringW(line);
    PrinterHandle printer;
    if (!OpenByName(printerName, PRINTER_ALL_ACCESS, &printer.h)) {
        Dbg_Error(WSTR("MISC_SetPrinterInfo"), WSTR("OpenPrinter fail, %d"), static_cast<int>(GetLastError()));
        return FALSE;
    }
    std::vector<uint64_t> storage = ReadInfo2(printer.h);
    if (storage.empty()) {
        Dbg_Error(WSTR("MISC_SetPrinterInfo"), WSTR("GetPrinter fail, %d"), static_cast<int>(GetLastError()));
        return FALSE;
    }
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(storage.data());
    Dbg_Print(1, WSTR("Attributes = %d"), static_cast<int>(info->Attributes));
    // A connection to another machine's printer: its data is not ours.
    if (!(info->Attributes & PRINTER_ATTRIBUTE_LOCAL)) {
        Dbg_Print(1, WSTR("SHARE PRINTER"));
        return FALSE;
    }
    if (info->pServerName && info->pServerName[0]) {
        Dbg_Print(1, WSTR("SHARE PRINTER, %s"), info->pServerName);
        return FALSE;
    }

    Dbg_Print(1, WSTR("copy reg value"));
    DWORD language = 0;
    MISC_GetRegValue(MISC_REG_LANGUAGE, &language, model ? model : UI_MODEL_NAME);  // 0 when not read
    DWORD err = SetPrinterDataW(printer.h, const_cast<LPWSTR>(WSTR("Language")), REG_DWORD,
                                reinterpret_cast<LPBYTE>(&language), sizeof language);
    if (err != ERROR_SUCCESS) {
        Dbg_Error(WSTR("MISC_SetPrinterInfo"), WSTR("SetPrinterData Language fail, %d"), static_cast<int>(err));
        return FALSE;
    }

    PrinterHandle xcv;
    PORT_DATA_1 port;
    if (ReadPortData(info->pPortName, &xcv, &port, &err) != PortData::Read) {
        Dbg_Print(1, WSTR("GetConfigInfo error = %d"), static_cast<int>(err));
        return FALSE;
    }
    // The host field need not end inside itself; the value stored is a
    // proper REG_SZ, its terminator included.
    WCHAR host[MAX_NETWORKNAME_LEN + 1] = {};
    std::memcpy(host, port.sztHostAddress, sizeof port.sztHostAddress);
    const DWORD bytes = static_cast<DWORD>((lstrlenW(host) + 1) * sizeof(WCHAR));
    err = SetPrinterDataW(printer.h, const_cast<LPWSTR>(WSTR("ServerPrinterIP")), REG_SZ,
                          reinterpret_cast<LPBYTE>(host), bytes);
    const BOOL rc = err == ERROR_SUCCESS;
    if (!rc) Dbg_Error(WSTR("MISC_SetPrinterInfo"), WSTR("SetPrinterData ServerPrinterIP fail, %d"), static_cast<int>(err));
    Dbg_Print(1, WSTR("Out, rc = %d"), rc);
    return rc;
}

BOOL MISC_SetRawPort(LPCWSTR printerName, DWORD rawPort) {
    DbgScope scope(WSTR("MISC_SetRawPort"));
    PrinterHandle printer;
    if (!OpenByName(printerName, PRINTER_ALL_ACCESS, &printer.h)) {
        Dbg_Error(WSTR("MISC_SetRawPort"), WSTR("OpenPrinter fail, %d"), static_cast<int>(GetLastError()));
        return FALSE;
    }
    std::vector<uint64_t> storage = ReadInfo2(printer.h);
    if (storage.empty()) return FALSE;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(storage.data());
    if (!(info->Attributes & PRINTER_ATTRIBUTE_LOCAL)) {
        Dbg_Print(1, WSTR("not a local printer"));
        return FALSE;
    }
    PrinterHandle xcv;
    PORT_DATA_1 port;
    DWORD err = 0;
    const PortData got = ReadPortData(info->pPortName, &xcv, &port, &err);
    if (got != PortData::Read) {
        // USB, file and other ports have no such record: nothing to set.
        Dbg_Print(1, WSTR("GetConfigInfo error = %d"), static_cast<int>(err));
        return got == PortData::NotTcp ? TRUE : FALSE;
    }
    Dbg_Print(1, WSTR("dwProtocol = %d, dwPortNumber = %d"), static_cast<int>(port.dwProtocol),
              static_cast<int>(port.dwPortNumber));
    DWORD wanted = 0;
    if (port.dwProtocol == PROTOCOL_RAWTCP_TYPE && port.dwPortNumber != rawPort) wanted = rawPort;
    if (port.dwProtocol == PROTOCOL_LPR_TYPE && port.dwPortNumber != kLprPort) wanted = kLprPort;
    if (!wanted) return TRUE;
    port.dwPortNumber = wanted;
    DWORD needed = 0, status = 0;
    if (!XcvDataW(xcv.h, WSTR("ConfigPort"), reinterpret_cast<PBYTE>(&port), sizeof port, nullptr, 0, &needed,
                  &status) ||
        status != ERROR_SUCCESS) {
        Dbg_Error(WSTR("MISC_SetRawPort"), WSTR("ConfigPort fail, %d"), static_cast<int>(status));
        return FALSE;
    }
    Dbg_Print(1, WSTR("dwPortNumber = %d"), static_cast<int>(wanted));
    return TRUE;
}

HANDLE MISC_OpenPrinter(LPCWSTR hardwareId, LPCWSTR portName) {
    DbgScope scope(WSTR("MISC_OpenPrinter"));
    Dbg_Print(1, WSTR("OpenPrinter:: Open %s\n"), portName ? portName : WSTR(""));
    if (!hardwareId || !portName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    HDEVINFO list = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USBPRINT, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE) {
        Dbg_Error(WSTR("MISC_OpenPrinter"), WSTR("OpenPrinter:: SetupDiGetClassDevs fail, %d!\n"),
                  static_cast<int>(GetLastError()));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE device = INVALID_HANDLE_VALUE;
    DWORD lastError = ERROR_FILE_NOT_FOUND;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_USBPRINT, index, &data)) break;
        Dbg_Print(1, WSTR("OpenPrinter:: SetupDiEnumDeviceInterfaces succ\n"));
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            Dbg_Error(WSTR("MISC_OpenPrinter"), WSTR("OpenPrinter:: SetupDiGetDeviceInterfaceDetail fail, %d!\n"),
                      static_cast<int>(GetLastError()));
            break;
        }
        std::vector<uint64_t> buf((required + 7) / 8);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
        detail->cbSize = SP_DEVICE_INTERFACE_DETAIL_DATA_W_FIXED_SIZE;
        if (!SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required, &required, nullptr)) {
            Dbg_Error(WSTR("MISC_OpenPrinter"), WSTR("OpenPrinter:: SetupDiGetDeviceInterfaceDetail fail, %d!\n"),
                      static_cast<int>(GetLastError()));
            break;
        }
        LPCWSTR path = detail->DevicePath;
        Dbg_Print(1, WSTR("OpenPrinter:: DevicePath = %s\n"), path);
        // Vendor and product as the path carries them, exactly.
        if (std::u16string_view(path).find(std::u16string_view(hardwareId)) == std::u16string_view::npos) {
            Dbg_Print(1, WSTR("VID check fail!"));
            continue;
        }
        Dbg_Print(1, WSTR("USB check succ"));
        // A printer reached through the IEEE 1284.4 (Dot4) stack is not the
        // printing class's own device: its port number belongs to another port.
        if (std::u16string_view(path).find(u"#dot4#") != std::u16string_view::npos) {
            Dbg_Print(1, WSTR("Dot4 path, skipped"));
            continue;
        }
        std::u16string name(path);
        for (char16_t& c : name)
            if (c == u'\\') c = u'#';
        std::vector<WCHAR> keyPath(name.size() + 200);
        if (FAILED(StringCchPrintfW(keyPath.data(), keyPath.size(), kDeviceParameters, name.c_str()))) continue;
        // Read only: a device that was never given a port number has none.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.data(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            Dbg_Print(1, WSTR("no Device Parameters for this device"));
            continue;
        }
        DWORD type = 0, number = 0, size = sizeof number;
        const LSTATUS q = RegQueryValueExW(key, WSTR("Port Number"), nullptr, &type,
                                           reinterpret_cast<LPBYTE>(&number), &size);
        RegCloseKey(key);
        if (q != ERROR_SUCCESS || type != REG_DWORD || size != sizeof number) {
            Dbg_Print(1, WSTR("no Port Number for this device"));
            continue;
        }
        WCHAR usbPort[16];
        StringCchPrintfW(usbPort, 16, WSTR("USB%03d"), static_cast<int>(number));
        if (lstrcmpiW(usbPort, portName) != 0) {
            Dbg_Print(1, WSTR("USB port number %03d is not %s"), static_cast<int>(number), portName);
            continue;
        }
        Dbg_Print(1, WSTR("USB port number %03d check succ"), static_cast<int>(number));
        device = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (device != INVALID_HANDLE_VALUE) {
            Dbg_Print(1, WSTR("OpenPrinter:: open succ.\n"));
        } else {
            lastError = GetLastError();
            Dbg_Error(WSTR("MISC_OpenPrinter"), WSTR("CreateFile fail, %d"), static_cast<int>(lastError));
        }
        break;
    }
    SetupDiDestroyDeviceInfoList(list);
    if (device == INVALID_HANDLE_VALUE) SetLastError(lastError);
    return device;
}

namespace {

// The capability query opens its USB device through the lookup above.
const bool g_openerInstalled = [] {
    Cap_SetDeviceOpener(MISC_OpenPrinter);
    return true;
}();

}  // namespace
