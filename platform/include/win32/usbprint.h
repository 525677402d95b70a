// Device I/O controls and the USB printing class driver's vendor-command
// controls. A USB printer's device path (as the device-interface list gives
// it) opens with CreateFileW; DeviceIoControl then carries vendor requests:
// the input buffer's first byte is the request code and the rest its data.
//   IOCTL_USBPRINT_VENDOR_SET_COMMAND  sends the request; no output.
//   IOCTL_USBPRINT_VENDOR_GET_COMMAND  sends the request and returns the
//                                      printer's reply in the output buffer
//                                      (*returned: its length, cut to the
//                                      buffer); FALSE with ERROR_SEM_TIMEOUT
//                                      when the printer does not answer.
#pragma once

#include "win32/types.h"

#define FILE_DEVICE_UNKNOWN 0x00000022
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define CTL_CODE(deviceType, function, method, access) \
    (((deviceType) << 16) | ((access) << 14) | ((function) << 2) | (method))

#define USBPRINT_IOCTL_INDEX 0x0000
#define IOCTL_USBPRINT_VENDOR_SET_COMMAND \
    CTL_CODE(FILE_DEVICE_UNKNOWN, USBPRINT_IOCTL_INDEX + 14, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_USBPRINT_VENDOR_GET_COMMAND \
    CTL_CODE(FILE_DEVICE_UNKNOWN, USBPRINT_IOCTL_INDEX + 15, METHOD_BUFFERED, FILE_ANY_ACCESS)

#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_SEM_TIMEOUT
#define ERROR_SEM_TIMEOUT 121L
#endif
#ifndef ERROR_DEVICE_NOT_CONNECTED
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#endif

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

// Only synchronous calls (overlapped must be null).
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
