// The simulated printer's runtime: the listeners, a thread per connection,
// the job each connection carries (fed unit by unit to the stream decoder,
// pages written as they complete), status and vendor replies, faults, the
// control socket and the signals.
#include "server.h"

#include "zdecode/stream.h"
#include "zplat/usbdev.h"
#include "zplat/usbsim.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
namespace usb = zplat::usbsim;

namespace zprn {

namespace {

// The printer's USB vendor and product, as its device path shows them.
constexpr char16_t kUsbHardwareId[] = u"vid_4b1d&pid_9c02";

// The printer's record of a job (printer.json), in the order it is written.
using Json = nlohmann::ordered_json;

// Lock-free atomics: safe to set in a signal handler and to read from any thread.
std::atomic<int> g_stopSignal{0};
std::atomic<int> g_reloadSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Both handlers do nothing but store a flag, since little else is allowed in a signal handler.
// Printer::Stopping() reads the stop flag, and the loop in Printer::Run() takes the reload flag
// and clears it.
void OnStop(int) { g_stopSignal.store(1); }
void OnReload(int) { g_reloadSignal.store(1); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Writes the text to a sibling .tmp file and renames it over the target, so a reader finds the old
// content or the new, not a half-written file. The temporary file is in the same folder because a
// rename can't cross file systems.
bool WriteFileAtomic(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    {
        // The inner block ends the stream's life before the rename, so the buffered text is
        // flushed and the file closed by then.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// Sends all n bytes or returns false. Each send is non-blocking and poll does the waiting, so a
// peer that stops reading holds the caller for a limited time. MSG_NOSIGNAL turns a closed peer
// into an error return instead of SIGPIPE. With n = 0 it returns true at once.
bool SendAllFd(int fd, const uint8_t* p, size_t n) {
    size_t done = 0;
    int idle = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            done += static_cast<size_t>(w);
            // Any progress restarts the count, so a slow peer that keeps reading is not cut off
            // however long the whole send takes.
            idle = 0;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd pf{fd, POLLOUT, 0};
        // Only a timed-out poll counts as idle. When poll reports an error or hang-up the loop
        // goes round, and the next send returns the actual error.
        if (::poll(&pf, 1, 100) == 0 && ++idle > 50) return false;  // 5 s without progress
    }
    return true;
}

// ---- Links: what a job reads from and replies to --------------------------

struct Input {
    // Timeout is the default and means "nothing to act on"; Serve() simply loops on it. The links
    // also use it for input they choose to ignore.
    enum Kind { Data, Query, VendorSet, VendorGet, EndOfJob, Reset, Timeout, Closed } kind = Timeout;
    // The payload of Data, Query and the vendor kinds; empty for the others.
    Bytes data;
    // id and request are set for vendor commands only. Job::Vendor() hands id back with the reply
    // and records request.
    uint32_t id = 0;
    uint8_t request = 0;
};

class Link {
public:
    virtual ~Link() = default;
    virtual Input Next(int timeoutMs) = 0;  // the receiving thread only
    // Replies come from the receiving thread and from the decoding thread:
    // one at a time, so frames never interleave.
    bool SendBulkIn(const Bytes& b) {
        std::lock_guard<std::mutex> g(sendMu_);
        return DoSendBulkIn(b);
    }
    bool SendVendorReply(uint32_t id, const Bytes& b) {
        std::lock_guard<std::mutex> g(sendMu_);
        return DoSendVendorReply(id, b);
    }
    // Tells the host that the job up to its end-of-job has been taken.
    bool SendEndOfJobAck() {
        std::lock_guard<std::mutex> g(sendMu_);
        return DoSendEndOfJobAck();
    }
    // The printer resets the connection (the receiving thread only).
    void Abort() {
        std::lock_guard<std::mutex> g(sendMu_);
        DoAbort();
    }
    virtual const char* Transport() const = 0;

protected:
    virtual bool DoSendBulkIn(const Bytes& b) = 0;
    virtual bool DoSendVendorReply(uint32_t id, const Bytes& b) = 0;
    virtual bool DoSendEndOfJobAck() { return false; }
    virtual void DoAbort() = 0;

private:
    std::mutex sendMu_;
};

// A raw TCP connection; owns the descriptor. The byte stream has no frames, so Next() yields just
// Data, Timeout or Closed, and status queries have to be found among the job bytes by
// Job::Consume().
class TcpLink : public Link {
public:
    explicit TcpLink(int fd) : fd_(fd) {}
    ~TcpLink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    Input Next(int timeoutMs) override {
        Input in;
        // After DoAbort() the descriptor is -1, and the link reads as closed from then on.
        if (fd_ < 0) return in.kind = Input::Closed, in;
        pollfd pf{fd_, POLLIN, 0};
        const int r = ::poll(&pf, 1, timeoutMs);
        // A poll error other than EINTR falls through, so that recv reports it and the link ends
        // as Closed.
        if (r == 0 || (r < 0 && errno == EINTR)) return in;
        uint8_t buf[65536];
        // Non-blocking, because a wakeup from poll does not guarantee that bytes are there. A
        // return of 0 is the peer's orderly end and becomes Closed below.
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            in.kind = Input::Data;
            in.data.assign(buf, buf + n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            in.kind = Input::Timeout;
        } else {
            in.kind = Input::Closed;
        }
        return in;
    }
    const char* Transport() const override { return "tcp"; }

protected:
    bool DoSendBulkIn(const Bytes& b) override { return fd_ >= 0 && SendAllFd(fd_, b.data(), b.size()); }
    // Plain TCP carries no vendor commands: Next() never produces one here, so there is nothing to
    // reply to.
    bool DoSendVendorReply(uint32_t, const Bytes&) override { return false; }
    void DoAbort() override {
        if (fd_ < 0) return;
        linger l{1, 0};  // close with a reset, not an orderly end
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        // Makes a second abort harmless: Job::Enqueue() and Serve() may both call it for one
        // fault. It also keeps the destructor from closing a descriptor number that may have been
        // reused by then.
        fd_ = -1;
    }

private:
    int fd_;
};

class UsbLink : public Link {
public:
    explicit UsbLink(usb::Connection c) : conn_(std::move(c)) {}
    Input Next(int timeoutMs) override {
        Input in;
        usb::Frame f;
        const usb::ReadResult r = conn_.ReadFrame(&f, static_cast<uint32_t>(timeoutMs));
        if (r == usb::ReadResult::Timeout) return in;
        // Any result other than a frame or a timeout ends the connection.
        if (r != usb::ReadResult::Frame) return in.kind = Input::Closed, in;
        switch (f.type) {
            case usb::kData: in.kind = Input::Data; in.data = std::move(f.data); break;
            case usb::kStatusQuery: in.kind = Input::Query; in.data = std::move(f.data); break;
            case usb::kVendorSet:
            case usb::kVendorGet:
                in.kind = f.type == usb::kVendorSet ? Input::VendorSet : Input::VendorGet;
                // A vendor frame that can't be parsed is turned into a Timeout, so the command is
                // skipped and the connection goes on.
                if (!usb::ParseVendorFrame(f, &in.id, &in.request, &in.data)) in.kind = Input::Timeout;
                break;
            case usb::kEndOfJob: in.kind = Input::EndOfJob; break;
            case usb::kReset: in.kind = Input::Reset; break;
            default: in.kind = Input::Timeout; break;  // printer-to-host types carry nothing here
        }
        return in;
    }
    const char* Transport() const override { return "usb"; }

protected:
    // Replies go out on a duplicate of the socket: a send that fails (the
    // host has gone away meanwhile) closes only the duplicate, so the job
    // bytes the host sent before it went are still read and decoded.
    bool DoSendBulkIn(const Bytes& b) override {
        usb::Connection out(conn_.IsOpen() ? ::fcntl(conn_.Fd(), F_DUPFD_CLOEXEC, 0) : -1);
        return out.IsOpen() && usb::SendReadData(out, b.data(), b.size());
    }
    bool DoSendVendorReply(uint32_t id, const Bytes& b) override {
        usb::Connection out(conn_.IsOpen() ? ::fcntl(conn_.Fd(), F_DUPFD_CLOEXEC, 0) : -1);
        return out.IsOpen() && usb::SendVendorReply(out, id, b.data(), b.size());
    }
    bool DoSendEndOfJobAck() override {
        usb::Connection out(conn_.IsOpen() ? ::fcntl(conn_.Fd(), F_DUPFD_CLOEXEC, 0) : -1);
        return out.IsOpen() && usb::SendEndOfJobAck(out);
    }
    void DoAbort() override { conn_.Abort(); }

private:
    usb::Connection conn_;
};

// Stands in for a connection when the job comes from a file. Printer::ServeFile() passes the bytes
// to the job directly, so Next() has nothing to give. Replies are dropped and reported as sent.
class NullLink : public Link {
public:
    Input Next(int) override { return Input{Input::Closed, {}, 0, 0}; }
    const char* Transport() const override { return "file"; }

protected:
    bool DoSendBulkIn(const Bytes&) override { return true; }
    bool DoSendVendorReply(uint32_t, const Bytes&) override { return true; }
    void DoAbort() override {}
};

// Tells whether the text occurs anywhere in the bytes, compared byte for byte with case counting.
// The terminating zero of the text is not part of the match.
bool Contains(const Bytes& b, const char* text) {
    const size_t n = std::strlen(text);
    return std::search(b.begin(), b.end(), text, text + n) != b.end();
}

// ---- A job: the bytes between connection start / end of job ----------------
//
// The receiving thread takes bytes off the connection and queues them; a
// decoding thread per job feeds them to the stream decoder and writes the
// pages. So the printer takes a job as fast as it comes, as a printer with
// memory does. Where the stream position matters (a status query between
// units, a fault inside a page) the receiving thread waits until the
// decoder has caught up.
class Job {
public:
    // Creates nothing yet. The job number, folder, parser and thread come with the first job byte,
    // in Start(), so a connection that sends no job data leaves no folder behind.
    Job(Printer& p, Link& link, std::string port) : p_(p), link_(link), port_(std::move(port)) {}
    // The thread uses this object's members and must have ended before they are destroyed;
    // destroying a joinable std::thread would also terminate the program.
    ~Job() { StopWorker(); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool Aborted() const { return aborted_.load(); }

    // Job bytes as they come. Status queries between units are answered and
    // kept out of the stream. Only a whole query is checked against the unit
    // boundary (which waits for the decoder to catch up): the start of one at
    // the end of a transfer is held until the bytes that follow tell whether
    // it is one. Job data that merely ends in a byte a query could begin with
    // (any 0B byte) must not stop the printer from reading while the decoder
    // works through the bytes before it.
    void Consume(const uint8_t* d, size_t n) {
        size_t i = 0;
        while (i < n && !aborted_) {
            // An earlier transfer ended in what may be the start of a query. New bytes are added
            // to it for as long as they match; then it proves to be a whole query, or job data, or
            // still undecided.
            if (!held_.empty()) {
                while (i < n && held_.size() < sizeof kStatusQuery && d[i] == kStatusQuery[held_.size()])
                    held_.push_back(d[i++]);
                if (held_.size() < sizeof kStatusQuery && i == n) return;  // maybe the rest comes next
                Bytes h;
                // held_ is emptied first, so that the next round of the loop starts afresh. On a
                // mismatch the byte at i has not been used yet and is examined again, possibly as
                // the start of another query.
                h.swap(held_);
                // The length is tested first because AtBoundary() waits for the decoder. Query
                // bytes that fall inside a unit are page or command data and go into the stream as
                // they are.
                if (h.size() == sizeof kStatusQuery && AtBoundary()) {
                    AnswerQuery("in-band");
                } else {
                    Enqueue(h.data(), h.size());
                }
                continue;
            }
            if (QueryPrefix(d + i, n - i)) {
                if (n - i < sizeof kStatusQuery) {
                    held_.assign(d + i, d + n);  // decided by the next bytes
                    return;
                }
                // Away from a boundary, control falls through to the code below, which queues
                // these bytes as job data.
                if (AtBoundary()) {
                    i += sizeof kStatusQuery;
                    AnswerQuery("in-band");
                    continue;
                }
            }
            // Up to the next place where a query could start.
            size_t j = i + 1;
            while (j < n && !QueryPrefix(d + j, n - j)) ++j;
            // The piece holds at least one byte, since j starts at i + 1, so the loop advances
            // even when a query pattern at i was rejected. Example: with 10 bytes and a possible
            // query at offset 6, bytes 0 to 5 are queued and the loop looks at offset 6 next.
            Enqueue(d + i, j - i);
            i = j;
        }
    }

    // The start of a query held at the end of a transfer is job data when
    // something other than its rest comes next (a query frame of its own).
    void ReleaseHeld() {
        if (held_.empty() || aborted_) return;
        Bytes h;
        // Emptied before queuing, so the bytes enter the stream once.
        h.swap(held_);
        Enqueue(h.data(), h.size());
    }

    void AnswerQuery(const char* how) {
        Drain();  // the reply describes the printer after everything before it
        p_.Store().Refresh();
        ++p_.queries;
        const Scenario sc = p_.Store().Current();
        const ReplyFault fault = p_.Store().TakeReplyFault(ScenarioStore::ReplyKind::Status);
        Bytes reply = BuildStatusReply(sc);
        if (fault == ReplyFault::Slow) {
            for (int waited = 0; waited < sc.faults.replyDelayMs && !p_.Stopping(); waited += 10) SleepMs(10);
        } else {
            reply = ApplyReplyFault(reply, fault, sc.faults, true);
        }
        const bool send = fault != ReplyFault::None;
        if (send) link_.SendBulkIn(reply);
        queries_.push_back({{"offset", fed_},
                            {"units", units_},
                            {"how", how},
                            {"fault", ReplyFaultName(fault)},
                            {"replyBytes", send ? reply.size() : static_cast<size_t>(0)}});
        p_.Verbose(Prefix() + "status query (" + how + ") -> " +
                   (send ? std::to_string(reply.size()) + " bytes" : "no reply") +
                   (fault != ReplyFault::Normal ? std::string(", fault ") + ReplyFaultName(fault) : std::string()));
    }

    void Vendor(const Input& in) {
        ++p_.vendorCommands;
        const bool get = in.kind == Input::VendorGet;
        Json entry = {{"kind", get ? "get" : "set"}, {"request", in.request}, {"bytes", in.data.size()}};
        if (get) {
            p_.Store().Refresh();
            const Scenario sc = p_.Store().Current();
            Bytes reply;
            ReplyFault fault = ReplyFault::Normal;
            if (Contains(in.data, "INFO CONFIG")) {
                fault = p_.Store().TakeReplyFault(ScenarioStore::ReplyKind::Vendor);
                reply = BuildCapabilityReply(sc);
                if (fault == ReplyFault::Slow) {
                    for (int waited = 0; waited < sc.faults.replyDelayMs && !p_.Stopping(); waited += 10) SleepMs(10);
                } else {
                    reply = ApplyReplyFault(reply, fault, sc.faults, false);
                }
            }
            if (fault != ReplyFault::None) link_.SendVendorReply(in.id, reply);
            entry["fault"] = ReplyFaultName(fault);
            entry["replyBytes"] = fault == ReplyFault::None ? 0 : reply.size();
            p_.Verbose(Prefix() + "vendor get " + std::to_string(in.request) + " -> " +
                       (fault == ReplyFault::None ? std::string("no reply") : std::to_string(reply.size()) + " bytes"));
        } else {
            p_.Verbose(Prefix() + "vendor set " + std::to_string(in.request) + " (" + std::to_string(in.data.size()) +
                       " bytes)");
        }
        vendor_.push_back(std::move(entry));
    }

    // Ends the job: the decoder's result and the printer's own record.
    void Finish(const std::string& reason) {
        if (finished_) return;
        finished_ = true;
        if (!held_.empty() && !aborted_) {
            Bytes h;
            h.swap(held_);
            Enqueue(h.data(), h.size());
        }
        if (!parser_) return;  // no job byte came: nothing to report
        StopWorker();
        parser_->Finish();
        raw_.close();
        zdec::Stream& s = parser_->Result();
        Json pj;
        pj["job"] = number_;
        pj["transport"] = link_.Transport();
        pj["port"] = port_;
        pj["bytes"] = fed_;
        pj["end"] = reason;
        pj["pages"] = s.PageCount();
        pj["errors"] = s.ErrorCount();
        pj["ok"] = s.Ok();
        pj["pngError"] = pngError_.empty() ? Json(nullptr) : Json(pngError_);
        pj["statusQueries"] = queries_;
        pj["vendorCommands"] = vendor_;
        pj["faults"] = faults_;
        bool ok = WriteFileAtomic(dir_ / "printer.json", pj.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
        // report.json comes last: a job folder is complete when it exists.
        ok = WriteFileAtomic(dir_ / "report.json", zdec::ReportJson(s)) && ok;
        if (!ok) p_.Log("can't write the report of job " + std::to_string(number_) + " in " + dir_.string());
        p_.Log(Prefix() + "done (" + reason + "): " + std::to_string(s.PageCount()) + " pages, " +
               std::to_string(fed_) + " bytes, " + std::to_string(s.ErrorCount()) + " errors");
        p_.JobFinished();
    }

    // Queries and vendor commands that came before any job byte belong to
    // the job that follows; when none follows they are only counted.

private:
    // 67,108,864 bytes. The limit is tested before a piece is added, so the queue may exceed it by
    // the size of that piece.
    static constexpr size_t kMaxQueued = 64u << 20;  // bytes taken but not yet decoded

    // True if the bytes at d match the query as far as they go. With one byte left, a match on the
    // first query byte is enough, which is why Consume() checks the remaining length as well.
    // Callers pass n of at least 1, as zero bytes would match too.
    static bool QueryPrefix(const uint8_t* d, size_t n) {
        return std::memcmp(d, kStatusQuery, std::min(n, sizeof kStatusQuery)) == 0;
    }

    // Start of each log line about this job. The number is left out while it is 0, that is, before
    // the first job byte.
    std::string Prefix() const {
        char b[64];
        if (number_)
            std::snprintf(b, sizeof b, "job %04d %s %s: ", number_, link_.Transport(), port_.c_str());
        else
            std::snprintf(b, sizeof b, "%s %s: ", link_.Transport(), port_.c_str());
        return b;
    }

    // Sets the job up at its first byte, on the receiving thread. Enqueue() calls it while parser_
    // is still null, so it runs once for each job that has data.
    void Start() {
        number_ = p_.NextJobNumber();
        char name[32];
        std::snprintf(name, sizeof name, "job-%04d", number_);
        dir_ = fs::path(p_.Cfg().outDir) / name;
        std::error_code ec;
        fs::create_directories(dir_, ec);
        // A folder that can't be created is logged and the job goes on, so the host still gets its
        // bytes taken and its queries answered.
        if (ec) p_.Log("can't create " + dir_.string() + ": " + ec.message());
        raw_.open(dir_ / "stream.bin", std::ios::binary | std::ios::trunc);
        zdec::Options o;
        o.keepImages = false;  // each page goes to its PNG as soon as it is decoded
        o.keepPayloads = false;
        parser_ = std::make_unique<zdec::Parser>(o);
        // The parser calls back from within Feed(), so during the job OnUnit() runs on the
        // decoding thread.
        parser_->SetUnitCallback([this](zdec::Stream& s, const zdec::Unit& u) { OnUnit(s, u); });
        const Faults f = p_.Store().Current().faults;
        // Set before any byte is fed, so that a fault on the first page already finds the bytes
        // coming in small pieces.
        pageFaults_ = f.resetPage > 0 || f.stallPage > 0;
        ++p_.jobs;
        // Last on purpose: the thread uses the folder, the raw file, the parser and the fault flag
        // as soon as it runs.
        worker_ = std::thread([this]() { Work(); });
    }

    // ---- Receiving side ----

    // Hands bytes to the decoding thread. With a page fault pending it waits
    // for the decoder after each piece, so that the fault strikes at its byte
    // while the connection is still being read.
    void Enqueue(const uint8_t* d, size_t n) {
        // After an abort, further bytes are dropped. Empty input is dropped as well, so that it
        // doesn't start a job.
        if (n == 0 || aborted_) return;
        if (!parser_) Start();
        {
            std::unique_lock<std::mutex> g(mu_);
            // While the queue is full this thread doesn't read the connection, which in turn holds
            // back the host. Example: with 67,108,863 bytes queued a piece of 65,536 is still
            // accepted, and the next one waits.
            roomCv_.wait(g, [&]() { return queuedBytes_ < kMaxQueued || p_.Stopping(); });
            // A copy, since the caller's buffer is gone or reused by the time the decoder gets to
            // it.
            queue_.emplace_back(d, d + n);
            queuedBytes_ += n;
            enqueued_ += n;
        }
        workCv_.notify_one();
        // When this returns, a fault inside these bytes has already struck, so the abort test
        // below sees it.
        if (pageFaults_) Drain();
        // The decoding thread just sets the flag. The connection is closed here because
        // Link::Abort() belongs to the receiving thread.
        if (aborted_) link_.Abort();
    }

    // Waits until the decoder has taken every queued byte.
    void Drain() {
        // Before the first job byte there is no thread, and nothing to wait for.
        if (!parser_) return;
        std::unique_lock<std::mutex> g(mu_);
        // Compares totals instead of testing for an empty queue, because a piece leaves the queue
        // before it is decoded. Equal totals mean that the last piece has been fed and its unit
        // callbacks have returned.
        roomCv_.wait(g, [&]() { return consumed_ == enqueued_; });
    }

    // At a unit boundary of the stream (the decoder caught up, and its last
    // unit ends where the bytes end).
    bool AtBoundary() {
        // Example: if the last unit ended at byte 1200 and 1200 bytes were fed, a query may be
        // answered here; at 1203 fed bytes the decoder is inside a unit. Before any job byte both
        // values are 0, which counts as a boundary.
        Drain();
        std::lock_guard<std::mutex> g(mu_);
        return fed_ == boundary_;
    }

    void StopWorker() {
        // Covers a job that never started its thread and one whose thread was already joined, so
        // Finish() and the destructor can both call this.
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Set under the mutex so that the thread can't test its wait condition, miss the
            // change and then sleep through the notification.
            closed_ = true;
        }
        workCv_.notify_all();
        worker_.join();
    }

    // ---- Decoding side ----

    void Work() {
        // Takes one piece at a time and decodes it outside the lock, so the receiving thread can
        // go on queuing during a long page.
        for (;;) {
            Bytes chunk;
            {
                std::unique_lock<std::mutex> g(mu_);
                workCv_.wait(g, [&]() { return !queue_.empty() || closed_; });
                // The queue is empty here only if closed_ woke the thread, so pieces queued before
                // the close are still decoded.
                if (queue_.empty()) return;
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            // After an abort the piece is thrown away but still counted below. Without that count
            // Drain() would wait forever.
            if (!aborted_) FeedData(chunk.data(), chunk.size());
            {
                std::lock_guard<std::mutex> g(mu_);
                queuedBytes_ -= chunk.size();
                consumed_ += chunk.size();
            }
            // Wakes both kinds of waiting on the receiving side: for room in Enqueue() and for the
            // decoder to catch up in Drain().
            roomCv_.notify_all();
        }
    }

    void OnUnit(zdec::Stream& s, const zdec::Unit& u) {
        ++units_;
        {
            std::lock_guard<std::mutex> g(mu_);
            boundary_ = u.offset + u.length;
        }
        if (u.kind == zdec::UnitKind::JobHeader) pagesSinceHeader_ = 0;
        if (u.kind == zdec::UnitKind::Page) ++pagesSinceHeader_;
        if (u.kind == zdec::UnitKind::Page && u.job >= 0 && static_cast<size_t>(u.job) < s.jobs.size()) {
            auto& pages = s.jobs[static_cast<size_t>(u.job)].pages;
            if (!pages.empty() && pages.back().number == u.page && pages.back().decoded) {
                std::string e;
                if (!WritePagePictures(pages.back(), dir_, p_.Cfg().planePictures, &e) && pngError_.empty())
                    pngError_ = e;
            }
        }
        if (u.kind == zdec::UnitKind::CapabilityQuery) {
            // Asked inside the stream: the reply goes back on the bulk-in pipe.
            const Bytes reply = BuildCapabilityReply(p_.Store().Current());
            link_.SendBulkIn(reply);
        }
        // Page faults: armed at the start of page N (after the header or page N-1).
        const bool pageStart = u.kind == zdec::UnitKind::JobHeader || u.kind == zdec::UnitKind::Page;
        const Faults f = p_.Store().Current().faults;
        if (pageStart && f.resetPage > 0 && !resetFired_ && pagesSinceHeader_ == f.resetPage - 1)
            resetAt_ = boundary_ + static_cast<uint64_t>(f.resetOffset);
        if (pageStart && f.stallPage > 0 && !stallFired_ && pagesSinceHeader_ == f.stallPage - 1) {
            stallAt_ = boundary_ + static_cast<uint64_t>(f.stallOffset);
            stallMs_ = f.stallMs;
        }
        if (f.resetPage > 0 || f.stallPage > 0) pageFaults_ = true;
        if (p_.Cfg().verbose) {
            std::string extra;
            if (u.kind == zdec::UnitKind::Page) extra = " " + std::to_string(u.page);
            if (u.spoolerJobs) extra = " count " + std::to_string(*u.spoolerJobs);
            p_.Verbose(Prefix() + zdec::UnitKindName(u.kind) + extra + " at " + std::to_string(u.offset) + " (" +
                       std::to_string(u.length) + " bytes)");
        }
    }

    void FeedData(const uint8_t* d, size_t n) {
        while (n > 0 && !aborted_) {
            size_t take = n;
            // With a page fault pending, small pieces let it strike where it is meant to.
            if (pageFaults_) take = std::min<size_t>(take, 16);
            if (resetAt_ > fed_) take = std::min<uint64_t>(take, resetAt_ - fed_);
            if (stallAt_ > fed_) take = std::min<uint64_t>(take, stallAt_ - fed_);
            raw_.write(reinterpret_cast<const char*>(d), static_cast<std::streamsize>(take));
            {
                std::lock_guard<std::mutex> g(mu_);
                fed_ += take;
            }
            parser_->Feed(d, take);
            d += take;
            n -= take;
            if (!resetFired_ && fed_ >= resetAt_) {
                resetFired_ = true;
                faults_.push_back({{"kind", "reset"}, {"offset", fed_}});
                p_.Log(Prefix() + "fault: reset at byte " + std::to_string(fed_));
                aborted_ = true;  // the receiving side closes the connection
                return;
            }
            if (!stallFired_ && fed_ >= stallAt_) {
                stallFired_ = true;
                faults_.push_back({{"kind", "stall"}, {"offset", fed_}});
                p_.Log(Prefix() + "fault: stall at byte " + std::to_string(fed_));
                Stall();
            }
        }
    }

    // Stops taking bytes and answering: for stall_ms, or until the scenario
    // changes. (The receiving side waits for the decoder while a page fault
    // is pending, so it stops reading the connection as well.)
    void Stall() {
        // Remembered so that a later change of the scenario can be recognized by a different
        // generation number.
        const uint64_t gen = p_.Store().Generation();
        const auto start = std::chrono::steady_clock::now();
        while (!p_.Stopping()) {
            SleepMs(20);
            // A positive time ends the stall by the clock alone. With zero or less it lasts until
            // the scenario changes, and this loop refreshes the store itself to notice that. A
            // shutdown ends either kind.
            if (stallMs_ > 0) {
                if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(stallMs_)) break;
            } else {
                p_.Store().Refresh();
                if (p_.Store().Generation() != gen) break;
            }
        }
        p_.Verbose(Prefix() + "stall over");
    }

    // Both references must outlive the job. Serve() and Printer::ServeFile() see to that by
    // creating the job after them.
    Printer& p_;
    Link& link_;
    std::string port_;
    // 0 until Start() assigns a number.
    int number_ = 0;
    fs::path dir_;
    // Null until the first job byte, and so also the sign of whether the job has started.
    std::unique_ptr<zdec::Parser> parser_;
    std::thread worker_;

    // Between the two threads, under mu_.
    std::mutex mu_;
    // workCv_ wakes the decoding thread for new pieces or the close; roomCv_ wakes the receiving
    // thread when a piece is done.
    std::condition_variable workCv_, roomCv_;
    std::deque<Bytes> queue_;
    // Includes the piece being decoded, since it is subtracted only after decoding.
    size_t queuedBytes_ = 0;
    // Running totals that do not go down. Their equality is what Drain() waits for.
    uint64_t enqueued_ = 0, consumed_ = 0;
    // fed_ moves with every small piece given to the parser, while consumed_ moves once per queued
    // piece. After an abort consumed_ goes on counting and fed_ stands still.
    uint64_t fed_ = 0, boundary_ = 0;  // written by the decoding side
    bool closed_ = false;
    // Atomic because the two threads read and set them outside mu_.
    std::atomic<bool> aborted_{false}, pageFaults_{false};

    // Receiving side.
    Bytes held_;
    bool finished_ = false;
    std::vector<Json> queries_, vendor_;

    // Decoding side (read by the receiving side only after the decoder
    // caught up or ended).
    std::ofstream raw_;
    size_t units_ = 0;
    int pagesSinceHeader_ = 0;
    uint64_t resetAt_ = UINT64_MAX, stallAt_ = UINT64_MAX;
    int stallMs_ = 0;
    bool resetFired_ = false, stallFired_ = false;
    std::vector<Json> faults_;
    // The first PNG error of the job; empty if there was none.
    std::string pngError_;
};

// Serves one connection: jobs one after another until it closes.
void Serve(Printer& p, Link& link, const std::string& port) {
    ++p.connections;
    p.Verbose(std::string(link.Transport()) + " " + port + ": connected");
    auto job = std::make_unique<Job>(p, link, port);
    while (true) {
        if (p.Stopping()) {
            job->Finish("shutdown");
            return;
        }
        if (job->Aborted()) {  // a reset fault struck in the decoder
            link.Abort();
            job->Finish("reset-fault");
            return;
        }
        const Input in = link.Next(100);
        switch (in.kind) {
            case Input::Timeout:
                break;
            case Input::Data:
                job->Consume(in.data.data(), in.data.size());
                if (job->Aborted()) {
                    job->Finish("reset-fault");
                    return;
                }
                break;
            case Input::Query:
                job->ReleaseHeld();
                job->AnswerQuery("frame");
                break;
            case Input::VendorSet:
            case Input::VendorGet:
                job->Vendor(in);
                break;
            case Input::EndOfJob:
                job->Finish("end-of-job");
                // Only now that every byte of the job has been taken does
                // the host hear that the job is in.
                link.SendEndOfJobAck();
                job = std::make_unique<Job>(p, link, port);
                break;
            case Input::Reset:
                job->Finish("host-reset");
                job = std::make_unique<Job>(p, link, port);
                break;
            case Input::Closed:
                job->Finish("closed");
                p.Verbose(std::string(link.Transport()) + " " + port + ": closed");
                return;
        }
    }
}

// ---- Control socket --------------------------------------------------------

std::string ControlCommand(Printer& p, const std::string& lineIn) {
    // Works on a copy with the line end and trailing blanks removed, so input from a terminal with
    // CR LF is accepted too.
    std::string line = lineIn;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    const size_t sp = line.find(' ');
    // With no blank in the line, sp is npos and substr returns the whole line as the command.
    const std::string cmd = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "set") {
        // "set section.key value" or "set section.key=value"
        size_t cut = rest.find('=');
        // An equals sign takes precedence over a blank, so "a.b=1 2" gives the key "a.b" and the
        // value "1 2". Blanks before the equals sign are trimmed from the key below.
        if (cut == std::string::npos) cut = rest.find(' ');
        if (cut == std::string::npos) return "error: set needs section.key and a value";
        std::string key = rest.substr(0, cut), value = rest.substr(cut + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string e;
        if (!p.Store().Set(key, value, &e)) return "error: " + e;
        return "ok";
    }
    if (cmd == "clear") return p.Store().ClearOverrides(), "ok";
    // A forced refresh, the same one that SIGHUP brings about.
    if (cmd == "reload") return p.Store().Refresh(true), "ok";
    if (cmd == "stats")
        return "connections=" + std::to_string(p.connections.load()) + " jobs=" + std::to_string(p.jobs.load()) +
               " queries=" + std::to_string(p.queries.load()) + " vendor=" + std::to_string(p.vendorCommands.load());
    // The caller still sends this "ok", since ServeControl() tests Stopping() again only after it
    // has replied.
    if (cmd == "quit") return p.RequestStop(), "ok";
    return "error: unknown command '" + cmd + "'";
}

// Serves one control connection, one command per line with one reply line each, and closes the
// descriptor when it ends.
void ServeControl(Printer& p, int fd) {
    std::string buf;
    for (int idle = 0; idle < 100 && !p.Stopping();) {  // 10 s without a command ends it
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) {
            ++idle;
            continue;
        }
        char tmp[1024];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        idle = 0;
        buf.append(tmp, static_cast<size_t>(n));
        // Limits what a client can make the printer hold without sending a line end.
        if (buf.size() > 65536) break;
        size_t nl;
        // One read may bring several commands, which are answered in order, or part of one, which
        // stays in buf until its line end comes. Text without a line end is not run when the
        // client closes.
        while ((nl = buf.find('\n')) != std::string::npos) {
            const std::string reply = ControlCommand(p, buf.substr(0, nl)) + "\n";
            buf.erase(0, nl + 1);
            SendAllFd(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        }
    }
    ::close(fd);
}

// Opens a listening IPv4 socket and returns it, or returns -1 with *error set. Port 0 lets the
// system choose a free port, so the real number is read back from the socket into *boundPort.
int ListenTcp(const std::string& address, int port, int* boundPort, std::string* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return *error = std::strerror(errno), -1;
    // Lets a restarted printer bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Only a dotted IPv4 address is understood. Any other text, a host name for instance, makes
    // the socket listen on the loopback address.
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The steps stop at the first failure. The error text is taken before the socket is closed, as
    // close may change errno.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    *boundPort = ntohs(a.sin_port);
    return fd;
}

int ListenUdp(const std::string& address, int port, int* boundPort, std::string* error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return *error = std::strerror(errno), -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    *boundPort = ntohs(a.sin_port);
    return fd;
}

// Opens the control socket at a path. A file left there by an earlier run is removed first,
// because bind fails if the path exists.
int ListenUnix(const std::string& path, std::string* error) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equal length is refused as well, since the zero that ends the path needs the last byte. The
    // structure was zeroed, so the copy below is terminated.
    if (path.size() >= sizeof a.sun_path) return *error = "socket path too long", -1;
    std::memcpy(a.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        *error = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Highest job-NNNN folder already in the output folder.
int LastJobNumber(const std::string& out) {
    // Stays 0 if the folder is empty or can't be read; the error code keeps the iterator from
    // throwing on opening it.
    int last = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
        const std::string n = e.path().filename().string();
        // The name must be "job-" and four more characters: job-0012 counts as 12. If those
        // characters aren't digits, atoi gives 0 and the maximum is unchanged.
        if (n.size() == 8 && n.rfind("job-", 0) == 0) last = std::max(last, std::atoi(n.c_str() + 4));
    }
    return last;
}

// A thread of Printer::Run() and the flag it sets as its last act. The flag lets Run() join
// finished threads without waiting for one that is still busy. It is shared because both the
// thread and the list entry hold it.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void InstallSignalHandlers() {
    // The flags stay zero, so a signal interrupts a waiting poll and isn't followed by a restarted
    // call; the loops come round and see the flag. SIGPIPE is ignored below, so a write to a
    // closed peer fails with an error and doesn't end the process.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnReload;
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

Printer::Printer(Config cfg) : cfg_(std::move(cfg)) {}

// True after RequestStop(), after a finished job with "once", or after a stop signal. Nothing is
// woken by it, so each waiting loop tests it at short intervals.
bool Printer::Stopping() const { return stop_.load() || g_stopSignal.load() != 0; }

void Printer::JobFinished() {
    if (cfg_.once) stop_ = true;
}

void Printer::Log(const std::string& line) {
    // Threads of several connections log at once; the lock keeps each line and its flush together.
    std::lock_guard<std::mutex> g(logMu_);
    std::fprintf(stderr, "zep7k1-printer: %s\n", line.c_str());
    std::fflush(stderr);
}

// Runs one job from the input file on the calling thread, with no listeners. Returns 1 if the file
// can't be opened and 0 once it has been read; decoding errors are found in the job's report.
int Printer::ServeFile() {
    std::ifstream in(cfg_.inputFile, std::ios::binary);
    if (!in) {
        Log("can't open " + cfg_.inputFile);
        return 1;
    }
    NullLink link;
    Job job(*this, link, cfg_.inputFile);
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually stops short of 1 MiB and sets the stream's failure state, yet its
        // bytes still count, so gcount is used before the loop tests the stream.
        const std::streamsize got = in.gcount();
        if (got > 0) job.Consume(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(got));
    }
    job.Finish("closed");
    return 0;
}

int Printer::Run() {
    std::error_code ec;
    fs::create_directories(cfg_.outDir, ec);
    if (ec) {
        Log("can't create " + cfg_.outDir + ": " + ec.message());
        return 1;
    }
    jobNumber_ = LastJobNumber(cfg_.outDir);
    if (!cfg_.scenarioPath.empty()) store_.SetFile(cfg_.scenarioPath);
    store_.Refresh(true);
    if (!store_.LastError().empty()) Log("scenario: " + store_.LastError());
    if (!cfg_.inputFile.empty()) return ServeFile();

    int tcpFd = -1;
    usb::DeviceListener usbListener;
    int controlFd = -1;
    std::string error;
    if (cfg_.tcpPort >= 0) {
        int bound = 0;
        tcpFd = ListenTcp(cfg_.tcpAddress, cfg_.tcpPort, &bound, &error);
        if (tcpFd < 0) {
            Log("can't listen on " + cfg_.tcpAddress + ":" + std::to_string(cfg_.tcpPort) + ": " + error);
            return 1;
        }
        cfg_.tcpPort = bound;
        std::printf("tcp %d\n", bound);
    }
    int snmpFd = -1;
    if (cfg_.snmpPort >= 0) {
        int bound = 0;
        snmpFd = ListenUdp(cfg_.snmpAddress, cfg_.snmpPort, &bound, &error);
        if (snmpFd < 0) {
            Log("can't listen on UDP " + cfg_.snmpAddress + ":" + std::to_string(cfg_.snmpPort) + ": " + error);
            if (tcpFd >= 0) ::close(tcpFd);
            return 1;
        }
        cfg_.snmpPort = bound;
        std::printf("snmp %d\n", bound);
    }
    if (!cfg_.usbPort.empty()) {
        if (!usbListener.Listen(cfg_.usbPort, &error)) {
            Log(error);
            if (tcpFd >= 0) ::close(tcpFd);
            return 1;
        }
        // Plugged in: the USB printing class lists the printer under its
        // vendor and product, on the spooler port of the same number.
        const std::u16string port(cfg_.usbPort.begin(), cfg_.usbPort.end());
        if (!usb::AttachDevice(port, usb::DevicePath(kUsbHardwareId, port), usb::PortNumberOfName(port)))
            Log("usb: the device list can't be written; the printer is not listed");
        std::printf("usb %s %s\n", cfg_.usbPort.c_str(), usbListener.Path().c_str());
    }
    if (!cfg_.controlPath.empty()) {
        controlFd = ListenUnix(cfg_.controlPath, &error);
        if (controlFd < 0) {
            Log("can't listen at " + cfg_.controlPath + ": " + error);
            if (tcpFd >= 0) ::close(tcpFd);
            return 1;
        }
        std::printf("control %s\n", cfg_.controlPath.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::list<Worker> workers;
    auto spawn = [&](auto fn) {
        workers.emplace_back();
        Worker& w = workers.back();
        auto done = w.done;
        w.thread = std::thread([fn, done]() mutable {
            fn();
            *done = true;
        });
    };
    while (!Stopping()) {
        if (g_reloadSignal.exchange(0)) {
            store_.Refresh(true);
            Log("scenario reloaded");
        }
        store_.Refresh();
        std::vector<pollfd> fds;
        if (tcpFd >= 0) fds.push_back({tcpFd, POLLIN, 0});
        if (usbListener.Fd() >= 0) fds.push_back({usbListener.Fd(), POLLIN, 0});
        if (controlFd >= 0) fds.push_back({controlFd, POLLIN, 0});
        if (snmpFd >= 0) fds.push_back({snmpFd, POLLIN, 0});
        const int r = ::poll(fds.data(), fds.size(), 100);
        if (r > 0) {
            for (const pollfd& f : fds) {
                if (!(f.revents & POLLIN)) continue;
                if (f.fd == tcpFd) {
                    const int c = ::accept4(tcpFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        const std::string port = cfg_.tcpAddress + ":" + std::to_string(cfg_.tcpPort);
                        spawn([this, c, port]() {
                            TcpLink link(c);
                            Serve(*this, link, port);
                        });
                    }
                } else if (f.fd == usbListener.Fd()) {
                    usb::Connection c = usbListener.Accept(0);
                    if (c.IsOpen()) {
                        auto shared = std::make_shared<usb::Connection>(std::move(c));
                        spawn([this, shared]() {
                            UsbLink link(std::move(*shared));
                            Serve(*this, link, cfg_.usbPort);
                        });
                    }
                } else if (f.fd == snmpFd) {
                    auto req = std::make_shared<Bytes>(65536);
                    auto from = std::make_shared<sockaddr_in>();
                    socklen_t fromLen = sizeof *from;
                    const ssize_t n = ::recvfrom(snmpFd, req->data(), req->size(), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(from.get()), &fromLen);
                    if (n > 0) {
                        req->resize(static_cast<size_t>(n));
                        // A worker, so that a slow answer holds up nothing else.
                        spawn([this, req, from, snmpFd]() {
                            store_.Refresh();
                            const Scenario sc = store_.Current();
                            const ReplyFault fault = store_.TakeReplyFault(ScenarioStore::ReplyKind::Snmp);
                            if (fault == ReplyFault::Slow)
                                for (int waited = 0; waited < sc.faults.replyDelayMs && !Stopping(); waited += 10)
                                    SleepMs(10);
                            Bytes resp;
                            const bool answer = SnmpAnswer(*req, sc, fault, &resp);
                            Verbose("snmp request (" + std::to_string(req->size()) + " bytes) -> " +
                                    (answer ? std::to_string(resp.size()) + " bytes" : std::string("no answer")));
                            if (answer)
                                ::sendto(snmpFd, resp.data(), resp.size(), 0, reinterpret_cast<const sockaddr*>(from.get()),
                                         sizeof *from);
                        });
                    }
                } else if (f.fd == controlFd) {
                    const int c = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) spawn([this, c]() { ServeControl(*this, c); });
                }
            }
        }
        for (auto it = workers.begin(); it != workers.end();) {
            if (*it->done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    stop_ = true;
    if (tcpFd >= 0) ::close(tcpFd);
    if (!cfg_.usbPort.empty()) usb::DetachDevice(std::u16string(cfg_.usbPort.begin(), cfg_.usbPort.end()));
    usbListener.Close();
    for (Worker& w : workers) w.thread.join();
    workers.clear();
    if (snmpFd >= 0) ::close(snmpFd);
    if (controlFd >= 0) {
        ::close(controlFd);
        ::unlink(cfg_.controlPath.c_str());
    }
    for (Worker& w : workers) w.thread.join();
    Log("stopped");
    return 0;
}

}  // namespace zprn
