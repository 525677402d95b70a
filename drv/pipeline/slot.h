// The page slot: the self-contained record of one page (and plane) on its
// way through the page pipeline, and the pipeline's functions.
//
// The PDEV holds a ring of ThreadJBIGMax slots (Pdev_Slot). A slot changes
// hands by its state, never by a lock:
//
//   free        flag 0, no image thread
//   filled      the GDI thread copied a page record in and started the
//               page's image thread (flag 0x80, hImgProcThread set)
//   processed   the image thread ended with flag 0x01
//   encoded     the compression thread (or, without threads, the GDI
//               thread) encoded the page and set flag 0x02
//   sent        Prnt_FlushPage (GDI thread) wrote the page, freed the image
//               and cleared the flag: the slot is free again
//
// Ownership rules that every module touching a slot keeps:
// - `flag` and `hImgProcThread` are read and written only through the
//   Slot_* accessors below (std::atomic_ref, release on store, acquire on
//   load). Every other field belongs to exactly one thread at a time: the
//   GDI thread while the slot is free, the image thread while it runs, the
//   compression thread after it has waited for the image thread's end and
//   until it sets 0x02, the GDI thread again once it has seen 0x02.
// - `fmBits` is global memory (GlobalAlloc, GMEM_FIXED) owned by the slot
//   and freed with GlobalFree. A module that replaces the image frees the
//   old one and stores the new one with its size.
// - `twinBits` (twinWidthBytes x twinLines) is the page's second-plane
//   buffer (twin colour), copied from the PDEV's entry when the page is
//   handed on; both planes write their own half. Once the last plane is in
//   the ring the GDI thread clears the PDEV entry: the buffer is the
//   pipeline's, owned by the last plane's slot (twinOwner). Its image step
//   may make the buffer its image (then it is freed with the image);
//   otherwise the pipeline frees it once both planes' threads have ended.
//   No thread but the GDI thread touches the PDEV entry (`twinBuf`).
#pragma once

#include "win32/windows.h"

#include <atomic>
#include <type_traits>

struct PDEV;
struct PAGEBUFFER;

// Slot state bits (flag).
#define SLOT_STARTED 0x80u    // processing started (the image thread owns the slot)
#define SLOT_PROCESSED 0x01u  // image processing finished
#define SLOT_ENCODED 0x02u    // encoded and waiting to be sent

// Watermark kind (wmKind).
#define SLOT_WM_NONE 0
#define SLOT_WM_TEXT 1
#define SLOT_WM_IMAGE 2

#define SLOT_SPOOLNAME_CHARS 260

struct PAGESLOT {
    HANDLE hImgProcThread;       // the image thread working on this slot; nullptr when idle (Slot_* only)
    HANDLE hPrinter;
    DWORD JobId;
    SHORT paperCode;             // WorkPaperSize
    SHORT paperWidth;            // dmPaperWidth, 0.1 mm
    SHORT paperLength;           // dmPaperLength, 0.1 mm
    DWORD flag;                  // SLOT_* state bits; 0 = free (Slot_* only)
    DWORD negative;              // 0 for the twin plane
    SHORT feeding;
    DWORD tonerSaving;
    SHORT CenterImage;
    SHORT printQuality;          // dmPrintQuality
    SHORT yResolution;           // dmYResolution
    SHORT duplex;                // DuplexMode when DuplexEnable, else 1
    SHORT twinColor;
    BYTE redThreshold;
    BYTE plane;                  // 0 main plane, 1 twin plane
    SHORT monoType;              // monochrome type: 0 black, 1 red
    DWORD FitToPage;
    DWORD feature7;
    DWORD fMySpool;
    WCHAR spoolFileName[SLOT_SPOOLNAME_CHARS];
    BYTE JobBuildEnable;
    DWORD NUP;                   // 1 for blank pages
    BYTE pageFailed;             // its processing failed: the page (or sheet) is lost
    PAGEBUFFER* nupSheet;        // the N-up sheet buffer entry of the page's sheet
    DWORD NUPBorder;
    DWORD NUPLayoutStyle;
    DWORD NUPWidth;
    DWORD NUPHeight;
    PAGEBUFFER* twinBuf;         // the second-plane buffer entry of the page
    DWORD dataReady;             // the slot holds a page or sheet to output (ContinueProc)
    DWORD SaveBmp;
    DWORD wmKind;                // SLOT_WM_*
    LPBYTE wmBits;               // the job's watermark bitmap (not owned)
    SHORT wmPosition;
    SHORT BookletMode;
    SHORT orientation;           // CurrentOri
    DWORD resolution;
    DWORD epPageIndex;           // epPageCount when the record was made (1 for the first page)
    DWORD fmWidth;               // pixels
    DWORD fmHeight;              // lines
    DWORD fmWidthBytes;          // bytes per line
    LPBYTE fmBits;               // the page image (owned, global memory)
    DWORD size;                  // image bytes
    BYTE paperType;              // Lres_LocatePaperType of paperCode
    SHORT mediaCode;
    SHORT trayCode;              // 250 becomes 0
    DWORD compressMode;
    SHORT JBig_order;
    SHORT JBig_options;
    SHORT imgScale;              // per mille
    DWORD XPhys;
    DWORD YPhys;
    DWORD outXPhys;
    DWORD outYPhys;
    DWORD epType;                // drawing format (DEV_1BPP for blank N-up cells)
    DWORD density;
    SHORT dmOrientation;
    SHORT ScaleOption;
    SHORT QualityMode;
    DWORD PageMargin;
    DWORD DrvBlank;
    SHORT textAsBlack;
    FARPROC m_InitializeLib;
    FARPROC m_TerminateLib;
    FARPROC m_lThreshold;
    BYTE colorMode;
    SHORT rotate180;             // the device mode's Rotate180
    DWORD bitsPerPixel;          // of the image: 8 gray, 1 bi-level
    DWORD planes;                // planes stacked in the image: 1, or 2 for a twin-colour page
    LPCWSTR settingsFile;        // the PDEV's settings file (outlives the slot)
    LPCWSTR spoolFolder;         // the job's spool folder (SavePath), for debug images
    DWORD imageTicks;            // milliseconds the image steps took
    LPBYTE whiteLinesImage;      // lines of the gray image known white (IMGPROC_PAGE)
    DWORD whiteLinesHeight;
    DWORD whiteLinesStride;
    LPBYTE twinBits;             // the page's second-plane buffer (see above)
    DWORD twinWidthBytes;
    DWORD twinLines;             // both planes
    BYTE twinOwner;              // this slot frees twinBits unless its image became it
    // Filled by the encoding and spooling steps.
    DWORD blackDots;
    const BYTE* blackDotsImage;  // the image blackDots were counted over (IMGPROC_PAGE)
    SIZE_T blackDotsBytes;
    DWORD compressedSize;        // payload bytes
    DWORD CollateType;
};
static_assert(std::is_trivially_copyable_v<PAGESLOT>, "slots are zeroed and copied as plain memory");

// --- the slot's shared state ---
inline DWORD Slot_Flag(PAGESLOT* s) { return std::atomic_ref<DWORD>(s->flag).load(std::memory_order_acquire); }
inline void Slot_SetFlag(PAGESLOT* s, DWORD v) {
    std::atomic_ref<DWORD>(s->flag).store(v, std::memory_order_release);
}
inline void Slot_OrFlag(PAGESLOT* s, DWORD bits) {
    std::atomic_ref<DWORD>(s->flag).fetch_or(bits, std::memory_order_acq_rel);
}
inline HANDLE Slot_Thread(PAGESLOT* s) {
    return std::atomic_ref<HANDLE>(s->hImgProcThread).load(std::memory_order_acquire);
}
inline void Slot_SetThread(PAGESLOT* s, HANDLE h) {
    std::atomic_ref<HANDLE>(s->hImgProcThread).store(h, std::memory_order_release);
}
// A slot the GDI thread may fill: no image thread and no state.
inline bool Slot_IsFree(PAGESLOT* s) { return Slot_Thread(s) == nullptr && Slot_Flag(s) == 0; }

// --- the PDEV's shared pipeline fields (ExitAllThread, totalPages) ---
DWORD Pdev_ExitAllThread(PDEV* pdev);
void Pdev_SetExitAllThread(PDEV* pdev, DWORD value);
DWORD Pdev_TotalPages(PDEV* pdev);
// The ring depth: ThreadJBIGMax limited to 1..PDEV_MAX_SLOTS.
DWORD Pdev_SlotCount(const PDEV* pdev);

// --- the steps the pipeline runs ---
// The image processing, N-up, watermark, encoding, output and spool steps
// of other modules, reached through this table so that the pipeline can run
// (and be tested) with any of them replaced. The built-in table holds the
// steps of the modules that exist. A null entry is a step that does nothing
// and succeeds (printOneBandProc then passes a one-up page on unchanged),
// except nupPlace (an N-up cell without it fails) and flushPage and
// flushAllFinishPage, whose stand-ins send nothing but free the slot in
// page order (the pages are dropped), so that the ring keeps moving.
struct PIPELINE_OPS {
    int (*printOneBandProc)(PAGESLOT* slot);  // first half of the image chain; sets dataReady
    int (*enhanceProc)(PAGESLOT* slot);       // second half (inversion, turning, black dots, twin planes)
    int (*wholePageAdjust)(PAGESLOT* slot);   // place an N-up sheet on the printable page
    int (*savePage)(PAGESLOT* slot);          // debug image of the slot
    // Encode the slot's page; pageNumber is the spool page number (totalPages).
    int (*writeOneBandData)(PAGESLOT* slot, DWORD pageNumber, FLOAT* compressSeconds);
    // Send an encoded slot and free it (advances m_JobData.PageCount): 1 when
    // sent (or nothing to send) and freed, 0 when not encoded or not written.
    int (*flushPage)(PDEV* pdev, PAGESLOT* slot);
    // Send every encoded slot in page order until one isn't ready.
    int (*flushAllFinishPage)(PDEV* pdev);
    // Output sheet `sheet` from the page spool file.
    int (*spFlushFile)(PDEV* pdev, DWORD sheet);
    // Put the slot's page into its N-up sheet cell (called by the image steps).
    int (*nupPlace)(PAGESLOT* slot);
    // Put the watermark on the slot's page (called by the image steps).
    int (*applyWatermark)(PAGESLOT* slot);
    // Start the slot's image thread running `proc` (null: CreateThread); a
    // null handle means it could not be started.
    HANDLE (*startImageThread)(LPTHREAD_START_ROUTINE proc, PAGESLOT* slot);
};
// Installs a table (copied; nullptr restores the built-in one). Only while
// no pipeline runs.
void Page_SetPipelineOps(const PIPELINE_OPS* ops);
const PIPELINE_OPS& Page_PipelineOps();
// The built-in table.
PIPELINE_OPS Page_DefaultPipelineOps();
// The built-in encode and send steps (the stream module's page encoding and
// job stream output, on a slot): the encoded page block (page header and
// payload) becomes the slot's image; it is written on the job's printer
// handle when sent, unless the job spools its pages itself.
// A page of a job that spools its pages itself is stored in the page spool
// (spool/spool.h) instead: its image is freed and it sends nothing.
int Page_SlotWriteOneBandData(PAGESLOT* slot, DWORD pageNumber, FLOAT* compressSeconds);
int Page_SlotFlushPage(PDEV* pdev, PAGESLOT* slot);
// The page spool's output step (spool/spool.cpp), the built-in spFlushFile.
int SP_FlushFile(PDEV* pdev, DWORD startPage);

// --- pipeline functions ---
int Page_GetMemPage(PDEV* pdev, PAGESLOT* slot, int plane);
void Page_GetPageSetting(PDEV* pdev, PAGESLOT* slot);
int Page_SendBlankPage(PDEV* pdev, int plane);
void Page_AddBlankNUP(PDEV* pdev);
int Page_PrintOneBand(PDEV* pdev, PAGESLOT* record);
int THREAD_PrintOneBand(PDEV* pdev, PAGESLOT* record);
DWORD THREAD_ImageProcThread(LPVOID slot);
DWORD THREAD_JBIGProcThread(LPVOID pdev);
void Page_PrintNUP(PAGESLOT* slot);
// Frees the slot's image.
void Page_FreeSlotImage(PAGESLOT* slot);

// Page images are large (a gray A4 page is 33 MB) and one is made for every
// page; memory given back and asked for again is handed out zeroed by the
// system, page by page. The last two large images freed are therefore kept
// (process-wide) for the next page of the same size.
// A kept block of exactly `bytes` (GlobalSize), or null.
LPBYTE Page_TakeSpareImage(SIZE_T bytes);
// Frees a page image, or keeps it as a spare (blocks of 1 MiB and more).
void Page_ReleaseImage(LPBYTE bits);
// Frees the kept blocks (at the end of a document).
void Page_FreeSpareImages();
