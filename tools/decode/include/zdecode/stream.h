// The printer data stream checker and decoder. It cuts a stream into its
// units (PJL job header, page blocks, PJL job trailer, and what the language
// monitor adds: the queued-jobs line, the cancel and end-of-job sequences, the
// capability query, the pre-heat job), checks every field it can check against
// the stream format, decodes each page payload into its 1-bit image with
// JBIG-KIT's decoder (rebuilding the JBIG header where the compression mode
// drops it) and reports every inconsistency as a clear message.
//
// It is written apart from the page encoder on purpose: it checks the encoder
// instead of repeating it. Used by `zep7k1 decode` and by the simulated
// printer, which feeds it bytes as they arrive.
//
// Feeding: Parser::Feed takes the stream in pieces of any size (one byte at a
// time included) and gives the same result as one Feed of the whole stream;
// Finish marks the end of the stream. Malformed input never makes it read
// past what it was given: lengths are bounded, size arithmetic is 64-bit and
// images above Limits are refused before anything is allocated for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zdec {

// ---- Wire format constants -------------------------------------------------

inline constexpr size_t kPageHeaderSize = 34;
inline constexpr size_t kBihSize = 20;  // JBIG bi-level image header
inline constexpr size_t kUelSize = 9;   // ESC "%-12345X"
inline constexpr size_t kCancelSize = 43;
inline constexpr size_t kEndOfJobSize = 30;

// Page header field offsets; all multi-byte fields are little-endian u32.
namespace pagehdr {
inline constexpr size_t kReset = 0;            // 2 bytes: 1B 45 (ESC "E")
inline constexpr size_t kTag = 2;              // 4 bytes: "GDI" and a zero byte
inline constexpr size_t kWidth = 6;            // pixels
inline constexpr size_t kHeight = 10;          // lines
inline constexpr size_t kImageSize = 14;       // uncompressed image bytes
inline constexpr size_t kCompressedSize = 18;  // payload bytes that follow, checksum included
inline constexpr size_t kBlackDots = 22;       // 1 bits in the image
inline constexpr size_t kPaper = 26;           // printer paper code
inline constexpr size_t kMedia = 27;           // printer media code
inline constexpr size_t kTray = 28;            // tray code, 0 = automatic
inline constexpr size_t kCollate = 29;         // 0, or the copy-set marker (51, 52, ...)
inline constexpr size_t kBitsPerSample = 30;   // always 1
inline constexpr size_t kPlanes = 31;          // 1, or 2 for twin colour
inline constexpr size_t kMonoType = 32;        // monochrome type
inline constexpr size_t kMode = 33;            // compression mode 0..4
}  // namespace pagehdr

// ---- Options ---------------------------------------------------------------

struct Limits {
    uint32_t maxWidth = 131072;               // pixels
    uint32_t maxHeight = 262144;              // lines (twin colour stacks two planes)
    uint64_t maxImageBytes = 256ull << 20;    // decoded image
    uint64_t maxPayloadBytes = 512ull << 20;  // a larger payload is skipped, not stored
    size_t maxPjlLine = 4096;                 // bytes of one PJL line, CR LF included
    size_t maxProblems = 10000;               // messages kept; the rest are counted
};

struct Options {
    Limits limits;
    bool decodeImages = true;  // false: check the framing and fields only
    bool keepImages = true;    // false: a page's image is released after the unit callback
    bool keepPayloads = true;  // false: a page's payload is released after decoding
    bool requireJob = true;    // a stream without any print job is an error
    // The driver's totals for the stream (its "JobSize" and "JobChecksum"
    // log lines): bytes of every job header, page block and trailer, and
    // their 32-bit wrapping byte sum. The stream itself doesn't carry them.
    std::optional<uint64_t> expectDriverBytes;
    std::optional<uint32_t> expectDriverChecksum;
    // Folder writers: besides the page's picture, each plane of a
    // twin-colour page as its own greyscale picture.
    bool planePictures = false;
};

// ---- Model -----------------------------------------------------------------

enum class Severity { Warning, Error };

struct Problem {
    Severity severity = Severity::Error;
    uint64_t offset = 0;  // stream offset the problem refers to
    int job = -1;         // job index, -1 when outside any job
    int page = 0;         // stream-wide page number (1-based), 0 when not about a page
    std::string text;
    // "offset 1234, page 2: text"
    std::string Message() const;
};

// One PJL line as key and value: "@PJL SET TIMEOUT=60" is command "SET", key
// "TIMEOUT", value "60"; "@PJL COMMENT x" is command "COMMENT", value "x";
// "@PJL JOB NAME=\"1\"" is command "JOB", key "NAME", value "1" (quotes
// removed).
struct PjlLine {
    uint64_t offset = 0;
    std::string text;  // without CR LF
    std::string command, key, value;
};
PjlLine ParsePjlLine(uint64_t offset, const std::string& text);

struct JobHeader {
    uint64_t offset = 0, length = 0;
    std::vector<PjlLine> lines;
    std::string document;  // the document name comment
    int jbigOrder = 0;     // from "@PJL COMMENT JBIG,%02d,%02d"
    int jbigOptions = 8;
    bool hasJbigComment = false;
    std::optional<bool> autoSelect;  // "@PJL SET AUTOSELECT="
    std::optional<bool> impr;        // "@PJL SET IMPR=1" present
};

struct PageHeader {
    uint8_t reset[2] = {0, 0};
    uint8_t tag[4] = {0, 0, 0, 0};
    uint32_t width = 0, height = 0, imageDataSize = 0, compressedSize = 0, blackDots = 0;
    uint8_t paperCode = 0, mediaCode = 0, trayCode = 0, collateType = 0;
    uint8_t bitsPerSample = 0, planes = 0, monoType = 0, compressMode = 0;
    static PageHeader Parse(const uint8_t* bytes);  // kPageHeaderSize bytes
};

struct Page {
    int job = -1;         // index into Stream::jobs
    int index = 0;        // 0-based within its job
    int number = 0;       // 1-based within the stream
    uint64_t offset = 0;  // of the page header
    PageHeader header;
    uint64_t received = 0;                     // payload bytes received
    bool complete = false;                     // whole payload received
    bool payloadKept = false;                  // payload stored (within Limits::maxPayloadBytes)
    std::vector<uint8_t> payload;              // as received, checksum included
    bool blank = false;                        // the blank payload FF 02
    bool decoded = false;                      // image holds the decoded page
    uint32_t lineBytes = 0;                    // (width + 7) / 8
    std::vector<uint8_t> image;                // height x lineBytes, MSB leftmost, 1 = black
    std::optional<uint64_t> countedBlackDots;  // 1 bits of the decoded image
    bool hasChecksum = false;                  // modes 3 and 4 (not the debug blank FF 02)
    uint32_t storedChecksum = 0, computedChecksum = 0;
    std::optional<bool> checksumOk;  // empty when there is no checksum or no image
    std::string pngName;             // set by the folder writer
    std::vector<std::string> planePngNames;  // main and second plane, when written
};

struct JobTrailer {
    uint64_t offset = 0, length = 0;
    std::vector<PjlLine> lines;
    std::string document;
    std::optional<uint32_t> totalPages;  // "@PJL COMMENT TOTAL,%d,PAGES"
};

enum class JobEnd {
    Open,       // still receiving
    Trailer,    // ended by its trailer
    Cancelled,  // ended by the cancel sequence
    EndOfJob,   // ended by the end-of-job sequence
    NextJob,    // a new job header came before any trailer
    StreamEnd,  // the stream ended inside the job
};

struct Job {
    int index = 0;
    std::optional<JobHeader> header;  // empty for pages that came without a header
    std::vector<Page> pages;
    std::optional<JobTrailer> trailer;
    JobEnd end = JobEnd::Open;
    uint64_t bytes = 0;     // header + page blocks + trailer
    uint32_t checksum = 0;  // their 32-bit wrapping byte sum
};

enum class UnitKind {
    JobHeader,
    Page,
    JobTrailer,
    SpoolerJob,       // UEL "@PJL SET SPOOLERJOB = %03d" UEL
    Cancel,           // ESC E UEL "@PJL CANCEL" "@PJL EOJ" UEL
    EndOfJob,         // ESC E UEL "@PJL EOJ" UEL
    CapabilityQuery,  // UEL "@PJL" "@PJL INFO CONFIG" UEL
    Preheat,          // ESC E UEL WAKEUP PREHEAT TIMEOUT=5 EOJ UEL
    OtherPjl,         // any other PJL text
    Garbage,          // bytes that are no unit at all
};
const char* UnitKindName(UnitKind kind);  // "job-header", "page", ...

struct Unit {
    UnitKind kind = UnitKind::Garbage;
    uint64_t offset = 0, length = 0;
    int job = -1;                    // for job header, page, trailer
    int page = 0;                    // stream-wide page number for pages
    std::optional<int> spoolerJobs;  // the SPOOLERJOB count
};

struct Stream {
    uint64_t size = 0;  // bytes fed
    bool finished = false;
    std::vector<Job> jobs;
    std::vector<Unit> units;
    std::vector<Problem> problems;
    uint64_t driverBytes = 0;     // sum of Job::bytes
    uint32_t driverChecksum = 0;  // sum of Job::checksum

    size_t ErrorCount() const;
    bool Ok() const { return ErrorCount() == 0; }
    std::vector<std::string> Messages(Severity severity) const;
    size_t PageCount() const;
};

// ---- Parser ----------------------------------------------------------------

class Parser {
public:
    // Called after each unit is complete (a page after it was decoded). The
    // stream may be changed: a consumer can take a page's image out.
    using UnitCallback = std::function<void(Stream&, const Unit&)>;

    explicit Parser(Options options = {});
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void SetUnitCallback(UnitCallback callback);
    void Feed(const uint8_t* data, size_t size);
    void Finish();  // the stream ends here; further Feed calls are ignored
    const Stream& Result() const;
    Stream& Result();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole stream at once: Feed + Finish.
Stream DecodeStream(const uint8_t* data, size_t size, const Options& options = {});

// ---- Page helpers (the printer's own arithmetic) ---------------------------

// The sampled page checksum: with step = width / 8, for every row r that is
// a multiple of 32 the byte at r * step + r % step, plus the last byte.
// 0 without an image or for a width below 8.
uint32_t SampledChecksum(const uint8_t* image, uint64_t size, uint32_t width, uint32_t height);
uint64_t CountBlackDots(const uint8_t* image, uint64_t size);

// The BIH the printer assumes when a mode drops it: one plane, no resolution
// reduction, one stripe of `height` lines, no adaptive-template movement.
void BuildBih(uint32_t width, uint32_t height, int order, int options, uint8_t out[kBihSize]);

// ---- Writers ---------------------------------------------------------------

// A decoded page as the printer puts it on paper, the size of the sheet
// side: a one-plane page as a 1-bit greyscale PNG, black where the page has
// 1 bits; a twin-colour page (two stacked planes, the main plane on top) as
// a 2-bit palette PNG of one plane's height: white, black where only the
// main plane has ink, red wherever the second plane has ink.
bool WritePagePng(const Page& page, const std::filesystem::path& path, std::string* error);

// The two planes of a twin-colour page, each as a 1-bit greyscale PNG of
// the sheet side's size. False for a one-plane page.
bool WritePlanePngs(const Page& page, const std::filesystem::path& mainPath, const std::filesystem::path& secondPath,
                    std::string* error);

// planes == 2 with an even height: the page carries two stacked planes.
bool IsTwinColourPage(const Page& page);

// The folder writers' naming: "page-NNNN.png" for the page, and with
// `planes` for a twin-colour page also "page-NNNN-black.png" and
// "page-NNNN-red.png"; the names go into the page's pngName and
// planePngNames.
bool WritePagePictures(Page& page, const std::filesystem::path& dir, bool planes, std::string* error);

// The JSON report: stream totals, per job the header lines, per page the
// header fields, black dots and checksum result, the trailer, all units and
// the error and warning messages.
std::string ReportJson(const Stream& stream);

// Decodes the stream file `input` into `outDir`: "page-0001.png", ... for
// each decoded page, the plane pictures too with Options::planePictures
// (WritePagePictures' names; written as pages complete, so images don't
// pile up in memory) and "report.json". False with *error for an I/O failure; the
// stream's own inconsistencies are in result->problems.
bool DecodeFileToFolder(const std::filesystem::path& input, const std::filesystem::path& outDir, const Options& options,
                        Stream* result, std::string* error);

}  // namespace zdec
