// Simulated USB printer devices: CreateFileW of a USB printer's device path
// connects to the port's simulated channel, and DeviceIoControl's vendor
// controls become vendor SET and GET frames on it.
#include "handles.h"
#include "win32/usbprint.h"
#include "zplat/usbdev.h"
#include "zplat/usbsim.h"

#include <cstring>
#include <mutex>

namespace zplat::usbsim {

namespace {

// Gives simulated printers a device path that can be opened and controlled. DevicePath writes the
// port name as the third '#' field and PortOfDevicePath reads it back, so the two must change
// together. OpenDevice connects a channel to that port and puts it behind a handle;
// DeviceIoControl finds the object again from the handle and runs one vendor transfer on the
// channel under the device's mutex. Failures come back as FALSE or INVALID_HANDLE_VALUE with the
// reason in SetLastError.
constexpr char16_t kClassGuid[] = u"{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
// How long a GET waits for the printer's reply.
constexpr uint32_t kVendorReplyMs = 5000;

// KType::Other is not unique to this type, so DeviceIoControl recognises it with dynamic_cast.
struct UsbDevice : KObject {
    UsbDevice() : KObject(KType::Other) {}
    std::mutex mu;  // one control at a time on the channel
    HostChannel channel;
};

HANDLE OpenDevice(const std::u16string& path, DWORD /*access*/, DWORD /*flags*/) {
    const std::u16string port = PortOfDevicePath(path);
    if (port.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* dev = new UsbDevice;
    std::string narrow(port.begin(), port.end());
    if (!dev->channel.Connect(narrow, 0)) {
        // Not registered yet, so the device is still owned here and must be freed by hand.
        delete dev;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = RegisterHandle(dev);
    if (!h || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

// The initialiser exists for its side effect: OpenDevice is installed during static
// initialisation, without an explicit call.
const bool g_installed = [] {
    SetDeviceOpener(OpenDevice);
    return true;
}();

}  // namespace

// hardwareId must not contain '#', or PortOfDevicePath would cut out the wrong field.
std::u16string DevicePath(const std::u16string& hardwareId, const std::u16string& portName) {
    return u"\\\\?\\usb#" + hardwareId + u"#" + portName + u"#" + kClassGuid;
}

// Returns an empty string for a path of another form. The prefix is matched without regard to
// ASCII case, the port keeps its case, and the class GUID is not checked.
std::u16string PortOfDevicePath(const std::u16string& path) {
    const std::u16string prefix = u"\\\\?\\usb#";
    if (path.size() <= prefix.size()) return {};
    for (size_t k = 0; k < prefix.size(); ++k) {
        char16_t c = path[k];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != prefix[k]) return {};
    }
    const size_t a = path.find(u'#', prefix.size());
    if (a == std::u16string::npos) return {};
    const size_t b = path.find(u'#', a + 1);
    if (b == std::u16string::npos || b == a + 1) return {};
    std::u16string port = path.substr(a + 1, b - a - 1);
    if (SocketPath(port).empty()) return {};
    return port;
}

}  // namespace zplat::usbsim

using namespace zplat;

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    KObject* o = LookupHandle(device);
    // The cast also gives null for a null object, so one test covers unknown handles and handles
    // of other kinds.
    auto* dev = dynamic_cast<usbsim::UsbDevice*>(o);
    if (!dev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped || (inSize && !inBuffer) || (outSize && !outBuffer)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (bytesReturned) *bytesReturned = 0;
    if (code != IOCTL_USBPRINT_VENDOR_SET_COMMAND && code != IOCTL_USBPRINT_VENDOR_GET_COMMAND) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (inSize < 1) {  // the request code is the first input byte
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* in = static_cast<const uint8_t*>(inBuffer);
    // Held for the whole transfer, including a GET's wait, so a second control on this handle
    // queues behind it.
    std::lock_guard<std::mutex> g(dev->mu);
    if (!dev->channel.IsOpen()) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    if (code == IOCTL_USBPRINT_VENDOR_SET_COMMAND) {
        if (!dev->channel.VendorSet(in[0], in + 1, inSize - 1)) {
            SetLastError(dev->channel.IsOpen() ? ERROR_GEN_FAILURE : ERROR_DEVICE_NOT_CONNECTED);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // Tells an empty reply, which succeeds with n = 0, from no reply at all.
    bool replied = false;
    const size_t n = dev->channel.VendorGet(in[0], in + 1, inSize - 1, static_cast<uint8_t*>(outBuffer), outSize,
                                            usbsim::kVendorReplyMs, &replied);
    if (!replied) {
        SetLastError(dev->channel.IsOpen() ? ERROR_SEM_TIMEOUT : ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    if (bytesReturned) *bytesReturned = static_cast<DWORD>(n);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
