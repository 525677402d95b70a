// Ports and their monitors' configuration: the port list, adding ports by
// name, and XcvDataW, which plays the standard TCP/IP port monitor for
// "IP_..." ports (configuration record PORT_DATA_1) and the local and USB
// monitors for the others.
#include "spooler_internal.h"

#include "portmon_internal.h"
#include "zplat/spooler.h"

#include "win32/kernel.h"

#include <algorithm>
#include <cstring>

using namespace zplat;
using namespace zplat::spool;

namespace {

enum class PortKind { Unknown, Usb, Tcp, Nul, File, Path };

constexpr char16_t kTcpMonitor[] = u"Standard TCP/IP Port";
constexpr char16_t kLocalMonitor[] = u"Local Port";
constexpr char16_t kUsbMonitor[] = u"USB Monitor";
constexpr DWORD kRawPort = 9100;
constexpr char16_t kDefaultCommunity[] = u"public";

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A dotted IPv4 address: four numbers 0..255 without leading zeros.
bool IsIPv4(const std::u16string& s) {
    int parts = 0;
    size_t i = 0;
    while (i <= s.size()) {
        size_t start = i;
        unsigned value = 0;
        while (i < s.size() && IsDigit(s[i])) {
            value = value * 10 + (s[i] - u'0');
            if (i - start >= 3) return false;
            ++i;
        }
        const size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == u'0')) return false;
        ++parts;
        if (i == s.size()) break;
        if (s[i] != u'.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

PortKind Classify(const std::u16string& name) {
    if (SameName(name, u"NUL")) return PortKind::Nul;
    if (SameName(name, u"FILE:")) return PortKind::File;
    if (name.size() == 6 && StartsWithI(name, u"USB") && IsDigit(name[3]) && IsDigit(name[4]) && IsDigit(name[5]) &&
        name.substr(3) != u"000")
        return PortKind::Usb;
    if (StartsWithI(name, u"IP_") && IsIPv4(name.substr(3))) return PortKind::Tcp;
    // A Windows file path: "X:\" and at least one more character.
    if (name.size() > 3 && ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z')) &&
        name[1] == u':' && name[2] == u'\\' && name.size() < MAX_PATH) {
        for (char16_t c : name) {
            if (c < 0x20 || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|') {
                return PortKind::Unknown;
            }
        }
        return PortKind::Path;
    }
    return PortKind::Unknown;
}

// Ports every machine has.
const std::u16string kBuiltinPorts[] = {u"FILE:", u"NUL"};

std::optional<std::u16string> Builtin(const std::u16string& name) {
    for (const auto& b : kBuiltinPorts) {
        if (SameName(b, name)) return b;
    }
    return std::nullopt;
}

Record NewPortRecord(const std::u16string& name, PortKind kind) {
    Record rec;
    SetStr(rec, "Name", kind == PortKind::Usb ? u"USB" + name.substr(3) : name);
    switch (kind) {
        case PortKind::Tcp:
            SetStr(rec, "Name", u"IP_" + name.substr(3));
            SetStr(rec, "Monitor", kTcpMonitor);
            SetDword(rec, "Protocol", PROTOCOL_RAWTCP_TYPE);
            SetDword(rec, "PortNumber", kRawPort);
            SetStr(rec, "Host", name.substr(3));
            SetStr(rec, "Community", kDefaultCommunity);
            SetDword(rec, "SnmpEnabled", 1);
            SetDword(rec, "SnmpIndex", 1);
            SetDword(rec, "DoubleSpool", 0);
            break;
        case PortKind::Usb: SetStr(rec, "Monitor", kUsbMonitor); break;
        default: SetStr(rec, "Monitor", kLocalMonitor); break;
    }
    return rec;
}

// Adds a port record; the caller holds the lock and has checked the name.
DWORD AddPortLocked(const Record& rec) {
    Table ports = Ports();
    if (Builtin(GetStr(rec, "Name")) || ports.Find(GetStr(rec, "Name"))) return ERROR_ALREADY_EXISTS;
    if (!ports.Put(ports.NextSerial(), rec)) return GetLastError();
    return ERROR_SUCCESS;
}

// Length of a terminated string inside a fixed array, or -1 without a
// terminator.
template <size_t N>
int TermLen(const WCHAR (&arr)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (arr[i] == 0) return static_cast<int>(i);
    }
    return -1;
}

template <size_t N>
void CopyField(WCHAR (&dst)[N], const std::u16string& src) {
    const size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n * sizeof(WCHAR));
    dst[n] = 0;
}

// Checks a PORT_DATA_1 from a caller; ERROR_SUCCESS or why not.
DWORD CheckPortData(const PORT_DATA_1& pd) {
    if (pd.cbSize != sizeof(PORT_DATA_1) || pd.dwVersion != 1) return ERROR_INVALID_PARAMETER;
    if (TermLen(pd.sztPortName) < 0 || TermLen(pd.sztHostAddress) <= 0 || TermLen(pd.sztSNMPCommunity) < 0 ||
        TermLen(pd.sztQueue) < 0 || TermLen(pd.sztIPAddress) < 0)
        return ERROR_INVALID_PARAMETER;
    if (pd.dwProtocol != PROTOCOL_RAWTCP_TYPE && pd.dwProtocol != PROTOCOL_LPR_TYPE) return ERROR_INVALID_PARAMETER;
    if (pd.dwPortNumber == 0 || pd.dwPortNumber > 65535) return ERROR_INVALID_PARAMETER;
    for (const WCHAR* c = pd.sztHostAddress; *c; ++c) {
        if (*c <= 0x20) return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

void StorePortData(Record& rec, const PORT_DATA_1& pd) {
    SetDword(rec, "Protocol", pd.dwProtocol);
    SetDword(rec, "PortNumber", pd.dwPortNumber);
    SetStr(rec, "Host", pd.sztHostAddress);
    SetStr(rec, "Community", pd.sztSNMPCommunity);
    SetStr(rec, "Queue", pd.sztQueue);
    SetDword(rec, "SnmpEnabled", pd.dwSNMPEnabled);
    SetDword(rec, "SnmpIndex", pd.dwSNMPDevIndex);
    SetDword(rec, "DoubleSpool", pd.dwDoubleSpool);
}

void FillPortData(PORT_DATA_1& pd, const Record& rec) {
    std::memset(&pd, 0, sizeof pd);
    CopyField(pd.sztPortName, GetStr(rec, "Name"));
    pd.dwVersion = 1;
    pd.dwProtocol = GetDword(rec, "Protocol", PROTOCOL_RAWTCP_TYPE);
    pd.cbSize = sizeof(PORT_DATA_1);
    const std::u16string host = GetStr(rec, "Host");
    CopyField(pd.sztHostAddress, host);
    CopyField(pd.sztSNMPCommunity, GetStr(rec, "Community"));
    pd.dwDoubleSpool = GetDword(rec, "DoubleSpool");
    CopyField(pd.sztQueue, GetStr(rec, "Queue"));
    if (IsIPv4(host)) CopyField(pd.sztIPAddress, host);
    pd.dwPortNumber = GetDword(rec, "PortNumber", kRawPort);
    pd.dwSNMPEnabled = GetDword(rec, "SnmpEnabled");
    pd.dwSNMPDevIndex = GetDword(rec, "SnmpIndex");
}

// One call on a port's handle; returns the monitor's status.
DWORD XcvPort(SpoolHandle* h, const std::u16string& name, const BYTE* input, DWORD inputSize, BYTE* output,
              DWORD outputSize, DWORD* outputNeeded) {
    const bool known = name == u"GetConfigInfo" || name == u"ConfigPort" || name == u"IPAddress";
    if (!known) return ERROR_INVALID_PARAMETER;
    Table ports = Ports();
    auto e = ports.Find(h->target);
    if (!e || Classify(GetStr(e->rec, "Name")) != PortKind::Tcp) return ERROR_NOT_SUPPORTED;

    if (name == u"GetConfigInfo") {
        if (!input || inputSize < sizeof(CONFIG_INFO_DATA_1)) return ERROR_INVALID_PARAMETER;
        CONFIG_INFO_DATA_1 ci;
        std::memcpy(&ci, input, sizeof ci);
        if (ci.dwVersion != 1) return ERROR_INVALID_LEVEL;
        *outputNeeded = sizeof(PORT_DATA_1);
        if (!output || outputSize < sizeof(PORT_DATA_1)) return ERROR_INSUFFICIENT_BUFFER;
        PORT_DATA_1 pd;
        FillPortData(pd, e->rec);
        std::memcpy(output, &pd, sizeof pd);
        return ERROR_SUCCESS;
    }
    if (name == u"IPAddress") {
        const std::u16string host = GetStr(e->rec, "Host");
        const DWORD need = static_cast<DWORD>((host.size() + 1) * sizeof(WCHAR));
        *outputNeeded = need;
        if (!output || outputSize < need) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(output, host.c_str(), need);
        return ERROR_SUCCESS;
    }
    // ConfigPort
    if (!(h->access & SERVER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
    if (!input || inputSize < sizeof(PORT_DATA_1)) return ERROR_INVALID_PARAMETER;
    PORT_DATA_1 pd;
    std::memcpy(&pd, input, sizeof pd);
    DWORD rc = CheckPortData(pd);
    if (rc != ERROR_SUCCESS) return rc;
    if (pd.sztPortName[0] && !SameName(pd.sztPortName, GetStr(e->rec, "Name"))) return ERROR_INVALID_PARAMETER;
    Lock lock;
    e = ports.Find(h->target);
    if (!e) return ERROR_NOT_SUPPORTED;
    StorePortData(e->rec, pd);
    return ports.Put(e->serial, e->rec) ? ERROR_SUCCESS : GetLastError();
}

// One call on a monitor's handle: "AddPort".
DWORD XcvMonitor(SpoolHandle* h, const std::u16string& name, const BYTE* input, DWORD inputSize) {
    if (name != u"AddPort") return ERROR_INVALID_PARAMETER;
    if (!(h->access & SERVER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
    if (SameName(h->target, kTcpMonitor)) {
        if (!input || inputSize < sizeof(PORT_DATA_1)) return ERROR_INVALID_PARAMETER;
        PORT_DATA_1 pd;
        std::memcpy(&pd, input, sizeof pd);
        DWORD rc = CheckPortData(pd);
        if (rc != ERROR_SUCCESS) return rc;
        const std::u16string port = pd.sztPortName;
        if (Classify(port) != PortKind::Tcp) return ERROR_INVALID_PARAMETER;
        Record rec = NewPortRecord(port, PortKind::Tcp);
        StorePortData(rec, pd);
        Lock lock;
        return AddPortLocked(rec);
    }
    if (SameName(h->target, kLocalMonitor)) {
        // The port name, wide and terminated inside the input.
        if (!input || inputSize < sizeof(WCHAR)) return ERROR_INVALID_PARAMETER;
        std::u16string port;
        const size_t chars = inputSize / sizeof(WCHAR);
        size_t i = 0;
        for (; i < chars; ++i) {
            WCHAR c;
            std::memcpy(&c, input + i * sizeof(WCHAR), sizeof c);
            if (!c) break;
            port += c;
        }
        if (i == chars) return ERROR_INVALID_PARAMETER;
        const PortKind kind = Classify(port);
        if (kind != PortKind::Path && kind != PortKind::Nul && kind != PortKind::File) return ERROR_INVALID_NAME;
        Lock lock;
        return AddPortLocked(NewPortRecord(port, kind));
    }
    return ERROR_NOT_SUPPORTED;
}

}  // namespace

namespace zplat::spool {

bool PortExists(const std::u16string& name, std::u16string* canonical) {
    if (auto b = Builtin(name)) {
        if (canonical) *canonical = *b;
        return true;
    }
    auto e = Ports().Find(name);
    if (!e) return false;
    if (canonical) *canonical = GetStr(e->rec, "Name");
    return true;
}

DWORD EnsurePortLocked(const std::u16string& name, bool addImplicitly, std::u16string* canonical) {
    if (PortExists(name, canonical)) return ERROR_SUCCESS;
    const PortKind kind = Classify(name);
    if (!addImplicitly || kind == PortKind::Unknown) return ERROR_UNKNOWN_PORT;
    Record rec = NewPortRecord(name, kind);
    DWORD rc = AddPortLocked(rec);
    if (rc == ERROR_SUCCESS && canonical) *canonical = GetStr(rec, "Name");
    return rc;
}

}  // namespace zplat::spool

BOOL EnumPortsW(LPWSTR, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned) {
    if (!needed || !returned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    std::vector<std::u16string> names(std::begin(kBuiltinPorts), std::end(kBuiltinPorts));
    for (auto& e : Ports().All()) names.push_back(GetStr(e.rec, "Name"));
    return PackRecords(
        sizeof(PORT_INFO_1W), names.size(),
        [&](Packer& p, BYTE* rec, size_t i) { reinterpret_cast<PORT_INFO_1W*>(rec)->pName = p.Str(names[i]); },
        buffer, size, needed, returned);
}

BOOL AddPortExW(LPWSTR, DWORD level, LPBYTE info, LPWSTR) {
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string name = FromW(reinterpret_cast<const PORT_INFO_1W*>(info)->pName);
    const PortKind kind = Classify(name);
    if (kind == PortKind::Unknown) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    Lock lock;
    DWORD rc = AddPortLocked(NewPortRecord(name, kind));
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

BOOL XcvDataW(HANDLE xcv, LPCWSTR dataName, PBYTE input, DWORD inputSize, PBYTE output, DWORD outputSize,
              PDWORD outputNeeded, PDWORD status) {
    SpoolHandle* h = LookupAny(xcv);
    if (!h) return FALSE;
    if (h->kind != SpoolHandle::Kind::XcvPort && h->kind != SpoolHandle::Kind::XcvMonitor) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!dataName || !outputNeeded || !status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *outputNeeded = 0;
    if ((!input && inputSize) || (!output && outputSize)) {
        *status = ERROR_INVALID_PARAMETER;
        return TRUE;
    }
    const std::u16string name = dataName;
    *status = h->kind == SpoolHandle::Kind::XcvPort
                  ? XcvPort(h, name, input, inputSize, output, outputSize, outputNeeded)
                  : XcvMonitor(h, name, input, inputSize);
    return TRUE;
}

// --- what the port monitors need of the port records ---
namespace zplat::portmon {

Kind ClassifyPort(const std::u16string& name) {
    switch (Classify(name)) {
        case PortKind::Usb: return Kind::Usb;
        case PortKind::Tcp: return Kind::Tcp;
        case PortKind::Nul: return Kind::Nul;
        case PortKind::File: return Kind::File;
        case PortKind::Path: return Kind::Path;
        default: return Kind::Unknown;
    }
}

bool LoadTcpConfig(const std::u16string& portName, TcpConfig* out) {
    auto e = Ports().Find(portName);
    if (!e || Classify(GetStr(e->rec, "Name")) != PortKind::Tcp) return false;
    out->host = GetStr(e->rec, "Host");
    if (out->host.empty()) out->host = GetStr(e->rec, "Name").substr(3);
    out->port = GetDword(e->rec, "PortNumber", kRawPort);
    out->protocol = GetDword(e->rec, "Protocol", PROTOCOL_RAWTCP_TYPE);
    return true;
}

namespace {
std::string FilePortRecordPath() { return Dirs().config + "/fileport.rec"; }
}  // namespace

std::u16string FilePortPath() {
    Record rec;
    if (!ReadRecord(FilePortRecordPath(), &rec)) return {};
    return GetStr(rec, "Path");
}

}  // namespace zplat::portmon

namespace zplat {

bool SetFilePortPath(const std::u16string& windowsPath) {
    Record rec;
    SetStr(rec, "Path", windowsPath);
    Lock lock;
    return WriteRecord(portmon::FilePortRecordPath(), rec);
}

}  // namespace zplat
