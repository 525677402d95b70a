// The driver's device mode ENVIRONMENT: defaults, the merge that brings any
// incoming device mode into a valid ENVIRONMENT, the size- and version-aware
// copy between device modes, and the resolution of the paper against the
// printer's forms.
//
// Every job setting travels in this one record: applications hold it, the
// spooler stores it and embeds it in jobs, the UI library edits it and the
// render library reads it. The same code runs in both libraries.
//
// A device mode that arrives from outside is untrusted, every byte of it:
// the functions that read one take the number of bytes they may read, never
// read past it, and reject (or keep the defaults for) a device mode whose
// dmSize / dmDriverExtra do not fit that buffer or are too small for the
// fields they are read for.
#pragma once

#include "common/paper.h"
#include "win32/windows.h"
#include "win32/spooler.h"

#include <bit>
#include <cstddef>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the record is stored little-endian");

// Signature of the private part: the bytes "PRIV".
#define PRIVDATA_SIGNATURE 0x56495250u
#define ENV_PUBLIC_SIZE 220
#define ENV_PRIVATE_SIZE 1081
#define ENV_SIZE (ENV_PUBLIC_SIZE + ENV_PRIVATE_SIZE)
#define ENV_SPEC_VERSION 0x401
#define ENV_DRIVER_VERSION 0x500
#define ENV_DEFAULT_FIELDS 0x0201F70Fu
// The smallest public part that holds the header the copy reads
// (dmSpecVersion .. dmFields).
#define DM_MIN_PUBLIC_SIZE (offsetof(DEVMODEW, dmFields) + sizeof(DWORD))

// Private duplex modes (field Duplex).
#ifndef DMDUP_MANUAL
#define DMDUP_MANUAL 170                            // manual duplex: the user turns the stack
#define DMDUP_DUPLEX_BOOKLET 171                    // long-edge binding (flip horizontal)
#define DMDUP_DUPLEX_CALENDER 172                   // short-edge binding (flip vertical)
#define DMDUP_DUPLEX_WITH_BOOKLET 173               // booklet, left binding
#define DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION 174  // booklet, right binding
#endif

// The record.
//
// Rules for a stored and exchanged record: it carries its sizes (dmSize for
// the public part, dmDriverExtra for the private part) and the signature
// "PRIV" at the start of the private part; a copy between two device modes
// copies the smaller of each pair of sizes (ConvertDevmode); a private part is
// used only when its size is exactly ENV_PRIVATE_SIZE and its signature
// matches. The record may only ever grow at the end: never move, resize or
// reuse a field, take new fields from the reserved bytes or append them, and
// keep old readers working.
//
// Byte packing, 1301 bytes, offsets counted from the start of the record.
// Fields at odd offsets are byte arrays: read and write them with the
// Env_Get* / Env_Set* helpers below (they copy), never through a pointer.
// The other multi-byte fields are aligned when the record is. The functions
// below take records at any address (they work on aligned copies); code that
// points into a record (a WCHAR* to wmName, a DEVMODEW* to dm) keeps it at an
// aligned address (the heap, or `alignas(8) ENVIRONMENT env;`) and copies an
// outside buffer into such a record first.
#pragma pack(push, 1)
struct PRIVDEVMODE {
    DWORD dwPrivDATA;           // 220  PRIVDATA_SIGNATURE
    DWORD ReverseOrder;         // 224  0, 1: print pages last to first
    BYTE Reserved228[12];       // 228
    DWORD WMBGApply;            // 240  1 watermark on every page, 2 on the first page only
    DWORD WMBGEnable;           // 244  0 text watermark, 1 image watermark
    WCHAR wmName[64];           // 248  selected watermark; empty = none
    WCHAR wmString[260];        // 376  text of a text watermark, or the image file
    DWORD NUP;                  // 896  1, 2, 4, 6, 9, 16 pages per sheet
    DWORD NUPLayoutStyle;       // 900  1..4
    DWORD TonerSaving;          // 904  0, 1
    DWORD Negative;             // 908  0, 1: invert the page
    DWORD NUPBorder;            // 912  0 none, 1 line, 2 dashed line
    DWORD Density;              // 916  1 (light) .. 7 (dark)
    WORD ScaleRatio;            // 920  25..400 percent
    WORD ScaleOption;           // 922  1 fit to the output paper, 2 user-defined scale
    WORD ScaleToPage;           // 924  output paper when fitting
    WORD DuplexEnable;          // 926  0, 1
    WORD Duplex;                // 928  DMDUP_MANUAL .. DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION
    WORD Feeding;               // 930  1, 2
    WORD Collate;               // 932  0, 1
    WORD Copies;                // 934  1..999
    WORD Orientation;           // 936  1, 2
    WORD QualityMode;           // 938  0..2
    BYTE Reserved940[24];       // 940
    WORD CenterImage;           // 964  0, 1
    WORD SecuryEnable;          // 966  secure-print switch (never taken from an incoming device mode)
    WORD SecuryMode;            // 968  (never taken from an incoming device mode)
    WORD Rotate180;             // 970  0, 1: turn the page by 180 degrees
    WCHAR ReservedText[33];     // 972  text; nothing sets it beyond its default
    WORD BookletDivideSheets;   // 1038 1..20 sheets per booklet subset
    BYTE TextAsBlack;           // 1040 0, 1
    BYTE TwinColorEnable;       // 1041 0, 1: print the second colour
    BYTE AccountingEnable;      // 1042 (never taken from an incoming device mode)
    BYTE ActName[29 * 2];       // 1043 WCHAR[29], accounting user name (odd offset: Env_GetText)
    BYTE ActPWD[29 * 2];        // 1101 WCHAR[29], accounting password (odd offset; never traced)
    BYTE WaitTimeout[2];        // 1159 WORD 60..1800 seconds (odd offset: Env_GetWord)
    BYTE Reserved1161[4];       // 1161
    BYTE FixedPaperSize;        // 1165 0, 1: every page on the first page's paper
    BYTE JobBuildEnable;        // 1166 0, 1: job build series
    BYTE Reserved1167[106];     // 1167
    BYTE SavedPaperSize[2];     // 1273 WORD paper code noted when settings are stored (odd offset)
    BYTE BookletBinding;        // 1275 0 left binding, 1 right binding
    BYTE BookletDivideMode;     // 1276 0, 1
    BYTE CollateType[2];        // 1277 WORD 0, 1 (odd offset)
    BYTE TwinColorDiff;         // 1279 0..255: how far red must exceed green and blue
    BYTE Reserved1280[4];       // 1280
    WORD MonochromeType;        // 1284 0 black, 1 red
    BYTE Reserved1286[4];       // 1286
    BYTE Reserved1290;          // 1290 7
    BYTE Reserved1291[10];      // 1291
};

struct ENVIRONMENT {
    DEVMODEW dm;      // public part, 220 bytes
    PRIVDEVMODE pdm;  // private part, 1081 bytes
};
#pragma pack(pop)
typedef ENVIRONMENT* PENVIRONMENT;

static_assert(sizeof(PRIVDEVMODE) == ENV_PRIVATE_SIZE);
static_assert(sizeof(ENVIRONMENT) == ENV_SIZE);
#define ENV_ASSERT_OFFSET(field, offset) static_assert(offsetof(ENVIRONMENT, field) == (offset), #field)
ENV_ASSERT_OFFSET(pdm.dwPrivDATA, 220);
ENV_ASSERT_OFFSET(pdm.ReverseOrder, 224);
ENV_ASSERT_OFFSET(pdm.Reserved228, 228);
ENV_ASSERT_OFFSET(pdm.WMBGApply, 240);
ENV_ASSERT_OFFSET(pdm.WMBGEnable, 244);
ENV_ASSERT_OFFSET(pdm.wmName, 248);
ENV_ASSERT_OFFSET(pdm.wmString, 376);
ENV_ASSERT_OFFSET(pdm.NUP, 896);
ENV_ASSERT_OFFSET(pdm.NUPLayoutStyle, 900);
ENV_ASSERT_OFFSET(pdm.TonerSaving, 904);
ENV_ASSERT_OFFSET(pdm.Negative, 908);
ENV_ASSERT_OFFSET(pdm.NUPBorder, 912);
ENV_ASSERT_OFFSET(pdm.Density, 916);
ENV_ASSERT_OFFSET(pdm.ScaleRatio, 920);
ENV_ASSERT_OFFSET(pdm.ScaleOption, 922);
ENV_ASSERT_OFFSET(pdm.ScaleToPage, 924);
ENV_ASSERT_OFFSET(pdm.DuplexEnable, 926);
ENV_ASSERT_OFFSET(pdm.Duplex, 928);
ENV_ASSERT_OFFSET(pdm.Feeding, 930);
ENV_ASSERT_OFFSET(pdm.Collate, 932);
ENV_ASSERT_OFFSET(pdm.Copies, 934);
ENV_ASSERT_OFFSET(pdm.Orientation, 936);
ENV_ASSERT_OFFSET(pdm.QualityMode, 938);
ENV_ASSERT_OFFSET(pdm.Reserved940, 940);
ENV_ASSERT_OFFSET(pdm.CenterImage, 964);
ENV_ASSERT_OFFSET(pdm.SecuryEnable, 966);
ENV_ASSERT_OFFSET(pdm.SecuryMode, 968);
ENV_ASSERT_OFFSET(pdm.Rotate180, 970);
ENV_ASSERT_OFFSET(pdm.ReservedText, 972);
ENV_ASSERT_OFFSET(pdm.BookletDivideSheets, 1038);
ENV_ASSERT_OFFSET(pdm.TextAsBlack, 1040);
ENV_ASSERT_OFFSET(pdm.TwinColorEnable, 1041);
ENV_ASSERT_OFFSET(pdm.AccountingEnable, 1042);
ENV_ASSERT_OFFSET(pdm.ActName, 1043);
ENV_ASSERT_OFFSET(pdm.ActPWD, 1101);
ENV_ASSERT_OFFSET(pdm.WaitTimeout, 1159);
ENV_ASSERT_OFFSET(pdm.Reserved1161, 1161);
ENV_ASSERT_OFFSET(pdm.FixedPaperSize, 1165);
ENV_ASSERT_OFFSET(pdm.JobBuildEnable, 1166);
ENV_ASSERT_OFFSET(pdm.Reserved1167, 1167);
ENV_ASSERT_OFFSET(pdm.SavedPaperSize, 1273);
ENV_ASSERT_OFFSET(pdm.BookletBinding, 1275);
ENV_ASSERT_OFFSET(pdm.BookletDivideMode, 1276);
ENV_ASSERT_OFFSET(pdm.CollateType, 1277);
ENV_ASSERT_OFFSET(pdm.TwinColorDiff, 1279);
ENV_ASSERT_OFFSET(pdm.Reserved1280, 1280);
ENV_ASSERT_OFFSET(pdm.MonochromeType, 1284);
ENV_ASSERT_OFFSET(pdm.Reserved1286, 1286);
ENV_ASSERT_OFFSET(pdm.Reserved1290, 1290);
ENV_ASSERT_OFFSET(pdm.Reserved1291, 1291);
#undef ENV_ASSERT_OFFSET

// --- odd-offset fields: copy in and out ---
// The header members of a device mode that say how large it is, read or
// written at any address of a buffer of at least DM_MIN_PUBLIC_SIZE bytes
// (a caller's buffer need not be aligned for DEVMODEW).
struct ENV_DMHEADER {
    WORD specVersion;
    WORD driverVersion;
    WORD size;
    WORD driverExtra;
};
ENV_DMHEADER Env_ReadDmHeader(const void* pdm);
void Env_WriteDmHeader(void* pdm, const ENV_DMHEADER& h);

inline WORD Env_GetWord(const BYTE (&field)[2]) {
    WORD v;
    std::memcpy(&v, field, sizeof v);
    return v;
}
inline void Env_SetWord(BYTE (&field)[2], WORD v) { std::memcpy(field, &v, sizeof v); }
// Copies a WCHAR[N] text field (held as 2*N bytes) into out, cut to
// capacity - 1 characters and always terminated. Returns the length copied.
template <size_t Bytes>
size_t Env_GetText(const BYTE (&field)[Bytes], WCHAR* out, size_t capacity) {
    static_assert(Bytes % 2 == 0);
    if (!out || capacity == 0) return 0;
    size_t n = 0;
    for (; n + 1 < capacity && n < Bytes / 2; ++n) {
        WCHAR c;
        std::memcpy(&c, field + 2 * n, sizeof c);
        if (c == 0) break;
        out[n] = c;
    }
    out[n] = 0;
    return n;
}
// Stores text into a WCHAR[N] field, cut to N - 1 characters, the rest of
// the field zeroed.
template <size_t Bytes>
void Env_SetText(BYTE (&field)[Bytes], LPCWSTR text) {
    static_assert(Bytes % 2 == 0);
    std::memset(field, 0, Bytes);
    for (size_t n = 0; text && n + 1 < Bytes / 2 && text[n] != 0; ++n) std::memcpy(field + 2 * n, &text[n], 2);
}

// A logical form: a paper of the paper table or a spooler form of this
// driver, resolved against the device mode by ValidateDevModeForm.
struct LOGICAL_FORM {
    FORM_INFO_1W fi;  // flags, pName (points at FormName below), size in micrometres, imageable area
    DWORD PaperCode;  // device mode paper code
    WCHAR FormName[32];
};
// A spooler form belongs to this driver when the left edge of its imageable
// area is this value; the top edge then holds its paper code.
#define DRIVER_FORM_TAG 3

// Fills the whole record with the defaults: A4 when metric, else Letter;
// deviceName (may be null) at most 31 characters. Returns 1 (0 for a null
// record).
int SetDefaultDevMode(ENVIRONMENT* pdm, LPCWSTR deviceName, BOOL metric);

// Merges the valid settings of an incoming device mode into pdmOut, which
// must already be complete (in practice it holds the defaults). pdmIn may be
// any device mode of cbIn readable bytes (no alignment needed). Returns 1 on
// success and when either pointer is null (nothing changed); 0 when the
// source fails the version or size checks (pdmOut unchanged) or pdmOut is not
// a complete ENVIRONMENT.
int ValidateSetDevMode(ENVIRONMENT* pdmOut, const DEVMODEW* pdmIn, DWORD cbIn);

// Copies as much of the source as fits the sizes the destination already
// declares: min(dmSize) bytes of public part (keeping the destination's
// dmDriverVersion, dmSize, dmDriverExtra and setting its dmSpecVersion to its
// own version), then min(dmDriverExtra) bytes of private part, each private
// part starting right after its public part. cbIn / cbOut are the bytes
// readable / writable at each pointer; each device mode's dmSize and
// dmDriverExtra must fit them. Returns the bytes copied, or -1.
int ConvertDevmode(const DEVMODEW* pdmIn, DWORD cbIn, DEVMODEW* pdmOut, DWORD cbOut);

// The dmSpecVersion implied by the device mode's dmSize: 188 gives
// 0x320, 212 gives 0x400, 220 gives 0x401, any other size the record's own
// dmSpecVersion. 0 for a null pointer or fewer than DM_MIN_PUBLIC_SIZE bytes.
int MyCheckDevmodeVersion(const DEVMODEW* pdm, DWORD cb);

// dmSize + dmDriverExtra of a device mode whose sizes the spooler or GDI has
// already checked against its buffer (the render library's DrvEnablePDEV and
// the UI library's spooler calls get it so, without a size). Never use it for
// a buffer of unknown origin. 0 for a null pointer.
DWORD DevmodeDeclaredSize(const DEVMODEW* pdm);

// The logical forms: one per enabled row of the paper table (null: the
// built-in table), in table order, then one per spooler form of this driver
// (DRIVER_FORM_TAG), in enumeration order. Paper names are the tables' name
// texts; the module is the one whose names the caller wants (traced). The
// array comes from the process heap: free it with
// HeapFree(GetProcessHeap(), 0, forms). Null on failure, *count 0.
LOGICAL_FORM* GetDatabaseForms(HMODULE module, HANDLE printer, DWORD* count, const PAPERFORMAT* papers);

// Resolves the paper of a complete ENVIRONMENT against the logical forms.
// 0 a form matched (size, code and form name taken from it); 1 a
// user-defined size (code 256 or 0) was clamped to 760..MaxPageWidth x
// 1270..20000; 2 nothing matched (DM_PAPERSIZE is set and the country's
// default paper, A4 or Letter, is applied when it is among the forms) or no
// forms could be read (paper unchanged).
int ValidateDevModeForm(HMODULE module, HANDLE printer, ENVIRONMENT* pdm, const PAPERFORMAT* papers);

// Writes the record's settings to the trace log (passwords never).
void DumpDevMode(const ENVIRONMENT* pdm);
