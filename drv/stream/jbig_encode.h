// The page encoder: JBIG (T.82) compression of a 1-bit page image with
// JBIG-KIT, into a block of global memory that grows with the encoder's
// output, and the process-wide guard that lets one page at a time use the
// encoder.
//
// The encoder is always run the same way: one plane, a single resolution
// layer, one stripe per page (L0 = page height), no adaptive-template
// movement, and the page's order and options (0 and typical prediction of
// the lowest layer for every job of this driver). For those options, which
// lie inside the T.85 subset, JBIG-KIT's line encoder (jbig85.h) is used:
// it takes the page a line at a time, needs no copy of the page, and is a
// little faster; its output is made byte for byte the full encoder's (the
// zero bytes the full encoder trims from the end of the coded data are
// trimmed too), so the stream is the same as with the full encoder. Any
// other order or options go to the full encoder (jbig.h). The output callback
// appends to a PRNT_OUTBUF; a noisy page can come out larger than its raw
// image, so the block grows instead of being sized once. Anything that
// goes wrong (no memory to grow, a header that doesn't describe the page,
// a stripe that isn't terminated) fails the page: no bytes of a broken
// encoding ever reach the stream.
#pragma once

#include "win32/windows.h"

#include <cstddef>

// Size of the JBIG bi-level image header (BIH) at the front of the encoder's
// output.
inline constexpr DWORD JBIG_BIH_BYTES = 20;

// A growing block of global memory (GMEM_FIXED: the handle is the address).
// Bytes are appended at the end; `reserve` bytes at the front are left for
// whatever the owner puts in front of the encoded data (the page header).
struct PRNT_OUTBUF {
    HGLOBAL mem;        // the block; nullptr when none
    BYTE* data;         // its address
    SIZE_T capacity;    // bytes allocated
    SIZE_T length;      // bytes in use, the reserved front included
    SIZE_T limit;       // the largest capacity it may grow to
    BOOL failed;        // an append did not fit or memory ran out; sticky
};

// Makes an empty buffer of initial capacity bytes, with the first reserve
// bytes in use (zero-filled). limit 0: as large as a 32-bit length field
// allows. 1, or 0 when the memory can't be had.
int Prnt_OutBufInit(PRNT_OUTBUF* buf, SIZE_T capacity, SIZE_T reserve, SIZE_T limit = 0);
// Appends bytes, growing the block (at least doubling) when needed. 1, or 0
// (and the buffer marked failed) when the limit or memory stops it.
int Prnt_OutBufAppend(PRNT_OUTBUF* buf, const BYTE* bytes, SIZE_T count);
// Gives the block back to the heap when the buffer holds much more than it
// uses (after a page has been encoded). Keeps the buffer as it is when the
// smaller block can't be had.
void Prnt_OutBufShrink(PRNT_OUTBUF* buf);
void Prnt_OutBufFree(PRNT_OUTBUF* buf);

// Encodes the page (width pixels, height lines, widthBytes bytes per line,
// most significant bit leftmost, 1 = black) and appends the result to out:
// the whole bi-level image entity, or with dropBih the stripe data alone
// (the printer takes the header's values from the page header and the job
// header). order is used when it lies in 0..15 and options when it is not
// negative; otherwise JBIG-KIT keeps its own defaults. Lines whose width is
// not a whole number of bytes, or that carry padding bytes, are encoded from
// a packed copy with the unused bits cleared, so that the same page always
// gives the same bytes. Returns the number of bytes appended, or -1 when the
// page can't be encoded (nothing usable is left in out then; the caller
// fails the page).
long long Prnt_JbigEncode(const BYTE* bits, DWORD width, DWORD height, DWORD widthBytes, int order, int options,
                          BOOL dropBih, PRNT_OUTBUF* out);

// The process-wide encoder guard. Prnt_LockEncoder takes it, waiting in
// 100 ms steps (Sleep) while another page holds it; before every step it
// asks cancel (may be null), and gives up with 0 when that returns TRUE,
// so a cancelled job stops waiting within one step. 1 when taken.
using PrntCancelFn = BOOL (*)(void* context);
int Prnt_LockEncoder(PrntCancelFn cancel, void* context);
void Prnt_UnlockEncoder();
// TRUE while some page holds the encoder (trace and tests).
BOOL Prnt_IsEncoderBusy();
