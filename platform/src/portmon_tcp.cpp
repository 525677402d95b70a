// Raw TCP ports ("IP_<address>"): one connection per document to the port's
// configured host and port number (9100 unless configured with XcvDataW
// "ConfigPort"). Connecting, each write and each read are bounded by the
// port's time-outs; a printer that refuses, resets or stops reading gives a
// failed call with the reason, never a wait without end.
#include "portmon_internal.h"

#include "win32/kernel.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zplat::portmon {

namespace {


DWORD SocketError(int e) {
    switch (e) {
        case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
        case ECONNRESET: case EPIPE: case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ENETUNREACH: case EHOSTUNREACH: return ERROR_BAD_NET_NAME;
        default: return ERROR_WRITE_FAULT;
    }
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

class TcpPort : public PortObject {
public:
    using PortObject::PortObject;
    ~TcpPort() override { Disconnect(); }

    bool StartDoc(const std::u16string&, DWORD, const DOC_INFO_1W*) override {
        if (inDoc_) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        if (!Connect()) return false;
        inDoc_ = true;
        return true;
    }

    bool Write(const BYTE* data, DWORD size, DWORD* written) override {
        if (fd_ < 0) {
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        const uint64_t deadline = NowMs() + timeouts_.writeMs;
        DWORD done = 0;
        while (done < size) {
            const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<DWORD>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!PollUntil(fd_, POLLOUT, deadline)) {
                    // The printer stopped taking bytes: what went out counts.
                    *written = done;
                    if (done > 0) return true;
                    SetLastError(ERROR_TIMEOUT);
                    return false;
                }
                continue;
            }
            const int e = n < 0 ? errno : EPIPE;
            *written = done;
            Disconnect();
            SetLastError(SocketError(e));
            return false;
        }
        *written = done;
        return true;
    }

    bool Read(BYTE* out, DWORD size, DWORD* read) override {
        if (fd_ < 0) {
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        if (size == 0) return true;
        if (!PollUntil(fd_, POLLIN, NowMs() + timeouts_.readMs)) return true;  // nothing came
        for (;;) {
            const ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
            if (n > 0) {
                *read = static_cast<DWORD>(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            const int e = n < 0 ? errno : ECONNRESET;
            Disconnect();
            SetLastError(SocketError(e));
            return false;
        }
    }

    bool EndDoc() override {
        inDoc_ = false;
        if (fd_ < 0) return true;
        // Let the printer see the end of the job; then read what it still
        // sends until it closes, so that closing with unread bytes can't
        // reset the connection before it has taken the job's end. Its close
        // is the sign that it took the job: a printer that has not closed
        // within the write time-out has not (yet) taken the end, and the
        // document fails.
        ::shutdown(fd_, SHUT_WR);
        const uint64_t deadline = NowMs() + timeouts_.writeMs;
        BYTE sink[4096];
        int failure = ETIMEDOUT;
        while (PollUntil(fd_, POLLIN, deadline)) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            // A reset means the printer did not take the end of the job (the
            // bytes may have been buffered here only); a close is the end.
            failure = n < 0 ? errno : 0;
            break;
        }
        if (!failure) {
            int pending = 0;
            socklen_t len = sizeof pending;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) failure = pending;
        }
        Disconnect();
        if (failure) {
            SetLastError(SocketError(failure));
            return false;
        }
        return true;
    }
    void Close() override { Disconnect(); }

private:
    bool Connect() {
        TcpConfig cfg;
        if (!LoadTcpConfig(name_, &cfg)) {
            SetLastError(ERROR_UNKNOWN_PORT);
            return false;
        }
        if (cfg.protocol != 1) {  // only raw printing
            SetLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        if (cfg.port == 0 || cfg.port > 65535) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* res = nullptr;
        const std::string host = Narrow(cfg.host), service = std::to_string(cfg.port);
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
            SetLastError(ERROR_BAD_NET_NAME);
            return false;
        }
        const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ::freeaddrinfo(res);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
        ::freeaddrinfo(res);
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && err == EINPROGRESS) {
            if (!PollUntil(fd, POLLOUT, NowMs() + timeouts_.connectMs)) {
                ::close(fd);
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        if (err != 0) {
            ::close(fd);
            SetLastError(SocketError(err));
            return false;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        return true;
    }

    void Disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

}  // namespace

std::unique_ptr<PortObject> NewTcpPort(const std::u16string& name) { return std::make_unique<TcpPort>(name); }

}  // namespace zplat::portmon
