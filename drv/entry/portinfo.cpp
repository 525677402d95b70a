// The two device-enable steps that concern the destination of the job: the
// port set-up (a standard TCP/IP port is set to the raw port number the
// printer listens on, an LPR port to 515) and the printer identification
// (port name, whether the printer is reached over the network, and its
// host address), which feed the job header.
#include "common/dbg.h"
#include "pdev.h"
#include "win32/spooler.h"

#include <cstring>
#include <vector>

namespace {

constexpr DWORD kLprPort = 515;

PRINTER_INFO_2W* ReadPrinterInfo(HANDLE hPrinter, std::vector<uint64_t>& storage) {
    DWORD needed = 0;
    if (!hPrinter) return nullptr;
    GetPrinterW(hPrinter, 2, nullptr, 0, &needed);
    if (needed == 0) return nullptr;
    storage.assign((needed + 7) / 8, 0);
    if (!GetPrinterW(hPrinter, 2, reinterpret_cast<LPBYTE>(storage.data()), needed, &needed)) return nullptr;
    return reinterpret_cast<PRINTER_INFO_2W*>(storage.data());
}

// Opens the port's configuration handle; nullptr for a port without one.
HANDLE OpenXcvPort(LPCWSTR portName) {
    if (!portName || !portName[0]) return nullptr;
    WCHAR name[MAX_PATH + 16] = {};
    if (FAILED(StringCchPrintfW(name, MAX_PATH + 16, WSTR(",XcvPort %s"), portName))) return nullptr;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    HANDLE xcv = nullptr;
    if (!OpenPrinterW(name, &xcv, &defaults)) return nullptr;
    return xcv;
}

bool QueryPort(HANDLE xcv, PORT_DATA_1* port) {
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    DWORD needed = 0, status = 0;
    std::memset(port, 0, sizeof *port);
    return XcvDataW(xcv, WSTR("GetConfigInfo"), reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(port),
                    sizeof *port, &needed, &status) &&
           status == ERROR_SUCCESS;
}

}  // namespace

int GetConfigInfo(HANDLE hPrinter, DWORD portNumber) {
    DbgScope scope(WSTR("GetConfigInfo"));
    std::vector<uint64_t> storage;
    PRINTER_INFO_2W* info = ReadPrinterInfo(hPrinter, storage);
    if (!info || !(info->Attributes & PRINTER_ATTRIBUTE_LOCAL)) return 0;
    HANDLE xcv = OpenXcvPort(info->pPortName);
    if (!xcv) return 0;
    int rc = 0;
    PORT_DATA_1 port;
    if (QueryPort(xcv, &port)) {
        DWORD wanted = 0;
        if (port.dwProtocol == PROTOCOL_RAWTCP_TYPE && port.dwPortNumber != portNumber) wanted = portNumber;
        if (port.dwProtocol == PROTOCOL_LPR_TYPE && port.dwPortNumber != kLprPort) wanted = kLprPort;
        rc = 1;
        if (wanted) {
            port.dwPortNumber = wanted;
            DWORD needed = 0, status = 0;
            if (!XcvDataW(xcv, WSTR("ConfigPort"), reinterpret_cast<PBYTE>(&port), sizeof port, nullptr, 0, &needed,
                          &status) ||
                status != ERROR_SUCCESS) {
                Dbg_Error(WSTR("GetConfigInfo"), WSTR("ConfigPort fail, %d"), static_cast<int>(status));
                rc = 0;
            }
            Dbg_Print(1, WSTR("dwPortNumber = %d"), static_cast<int>(wanted));
        }
    }
    ClosePrinter(xcv);
    return rc;
}

int MISC_GetPrinterInfo(HANDLE hPrinter, SHORT* network, LPWSTR portName, DWORD portChars, LPWSTR address,
                        DWORD addressChars) {
    DbgScope scope(WSTR("MISC_GetPrinterInfo"));
    if (network) *network = 0;
    if (portName && portChars) portName[0] = 0;
    if (address && addressChars) address[0] = 0;
    std::vector<uint64_t> storage;
    PRINTER_INFO_2W* info = ReadPrinterInfo(hPrinter, storage);
    if (!info) return 0;
    if (portName && portChars && info->pPortName) StringCchCopyW(portName, portChars, info->pPortName);
    Dbg_Print(1, WSTR("pwPortName = %s"), info->pPortName);
    if (info->Attributes & PRINTER_ATTRIBUTE_NETWORK) {
        if (network) *network = 1;
        return 1;
    }
    if (!(info->Attributes & PRINTER_ATTRIBUTE_LOCAL)) return 1;
    if (HANDLE xcv = OpenXcvPort(info->pPortName)) {
        PORT_DATA_1 port;
        if (QueryPort(xcv, &port)) {
            WCHAR host[MAX_NETWORKNAME_LEN + 1] = {};
            std::memcpy(host, port.sztHostAddress, sizeof port.sztHostAddress);  // may fill its field
            if (address && addressChars) StringCchCopyW(address, addressChars, host);
            Dbg_Print(1, WSTR("pwPrinterIP = %s"), host);
            if (host[0]) {
                if (network) *network = 1;
                Dbg_Print(1, WSTR("check IP, Is network printer"));
            }
        }
        ClosePrinter(xcv);
    }
    return 1;
}
