// The simulated USB channel between the host (the USB port monitor, the
// vendor-command controls) and the simulated printer.
//
// Transport: one Unix-domain stream socket per port, at
// "<machine root>/.usb/<PORTNAME>.sock" (for example ".usb/USB001.sock").
// The printer listens; every host opener connects. Several hosts may be
// connected at once (the job's port monitor and a capability query).
//
// Protocol: a sequence of frames in both directions, each
//     type   1 byte
//     length 4 bytes, little-endian, at most kMaxFrameData
//     data   `length` bytes
// Host -> printer:
//     kData         job bytes (the bulk-out pipe); the printer reads them as
//                   one stream, the frame boundaries carry no meaning. The
//                   17-byte status query written between units is job data
//                   as well; the printer answers it with kReadData.
//     kStatusQuery  the status query as a frame of its own (data: the query
//                   bytes); answered like the in-band query.
//     kVendorSet    data: request id (u32) + request code (u8) + data; no reply.
//     kVendorGet    data: request id (u32) + request code (u8) + data;
//                   answered by kVendorReply with the same id.
//     kEndOfJob     no data: the host job ends here (the printer closes its
//                   job, as when the connection closes).
//     kReset        no data: soft reset; the printer drops the job in progress
//                   and any reply it still owes.
// Printer -> host:
//     kReadData     bytes for the bulk-in pipe (status replies); one frame is
//                   one transfer: a read returns bytes of one frame at most.
//     kEndOfJobAck  no data: the printer has taken every byte of the job up
//                   to its kEndOfJob (the answer to it).
//     kVendorReply  data: request id (u32) + reply bytes (maybe none).
// A frame with an unknown type or a length above the maximum ends the
// connection. Replies that come after the host stopped waiting stay queued:
// a late status reply is what the next read returns; a late vendor reply is
// dropped by its id.
//
// Timeouts: every wait is bounded and measured with the platform clock
// (GetTickCount's clock, replaceable in tests), polling the socket with short
// real waits, so a host read under a fake clock returns 0 bytes after the
// fake time has passed without the real time it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zplat::usbsim {

enum FrameType : uint8_t {
    kData = 0x01,
    kStatusQuery = 0x02,
    kVendorSet = 0x03,
    kVendorGet = 0x04,
    kEndOfJob = 0x05,
    kReset = 0x06,
    kReadData = 0x81,
    kEndOfJobAck = 0x85,
    kVendorReply = 0x83,
};

inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr uint32_t kMaxFrameData = 16u << 20;
// Job bytes go out in frames of at most this size.
inline constexpr size_t kDataChunk = 64 * 1024;

struct Frame {
    uint8_t type = 0;
    std::vector<uint8_t> data;
};

// The socket path of a port ("USB001" -> "<root>/.usb/USB001.sock"); empty
// for a name that is not a plain port name (letters and digits only, at most
// 32 characters).
std::string SocketPath(const std::string& portName);
std::string SocketPath(const std::u16string& portName);

// Outcome of a frame read.
enum class ReadResult { Frame, Timeout, Closed, Error };

// One end of a connection: framing over a connected socket. Owns the socket.
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close();
    // Closes at once, dropping unsent data (a reset as the other side sees it).
    void Abort();

    // Sends one whole frame, waiting up to timeoutMs for the socket to take it
    // (a frame that was started is always finished, bounded by the same wait
    // again). False when the connection failed or nothing could be sent.
    bool SendFrame(uint8_t type, const uint8_t* data, size_t size, uint32_t timeoutMs = 5000);
    // Reads the next frame, waiting up to timeoutMs (0: only what is there).
    ReadResult ReadFrame(Frame* frame, uint32_t timeoutMs);

private:
    bool WaitIo(short events, uint64_t deadline);
    bool ReadExact(uint8_t* out, size_t size, uint64_t deadline, bool* timedOut);
    int fd_ = -1;
};

// ---- Host side -------------------------------------------------------------
//
// How the platform's USB pieces map onto it:
//   port monitor OpenPort/StartDocPort  Connect (bounded wait for the printer)
//   WritePort                           Write: the bytes taken, 0 when the
//                                       printer took none within the time-out
//   ReadPort                            Read: 0 bytes when nothing came
//   EndDocPort                          EndOfJobTaken (ClosePort: Close)
//   vendor SET / GET controls           VendorSet / VendorGet with the input
//                                       buffer's first byte as the request code
//                                       and the rest as its data

// The host's end of a port: the port monitor opens it per job, the vendor
// command controls per device handle. Not thread-safe; one user at a time.
class HostChannel {
public:
    HostChannel() = default;
    ~HostChannel() = default;
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    // Connects to the port's socket, retrying until the printer listens or
    // timeoutMs has passed. False when no printer answered.
    bool Connect(const std::string& portName, uint32_t timeoutMs);
    bool ConnectPath(const std::string& socketPath, uint32_t timeoutMs);
    bool IsOpen() const { return conn_.IsOpen(); }
    void Close();

    // Writes job bytes (the bulk-out pipe). Returns the bytes taken: all of
    // them, fewer when the printer stopped reading for timeoutMs, 0 when it
    // took none or the connection is gone (IsOpen() then tells which).
    size_t Write(const uint8_t* data, size_t size, uint32_t timeoutMs);
    // Reads bulk-in bytes: up to max bytes of the next pending transfer,
    // waiting up to timeoutMs; 0 when nothing came.
    size_t Read(uint8_t* out, size_t max, uint32_t timeoutMs);
    // Sends the status query as a frame of its own.
    bool SendStatusQuery(const uint8_t* query, size_t size);
    // Vendor commands: the request code and its data.
    bool VendorSet(uint8_t request, const uint8_t* data, size_t size);
    // Sends a GET and waits up to timeoutMs for its reply; returns the reply
    // bytes copied (at most max), 0 when no reply came. *replied tells an
    // empty reply from none.
    size_t VendorGet(uint8_t request, const uint8_t* data, size_t size, uint8_t* out, size_t max, uint32_t timeoutMs,
                     bool* replied = nullptr);
    bool EndOfJob();
    // Sends the end of the job and waits up to timeoutMs for the printer to
    // answer that it has taken the job. Taken: it answered; NotTaken: the
    // connection ended first (the printer reset or went away); NoAnswer:
    // nothing came within the time.
    enum class EndResult { Taken, NotTaken, NoAnswer };
    EndResult EndOfJobTaken(uint32_t timeoutMs);
    bool Reset();

private:
    // Takes frames that arrived into the queues; waits up to timeoutMs for
    // the first one. False when the connection ended.
    bool Pump(uint32_t timeoutMs);
    Connection conn_;
    std::deque<std::vector<uint8_t>> readQueue_;  // kReadData transfers
    size_t readOffset_ = 0;                        // into readQueue_.front()
    std::deque<std::vector<uint8_t>> vendorReplies_;
    int endAcks_ = 0;  // end-of-job answers not yet waited for
    uint32_t nextId_ = 1;
};

// ---- Device side -----------------------------------------------------------

// The printer's listening socket of one port.
class DeviceListener {
public:
    DeviceListener() = default;
    ~DeviceListener();
    DeviceListener(const DeviceListener&) = delete;
    DeviceListener& operator=(const DeviceListener&) = delete;

    // Creates "<root>/.usb" and listens at the port's path (a stale socket
    // file left by a dead printer is replaced; a live one is an error).
    bool Listen(const std::string& portName, std::string* error);
    bool ListenPath(const std::string& socketPath, std::string* error);
    // Waits up to timeoutMs for a host; an unopened Connection when none came.
    Connection Accept(uint32_t timeoutMs);
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    // Stops listening and removes the socket file.
    void Close();

private:
    int fd_ = -1;
    std::string path_;
};

// Device-side replies.
bool SendReadData(Connection& conn, const uint8_t* data, size_t size);
bool SendEndOfJobAck(Connection& conn);
bool SendVendorReply(Connection& conn, uint32_t requestId, const uint8_t* data, size_t size);
// Splits kVendorSet / kVendorGet data into its parts; false when too short.
bool ParseVendorFrame(const Frame& frame, uint32_t* requestId, uint8_t* request, std::vector<uint8_t>* data);

}  // namespace zplat::usbsim
