// Device paths of the simulated USB printers: the path that the USB
// printing class's device-interface list gives for a printer on a simulated
// port, and that CreateFileW opens onto the port's simulated USB channel
// (zplat/usbsim.h) for the vendor-command controls of win32/usbprint.h.
//
//     \\?\usb#vid_4b1d&pid_9c02#USB001#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}
//
// The third '#'-separated field is the port name. Opening fails with
// ERROR_FILE_NOT_FOUND when no printer listens on that port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zplat::usbsim {

// The device path of a printer with the hardware id fragment (for example
// "vid_4b1d&pid_9c02") on the port ("USB001").
std::u16string DevicePath(const std::u16string& hardwareId, const std::u16string& portName);
// The port name inside a device path; empty when the path is not one of a
// simulated USB printer.
std::u16string PortOfDevicePath(const std::u16string& path);

// ---- The device list -------------------------------------------------------
//
// The simulated USB printers that the USB printing class's device-interface
// list (win32/setupapi.h) shows. A printer is attached on the simulated port
// it listens on, with its device path; it is present while that port's
// socket exists. Attaching also does what the USB printing class driver does
// when a printer arrives: it records the printer's spooler port number as
// the DWORD "Port Number" under HKEY_LOCAL_MACHINE
//     SYSTEM\CurrentControlSet\Control\DeviceClasses\{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}\<name>\#\Device Parameters
// where <name> is the device path with every backslash replaced by '#'. The
// key stays when the printer is detached, as on Windows.

// The class key's name and the device-parameters key of a device path.
std::u16string DeviceParametersKey(const std::u16string& devicePath);
// The port number a port name carries ("USB007" -> 7), 0 for none.
uint32_t PortNumberOfName(const std::u16string& portName);

// Attaches a printer listening on portName (a plain port name, as for the
// socket) under devicePath, recording portNumber. False when the list or
// the registry can't be written.
bool AttachDevice(const std::u16string& portName, const std::u16string& devicePath, uint32_t portNumber);
// Takes the printer of portName off the list.
void DetachDevice(const std::u16string& portName);

struct ListedDevice {
    std::u16string portName;    // the simulated port it listens on
    std::u16string devicePath;  // the interface's device path
};
// The attached printers that are present, ordered by port name.
std::vector<ListedDevice> PresentDevices();

}  // namespace zplat::usbsim
