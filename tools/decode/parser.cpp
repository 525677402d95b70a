// The stream cutter. Two layers:
//  - the lexer turns bytes into tokens (ESC E, UEL, one PJL line, bytes that
//    are none of these) and reads page blocks (34-byte header, then exactly
//    the payload length it announces) straight into the page;
//  - the grouper collects tokens into PJL blocks and decides what each block
//    is: a job header (ended by "@PJL ENTER LANGUAGE=ZODID"), a job trailer,
//    the language monitor's additions, or something unknown.
// Every decision depends only on the bytes, never on how they were split
// into Feed calls; where the bytes seen so far don't decide yet (ESC E could
// start a page header, the cancel sequence could be the start of the next
// job header) the parser waits for more, or for Finish.
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace zdec {

using detail::Count;
using detail::Quote;
using detail::Sink;
using detail::Token;
using detail::TokenEnd;

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kUel[kUelSize] = {kEsc, '%', '-', '1', '2', '3', '4', '5', 'X'};
constexpr uint8_t kPageStart[5] = {kEsc, 'E', 'G', 'D', 'I'};
// What the language monitor sends when a job was cut short.
constexpr char kCancelSeq[] = "\x1b\x45\x1b%-12345X@PJL CANCEL\r\n@PJL EOJ\r\n\x1b%-12345X";
constexpr char kEndOfJobSeq[] = "\x1b\x45\x1b%-12345X@PJL EOJ\r\n\x1b%-12345X";
static_assert(sizeof kCancelSeq - 1 == kCancelSize);
static_assert(sizeof kEndOfJobSeq - 1 == kEndOfJobSize);

uint32_t ByteSum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s;
}

std::string Num(uint64_t v) { return std::to_string(v); }

// For messages about a unit where it doesn't belong.
const char* Describe(UnitKind kind) {
    switch (kind) {
    case UnitKind::SpoolerJob: return "the queued-jobs line";
    case UnitKind::CapabilityQuery: return "the capability query";
    case UnitKind::Preheat: return "the pre-heat job";
    default: return "a PJL block";
    }
}

bool EndsWith(const std::vector<uint8_t>& v, const char* seq, size_t n) {
    return v.size() >= n && std::memcmp(v.data() + v.size() - n, seq, n) == 0;
}

}  // namespace

const char* UnitKindName(UnitKind kind) {
    switch (kind) {
    case UnitKind::JobHeader: return "job-header";
    case UnitKind::Page: return "page";
    case UnitKind::JobTrailer: return "job-trailer";
    case UnitKind::SpoolerJob: return "spooler-job";
    case UnitKind::Cancel: return "cancel";
    case UnitKind::EndOfJob: return "end-of-job";
    case UnitKind::CapabilityQuery: return "capability-query";
    case UnitKind::Preheat: return "preheat";
    case UnitKind::OtherPjl: return "other-pjl";
    case UnitKind::Garbage: return "garbage";
    }
    return "?";
}

std::string Problem::Message() const {
    std::string m = "offset " + Num(offset);
    if (page > 0) m += ", page " + Num(static_cast<uint64_t>(page));
    return m + ": " + text;
}

size_t Stream::ErrorCount() const {
    return static_cast<size_t>(std::count_if(problems.begin(), problems.end(),
                                             [](const Problem& p) { return p.severity == Severity::Error; }));
}

std::vector<std::string> Stream::Messages(Severity severity) const {
    std::vector<std::string> out;
    for (const Problem& p : problems)
        if (p.severity == severity) out.push_back(p.Message());
    return out;
}

size_t Stream::PageCount() const {
    size_t n = 0;
    for (const Job& j : jobs) n += j.pages.size();
    return n;
}

struct Parser::Impl {
    Options opt;
    Stream s;
    Sink sink{&s.problems, opt.limits.maxProblems};
    UnitCallback callback;

    // Lexer.
    enum class Mode { Boundary, Payload } mode = Mode::Boundary;
    std::vector<uint8_t> buf;  // bytes of a token not yet complete
    uint64_t pos = 0;          // stream offset of the first byte not consumed
    bool garbageOpen = false;
    Token garbage;

    // Page being received.
    uint64_t payloadLeft = 0;
    uint32_t pageSum = 0;
    bool pageHeaderOk = false;
    bool truncatedPage = false;

    // Jobs.
    int cur = -1;
    bool inJob = false;
    int pageNumber = 0;
    bool warnedTray = false, warnedMode = false;

    // Grouper: the tokens of the PJL block being collected, with counts kept
    // as they come so that no decision rescans the block.
    struct Pending {
        std::vector<Token> toks;
        size_t items = 0;  // tokens other than garbage
        size_t lines = 0;
        bool opened = false;         // a UEL came
        bool lineAfterOpen = false;  // and a line after it
        bool empty() const { return toks.empty(); }
        void Push(Token t) {
            if (t.kind != Token::Garbage) ++items;
            if (t.kind == Token::Uel) opened = true;
            if (t.kind == Token::Line) {
                ++lines;
                lineAfterOpen = lineAfterOpen || opened;
            }
            toks.push_back(std::move(t));
        }
        std::vector<Token> Take() {
            std::vector<Token> v = std::move(toks);
            *this = Pending();
            return v;
        }
        void Assign(std::vector<Token> v) {
            *this = Pending();
            for (Token& t : v) Push(std::move(t));
        }
    } pending;
    bool headerMode = false;  // the cancel block was followed by a UEL
    bool finished = false;

    explicit Impl(Options o) : opt(std::move(o)) {}

    // ---- Lexer ---------------------------------------------------------

    size_t Process(const uint8_t* d, size_t n, bool final) {
        // Where the next LF is: there is none in [lfLo, lfHi), and with
        // lfFound there is one at lfHi. Keeps a run of '@' bytes without an
        // LF from rescanning the same bytes for every '@'.
        size_t lfLo = 0, lfHi = 0;
        bool lfFound = false;
        auto findLf = [&](size_t from, size_t to) -> size_t {
            if (from < lfLo || from > lfHi) {
                lfLo = lfHi = from;
                lfFound = false;
            }
            if (lfFound) return lfHi < to ? lfHi : SIZE_MAX;
            if (lfHi < to) {
                const void* q = std::memchr(d + lfHi, '\n', to - lfHi);
                if (q) {
                    lfHi = static_cast<size_t>(static_cast<const uint8_t*>(q) - d);
                    lfFound = true;
                    return lfHi;
                }
                lfHi = to;
            }
            return SIZE_MAX;
        };
        size_t i = 0;
        while (i < n) {
            if (mode == Mode::Payload) {
                size_t take = static_cast<size_t>(std::min<uint64_t>(n - i, payloadLeft));
                Page& pg = CurPage();
                if (pg.payloadKept) pg.payload.insert(pg.payload.end(), d + i, d + i + take);
                pageSum += ByteSum(d + i, take);
                pg.received += take;
                payloadLeft -= take;
                i += take;
                if (payloadLeft == 0) CompletePage();
                continue;
            }
            const uint8_t b = d[i];
            const size_t avail = n - i;
            const uint64_t at = pos + i;
            if (b == kEsc) {
                if (avail < 2) {
                    if (!final) break;
                    Truncated(at, d + i, avail, "an escape sequence");
                    i = n;
                    continue;
                }
                if (d[i + 1] == 'E') {
                    const size_t cmp = std::min<size_t>(avail, sizeof kPageStart);
                    const bool pageStart = std::memcmp(d + i, kPageStart, cmp) == 0;
                    if (pageStart && avail < kPageHeaderSize) {
                        if (!final) break;
                        if (avail >= 3) {
                            CloseGarbage();
                            FlushPending();
                            sink.Error(at, cur, 0,
                                       "stream ends inside a page header (" + Num(avail) + " of " +
                                           Num(kPageHeaderSize) + " bytes)");
                            i = n;
                            continue;
                        }
                    } else if (pageStart) {
                        StartPage(at, d + i);
                        i += kPageHeaderSize;
                        continue;
                    }
                    EmitToken(Token::Reset, at, d + i, 2, false);
                    i += 2;
                    continue;
                }
                if (d[i + 1] == '%') {
                    const size_t cmp = std::min<size_t>(avail, kUelSize);
                    if (std::memcmp(d + i, kUel, cmp) == 0) {
                        if (avail < kUelSize) {
                            if (!final) break;
                            Truncated(at, d + i, avail, "a UEL sequence");
                            i = n;
                            continue;
                        }
                        EmitToken(Token::Uel, at, d + i, kUelSize, false);
                        i += kUelSize;
                        continue;
                    }
                }
                AddGarbage(at, d + i, 1);
                ++i;
                continue;
            }
            if (b == '@') {
                const size_t lim = std::min(avail, opt.limits.maxPjlLine);
                const size_t lf = findLf(i, i + lim);
                if (lf == SIZE_MAX) {
                    if (avail < opt.limits.maxPjlLine) {
                        if (!final) break;
                        Truncated(at, d + i, avail, "a PJL line");
                        i = n;
                        continue;
                    }
                    // Longer than any line the driver writes: not a line.
                    AddGarbage(at, d + i, 1);
                    ++i;
                    continue;
                }
                const size_t len = lf - i + 1;
                const bool cr = len >= 2 && d[i + len - 2] == '\r';
                EmitToken(Token::Line, at, d + i, len, !cr);
                i += len;
                continue;
            }
            AddGarbage(at, d + i, 1);
            ++i;
        }
        return i;
    }

    void Truncated(uint64_t at, const uint8_t* d, size_t n, const char* what) {
        CloseGarbage();
        sink.Error(
            at, inJob ? cur : -1, 0,
            std::string("stream ends inside ") + what + ": " + Quote(std::string(reinterpret_cast<const char*>(d), n)));
    }

    void AddGarbage(uint64_t at, const uint8_t* d, size_t n) {
        if (garbageOpen && TokenEnd(garbage) == at) {
            garbage.length += n;
        } else {
            CloseGarbage();
            garbageOpen = true;
            garbage = Token();
            garbage.kind = Token::Garbage;
            garbage.offset = at;
            garbage.length = n;
        }
        garbage.sum += ByteSum(d, n);
        for (size_t k = 0; k < n && garbage.text.size() < 16; ++k) garbage.text += static_cast<char>(d[k]);
    }

    void CloseGarbage() {
        if (!garbageOpen) return;
        garbageOpen = false;
        OnToken(std::move(garbage));
        garbage = Token();
    }

    void EmitToken(Token::Kind kind, uint64_t at, const uint8_t* d, size_t n, bool bareLf) {
        CloseGarbage();
        Token t;
        t.kind = kind;
        t.offset = at;
        t.length = n;
        t.sum = ByteSum(d, n);
        t.bareLf = bareLf;
        if (kind == Token::Line) {
            size_t textLen = n - 1 - (bareLf ? 0 : 1);
            t.text.assign(reinterpret_cast<const char*>(d), textLen);
        }
        OnToken(std::move(t));
    }

    // ---- Jobs and units --------------------------------------------------

    Page& CurPage() { return s.jobs[static_cast<size_t>(cur)].pages.back(); }

    void AddUnit(const Unit& u) {
        s.units.push_back(u);
        if (callback) {
            Unit copy = u;
            callback(s, copy);
        }
    }

    void AddJobBytes(uint64_t n, uint32_t sum) {
        Job& j = s.jobs[static_cast<size_t>(cur)];
        j.bytes += n;
        j.checksum += sum;
        s.driverBytes += n;
        s.driverChecksum += sum;
    }

    void OpenJob() {
        Job j;
        j.index = static_cast<int>(s.jobs.size());
        s.jobs.push_back(std::move(j));
        cur = static_cast<int>(s.jobs.size()) - 1;
        inJob = true;
        warnedTray = warnedMode = false;
    }

    void CloseJob(JobEnd end) {
        Job& j = s.jobs[static_cast<size_t>(cur)];
        j.end = end;
        inJob = false;
        if (j.trailer && j.trailer->totalPages) {
            const uint64_t total = *j.trailer->totalPages;
            const uint64_t blocks = j.pages.size();
            uint64_t planes = 0;
            for (const Page& p : j.pages) planes += p.header.planes == 2 ? 2 : 1;
            if (total > planes)
                sink.Error(j.trailer->offset, j.index, 0,
                           "job trailer counts " + Count(total, "page") + ", the job holds only " +
                               Count(blocks, "page block"));
            else if (total != blocks && total != planes)
                sink.Warn(j.trailer->offset, j.index, 0,
                          "job trailer counts " + Count(total, "page") + ", the job holds " +
                              Count(blocks, "page block") +
                              " (copies made by the driver, N-up or added blank sides can explain it)");
        }
        if (j.header && j.trailer && j.header->document != j.trailer->document)
            sink.Error(j.trailer->offset, j.index, 0,
                       "job trailer names the document " + Quote(j.trailer->document) + ", the job header " +
                           Quote(j.header->document));
    }

    void StartPage(uint64_t at, const uint8_t* hdr) {
        CloseGarbage();
        FlushPending();
        if (!inJob) {
            sink.Error(at, -1, pageNumber + 1, "page block outside a job (no job header before it)");
            OpenJob();
        }
        Job& j = s.jobs[static_cast<size_t>(cur)];
        Page pg;
        pg.job = cur;
        pg.index = static_cast<int>(j.pages.size());
        pg.number = ++pageNumber;
        pg.offset = at;
        pg.header = PageHeader::Parse(hdr);
        pageSum = ByteSum(hdr, kPageHeaderSize);
        pageHeaderOk = detail::CheckPageHeader(pg, opt.limits, sink);
        const uint64_t size = pg.header.compressedSize;
        if (size > opt.limits.maxPayloadBytes) {
            sink.Error(at + pagehdr::kCompressedSize, cur, pg.number,
                       "payload of " + Num(size) + " bytes is above the decoder's limit of " +
                           Num(opt.limits.maxPayloadBytes) + " bytes; skipped without decoding");
            pg.payloadKept = false;
        } else {
            pg.payloadKept = true;
            pg.payload.reserve(static_cast<size_t>(std::min<uint64_t>(size, 1u << 20)));
        }
        j.pages.push_back(std::move(pg));
        payloadLeft = size;
        mode = Mode::Payload;
        if (payloadLeft == 0) CompletePage();
    }

    void CompletePage() {
        mode = Mode::Boundary;
        Job& j = s.jobs[static_cast<size_t>(cur)];
        Page& pg = j.pages.back();
        pg.complete = true;
        detail::DecodePage(pg, j.header ? &*j.header : nullptr, opt, pageHeaderOk, sink);
        if (j.header && j.header->autoSelect && !warnedTray) {
            const bool autoTray = pg.header.trayCode == 0;
            if (*j.header->autoSelect != autoTray) {
                warnedTray = true;
                sink.Warn(pg.offset + pagehdr::kTray, cur, pg.number,
                          "tray code " + Num(pg.header.trayCode) + " with AUTOSELECT=" +
                              (*j.header->autoSelect ? "ON" : "OFF") + " (tray code 0 is automatic selection)");
            }
        }
        if (pg.index > 0 && !warnedMode && pg.header.compressMode != j.pages.front().header.compressMode) {
            warnedMode = true;
            sink.Warn(pg.offset + pagehdr::kMode, cur, pg.number,
                      "compression mode " + Num(pg.header.compressMode) + " differs from the job's first page (" +
                          Num(j.pages.front().header.compressMode) + ")");
        }
        AddJobBytes(kPageHeaderSize + pg.received, pageSum);
        Unit u;
        u.kind = UnitKind::Page;
        u.offset = pg.offset;
        u.length = kPageHeaderSize + pg.received;
        u.job = cur;
        u.page = pg.number;
        const size_t jobIdx = static_cast<size_t>(cur), pageIdx = j.pages.size() - 1;
        AddUnit(u);
        // The callback may have taken data out; look the page up again.
        if (jobIdx < s.jobs.size() && pageIdx < s.jobs[jobIdx].pages.size()) {
            Page& p = s.jobs[jobIdx].pages[pageIdx];
            if (!opt.keepImages) std::vector<uint8_t>().swap(p.image);
            if (!opt.keepPayloads) std::vector<uint8_t>().swap(p.payload);
        }
    }

    // The stream ended in the middle of a payload.
    void TruncatePage() {
        mode = Mode::Boundary;
        truncatedPage = true;
        Job& j = s.jobs[static_cast<size_t>(cur)];
        Page& pg = j.pages.back();
        const uint64_t payloadAt = pg.offset + kPageHeaderSize;
        uint64_t received = pg.received;
        // The language monitor drops the rest of a page when the job is
        // cancelled and then sends the cancel (or end-of-job) sequence.
        UnitKind tail = UnitKind::Garbage;
        size_t tailLen = 0;
        if (pg.payloadKept && EndsWith(pg.payload, kCancelSeq, kCancelSize)) {
            tail = UnitKind::Cancel;
            tailLen = kCancelSize;
        } else if (pg.payloadKept && EndsWith(pg.payload, kEndOfJobSeq, kEndOfJobSize)) {
            tail = UnitKind::EndOfJob;
            tailLen = kEndOfJobSize;
        }
        if (tailLen) {
            received -= tailLen;
            pg.payload.resize(static_cast<size_t>(received));
            pg.received = received;
            pageSum -= ByteSum(reinterpret_cast<const uint8_t*>(tail == UnitKind::Cancel ? kCancelSeq : kEndOfJobSeq),
                               tailLen);
        }
        sink.Error(payloadAt + received, cur, pg.number,
                   "page is cut short: " + Num(received) + " of " + Num(pg.header.compressedSize) + " payload bytes" +
                       (tail == UnitKind::Cancel     ? ", then the cancel sequence"
                        : tail == UnitKind::EndOfJob ? ", then the end-of-job sequence"
                                                     : " before the stream ends"));
        AddJobBytes(kPageHeaderSize + received, pageSum);
        Unit u;
        u.kind = UnitKind::Page;
        u.offset = pg.offset;
        u.length = kPageHeaderSize + received;
        u.job = cur;
        u.page = pg.number;
        AddUnit(u);
        if (tailLen) {
            Unit t;
            t.kind = tail;
            t.offset = payloadAt + received;
            t.length = tailLen;
            AddUnit(t);
            CloseJob(tail == UnitKind::Cancel ? JobEnd::Cancelled : JobEnd::EndOfJob);
        }
    }

    // ---- Grouper -----------------------------------------------------

    static bool IsLine(const Token& t, const char* text) { return t.kind == Token::Line && t.text == text; }

    // Tokens other than garbage.
    static std::vector<const Token*> Items(const std::vector<Token>& toks) {
        std::vector<const Token*> v;
        for (const Token& t : toks)
            if (t.kind != Token::Garbage) v.push_back(&t);
        return v;
    }

    // Exactly the cancel block: ESC E, UEL, "@PJL CANCEL", "@PJL EOJ", UEL.
    bool IsCancelShape() const {
        if (pending.items != 5 || pending.lines != 2) return false;
        auto v = Items(pending.toks);  // a handful of tokens here
        return v[0]->kind == Token::Reset && v[1]->kind == Token::Uel && IsLine(*v[2], "@PJL CANCEL") &&
               IsLine(*v[3], "@PJL EOJ") && v[4]->kind == Token::Uel;
    }

    void OnToken(Token t) {
        switch (t.kind) {
        case Token::Garbage:
            // A complete cancel block can't go on past stray bytes.
            if (!headerMode && IsCancelShape()) FlushPending();
            if (pending.empty()) {
                EmitGarbage(t);
            } else {
                pending.Push(std::move(t));
            }
            return;
        case Token::Line:
            if (t.text == "@PJL ENTER LANGUAGE=ZODID") {
                pending.Push(std::move(t));
                EmitHeader();
                return;
            }
            if (!headerMode && IsCancelShape()) FlushPending();
            pending.Push(std::move(t));
            return;
        case Token::Uel:
            if (headerMode) {
                // Lines after the cancel block ended by a UEL: that was a
                // cancel followed by some other PJL block, not a job header.
                if (pending.lines <= 2) {
                    pending.Push(std::move(t));
                    return;
                }
                SplitCancel();
                pending.Push(std::move(t));
                EmitBlock();
                return;
            }
            if (IsCancelShape()) {
                headerMode = true;
                pending.Push(std::move(t));
                return;
            }
            if (pending.lineAfterOpen) {
                pending.Push(std::move(t));
                // The cancel block stays open: a UEL next makes it the start
                // of a job header.
                if (!IsCancelShape()) EmitBlock();
                return;
            }
            pending.Push(std::move(t));
            return;
        case Token::Reset:
            FlushPending();
            pending.Push(std::move(t));
            return;
        }
    }

    // Emits the cancel block at the front of `pending` and keeps the rest.
    void SplitCancel() {
        std::vector<Token> all = pending.Take();
        size_t seen = 0, k = 0;
        for (; k < all.size() && seen < 5; ++k)
            if (all[k].kind != Token::Garbage) ++seen;
        std::vector<Token> rest(std::make_move_iterator(all.begin() + static_cast<long>(k)),
                                std::make_move_iterator(all.end()));
        all.resize(k);
        pending.Assign(std::move(all));
        headerMode = false;
        EmitBlock();
        pending.Assign(std::move(rest));
    }

    // Whatever is pending ends here (a page, ESC E or, with `atEnd`, the end
    // of the stream follows).
    void FlushPending(bool atEnd = false) {
        if (pending.empty()) return;
        if (headerMode) {
            if (pending.lines > 2) {
                headerMode = false;
                sink.Error(pending.toks.front().offset, inJob ? cur : -1, 0,
                           atEnd ? "stream ends inside the job header (no \"@PJL ENTER LANGUAGE=ZODID\")"
                                 : "job header ends without \"@PJL ENTER LANGUAGE=ZODID\"");
                EmitBlockAs(UnitKind::OtherPjl, false, true, atEnd);
                return;
            }
            SplitCancel();
        }
        EmitBlock(atEnd);
    }

    void EmitGarbage(const Token& t) {
        sink.Error(t.offset, inJob ? cur : -1, 0,
                   Count(t.length, "byte") + " that " + (t.length == 1 ? "is" : "are") +
                       " no part of the stream: " + Quote(t.text) + (inJob ? "" : " (outside any job)"));
        if (inJob) AddJobBytes(t.length, t.sum);
        Unit u;
        u.kind = UnitKind::Garbage;
        u.offset = t.offset;
        u.length = t.length;
        u.job = inJob ? cur : -1;
        AddUnit(u);
    }

    void EmitHeader() {
        headerMode = false;
        std::vector<Token> toks = pending.Take();
        if (inJob) {
            sink.Error(toks.front().offset, cur, 0,
                       "job " + Num(static_cast<uint64_t>(cur) + 1) + " has no trailer: a new job header follows");
            CloseJob(JobEnd::NextJob);
        }
        OpenJob();
        Job& j = s.jobs[static_cast<size_t>(cur)];
        JobHeader h;
        detail::CheckJobHeader(toks, cur, &h, sink);
        j.header = std::move(h);
        uint32_t sum = 0;
        for (const Token& t : toks) sum += t.sum;
        AddJobBytes(j.header->length, sum);
        Unit u;
        u.kind = UnitKind::JobHeader;
        u.offset = j.header->offset;
        u.length = j.header->length;
        u.job = cur;
        AddUnit(u);
    }

    // Decides what the pending block is and acts on it.
    void EmitBlock(bool atEnd = false) {
        auto items = Items(pending.toks);
        std::vector<std::string> lines;
        for (const Token* t : items)
            if (t->kind == Token::Line) lines.push_back(t->text);
        const bool reset = !items.empty() && items.front()->kind == Token::Reset;
        const bool closed = !items.empty() && items.back()->kind == Token::Uel && pending.lineAfterOpen;
        using L = std::vector<std::string>;
        UnitKind kind = UnitKind::OtherPjl;
        if (closed && reset && items.size() == 5 && lines == L{"@PJL CANCEL", "@PJL EOJ"})
            kind = UnitKind::Cancel;
        else if (closed && reset && items.size() == 4 && lines == L{"@PJL EOJ"})
            kind = UnitKind::EndOfJob;
        else if (closed && !reset && items.size() == 3 && lines.size() == 1 &&
                 lines[0].rfind("@PJL SET SPOOLERJOB", 0) == 0)
            kind = UnitKind::SpoolerJob;
        else if (closed && !reset && items.size() == 4 && lines == L{"@PJL", "@PJL INFO CONFIG"})
            kind = UnitKind::CapabilityQuery;
        else if (closed && reset && items.size() == 7 &&
                 lines == L{"@PJL WAKEUP", "@PJL PREHEAT", "@PJL SET TIMEOUT=5", "@PJL EOJ"})
            kind = UnitKind::Preheat;
        else if (reset && !lines.empty() && lines.front() == "@PJL" &&
                 std::find(lines.begin(), lines.end(), "@PJL EOJ") != lines.end())
            kind = UnitKind::JobTrailer;
        EmitBlockAs(kind, closed, false, atEnd);
    }

    // `reported`: the caller has already said what is wrong with the block;
    // `atEnd`: the stream ended before the block did.
    void EmitBlockAs(UnitKind kind, bool closed, bool reported, bool atEnd) {
        std::vector<Token> toks = pending.Take();
        headerMode = false;
        if (toks.empty()) return;
        Unit u;
        u.kind = kind;
        u.offset = toks.front().offset;
        u.length = TokenEnd(toks.back()) - u.offset;
        uint32_t sum = 0;
        for (const Token& t : toks) sum += t.sum;
        const int job = inJob ? cur : -1;

        if (atEnd && !closed && !reported) {
            sink.Error(TokenEnd(toks.back()), job, 0,
                       kind == UnitKind::JobTrailer
                           ? std::string("stream ends inside the job trailer")
                           : "stream ends inside a PJL block starting at offset " + Num(u.offset));
            reported = true;
        }
        if (kind == UnitKind::JobTrailer) {
            JobTrailer tr;
            detail::CheckJobTrailer(toks, job, &tr, sink);
            if (!inJob) {
                sink.Error(u.offset, -1, 0, "job trailer without a job before it");
                AddUnit(u);
                return;
            }
            Job& j = s.jobs[static_cast<size_t>(cur)];
            j.trailer = std::move(tr);
            AddJobBytes(u.length, sum);
            u.job = cur;
            AddUnit(u);
            CloseJob(JobEnd::Trailer);
            return;
        }
        if (kind != UnitKind::OtherPjl) {
            for (const Token& t : toks)
                if (t.kind == Token::Garbage)
                    sink.Error(t.offset, job, 0,
                               Count(t.length, "byte") + " inside a PJL block " + (t.length == 1 ? "is" : "are") +
                                   " not PJL: " + Quote(t.text));
        }
        switch (kind) {
        case UnitKind::Cancel:
        case UnitKind::EndOfJob:
            AddUnit(u);
            if (inJob) {
                const Job& j = s.jobs[static_cast<size_t>(cur)];
                sink.Warn(u.offset, cur, 0,
                          "job " + Num(static_cast<uint64_t>(cur) + 1) + " ended by the " +
                              (kind == UnitKind::Cancel ? "cancel" : "end-of-job") + " sequence after " +
                              Count(j.pages.size(), "page") + ", without its trailer");
                CloseJob(kind == UnitKind::Cancel ? JobEnd::Cancelled : JobEnd::EndOfJob);
            }
            return;
        case UnitKind::SpoolerJob: {
            const std::string& text = [&]() -> const std::string& {
                for (const Token& t : toks)
                    if (t.kind == Token::Line) return t.text;
                return toks.front().text;
            }();
            PjlLine l = ParsePjlLine(u.offset, text);
            std::string v = l.value;
            bool neg = !v.empty() && v[0] == '-';
            std::string digits = neg ? v.substr(1) : v;
            bool ok = !digits.empty() && digits.size() <= 9 &&
                      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (ok)
                u.spoolerJobs = (neg ? -1 : 1) * std::stoi(digits);
            else
                sink.Error(u.offset, job, 0, "queued-jobs line " + Quote(text) + " has no number");
            break;
        }
        case UnitKind::OtherPjl: {
            std::string first;
            for (const Token& t : toks)
                if (t.kind == Token::Line) {
                    first = t.text;
                    break;
                }
            bool garbage = false;
            bool allPjl = true;
            for (const Token& t : toks) {
                garbage = garbage || t.kind == Token::Garbage;
                if (t.kind == Token::Line && t.text.rfind("@PJL", 0) != 0) allPjl = false;
            }
            if (!reported && closed && !garbage && allPjl)
                sink.Warn(u.offset, job, 0, "unrecognised PJL block starting with " + Quote(first));
            else if (!reported)
                sink.Error(u.offset, job, 0,
                           "malformed or incomplete PJL block (" + Num(u.length) + " bytes" +
                               (first.empty() ? std::string(")") : ", first line " + Quote(first) + ")"));
            break;
        }
        default: break;
        }
        if (inJob)
            sink.Error(u.offset, cur, 0,
                       std::string(Describe(kind)) + " inside job " + Num(static_cast<uint64_t>(cur) + 1) +
                           ", before its trailer");
        AddUnit(u);
    }

    // ---- Feeding -------------------------------------------------------

    void Feed(const uint8_t* p, size_t n) {
        if (finished || n == 0) return;
        s.size += n;
        while (n > 0) {
            if (buf.empty()) {
                size_t used = Process(p, n, false);
                pos += used;
                buf.assign(p + used, p + n);
                return;
            }
            // Complete the waiting token a bounded piece at a time, so the
            // buffer never holds much more than one token.
            size_t take = std::min<size_t>(n, 8192);
            buf.insert(buf.end(), p, p + take);
            p += take;
            n -= take;
            size_t used = Process(buf.data(), buf.size(), false);
            pos += used;
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
        }
    }

    void Finish() {
        if (finished) return;
        finished = true;
        if (!buf.empty()) {
            size_t used = Process(buf.data(), buf.size(), true);
            pos += used;
            buf.clear();
        }
        CloseGarbage();
        if (mode == Mode::Payload) TruncatePage();
        FlushPending(true);
        if (inJob) {
            if (!truncatedPage)
                sink.Error(s.size, cur, 0,
                           "stream ends inside job " + Num(static_cast<uint64_t>(cur) + 1) + ": no job trailer");
            CloseJob(JobEnd::StreamEnd);
        }
        if (opt.requireJob && s.jobs.empty())
            sink.Error(0, -1, 0, s.size == 0 ? "the stream is empty" : "the stream holds no print job");
        if (opt.expectDriverBytes && *opt.expectDriverBytes != s.driverBytes)
            sink.Error(s.size, -1, 0,
                       "the jobs hold " + Num(s.driverBytes) + " bytes, the driver counted " +
                           Num(*opt.expectDriverBytes) + " (JobSize)");
        if (opt.expectDriverChecksum && *opt.expectDriverChecksum != s.driverChecksum)
            sink.Error(s.size, -1, 0,
                       "the jobs' byte sum is " + std::to_string(s.driverChecksum) + ", the driver counted " +
                           std::to_string(*opt.expectDriverChecksum) + " (JobChecksum)");
        sink.Close(s.size);
        s.finished = true;
    }
};

Parser::Parser(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Parser::~Parser() = default;
void Parser::SetUnitCallback(UnitCallback callback) { impl_->callback = std::move(callback); }
void Parser::Feed(const uint8_t* data, size_t size) { impl_->Feed(data, size); }
void Parser::Finish() { impl_->Finish(); }
const Stream& Parser::Result() const { return impl_->s; }
Stream& Parser::Result() { return impl_->s; }

Stream DecodeStream(const uint8_t* data, size_t size, const Options& options) {
    Parser p(options);
    p.Feed(data, size);
    p.Finish();
    return std::move(p.Result());
}

}  // namespace zdec
