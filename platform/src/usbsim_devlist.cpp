// The device list of simulated USB printers and the device-interface
// enumeration over it (win32/setupapi.h).
//
// Each attached printer is a file "<root>/.usb/<PORTNAME>.device" holding its
// device path (UTF-8). It is present while "<PORTNAME>.sock" exists: the
// printer removes its socket when it ends, and a stale socket is replaced by
// the next printer on that port.
#include "handles.h"
#include "storage.h"
#include "win32/profile.h"
#include "win32/setupapi.h"
#include "win32/strings.h"
#include "zplat/root.h"
#include "zplat/usbdev.h"
#include "zplat/usbsim.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zplat::usbsim {

namespace {

// Publishes simulated printers and lists them to callers of the SetupDi functions. AttachDevice
// records a port number in the registry and then writes the device file; PresentDevices reads
// those files back and keeps the ports whose socket exists. SetupDiGetClassDevsW copies the
// resulting paths into a DeviceList behind a handle, so a list stays the same while printers come
// and go. SetupDiEnumDeviceInterfaces hands out a position in that list and
// SetupDiGetDeviceInterfaceDetailW turns it back into a path, so interface data belongs to the
// list it came from.
constexpr char16_t kDeviceClassesKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}\\";
constexpr char kDeviceSuffix[] = ".device";

// Empty when SocketPath has no path for the name; AttachDevice and DetachDevice then stop.
std::string DeviceFile(const std::u16string& portName) {
    const std::string sock = SocketPath(portName);
    if (sock.empty()) return {};
    return sock.substr(0, sock.size() - 5) + kDeviceSuffix;  // ".sock" -> ".device"
}

}  // namespace

std::u16string DeviceParametersKey(const std::u16string& devicePath) {
    std::u16string name = devicePath;
    std::replace(name.begin(), name.end(), u'\\', u'#');
    return kDeviceClassesKey + name + u"\\#\\Device Parameters";
}

// Reads the trailing number of a port name: "USB001" gives 1. A name without digits, or with
// anything after them such as "USB1a", gives 0.
uint32_t PortNumberOfName(const std::u16string& portName) {
    uint32_t n = 0;
    bool digits = false;
    for (char16_t c : portName) {
        if (c >= u'0' && c <= u'9') {
            // Digits past the sixth significant one are dropped, which keeps n below 1000000 and
            // free of overflow: "1234567" gives 123456.
            if (n < 100000) n = n * 10 + static_cast<uint32_t>(c - u'0');
            digits = true;
        } else if (digits) {
            return 0;  // digits only at the end
        }
    }
    return n;
}

// The file is written last because it is what makes the device visible: once listed by this call,
// its port number is already in the registry.
bool AttachDevice(const std::u16string& portName, const std::u16string& devicePath, uint32_t portNumber) {
    const std::string file = DeviceFile(portName);
    if (file.empty() || devicePath.empty()) return false;
    int err = 0;
    if (!storage::MakeDirs(RootDir() + "/.usb", &err)) return false;
    HKEY key = nullptr;
    const std::u16string keyName = DeviceParametersKey(devicePath);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD value = portNumber;
    const LSTATUS set =
        RegSetValueExW(key, u"Port Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) return false;
    return storage::ReplaceWhole(file, Utf16ToUtf8(devicePath), 0644, &err);
}

// A file that is already gone is no error. The registry key stays behind.
void DetachDevice(const std::u16string& portName) {
    const std::string file = DeviceFile(portName);
    if (file.empty()) return;
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

std::vector<ListedDevice> PresentDevices() {
    std::vector<ListedDevice> out;
    std::error_code ec;
    const std::filesystem::path dir = RootDir() + "/.usb";
    // The error_code forms make a missing directory end the loop with an empty list instead of
    // throwing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // sizeof counts the terminating zero, hence the - 1: the suffix is 7 characters. The <=
        // also skips a file named just ".device", which has no port name.
        if (name.size() <= sizeof kDeviceSuffix - 1 ||
            name.compare(name.size() - (sizeof kDeviceSuffix - 1), std::string::npos, kDeviceSuffix) != 0)
            continue;
        const std::u16string port = Utf8ToUtf16(name.substr(0, name.size() - (sizeof kDeviceSuffix - 1)));
        const std::string sock = SocketPath(port);
        std::error_code sec;
        if (sock.empty() || !std::filesystem::exists(sock, sec)) continue;
        std::string path;
        if (storage::ReadWhole(it->path().string(), &path) != storage::Read::Ok || path.empty()) continue;
        out.push_back({port, Utf8ToUtf16(path)});
    }
    // Directory order is unspecified; sorting gives callers stable indexes. The order is by text,
    // so "USB10" comes before "USB2".
    std::sort(out.begin(), out.end(),
              [](const ListedDevice& a, const ListedDevice& b) { return a.portName < b.portName; });
    return out;
}

}  // namespace zplat::usbsim

using namespace zplat;

namespace {

struct DeviceList : KObject {
    DeviceList() : KObject(KType::Other) {}
    GUID classGuid{};
    std::vector<std::u16string> paths;
};

// Sets the last error itself, so callers just return on null.
DeviceList* LookupList(HDEVINFO list) {
    auto* l = dynamic_cast<DeviceList*>(LookupHandle(list));
    if (!l) SetLastError(ERROR_INVALID_HANDLE);
    return l;
}

}  // namespace

// Only interface lists of one class are supported. A class other than USB printers still gets a
// valid handle, to an empty list.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR /*enumerator*/, HWND /*parent*/, DWORD flags) {
    if (!(flags & DIGCF_DEVICEINTERFACE) || (flags & (DIGCF_ALLCLASSES | DIGCF_PROFILE)) || !classGuid) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    auto* list = new DeviceList;
    list->classGuid = *classGuid;
    if (*classGuid == GUID_DEVINTERFACE_USBPRINT)
        for (const usbsim::ListedDevice& d : usbsim::PresentDevices()) list->paths.push_back(d.devicePath);
    HANDLE h = RegisterHandle(list);
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA /*deviceInfo*/, const GUID* classGuid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    DeviceList* l = LookupList(list);
    if (!l) return FALSE;
    if (!classGuid || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // A different class ends the enumeration just as an index past the end does, so a caller's
    // loop needs one stop condition.
    if (!(*classGuid == l->classGuid) || index >= l->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = l->classGuid;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = index + 1;  // which interface of the list
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Meant to be called twice: first with a null detail and size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER but fills required, then with a buffer of that size.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA /*deviceInfo*/) {
    DeviceList* l = LookupList(list);
    if (!l) return FALSE;
    // Enumeration stores index + 1, so Reserved 0 marks data it never filled and 1 means paths[0].
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > l->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string& path = l->paths[data->Reserved - 1];
    // Counts bytes, with the terminating zero: a 60-character path needs 122 bytes beyond the
    // offset of DevicePath.
    const DWORD need =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    if (required) *required = need;
    if (!detail) {
        SetLastError(size ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize holds the structure's fixed size; the size of the whole buffer comes in size.
    if (detail->cbSize != SP_DEVICE_INTERFACE_DETAIL_DATA_W_FIXED_SIZE) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    // Checked first so that a handle of another kind is refused instead of closed.
    if (!LookupList(list)) return FALSE;
    return CloseHandle(list);
}
