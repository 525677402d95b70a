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

#include <string>

namespace zplat::usbsim {

// The device path of a printer with the hardware id fragment (for example
// "vid_4b1d&pid_9c02") on the port ("USB001").
std::u16string DevicePath(const std::u16string& hardwareId, const std::u16string& portName);
// The port name inside a device path; empty when the path is not one of a
// simulated USB printer.
std::u16string PortOfDevicePath(const std::u16string& path);

}  // namespace zplat::usbsim
