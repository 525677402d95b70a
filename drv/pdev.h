// The render library's device context record (PDEV) and what every module
// of the library shares about it.
//
// One PDEV per printer device context. It is plain memory, zero-filled when
// it is made, and it holds everything a job needs: the validated device mode
// and every job setting derived from it, the band buffers and surfaces, the
// page memory, the page slots of the pipeline, N-up and watermark state. It
// is bracketed by two guard values so that a record handed back by GDI
// (SURFOBJ.dhpdev) can be checked before it is used. Under driver test
// programs the record comes from a fixed pool (see the pool functions).
//
// Fields that the page pipeline threads read while the GDI thread writes
// them (ExitAllThread, the slot flags, the ring counters) are plain integers
// in the record and are accessed through std::atomic_ref, so that the record
// stays trivially copyable and can be zero-filled as a whole.
#pragma once

#include "common/devmode.h"
#include "common/ibitmap.h"
#include "common/paper.h"
#include "win32/winddi.h"
#include "win32/windows.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// --- guard values ---
#define PDEV_BEGIN_ID 0x73745044u  // "DPts"
#define PDEV_END_ID 0x656E5044u    // "DPne"

// --- PDEV flags (dwFlags) ---
#define PDEV_JOB_OPENED 0x00000100u          // job header written to the printer data stream
#define PDEV_PAGE_OPENED 0x00000200u         // a page is open in the printer data stream
#define PDEV_JOB_STARTED 0x01000000u         // DrvStartDoc has set the job up
#define PDEV_TEXT_WATERMARK 0x02000000u      // the job carries a text watermark
#define PDEV_IMAGE_WATERMARK 0x10000000u     // the job carries an image watermark
#define PDEV_QUICK2PAGE_ONECOPY 0x20000000u  // duplex sheets leave as soon as both sides are encoded
#define PDEV_QUICK2PAGE_DONE_ONE 0x40000000u // the first copy went out through the quick duplex path

// --- drawing formats (epType): the colour format in the high 16 bits ---
#define DEV_1BPP 0x01010000u
#define DEV_4BPP 0x01040000u
#define DEV_8BPP 0x01080000u
#define DEV_16BPP 0x01100000u
#define DEV_24BPP_RGB 0x01180000u
#define DEV_FORMAT_MASK 0xFFFF0000u
// Low byte, OR-ed in by the band size computation.
#define DEV_ORIENT_PORTRAIT 0x11u
#define DEV_ORIENT_LANDSCAPE 0x22u

// Colour mode (colorMode).
#define PDEV_COLOR_MONO 0       // monochrome drawing
#define PDEV_COLOR_24_FIT 1     // 24-bit for fit to page or no halftoning
#define PDEV_COLOR_24_QUALITY 2 // 24-bit for quality mode or twin colour

// Sizes of the record's arrays.
#define PDEV_MAX_SLOTS 30          // page slots (and the deepest pipeline)
#define PDEV_NUP_BUFFERS 30        // N-up sheet buffers and second-plane buffers
#define PDEV_POOL_SLOTS 32         // records in the pool used under driver test programs
#define PDEV_DOCNAME_CHARS 261
#define PDEV_PORTNAME_CHARS 64
#define PDEV_ADDRESS_CHARS 64
#define PDEV_JOBSTAMP_CHARS 16
#define PDEV_TEXT_CHARS 260

// A page slot: the self-contained record of one page (and plane) on its way
// through the pipeline (pipeline/slot.h). The PDEV holds the ring's storage;
// the pipeline reaches a slot through Pdev_Slot().
#include "pipeline/slot.h"

// One N-up sheet buffer or second-plane buffer entry.
struct PAGEBUFFER {
    LPBYTE pBits;      // global memory of lines x widthBytes; none when free
    DWORD widthBytes;  // bytes per line
    DWORD lines;       // lines
    BYTE inUse;        // second-plane buffers: the entry belongs to a page
    BYTE cells;        // N-up sheets: cells placed so far (trace only)
    BYTE reserved[2];
};

// The job's watermark record (1784 bytes, little-endian); the status
// monitor receives it whole inside its parameter record.
struct TyWM {
    WORD valid;             // 1 for an accepted list item
    WORD reserved2;
    WCHAR szName[64];       // name
    WCHAR szString[260];    // text, or the picture path
    WORD kind;              // 0
    WORD wDensity;          // text: darkness 20..100; image: density index 0..4
    WCHAR szFaceName[32];   // font face
    union {
        WORD wFontSize;     // text: font size
        WORD wResize;       // image: size rule 0..2
    };
    union {
        WORD wStyle;        // text: style bits
        WORD wPosition;     // image: position 0..8
    };
    WORD wAngleDegree;      // text: angle
    WORD wPlacement;        // text: 0 centre line, 1 tiled; image: 100
    WCHAR szThumbnail[260]; // thumbnail path
    WORD wThumbnailDensity;
    WORD wThumbnailResize;
    BYTE reserved1252[532];
};
static_assert(sizeof(TyWM) == 1784);
static_assert(offsetof(TyWM, szString) == 132);
static_assert(offsetof(TyWM, kind) == 652);
static_assert(offsetof(TyWM, szFaceName) == 656);
static_assert(offsetof(TyWM, wFontSize) == 720);
static_assert(offsetof(TyWM, wPlacement) == 726);
static_assert(offsetof(TyWM, szThumbnail) == 728);
static_assert(offsetof(TyWM, wThumbnailDensity) == 1248);

// The ring counters of the pipeline.
struct PDEV_JOBDATA {
    DWORD m_CurPage;    // pages handed to the ring
    DWORD PageCount;    // pages sent
};

struct PDEV {
    // Identity and control
    DWORD BeginID;        // PDEV_BEGIN_ID while the record is valid
    DWORD CurrentID;      // tick count when the context was made (trace)
    DWORD Size;           // sizeof(PDEV)
    DWORD epType;         // drawing format (DEV_*) | orientation byte
    DWORD dwFlags;        // PDEV_* flags
    HANDLE hPrinter;      // the spooler handle GDI passed to DrvEnablePDEV

    // Document
    WCHAR pwDocName[PDEV_DOCNAME_CHARS];  // document name after its last backslash
    BYTE colorMode;                       // PDEV_COLOR_*
    char JobStamp[PDEV_JOBSTAMP_CHARS];   // decimal tick count at DrvStartDoc (narrow)
    SHORT PortType;                       // 1 network printer, else 0
    WCHAR PortName[PDEV_PORTNAME_CHARS];
    WCHAR PrinterAddr[PDEV_ADDRESS_CHARS];
    SHORT Feature7;                       // the printer reports feature 7
    DWORD featureMask;                    // printer features (GetFeatureCapability), low 7 bits

    // Device capabilities and surfaces
    LPBYTE pHTPattern;        // device halftone pattern (GDIINFO pHTPatA/B/C)
    HPALETTE hpalDefault;     // default palette reported in DEVINFO
    RECTL* pClipRects;        // cached rectangles of the last complex clip (pattern fill)
    ULONG ClipUniq;           // iUniq of the cached clip
    ULONG ClipCount;          // rectangles cached
    DWORD ditherCx;           // dither cell reported in DEVINFO (16 or 128)
    DWORD ditherCy;
    DWORD ulHorzRes;          // printable size reported to GDI
    DWORD ulVertRes;
    IBITMAP* GraphSurf;       // per-page bitmap object of the main plane
    IBITMAP* GraphSurf_Twin;  // ... of the second colour plane
    // bands
    DWORD NoBanding;          // 1: the whole page is one band
    DWORD stripeBytes;        // bytes per scan line of the band bitmaps
    DWORD bandBufSz;          // bytes of each band buffer
    DWORD bandBufH;           // band height in lines
    DWORD bandBufW;           // band width in pixels
    DWORD bandCx;             // current band size
    DWORD bandCy;
    LONG bandX;               // top-left of the current band on the page
    LONG bandY;
    DWORD TotalBand;          // bands of the current page
    DWORD epNband;            // bands handed out on this page (0: page not started)
    DWORD lastBandH;          // height of the last band
    LPBYTE pBandBufMem;       // main band buffer
    HSURF hsurf;              // main band bitmap over pBandBufMem
    SURFOBJ* psurf;
    HSURF hsurf1;             // the device surface returned to GDI
    HDEV hdev;                // GDI's device (DrvCompletePDEV)
    LPBYTE pTwinBufMem;       // second colour plane's band (twin colour)
    HSURF hTwinBitmap;
    SURFOBJ* pTwinSurf;
    LPBYTE pBitBltBufMem;     // 24-bit drawing band (twin colour with quality mode)
    HSURF hBitBltBitmap;
    SURFOBJ* pBitBltSurf;

    // Debug and compression settings
    DWORD PageMargin;         // page margin in 0.1 mm (43)
    DWORD DrvBlank;           // debug: send blank payloads
    DWORD EcoSleep;           // "ECO Sleep": wait before the job trailer, ms
    DWORD SaveBmp;            // debug: save page images
    LPBYTE outCmdBuf;         // command buffer of the job header and trailer
    DWORD hInJBIGBuf;         // bandBufH / 4
    DWORD compressMode;       // page data compression method
    SHORT JBig_order;
    SHORT JBig_options;

    // Device mode (validated); kept at an aligned offset
    alignas(8) ENVIRONMENT dm;

    // Previous page
    SHORT Last_dmPaperSize;
    SHORT Last_orientation;
    PAPERFORMAT Last_curPaper;
    SHORT Last_feeding;
    SHORT FirstPageOri;

    // Spool and job build
    DWORD fMySpool;                       // the job goes through the page spool file
    WCHAR SpoolFileName[PDEV_TEXT_CHARS];
    BYTE JobBuildEnable;
    BYTE FlushJobBuildData;
    DWORD JobSize;
    DWORD JobChecksum;
    SHORT BookletMode;
    DWORD CollateType;        // copy-set marker of the pages sent from the spool (51, 52), else the device mode's
    DWORD cCopiesIndex;       // copy set being sent from the spool (0 the first)
    DWORD CopySetsDone;       // copy sets completely sent from the spool in this job
    DWORD SpoolFailed;        // a spooled page could not be sent: the job failed
    DWORD PagesFailed;        // pages (sheets) lost in processing or encoding (atomic_ref)
    DWORD TrailerSides;       // sides the job's last trailer counts (manual duplex's second job), 0: its pages

    // Page pipeline
    PAGESLOT Slots[PDEV_MAX_SLOTS];
    DWORD ExitAllThread;      // 1: stop the compression thread, end every wait (atomic_ref)
    HANDLE hJBIGThread;       // the compression thread
    PDEV_JOBDATA m_JobData;
    DWORD totalPages;         // pages encoded
    DWORD LastDuplexOut;      // sheets already sent from the spool file
    DWORD m_SUSPEND;          // 0 while DrvNextBand runs (trace)
    DWORD threadSlotCount;    // ThreadJBIGMax as the compression thread sees it
    FLOAT compressTime;       // seconds
    FLOAT imageProcTime;      // seconds
    FLOAT drawTime;           // seconds
    DWORD pageStartTick;

    // N-up
    DWORD NUP;
    DWORD NUPBorder;
    DWORD NUPLayoutStyle;
    PAGEBUFFER NUPBuf[PDEV_NUP_BUFFERS];
    DWORD NUPWidth;
    DWORD NUPHeight;
    INT nupIndex;                           // N-up sheet index (-1 at job start)
    PAGEBUFFER TwinBuf[PDEV_NUP_BUFFERS];   // second-plane buffers
    INT TwinBufIdx;
    PAGEBUFFER NUPTwinBuf[PDEV_NUP_BUFFERS];  // second-plane N-up sheets (twin colour), by sheet index
    SHORT monoType;                         // 0 black, 1 red

    // Overlay
    TyWM WM;                            // the job's watermark record
    LPBYTE pWMBits;                     // watermark bitmap memory
    WCHAR wmFileName[PDEV_TEXT_CHARS];

    // Page geometry and job switches
    DWORD epPageCount;        // logical pages drawn in this job
    DWORD PageCountBak;
    DWORD PageStartCount;     // page starts in this job
    LPBYTE pPageMem;          // the whole page gathered from the bands
    LPBYTE pTwinPageMem;      // the same for the second colour plane
    ULONGLONG pageMemSize;    // bytes of each page memory
    DWORD linePos;            // next page line to fill in pPageMem
    DWORD twinLinePos;        // ... in pTwinPageMem
    SHORT DuplexMode;
    SHORT DuplexEnable;
    SHORT ImageNumOfPage;     // planes per page
    SHORT WorkPaperSize;      // paper really printed on
    DWORD paperFlags;         // PAPER_FLAG_* of WorkPaperSize (0x1000 for a custom paper)
    SHORT orientation;
    SHORT feeding;
    SHORT imgScale;           // image scale, per mille
    SHORT textAsBlack;
    SHORT twinColor;
    BYTE redThreshold;
    DWORD FixedPaperSize;
    PAPERFORMAT curPaper;     // the current paper record
    DWORD cCopies;
    DWORD epPageCollate;
    DWORD epPageReverse;
    DWORD FitToPage;
    DWORD wmApplyMode;
    DWORD density;
    DWORD tonerSaving;
    DWORD negative;
    DWORD resolution;         // dots per inch
    SHORT trayCode;
    SHORT mediaCode;
    DWORD JobId;
    SHORT FirstPaperID;       // paper of the job's first page (0: no job); per context
    FLOAT splitTime;          // ms spent splitting planes on this page
    FLOAT convertTime;        // ms spent converting bands on this page
    FLOAT scaleTime;

    // Security and accounting
    WCHAR SecID[PDEV_TEXT_CHARS];
    WCHAR SecPassWord[PDEV_TEXT_CHARS];
    DWORD SecRemoveFile;
    DWORD SecLevel;
    WORD Accessory;
    DWORD jobStartTick;
    FLOAT secTime1;
    FLOAT secTime2;
    BYTE accountingEnable;
    WCHAR ActName[PDEV_TEXT_CHARS];
    WCHAR ActPWD[PDEV_TEXT_CHARS];

    // Outside libraries
    HMODULE hQualPipe;
    HMODULE hAutoTone;
    FARPROC m_CopyRun_V3;
    FARPROC m_InitializeLib;
    FARPROC m_TerminateLib;
    FARPROC m_lThreshold;

    // Paths
    SHORT m_PaperID;
    WCHAR SavePath[PDEV_TEXT_CHARS];
    SHORT EnableThreadJBIG;
    DWORD ThreadJBIGMax;
    WCHAR SettingsFile[PDEV_TEXT_CHARS];  // "Zep7k1.ini" in the shared data folder
    WCHAR SMExePath[PDEV_TEXT_CHARS];
    WCHAR SharedFolder[PDEV_TEXT_CHARS];

    // End guard
    DWORD EndID;          // PDEV_END_ID while the record is valid

    // Band store
    DWORD bandBufClean;   // 1: the 24-bit store left the main band buffer all white (0xFF)

    // Band lines drawn on (band/rows.cpp): the store and the clears
    // skip lines of the band that nothing drew on since the band buffers
    // were last all white.
    LPBYTE pBandRows;     // one byte per band line, 1: the line may have been drawn on
    DWORD bandRowsSize;   // lines pBandRows covers
    DWORD bandRowsAll;    // 1: every line counts as drawn on (drawing the driver could not place)
    ULONG bandUniq[3];    // iUniq of psurf, pTwinSurf, pBitBltSurf when the driver last accounted for their drawing
    DWORD twinBufClean;   // 1: the store left the second-plane band buffer all white
    DWORD bitBltBufClean; // 1: the twin-colour split left the 24-bit drawing band buffer all white
    // The lines of the second-plane band buffer the twin-colour split put
    // red pixels on (made and released with pBandRows). With twinRedKnown
    // set (by the split of the band being stored) every other line of that
    // buffer is all white, and the store takes it as white unread.
    LPBYTE pTwinRedRows;
    DWORD twinRedKnown;
    // 1: the split found no red pixel in the band being stored and left the
    // main band buffer white: the drawing band buffer holds the main plane
    // as drawn, and the main plane is stored from there.
    DWORD mainInBitBlt;

    // Page memory lines known white (band/band.cpp): [0] pPageMem, [1]
    // pTwinPageMem. A 0 byte means that whole line (pageRowsStride bytes)
    // is all 0xFF, so the store need not write white there again and the
    // page can be copied out without reading it. Valid for the page memory
    // pageRowsMem and the line geometry first stored into it (stride 0: the
    // memory is all 0xFF, no geometry yet).
    LPBYTE pPageRows[2];
    DWORD pageRowsLines[2];   // lines each map covers
    LPBYTE pageRowsMem[2];    // the page memory the map describes (null: not usable)
    DWORD pageRowsStride[2];  // bytes per page line
    DWORD pageRowsWidth[2];   // bytes of each line the store writes
};
typedef PDEV* PPDEV;
static_assert(std::is_trivially_copyable_v<PDEV>, "the PDEV is copied and zero-filled as plain memory");
static_assert(std::is_standard_layout_v<PDEV>);
static_assert(offsetof(PDEV, dm) % 8 == 0);

inline PAGESLOT* Pdev_Slot(PDEV* pdev, unsigned index) {
    return &pdev->Slots[index % PDEV_MAX_SLOTS];
}
// The drawing format of a PDEV without the orientation byte.
inline DWORD Pdev_Format(const PDEV* pdev) { return pdev->epType & DEV_FORMAT_MASK; }
inline bool Pdev_Is1Bit(const PDEV* pdev) { return Pdev_Format(pdev) == DEV_1BPP; }
// Bits per pixel of a drawing format: 24, 16, 8, 4 or 1.
int Pdev_BitsPerPixel(DWORD epType);
// The BMF_* bitmap format of a drawing format.
ULONG Pdev_BitmapFormat(DWORD epType);
// The device mode's public part, for functions that take a DEVMODEW.
inline DEVMODEW* Pdev_DevMode(PDEV* pdev) { return reinterpret_cast<DEVMODEW*>(&pdev->dm); }

// --- module-wide state (entry/entry.cpp) ---
extern DWORD g_IsDTM;       // 1 under a driver test program (set at load)
extern DWORD g_OSCode;      // MISC_GetOSVersion at load; at least 128 after DrvEnableDriver
extern INT g_MetricFlag;    // -1 unknown, 1 metric country, 0 not

// Re-runs the load-time test-host detection (MISC_IsDTM, common/misc.h).
// The load-time step reads the process's executable name; tests pass a
// name to play another host (nullptr: the real one). Returns the new
// test-host mode.
DWORD Drv_SetHostExecutable(LPCWSTR exePath);

// --- device context (entry/) ---
// The PDEV of a surface GDI passed, after the guard, abort and cancel checks;
// nullptr (with the last error set) when it fails any of them.
PDEV* ValidatePDEVFromSurfObj(SURFOBJ* pso);
// Both guard values and the size are right (no trace).
bool Pdev_IsValid(const PDEV* pdev);
PDEV* Enable_GetCachedMem();
void Enable_FreeCachedMem(PDEV* pdev);
int Enable_InitCachedMem();
int Enable_FillDevCaps(PDEV* pdev, ULONG cjCaps, ULONG* pdevcaps);
int Enable_FillDevInfo(PDEV* pdev, ULONG cjDevInfo, DEVINFO* pdi);

// --- job settings (entry/filldevdata.cpp) ---
int Enable_FillDevData(HANDLE hPrinter, PDEV* pdev, const DEVMODEW* pdmIn, LPCWSTR printerName);
int Enable_ResetPaperFormat(PDEV* pdev);
DWORD Enable_SaveToFileCheck(PDEV* pdev);
SHORT Page_PaperSizeCheck(PDEV* pdev);
SHORT Page_DuplexEnableCheck(PDEV* pdev);
// The printer feature list of the capability cache as a bit set (feature 1
// -> 0x01 ... 9 -> 0x80).
DWORD GetFeatureCapability(LPCWSTR settingsFile);
// PDEV_QUICK2PAGE_ONECOPY from the job switches (also used by DrvResetPDEV).
void Enable_SetQuickDuplex(PDEV* pdev);
// The developer's halftone table: section "Debug" of the settings file
// names a file ("HNAME") of exactly "HWIDTH" x "HHEIGHT" raw bytes (each side
// 1..256). 1 with the table in buffer (capacity bytes) and its size; 0 when
// no complete table is named.
int MISC_ReadHalftoneFile(LPCWSTR settingsFile, BYTE* buffer, DWORD capacity, DWORD* width, DWORD* height);
// The built-in ordered-dither threshold tables (entries 0..255), size x size
// bytes row by row, for size 16, 32 or 128; nullptr for another size.
const BYTE* Enable_GetThresholdTable(int size);

// --- the destination (entry/portinfo.cpp) ---
// Port set-up at device enable: a local printer's standard TCP/IP port in
// raw mode gets portNumber, in LPR mode 515. 1 when the port was read.
int GetConfigInfo(HANDLE hPrinter, DWORD portNumber);
// The printer's port name and, for a local printer on a TCP/IP port, its
// host address; *network 1 for a network connection or a port with a host
// address. 1 when the printer's information was read.
int MISC_GetPrinterInfo(HANDLE hPrinter, SHORT* network, LPWSTR portName, DWORD portChars, LPWSTR address,
                        DWORD addressChars);

// --- surfaces and bands (band/) ---
// The band fields size the band buffers: they are computed before
// DrvEnableSurface and stay as they are while the surfaces exist.
void Enable_CalBandSzInfo(PDEV* pdev);
void Page_Initializ(PDEV* pdev);
void Page_UpdateBandCoord(PDEV* pdev, POINTL* pptl);
int Page_1BitProcessAndSave(PDEV* pdev);
int Page_24BitProcessRedColor(PDEV* pdev);
int Page_24BitProcessAndSave(PDEV* pdev, int plane);
// Releases everything DrvEnableSurface made (also after a failed one).
void Band_FreeSurfaces(PDEV* pdev);

// --- document and page control, page pipeline ---
// Hand the finished page (all planes) on. Until the page pipeline exists it
// goes to the hook below.
int Page_SendOnePage(PDEV* pdev);
// Receives each finished page: the PDEV with the page memory (pPageMem,
// pTwinPageMem, pageMemSize) and the geometry; returns 1 when taken.
using PageSinkFn = int (*)(PDEV* pdev, void* context);
void Page_SetPageSink(PageSinkFn sink, void* context);
int Page_IsJobCancel(HANDLE hPrinter, DWORD jobId, LPCWSTR settingsFile);
void Page_CreateProcThread(PDEV* pdev);
void Page_TerminateThread(PDEV* pdev);
void Page_CheckAndAddBlankPage(PDEV* pdev);
// The end of every DrvNextBand call: wait for a free page slot and send what
// is ready.
void Page_SlotWaitAndOutput(PDEV* pdev);

// --- entry points reached through the function table (not exported) ---
DHPDEV DrvEnablePDEV(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns, ULONG cjCaps,
                     ULONG* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev, LPWSTR pwszDeviceName,
                     HANDLE hDriver);
void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev);
BOOL DrvResetPDEV(DHPDEV dhpdevOld, DHPDEV dhpdevNew);
void DrvDisablePDEV(DHPDEV dhpdev);
HSURF DrvEnableSurface(DHPDEV dhpdev);
void DrvDisableSurface(DHPDEV dhpdev);
BOOL DrvStartBanding(SURFOBJ* pso, POINTL* pptl);
BOOL DrvNextBand(SURFOBJ* pso, POINTL* pptl);
BOOL DrvSendPage(SURFOBJ* pso);
ULONG DrvQueryPerBandInfo(SURFOBJ* pso, PERBANDINFO* pbi);
BOOL DrvStartDoc(SURFOBJ* pso, LPWSTR pwszDocName, DWORD dwJobId);
BOOL DrvStartPage(SURFOBJ* pso);
BOOL DrvEndDoc(SURFOBJ* pso, FLONG fl);
ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
