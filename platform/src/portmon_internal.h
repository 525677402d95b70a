// Port monitors and the despooler: inner workings shared by their sources.
//
// One port monitor table serves every port of the spooler; pfnOpenPort picks
// the kind of port from its name:
//   "NUL"            takes and drops every byte
//   "FILE:"          a file: the job's output file, else the path configured
//                    for the port (zplat::SetFilePortPath)
//   "X:\..."         a local file port: the file of that name
//   "IP_<address>"   raw TCP to the port's configured host and port number
//   "USBnnn"         the simulated USB channel (zplat/usbsim.h)
// A port handle is a PortObject registered in a process-wide set, so a stale
// or foreign handle is refused with ERROR_INVALID_HANDLE.
#pragma once

#include "win32/winsplp.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zplat::portmon {

enum class Kind { Unknown, Usb, Tcp, Nul, File, Path };

// The kind of a port name (spooler_ports.cpp).
Kind ClassifyPort(const std::u16string& name);

// What a port remembers of the port's configuration for a connection.
struct TcpConfig {
    std::u16string host;
    DWORD port = 9100;
    DWORD protocol = 1;  // PROTOCOL_RAWTCP_TYPE
};
// The configuration of a TCP/IP port from its record; false when the port
// is not known (spooler_ports.cpp).
bool LoadTcpConfig(const std::u16string& portName, TcpConfig* out);
// The Windows path configured for "FILE:", empty when none (spooler_ports.cpp).
std::u16string FilePortPath();

// Time-outs in milliseconds.
struct Timeouts {
    DWORD connectMs;
    DWORD readMs;
    DWORD writeMs;
};
Timeouts DefaultTimeouts();
// How long a USB port waits for its printer to appear when a document
// starts (a configured connect time-out, else a short one).
DWORD UsbAttachMs();

// One open port.
class PortObject {
public:
    explicit PortObject(std::u16string name) : name_(std::move(name)), timeouts_(DefaultTimeouts()) {}
    virtual ~PortObject() = default;
    PortObject(const PortObject&) = delete;
    PortObject& operator=(const PortObject&) = delete;

    // Each sets the last error when it fails.
    virtual bool StartDoc(const std::u16string& printer, DWORD jobId, const DOC_INFO_1W* doc) = 0;
    virtual bool Write(const BYTE* data, DWORD size, DWORD* written) = 0;
    virtual bool Read(BYTE* out, DWORD size, DWORD* read);
    virtual bool EndDoc() = 0;
    // Called before the object is destroyed by pfnClosePort.
    virtual void Close() {}

    void SetTimeouts(const COMMTIMEOUTS& cto);
    const std::u16string& Name() const { return name_; }

protected:
    std::u16string name_;
    Timeouts timeouts_;
    bool inDoc_ = false;
};

std::unique_ptr<PortObject> NewNulPort(const std::u16string& name);
std::unique_ptr<PortObject> NewFilePort(const std::u16string& name, Kind kind);
std::unique_ptr<PortObject> NewTcpPort(const std::u16string& name);
std::unique_ptr<PortObject> NewUsbPort(const std::u16string& name);

// The spooler's port monitor table (every member a port needs; enumeration,
// adding and configuring ports go through the spooler's own calls).
MONITOR* PortMonitorTable();

// Polls fd for events until the clock reaches deadline (GetTickCount64's
// clock), in short real steps that also move a fake clock on. True when the
// socket is ready or has an error to report.
bool PollUntil(int fd, short events, uint64_t deadline);
uint64_t NowMs();

}  // namespace zplat::portmon

namespace zplat::despool {
// EndDocPrinter of a complete job (spooler_jobs.cpp): wakes the background
// despooler of this process when it is on.
void JobCompleted(DWORD jobId);
}  // namespace zplat::despool
