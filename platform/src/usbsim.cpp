// The simulated USB channel: framing over a Unix-domain stream socket per
// port, the host's end (job bytes out, bulk-in reads, vendor commands) and
// the printer's listening end. See zplat/usbsim.h for the protocol.
#include "zplat/usbsim.h"

#include "zplat/hooks.h"
#include "zplat/root.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zplat::usbsim {

namespace {

// A bounded wait: the first poll is short; a clock that moved on by itself
// meanwhile keeps real time, and the wait then blocks in poll() for the rest
// of the time (in steps, so that a clock running faster than real time is
// read again). A clock that stood still is a fake one: it is moved on by a
// step per short poll, so tests never sleep through a wait.
constexpr int kRealPollMs = 1;
constexpr uint64_t kStepMs = 5;
constexpr uint64_t kRealStepMs = 50;
// Once a frame has started, the rest of it must come within this.
constexpr uint32_t kFrameRestMs = 5000;

uint64_t Now() { return CurrentClock().NowMs(); }

// Polls fd for events until deadline (clock time). True when ready.
bool PollUntil(int fd, short events, uint64_t deadline) {
    bool realTime = false;
    for (;;) {
        pollfd p{fd, events, 0};
        const uint64_t before = Now();
        const bool last = before >= deadline;
        const int wait = last ? 0 : realTime ? static_cast<int>(std::min<uint64_t>(deadline - before, kRealStepMs))
                                             : kRealPollMs;
        const int r = ::poll(&p, 1, wait);
        if (r > 0) return true;  // ready, or an error/hang-up the caller sees
        if (r < 0 && errno != EINTR) return true;
        if (last) return false;
        realTime = Now() > before;
        if (!realTime) CurrentClock().SleepMs(static_cast<DWORD>(kStepMs));
    }
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool KnownType(uint8_t t) {
    switch (t) {
        case kData: case kStatusQuery: case kVendorSet: case kVendorGet: case kEndOfJob: case kReset:
        case kReadData: case kVendorReply: case kEndOfJobAck:
            return true;
        default:
            return false;
    }
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

int NewSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd;
}

bool ValidPortName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

std::string SocketPath(const std::string& portName) {
    if (!ValidPortName(portName)) return {};
    return RootDir() + "/.usb/" + portName + ".sock";
}

std::string SocketPath(const std::u16string& portName) {
    std::string narrow;
    for (char16_t c : portName) {
        if (c > 0x7F) return {};
        narrow.push_back(static_cast<char>(c));
    }
    return SocketPath(narrow);
}

// ---- Connection ------------------------------------------------------------

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Connection::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Connection::Abort() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    Close();
}

bool Connection::WaitIo(short events, uint64_t deadline) { return fd_ >= 0 && PollUntil(fd_, events, deadline); }

bool Connection::SendFrame(uint8_t type, const uint8_t* data, size_t size, uint32_t timeoutMs) {
    if (fd_ < 0 || size > kMaxFrameData || (size > 0 && !data)) return false;
    uint8_t head[kFrameHeaderSize];
    head[0] = type;
    PutLe32(head + 1, static_cast<uint32_t>(size));
    const size_t total = kFrameHeaderSize + size;
    size_t sent = 0;
    uint64_t deadline = Now() + timeoutMs;
    bool extended = false;
    while (sent < total) {
        const uint8_t* p = sent < kFrameHeaderSize ? head + sent : data + (sent - kFrameHeaderSize);
        const size_t n = sent < kFrameHeaderSize ? kFrameHeaderSize - sent : total - sent;
        const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Close();
            return false;
        }
        if (!WaitIo(POLLOUT, deadline)) {
            if (sent == 0) return false;  // nothing sent: the stream is intact
            if (extended) {               // a frame cut in two can't be mended
                Abort();
                return false;
            }
            extended = true;
            deadline = Now() + std::max<uint32_t>(timeoutMs, kFrameRestMs);
        }
    }
    return true;
}

bool Connection::ReadExact(uint8_t* out, size_t size, uint64_t deadline, bool* timedOut) {
    size_t got = 0;
    *timedOut = false;
    while (got < size) {
        const ssize_t r = ::recv(fd_, out + got, size - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return false;  // closed
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!WaitIo(POLLIN, deadline)) {
            *timedOut = true;
            return false;
        }
    }
    return true;
}

ReadResult Connection::ReadFrame(Frame* frame, uint32_t timeoutMs) {
    if (fd_ < 0) return ReadResult::Closed;
    if (!WaitIo(POLLIN, Now() + timeoutMs)) return ReadResult::Timeout;
    uint8_t head[kFrameHeaderSize];
    bool timedOut = false;
    // Something is there: the frame's rest must follow soon.
    if (!ReadExact(head, 1, Now() + kFrameRestMs, &timedOut)) return timedOut ? ReadResult::Error : ReadResult::Closed;
    if (!ReadExact(head + 1, kFrameHeaderSize - 1, Now() + kFrameRestMs, &timedOut)) return ReadResult::Error;
    const uint32_t length = GetLe32(head + 1);
    if (!KnownType(head[0]) || length > kMaxFrameData) return ReadResult::Error;
    frame->type = head[0];
    frame->data.resize(length);
    if (length > 0 && !ReadExact(frame->data.data(), length, Now() + kFrameRestMs, &timedOut)) return ReadResult::Error;
    return ReadResult::Frame;
}

// ---- Host side -------------------------------------------------------------

bool HostChannel::Connect(const std::string& portName, uint32_t timeoutMs) {
    const std::string path = SocketPath(portName);
    if (path.empty()) return false;
    return ConnectPath(path, timeoutMs);
}

bool HostChannel::ConnectPath(const std::string& socketPath, uint32_t timeoutMs) {
    Close();
    sockaddr_un addr;
    if (!FillAddress(socketPath, &addr)) return false;
    const uint64_t deadline = Now() + timeoutMs;
    for (;;) {
        const int fd = NewSocket();
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            conn_ = Connection(fd);
            return true;
        }
        ::close(fd);
        const uint64_t now = Now();
        if (now >= deadline) return false;
        // Nobody listens yet: wait a step and try again.
        CurrentClock().SleepMs(static_cast<DWORD>(std::min<uint64_t>(10, deadline - now)));
    }
}

void HostChannel::Close() {
    conn_.Close();
    readQueue_.clear();
    readOffset_ = 0;
    vendorReplies_.clear();
    endAcks_ = 0;
}

size_t HostChannel::Write(const uint8_t* data, size_t size, uint32_t timeoutMs) {
    if (!conn_.IsOpen() || (size > 0 && !data)) return 0;
    const uint64_t deadline = Now() + timeoutMs;
    size_t done = 0;
    while (done < size) {
        const size_t n = std::min(kDataChunk, size - done);
        const uint64_t now = Now();
        const uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
        if (!conn_.SendFrame(kData, data + done, n, left)) break;
        done += n;
        // Replies the printer sends while it takes job bytes are kept.
        Pump(0);
    }
    return done;
}

bool HostChannel::Pump(uint32_t timeoutMs) {
    uint32_t wait = timeoutMs;
    for (;;) {
        Frame f;
        const ReadResult r = conn_.ReadFrame(&f, wait);
        if (r == ReadResult::Timeout) return true;
        if (r != ReadResult::Frame) {
            conn_.Close();
            return false;
        }
        if (f.type == kReadData) {
            if (!f.data.empty()) readQueue_.push_back(std::move(f.data));
        } else if (f.type == kVendorReply) {
            vendorReplies_.push_back(std::move(f.data));
        } else if (f.type == kEndOfJobAck) {
            ++endAcks_;
        }
        // Anything else from the printer carries nothing for the host.
        wait = 0;  // then take what else is already there, without waiting
    }
}

size_t HostChannel::Read(uint8_t* out, size_t max, uint32_t timeoutMs) {
    if (max == 0 || !out) return 0;
    const uint64_t deadline = Now() + timeoutMs;
    while (readQueue_.empty()) {
        if (!conn_.IsOpen()) return 0;
        const uint64_t now = Now();
        const uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
        Pump(left);
        if (left == 0) break;
    }
    if (readQueue_.empty()) return 0;
    std::vector<uint8_t>& front = readQueue_.front();
    const size_t n = std::min(max, front.size() - readOffset_);
    std::memcpy(out, front.data() + readOffset_, n);
    readOffset_ += n;
    if (readOffset_ >= front.size()) {
        readQueue_.pop_front();
        readOffset_ = 0;
    }
    return n;
}

bool HostChannel::SendStatusQuery(const uint8_t* query, size_t size) {
    return conn_.SendFrame(kStatusQuery, query, size);
}

bool HostChannel::VendorSet(uint8_t request, const uint8_t* data, size_t size) {
    if (size > kMaxFrameData - 5) return false;
    std::vector<uint8_t> f(5 + size);
    PutLe32(f.data(), nextId_++);
    f[4] = request;
    if (size) std::memcpy(f.data() + 5, data, size);
    return conn_.SendFrame(kVendorSet, f.data(), f.size());
}

size_t HostChannel::VendorGet(uint8_t request, const uint8_t* data, size_t size, uint8_t* out, size_t max,
                              uint32_t timeoutMs, bool* replied) {
    if (replied) *replied = false;
    if (size > kMaxFrameData - 5) return 0;
    const uint32_t id = nextId_++;
    std::vector<uint8_t> f(5 + size);
    PutLe32(f.data(), id);
    f[4] = request;
    if (size) std::memcpy(f.data() + 5, data, size);
    if (!conn_.SendFrame(kVendorGet, f.data(), f.size())) return 0;
    const uint64_t deadline = Now() + timeoutMs;
    for (;;) {
        while (!vendorReplies_.empty()) {
            std::vector<uint8_t> r = std::move(vendorReplies_.front());
            vendorReplies_.pop_front();
            if (r.size() < 4 || GetLe32(r.data()) != id) continue;  // a late reply to an earlier request
            if (replied) *replied = true;
            const size_t n = std::min(max, r.size() - 4);
            if (n && out) std::memcpy(out, r.data() + 4, n);
            return out ? n : 0;
        }
        if (!conn_.IsOpen()) return 0;
        const uint64_t now = Now();
        if (now >= deadline) {
            Pump(0);
            if (vendorReplies_.empty()) return 0;
            continue;
        }
        Pump(static_cast<uint32_t>(deadline - now));
    }
}

bool HostChannel::EndOfJob() { return conn_.SendFrame(kEndOfJob, nullptr, 0); }

HostChannel::EndResult HostChannel::EndOfJobTaken(uint32_t timeoutMs) {
    endAcks_ = 0;  // answers to ends nobody waited for carry nothing
    if (!conn_.SendFrame(kEndOfJob, nullptr, 0, timeoutMs)) return EndResult::NotTaken;
    const uint64_t deadline = Now() + timeoutMs;
    for (;;) {
        // An answer counts even when the printer closed right after it.
        if (endAcks_ > 0) {
            --endAcks_;
            return EndResult::Taken;
        }
        if (!conn_.IsOpen()) return EndResult::NotTaken;
        const uint64_t now = Now();
        if (now >= deadline) return EndResult::NoAnswer;
        // Status replies that come meanwhile stay queued for the next read.
        Pump(static_cast<uint32_t>(deadline - now));
    }
}

bool HostChannel::Reset() {
    readQueue_.clear();
    readOffset_ = 0;
    vendorReplies_.clear();
    return conn_.SendFrame(kReset, nullptr, 0);
}

// ---- Device side -----------------------------------------------------------

DeviceListener::~DeviceListener() { Close(); }

bool DeviceListener::Listen(const std::string& portName, std::string* error) {
    const std::string path = SocketPath(portName);
    if (path.empty()) {
        if (error) *error = "not a port name: " + portName;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        if (error) *error = "can't create " + std::filesystem::path(path).parent_path().string() + ": " + ec.message();
        return false;
    }
    return ListenPath(path, error);
}

bool DeviceListener::ListenPath(const std::string& socketPath, std::string* error) {
    Close();
    sockaddr_un addr;
    if (!FillAddress(socketPath, &addr)) {
        if (error) *error = "socket path too long: " + socketPath;
        return false;
    }
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            if (error) *error = socketPath + " exists and is no socket";
            return false;
        }
        const int probe = NewSocket();
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            if (error) *error = "another printer listens at " + socketPath;
            return false;
        }
        ::unlink(socketPath.c_str());
    }
    const int fd = NewSocket();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        if (error) *error = "can't listen at " + socketPath + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    fd_ = fd;
    path_ = socketPath;
    return true;
}

Connection DeviceListener::Accept(uint32_t timeoutMs) {
    if (fd_ < 0) return Connection();
    if (!PollUntil(fd_, POLLIN, Now() + timeoutMs)) return Connection();
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return Connection();
    return Connection(c);
}

void DeviceListener::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    fd_ = -1;
    path_.clear();
}

bool SendReadData(Connection& conn, const uint8_t* data, size_t size) {
    return conn.SendFrame(kReadData, data, size);
}

bool SendEndOfJobAck(Connection& conn) { return conn.SendFrame(kEndOfJobAck, nullptr, 0); }

bool SendVendorReply(Connection& conn, uint32_t requestId, const uint8_t* data, size_t size) {
    if (size > kMaxFrameData - 4) return false;
    std::vector<uint8_t> f(4 + size);
    PutLe32(f.data(), requestId);
    if (size) std::memcpy(f.data() + 4, data, size);
    return conn.SendFrame(kVendorReply, f.data(), f.size());
}

bool ParseVendorFrame(const Frame& frame, uint32_t* requestId, uint8_t* request, std::vector<uint8_t>* data) {
    if ((frame.type != kVendorSet && frame.type != kVendorGet) || frame.data.size() < 5) return false;
    if (requestId) *requestId = GetLe32(frame.data.data());
    if (request) *request = frame.data[4];
    if (data) data->assign(frame.data.begin() + 5, frame.data.end());
    return true;
}

}  // namespace zplat::usbsim
