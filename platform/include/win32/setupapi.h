// Device-interface enumeration, as the package uses it to find the USB
// printer behind a USB port: the present interfaces of the USB printing
// class, one by one, each with its device path.
//
// The devices are the simulated USB printers of the machine root (see
// zplat/usbdev.h): an interface is present while a printer listens on the
// simulated port it was attached on. Only the USB printing class
// (GUID_DEVINTERFACE_USBPRINT) has devices; any other class gives an empty
// list. The list is a snapshot taken by SetupDiGetClassDevsW.
#pragma once

#include "win32/types.h"

#ifndef ZEP7K1_GUID_DEFINED
#define ZEP7K1_GUID_DEFINED
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int k = 0; k < 8; ++k)
        if (a.Data4[k] != b.Data4[k]) return false;
    return true;
}
#endif

// The USB printing support interface class {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}.
inline constexpr GUID GUID_DEVINTERFACE_USBPRINT = {0x28d78fad, 0x5a12, 0x11d1,
                                                    {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

typedef void* HDEVINFO;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DATA)
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;

// cbSize is that of the fixed part (8 in 64-bit programs); the path follows,
// terminated, in the rest of the caller's buffer.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_W* PSP_DEVICE_INTERFACE_DETAIL_DATA_W;
#define SP_DEVICE_INTERFACE_DETAIL_DATA_W_FIXED_SIZE 8

#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

// Only DIGCF_DEVICEINTERFACE lists (with or without DIGCF_PRESENT: the
// simulated devices are all present while listed). INVALID_HANDLE_VALUE and
// ERROR_INVALID_FLAGS for other requests.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
// Interface `index` of the list; FALSE with ERROR_NO_MORE_ITEMS past the
// end, ERROR_INVALID_USER_BUFFER when data->cbSize is wrong.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA deviceInfo, const GUID* classGuid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data);
// The interface's device path. A null detail with size 0 is the size query:
// FALSE, ERROR_INSUFFICIENT_BUFFER and *required. A detail whose cbSize is
// not the fixed size gives ERROR_INVALID_USER_BUFFER.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list);
