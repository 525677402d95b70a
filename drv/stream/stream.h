// The printer data stream: what the printer receives for one job, and the
// writers that put it on the job's printer handle.
//
// One job is a PJL job header, one block per printed sheet side (a 34-byte
// binary page header and the page payload) and a PJL job trailer. The
// payload is the page image, raw or JBIG-compressed, in one of five
// compression modes chosen from the printer's feature list. The language
// monitor cuts the same stream on its way to the port: it finds the header's
// "@PJL ENTER LANGUAGE=ZODID", each page by the "GDI" tag and its
// compressed-size field, and the trailer's "@PJL EOJ".
//
// The bytes are built by pure functions (values in, bytes out) so that they
// can be checked on their own; the PDEV-level writers gather the values from
// the job, write through the spooler with retry, keep the job totals and
// the job's open/closed state in the stream.
#pragma once

#include "pdev.h"
#include "stream/jbig_encode.h"
#include "win32/windows.h"

#include <cstddef>
#include <string>

// --- wire format ---
inline constexpr DWORD PJL_PAGE_HEADER_BYTES = 34;
inline constexpr DWORD PJL_CHECKSUM_BYTES = 4;
// ESC "%-12345X": the PJL universal exit language sequence.
inline constexpr char PJL_UEL[] = "\x1B%-12345X";
inline constexpr DWORD PJL_UEL_BYTES = 9;

// Compression modes (compressMode) and what the payload holds.
#define COMPRESS_MODE_NONE 0             // the raw page image, height x line bytes
#define COMPRESS_MODE_JBIG_NOBIH 1       // JBIG stripe data, BIH dropped
#define COMPRESS_MODE_JBIG 2             // the whole JBIG image entity
#define COMPRESS_MODE_JBIG_NOBIH_SUM 3   // as 1, then the 4-byte page checksum
#define COMPRESS_MODE_JBIG_SUM 4         // as 2, then the 4-byte page checksum
#define COMPRESS_MODE_MAX 4
inline bool PJL_ModeIsJbig(DWORD mode) { return mode >= 1 && mode <= 4; }
inline bool PJL_ModeDropsBih(DWORD mode) { return mode == 1 || mode == 3; }
inline bool PJL_ModeHasChecksum(DWORD mode) { return mode == 3 || mode == 4; }

// Paper source code of automatic tray selection.
#define PJL_SOURCE_AUTO 250

// The JBIG parameters of every job (the job header's JBIG comment).
#define PJL_JBIG_ORDER 0
#define PJL_JBIG_OPTIONS 8  // typical prediction of the lowest layer (JBG_TPBON)

// --- page header ---
// The values of one page header, as they go on the wire.
struct PJL_PAGEINFO {
    DWORD width;           // page image width, pixels
    DWORD height;          // page image height, lines
    DWORD imageSize;       // bytes of the uncompressed page image
    DWORD compressedSize;  // bytes of the payload that follows, checksum included
    DWORD blackDots;       // 1 bits of the page image
    BYTE paperCode;        // printer paper code
    BYTE mediaCode;        // printer media code
    BYTE trayCode;         // paper source code, 0 for automatic selection
    BYTE collateType;      // 0, or the copy-set marker (51, 52)
    BYTE bitsPerSample;    // 1
    BYTE planes;           // 1, or 2 for two stacked planes (twin colour)
    BYTE monoType;         // monochrome type
    BYTE compressMode;     // COMPRESS_MODE_*
};

// Byte offsets of the page header (little-endian fields).
enum : DWORD {
    PJL_PH_RESET = 0,           // 2: 1B 45
    PJL_PH_TAG = 2,             // 4: "GDI" 00
    PJL_PH_WIDTH = 6,           // 4
    PJL_PH_HEIGHT = 10,         // 4
    PJL_PH_IMAGE_SIZE = 14,     // 4
    PJL_PH_COMPRESSED = 18,     // 4
    PJL_PH_BLACK_DOTS = 22,     // 4
    PJL_PH_PAPER = 26,          // 1
    PJL_PH_MEDIA = 27,          // 1
    PJL_PH_TRAY = 28,           // 1
    PJL_PH_COLLATE = 29,        // 1
    PJL_PH_BITS = 30,           // 1
    PJL_PH_PLANES = 31,         // 1
    PJL_PH_MONO = 32,           // 1
    PJL_PH_COMPRESS = 33,       // 1
};

// The job's values turned into header values: tray code 250 (automatic)
// becomes 0, a collate type of 1 or less becomes 0.
BYTE PJL_HeaderTrayCode(int trayCode);
BYTE PJL_HeaderCollateType(int collateType);

// Writes the 34 header bytes.
void PJL_PackPageHeader(const PJL_PAGEINFO& page, BYTE (&out)[PJL_PAGE_HEADER_BYTES]);
// The header into buffer (capacity bytes): 1 with *outLen 34; 0 when the
// buffer is missing or too small.
int PJL_WritePageHeaderType2(const PJL_PAGEINFO* page, BYTE* buffer, DWORD capacity, DWORD* outLen);
// Nothing follows the payload: 1 with *outLen 0.
int Prnt_EndPage(const PJL_PAGEINFO* page, BYTE* buffer, DWORD* outLen);

// The payload of a blank sheet side added by the driver: FF 02, followed in
// modes 3 and 4 by four zero checksum bytes. Returns its length (2 or 6).
DWORD PJL_BlankPayload(DWORD compressMode, BYTE (&out)[6]);

// The compression mode for the printer's feature mask (low 7 bits of
// GetFeatureCapability): 1; 3 with feature 5 (0x10); 0 with feature 8
// (0x40), which wins. *feature7 (may be null) gets 1 for feature 7 (0x20).
DWORD PJL_CompressModeFromFeatures(DWORD featureMask, SHORT* feature7);

// --- page image facts ---
// Number of 1 bits.
DWORD Prnt_CountBlackDots(const BYTE* bytes, SIZE_T length);
// The sampled page checksum: with step = width / 8, the byte at
// r * step + r mod step of every row r that is a multiple of 32, plus the
// last byte of the image, summed as unsigned bytes into 32 bits. 0 (and
// " API_WRONG_PARAMETER") without an image or with a width below 8.
DWORD DataPatternChkSum(const BYTE* bits, DWORD width, DWORD height, SIZE_T imageSize);

// --- page encoding ---
// A finished page image and the job values its page header needs.
struct PRNT_PAGE {
    const BYTE* bits;      // the page image, most significant bit leftmost, 1 = black
    DWORD width;           // pixels (fmWidth)
    DWORD height;          // lines (fmHeight)
    DWORD widthBytes;      // bytes per line (fmWidthBytes)
    DWORD pageIndex;       // epPageIndex (trace)
    DWORD compressMode;    // COMPRESS_MODE_*
    SHORT jbigOrder;       // JBig_order
    SHORT jbigOptions;     // JBig_options
    DWORD drvBlank;        // debug: every payload is FF 02 alone
    BYTE paperCode;        // printer paper code (Lres_LocatePaperType)
    BYTE mediaCode;        // printer media code
    SHORT trayCode;        // paper source code (250: automatic)
    SHORT collateType;     // CollateType of the job
    BYTE planes;           // 1, or 2 for two stacked planes
    SHORT monoType;        // monochrome type
    // The black dots of this very image when they were counted already
    // (the image steps count them last); else the encoder counts them.
    BOOL blackDotsKnown;
    DWORD knownBlackDots;
};

// One page block ready for the stream: the page header directly followed by
// the payload, in one block of global memory owned by the holder of the
// record (Prnt_FreeBlock). The payload alone (for the page spool file) is
// data + PJL_PAGE_HEADER_BYTES, payloadLength bytes.
struct PRNT_BLOCK {
    HGLOBAL mem;            // GMEM_FIXED block; nullptr when none
    BYTE* data;             // header + payload
    DWORD length;           // PJL_PAGE_HEADER_BYTES + payloadLength
    DWORD payloadLength;    // the page header's compressed data size
    DWORD blackDots;
    DWORD checksum;         // page checksum (modes 3 and 4), else 0
    PJL_PAGEINFO header;    // what the header says
};

// The payload of the page in its compression mode into out (appended):
// mode 0 the image as it is, modes 1..4 the JBIG encoding with or without
// its BIH (no checksum). The encoder is taken through the process-wide
// guard, waiting while another page holds it (cancel may end the wait).
// Adds the seconds it took to *seconds (may be null). Returns the payload
// length, or -1 when the page couldn't be compressed or the wait was
// cancelled.
long long Prnt_OutputCompression(const PRNT_PAGE* page, PRNT_OUTBUF* out, FLOAT* seconds, PrntCancelFn cancel,
                                 void* context);
// Encodes one finished page into a page block: black dots, the checksum in
// modes 3 and 4, the payload (FF 02 alone with drvBlank), the page header
// in front. 1 with *block filled; 0 with nothing allocated when the page
// can't be encoded (no memory, a failed encoder, an unknown mode, a
// cancelled wait): no partial block ever leaves this function.
int Prnt_EncodePage(const PRNT_PAGE* page, PRNT_BLOCK* block, FLOAT* seconds, PrntCancelFn cancel, void* context);
void Prnt_FreeBlock(PRNT_BLOCK* block);

// --- job header and trailer text ---
// A name as it goes into the job header: converted to the ANSI code page
// character by character (no best fit), control characters (U+0000..U+001F,
// U+007F..U+009F) and double quotes replaced by '_', and cut before the
// first character that would pass maxBytes, so a character is never split.
std::string PJL_AnsiText(const std::u16string& text, size_t maxBytes);
inline std::string PJL_AnsiText(LPCWSTR text, size_t maxBytes) {
    return PJL_AnsiText(std::u16string(text ? text : WSTR("")), maxBytes);
}
// The document part of a spooler document name: what follows its last '\';
// when it holds "Microsoft" followed later by " - ", what follows that
// " - " ("Microsoft Word - report.docx" gives "report.docx").
std::u16string PJL_DocumentBaseName(LPCWSTR document);
// The document comment: the base name in the ANSI code page; longer than 64
// bytes, cut to at most 63.
std::string PJL_DocumentComment(LPCWSTR document);
// The job name: the user name cut to 14 bytes, ':', and the document
// comment cut so that the whole name has at most 63 bytes; then in UTF-8
// (the ANSI text when the conversion fails).
std::string PJL_JobName(LPCWSTR user, LPCWSTR document);

// ANSI code page text to UTF-8, into destination of capacity bytes (source
// and destination may be the same buffer). 1 when converted and the result
// with its terminator fits; otherwise 0 and destination as it was.
int MISC_AsciiToUTF8(LPCSTR source, LPSTR destination, DWORD capacity);

// Everything the job header says, as values.
struct PJL_JOBHEADER {
    std::string jobStamp;       // decimal tick count at document start
    int waitTimeout;            // seconds
    std::string document;       // comment texts, already converted and cut
    std::string user;
    std::string machine;
    std::string device;
    std::string port;
    std::string host;           // empty unless a TCP/IP port
    SYSTEMTIME localTime;
    int jbigOrder;
    int jbigOptions;
    std::string jobName;        // UTF-8 (or ANSI)
    bool accounting;
    std::string accountName;    // ANSI, only with accounting
    std::string accountPassword;
    bool tonerSaving;
    int density;                // 1..7
    int paperSource;            // the job's paper source code (250: automatic)
    bool duplexEnable;
    int duplexMode;             // DMDUP_*
    int xResolution;            // dots per inch
    int yResolution;
    int copies;                 // 1 when the driver collates, else dmCopies
    bool feature7;
    bool bidi;                  // the printer has bidirectional communication on
    int firstPageOrientation;   // 1 portrait, 2 landscape
    int nup;
};
// The header text, every line of the table in order.
std::string PJL_BuildJobHeader(const PJL_JOBHEADER& job);
// The trailer text. The page total counts sheets: pages / nup rounded up.
std::string PJL_BuildJobTrailer(const std::string& document, DWORD pages, DWORD nup);

// Fills *job from the PDEV, its spooler job (GetJobW level 1) and printer
// (GetPrinterW level 2) and the local time. When the spooler's job can't be
// read, the document comes from the name the document was started with and
// user and machine are empty. 0 when accounting is on and its name or
// password gives no text.
int PJL_GatherJobHeader(PDEV* pdev, PJL_JOBHEADER* job);

// --- writers (PDEV) ---
// Builds and writes the job header; adds it to the job totals. 1/0.
int PJL_WriteStartJobCmdType2(PDEV* pdev);
// Writes the job trailer (after the job's "ECO Sleep" wait); adds it to
// the job totals. 1/0.
int PJL_WriteCloseJobCmdType2(PDEV* pdev);

// Writes all bytes with WritePrinter: a partial write goes on from where it
// stopped; a failed call, or one that reports success with nothing written,
// is retried after 500 ms up to 5 times in a row; a write into a cancelled
// job is not retried. *written (may be null) gets the bytes really written.
// 1 when all were written.
int ENGWRITEPRINTER(HANDLE hPrinter, LPVOID bytes, DWORD length, LPDWORD written);
// Sends bytes into the job's stream: ENGWRITEPRINTER when the PDEV has a
// printer handle, the bytes written added to JobSize and JobChecksum (all
// of them when there is no handle). A write that fails for good cancels the
// spooler job, so the pipeline and the document end see a cancelled job
// instead of trying the same write again. 1/0.
int Prnt_WritePortNoAlignment(PDEV* pdev, const BYTE* bytes, DWORD length);
// The job totals: JobSize and the 32-bit wrapping sum of the bytes.
void Prnt_AddToJobTotals(PDEV* pdev, const BYTE* bytes, DWORD length);

// Opens the job in the stream (the job header, unless job build holds it
// back for a later flush document). 1 always.
int Prnt_OpenJob(PDEV* pdev);
// Before a page header: writes the job header when it isn't out yet. 1, or 0
// when that header fails.
int Prnt_StartPage(PDEV* pdev);
// Ends the job in the stream with the trailer. 0 when the job was cancelled
// (ExitAllThread set, no trailer) or the trailer couldn't be written.
int Prnt_CloseJob(PDEV* pdev);

// Test seam: the function ENGWRITEPRINTER calls instead of WritePrinter
// (nullptr restores WritePrinter).
using PrntWritePrinterFn = BOOL (*)(HANDLE printer, LPVOID data, DWORD size, LPDWORD written);
void Prnt_SetWritePrinterHook(PrntWritePrinterFn fn);
