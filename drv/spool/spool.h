// The render library's own page spool: encoded pages kept on disk so that
// they can be sent later in the order that copies, collation, reverse order,
// hardware duplex, manual duplex or job build need.
//
// Two storage formats:
// - per-page files in the job's spool folder: page n is the file named by n
//   as eight decimal digits ("%08d"), holding one record;
// - the job-build file, named by "Job Build" of "Printer Information" in the
//   settings file: an 8-byte header {page count, header size 8} followed by
//   the records of every stored page, one after another. It collects the
//   pages of several documents until the document named "Job Build" sends
//   them all; it must lie in the driver's shared data folder, and every
//   access to it holds the named mutex "Zep7k1JobBuildFile". Each user
//   has a file of their own (the job's owner's name before the extension),
//   so a series collects, and its flush sends, only that user's pages.
// A record is the 24-byte page record header and the page payload of the
// printer data stream (compressed data, checksum included); the 34-byte
// page header is built anew when a stored page is sent.
//
// Stored lengths are never trusted: a record whose data length passes the
// end of its file or SP_MAX_RECORD_BYTES is refused as a read failure.
#pragma once

#include "pdev.h"
#include "win32/windows.h"

#include <type_traits>
#include <vector>

// The record header in front of every stored page (little-endian).
struct SP_PAGEHEADER {
    DWORD width;      // page image width in pixels (fmWidth)
    DWORD height;     // page image height in lines (fmHeight)
    DWORD reserved;   // 0
    DWORD blackDots;  // black dots of the page image
    DWORD dataLen;    // payload bytes that follow
    DWORD paperCode;  // printer paper code (page header byte 26)
};
static_assert(sizeof(SP_PAGEHEADER) == 24);
static_assert(std::is_trivially_copyable_v<SP_PAGEHEADER>);

// The job-build file header.
struct SP_FILEHEADER {
    DWORD pages;       // records stored
    DWORD headerSize;  // 8
};
static_assert(sizeof(SP_FILEHEADER) == 8);

inline constexpr DWORD SP_FILEHEADER_BYTES = 8;
// The largest payload a record may announce (a 600-dpi page is far below).
inline constexpr DWORD SP_MAX_RECORD_BYTES = 256u << 20;
// The named mutex that serialises every access to the job-build file.
inline constexpr const WCHAR SP_JOBBUILD_MUTEX[] = WSTR("Zep7k1JobBuildFile");

// One sheet side in output order (hardware duplex).
struct SP_OUTENTRY {
    DWORD index;  // stored page number; for a blank side, the page whose size it copies
    BYTE blank;   // 1: a blank side
};

// --- opening and closing (document start and end) ---
// Job build: the job-build file name from the settings file, which must lie
// in the driver's shared data folder (a name elsewhere is refused and the
// default file taken instead). Otherwise a unique ".spl" name. 1/0.
int SP_OpenFile(PDEV* pdev);
// Deletes the page files and the spool folder (kept with the render
// module's trace switch at 2 or more; nothing to do in job build). 1.
int SP_CloseFile(PDEV* pdev);

// --- per-page files ---
int SP_WritePageFile(LPCWSTR folder, DWORD page, const SP_PAGEHEADER* header, const BYTE* payload);
// Reads the record header into *header and, with a buffer, the payload.
// 0 when the file is missing or short, the length is refused, or the buffer
// (bufferSize bytes) is smaller than the payload.
int SP_ReadPageFile(LPCWSTR folder, DWORD page, SP_PAGEHEADER* header, BYTE* buffer, DWORD bufferSize);

// --- the job-build file ---
// Appends one page (creates the file with its header when missing). 1/0.
int MISC_SP_WritePageData(LPCWSTR file, const SP_PAGEHEADER* header, const BYTE* payload);
int MISC_SP_GetPageData(LPCWSTR file, DWORD page, SP_PAGEHEADER* header, BYTE* buffer, DWORD bufferSize);
// The page's data length (and paper code), 0 on any failure.
DWORD MISC_SP_GetPageDataSize(LPCWSTR file, DWORD page, DWORD* paperCode);
// Pages stored, 0 on any failure.
DWORD MISC_SP_GetPageCount(LPCWSTR file);
// Empties the file (header {0, 8} only) after its pages were sent. 1/0.
int MISC_SP_EmptyFile(LPCWSTR file);
// The job-build file may be used: an absolute path inside the driver's
// shared data folder (no ".." step, not the folder itself).
bool SP_JobBuildPathAllowed(LPCWSTR path);
// The job-build file used when the settings name none (or one elsewhere):
// "Zep7k1JobBuild.spl" in the driver's shared data folder. 1/0.
int SP_DefaultJobBuildFile(LPWSTR buffer, DWORD capacity);

// --- one job-build file per user ---
// The job-build file of `user`: the name `file` with ".<user>" before its
// extension (the user's name folded to lower case, characters other than
// letters, digits, '-' and '_' written as '~' and four hexadecimal digits).
// 1/0 (empty user, or no room).
int SP_UserJobBuildFile(LPCWSTR file, LPCWSTR user, LPWSTR buffer, DWORD capacity);
// The user a job belongs to, as the spooler's job record names it; without
// a record, the user this process runs as. 1/0.
int SP_JobOwner(HANDLE printer, DWORD jobId, LPWSTR buffer, DWORD capacity);
// Turns the PDEV's job-build file name into that of the job's owner
// (pdev->hPrinter, pdev->JobId). 1/0 (the name is emptied on failure).
int SP_UseOwnersJobBuildFile(PDEV* pdev);

// --- storing an encoded page (compression thread) ---
// Stores the slot's encoded page: into the job-build file when job build is
// on for the slot, else as page file `pageNumber` of the slot's spool
// folder. 1/0 ("write spool fail").
int SP_StorePage(const PAGESLOT* slot, DWORD pageNumber, const BYTE* payload, DWORD payloadLength);

// --- output (GDI thread) ---
// Sends the stored pages with copies, reverse order and duplex; during the
// job (streaming duplex) only the sheet that starts at startPage. 1/0.
int SP_FlushFile(PDEV* pdev, DWORD startPage);
// The hardware-duplex order: entries for each sheet side. Returns their number.
DWORD SP_BuildOutputTable(PDEV* pdev, std::vector<SP_OUTENTRY>* table, DWORD totalPages);
int SP_HardwareDuplexOut(PDEV* pdev, DWORD copies, DWORD totalPages);
int SP_ManualDuplexOut(PDEV* pdev, DWORD copies, DWORD totalPages);
// pass 1: the first feed, pass 0: the second feed.
int SP_ManualDuplexOutputType2(PDEV* pdev, DWORD totalPages, int pass);
// Closes the PJL job with a trailer that counts `sides` sheet sides (each
// job of a manual duplex carries only its own pass). Prnt_CloseJob's result.
int SP_CloseJobCounting(PDEV* pdev, DWORD sides);
// Sends stored page n (page header rebuilt from its record). 1/0.
int SP_OutputOnePage(PDEV* pdev, DWORD page);
// Sends a blank side of page n's size (the job's paper when page n can't
// be read). 1/0.
int SP_AddBlankPage(PDEV* pdev, DWORD page);

// The payload of a blank side that the printer takes in the given
// compression mode: FF 02 (with four zero checksum bytes in mode 3) where
// the mode drops the JBIG header; the complete encoding of a white page of
// width x height where the mode needs the raw image (0) or its own JBIG
// header (2, 4). Empty when it can't be made.
std::vector<BYTE> SP_BlankPayload(DWORD compressMode, DWORD width, DWORD height, SHORT jbigOrder, SHORT jbigOptions);
