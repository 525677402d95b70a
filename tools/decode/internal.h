// Pieces the stream decoder's files share: the lexer's tokens, the problem
// sink and the checks of PJL blocks and pages.
#pragma once

#include "zdecode/stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zdec::detail {

// What the lexer cuts the PJL parts of the stream into.
struct Token {
    enum Kind { Reset, Uel, Line, Garbage } kind = Garbage;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t sum = 0;     // wrapping byte sum, for the job totals
    std::string text;     // Line: without CR LF; Garbage: the first bytes
    bool bareLf = false;  // Line ended with LF alone
};

inline uint64_t TokenEnd(const Token& t) { return t.offset + t.length; }

// Collects problems, at most `max` of them; the rest are counted and named
// in one closing line by Close().
class Sink {
public:
    explicit Sink(std::vector<Problem>* out, size_t max = SIZE_MAX) : out_(out), max_(max) {}
    void Error(uint64_t offset, int job, int page, std::string text) {
        Add(Severity::Error, offset, job, page, std::move(text));
    }
    void Warn(uint64_t offset, int job, int page, std::string text) {
        Add(Severity::Warning, offset, job, page, std::move(text));
    }

    void Close(uint64_t offset) {
        if (droppedErrors + droppedWarnings == 0) return;
        Problem p;
        p.severity = droppedErrors ? Severity::Error : Severity::Warning;
        p.offset = offset;
        p.text = "and " + std::to_string(droppedErrors) + " more errors and " + std::to_string(droppedWarnings) +
                 " more warnings, not listed";
        out_->push_back(std::move(p));
        droppedErrors = droppedWarnings = 0;
    }
    uint64_t droppedErrors = 0, droppedWarnings = 0;

private:
    void Add(Severity s, uint64_t offset, int job, int page, std::string text) {
        if (out_->size() >= max_) {
            ++(s == Severity::Error ? droppedErrors : droppedWarnings);
            return;
        }
        Problem p;
        p.severity = s;
        p.offset = offset;
        p.job = job;
        p.page = page;
        p.text = std::move(text);
        out_->push_back(std::move(p));
    }
    std::vector<Problem>* out_;
    size_t max_;
};

// Printable form of stream text for messages: quoted, control and non-ASCII
// bytes as \xNN, cut after 80 bytes.
std::string Quote(const std::string& bytes);
std::string Hex32(uint32_t v);
// "1 byte", "3 bytes".
std::string Count(uint64_t n, const char* noun);

// Fills the header model from the tokens of a job header (from its ESC E to
// its "@PJL ENTER LANGUAGE=ZODID" line) and reports what doesn't follow the
// job header layout.
void CheckJobHeader(const std::vector<Token>& tokens, int job, JobHeader* out, Sink& sink);

// The same for a job trailer.
void CheckJobTrailer(const std::vector<Token>& tokens, int job, JobTrailer* out, Sink& sink);

// Field checks that need only the page header; false when the payload must
// not be decoded.
bool CheckPageHeader(const Page& page, const Limits& limits, Sink& sink);

// Checks and decodes a complete page: checksum, blank payload, the payload
// of its compression mode, black dots. `header` is the job's header (for
// the JBIG order and options), null when the job has none; `headerOk` is
// CheckPageHeader's result.
void DecodePage(Page& page, const JobHeader* header, const Options& options, bool headerOk, Sink& sink);

}  // namespace zdec::detail
