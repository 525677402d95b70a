// The print monitor interface: what a language monitor exports to the
// spooler and the table of the port monitor it sits on.
//
// The spooler loads a language monitor by path, looks up its export
// `InitializePrintMonitor` and calls it with the monitor's registry key name
// (a key under HKEY_LOCAL_MACHINE); the monitor returns a `MONITOREX`, whose
// `MONITOR` table the spooler calls for every port operation of a job:
//   pfnOpenPortEx (port name, printer name, out handle, port monitor table)
//   pfnStartDocPort (handle, printer name, job id, level 1, DOC_INFO_1W)
//   pfnWritePort ...  (any number, sizes of the spooler's choosing; a
//                      call may take fewer bytes than offered, even none,
//                      and is then offered the rest again)
//   pfnEndDocPort, pfnClosePort.
// The port monitor table handed to pfnOpenPortEx is the spooler's table of
// the port monitor for that port (FILE:, a file path, IP_..., USBnnn, NUL);
// the language monitor calls pfnOpenPort, pfnStartDocPort, pfnWritePort,
// pfnReadPort, pfnEndDocPort and pfnClosePort of it with the handle that
// pfnOpenPort returned, and pfnGetPrinterDataFromPort / pfnSetPortTimeOuts
// where the port monitor has them (null members are functions it lacks).
//
// Port monitors of this spooler:
//   pfnWritePort   takes what it can within the port's write time-out;
//                  FALSE with ERROR_TIMEOUT or a connection error otherwise.
//   pfnReadPort    returns what the device sent within the read time-out;
//                  TRUE with *read = 0 when nothing came (USB), FALSE with
//                  ERROR_NOT_SUPPORTED where the port can't read (file, NUL).
//   pfnSetPortTimeOuts  sets the read and write time-outs (COMMTIMEOUTS, the
//                  "total constant" members, in milliseconds).
#pragma once

#include "win32/spooler.h"
#include "win32/types.h"

#ifndef WINAPI
#define WINAPI
#endif

#ifndef ERROR_BUSY
#define ERROR_BUSY 170L
#endif
#ifndef ERROR_INVALID_PRINT_MONITOR
#define ERROR_INVALID_PRINT_MONITOR 3007L
#endif
#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif
#ifndef ERROR_NOT_READY
#define ERROR_NOT_READY 21L
#endif
#ifndef ERROR_CONNECTION_REFUSED
#define ERROR_CONNECTION_REFUSED 1225L
#endif
#ifndef ERROR_CONNECTION_ABORTED
#define ERROR_CONNECTION_ABORTED 1236L
#endif
#ifndef ERROR_BAD_NET_NAME
#define ERROR_BAD_NET_NAME 67L
#endif

// The access a port configuration handle was granted.
typedef DWORD ACCESS_MASK;

// Time-outs of a port, in milliseconds. Our port monitors use the "total
// constant" members: ReadTotalTimeoutConstant bounds one pfnReadPort call,
// WriteTotalTimeoutConstant one pfnWritePort call (0 = the port's default).
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
typedef COMMTIMEOUTS* LPCOMMTIMEOUTS;
static_assert(sizeof(COMMTIMEOUTS) == 20);

struct MONITOR;
typedef MONITOR* LPMONITOR;

// The function table of a monitor, in this order.
struct MONITOR {
    BOOL(WINAPI* pfnEnumPorts)(LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf, LPDWORD pcbNeeded,
                               LPDWORD pcReturned);
    BOOL(WINAPI* pfnOpenPort)(LPWSTR pName, PHANDLE pHandle);
    BOOL(WINAPI* pfnOpenPortEx)(LPWSTR pPortName, LPWSTR pPrinterName, PHANDLE pHandle, MONITOR* pMonitor);
    BOOL(WINAPI* pfnStartDocPort)(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level, LPBYTE pDocInfo);
    BOOL(WINAPI* pfnWritePort)(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten);
    BOOL(WINAPI* pfnReadPort)(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead);
    BOOL(WINAPI* pfnEndDocPort)(HANDLE hPort);
    BOOL(WINAPI* pfnClosePort)(HANDLE hPort);
    BOOL(WINAPI* pfnAddPort)(LPWSTR pName, HWND hWnd, LPWSTR pMonitorName);
    BOOL(WINAPI* pfnAddPortEx)(LPWSTR pName, DWORD Level, LPBYTE lpBuffer, LPWSTR lpMonitorName);
    BOOL(WINAPI* pfnConfigurePort)(LPWSTR pName, HWND hWnd, LPWSTR pPortName);
    BOOL(WINAPI* pfnDeletePort)(LPWSTR pName, HWND hWnd, LPWSTR pPortName);
    BOOL(WINAPI* pfnGetPrinterDataFromPort)(HANDLE hPort, DWORD ControlID, LPWSTR pValueName, LPWSTR lpInBuffer,
                                            DWORD cbInBuffer, LPWSTR lpOutBuffer, DWORD cbOutBuffer,
                                            LPDWORD lpcbReturned);
    BOOL(WINAPI* pfnSetPortTimeOuts)(HANDLE hPort, LPCOMMTIMEOUTS lpCTO, DWORD reserved);
    BOOL(WINAPI* pfnXcvOpenPort)(LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv);
    DWORD(WINAPI* pfnXcvDataPort)(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData,
                                  PBYTE pOutputData, DWORD cbOutputData, PDWORD pcbOutputNeeded);
    BOOL(WINAPI* pfnXcvClosePort)(HANDLE hXcv);
};
static_assert(sizeof(MONITOR) == 136);
static_assert(offsetof(MONITOR, pfnOpenPortEx) == 16);
static_assert(offsetof(MONITOR, pfnGetPrinterDataFromPort) == 96);

// What InitializePrintMonitor returns: the size of the table that follows
// and the table. The spooler accepts any dwMonitorSize from the end of
// pfnClosePort up; members beyond the given size count as absent.
struct MONITOREX {
    DWORD dwMonitorSize;
    MONITOR Monitor;
};
typedef MONITOREX* LPMONITOREX;
static_assert(sizeof(MONITOREX) == 144);
static_assert(offsetof(MONITOREX, Monitor) == 8);

// The export of a language monitor (looked up by this name).
typedef LPMONITOREX(WINAPI* PFN_INITIALIZEPRINTMONITOR)(LPWSTR pRegistryRoot);
#define INITIALIZE_PRINT_MONITOR_NAME "InitializePrintMonitor"
