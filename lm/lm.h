// The language monitor's internal interface: the port and job records (the
// port record carries the data of the job in progress on it), the little
// state that is process-wide, and the functions of its four modules:
//   lm_entry.cpp   monitor entry, port list, job start, write routing
//   lm_stream.cpp  the job stream cutter and the unit writer
//   lm_status.cpp  the printer status query, its decoding and the job checks
//   lm_smlink.cpp  hand-overs to the status monitor and the end of a job
// Everything here is hidden in the shared library; tests reach it through
// the Zep7k1lm_impl objects.
#pragma once

#include "common/records.h"
#include "win32/windows.h"
#include "win32/winsplp.h"

#include <cstdio>

// --- records ---
inline constexpr WORD LM_PORT_SIGNATURE = 0x4F4A;
inline constexpr DWORD LM_PORT_JOB = 0x0001;        // a job is in progress
inline constexpr DWORD LM_PORT_COPYFLAG = 0x0040;   // copied into new jobs as LM_JOB_FROMPORT
inline constexpr DWORD LM_PORT_WRITEERR = 0x0100;   // the last write to the port failed
inline constexpr DWORD LM_JOB_STARTED = 0x0001;
inline constexpr DWORD LM_JOB_FROMPORT = 0x0020;

struct LM_JOB {
    LM_JOB* next;
    WCHAR szPrinterName[MAX_PATH];
    HANDLE hPrinter;
    DWORD JobId;
    DWORD flags;
    DWORD endTick;
};

// --- port types ---
enum {
    LM_PORT_LPT = 0,
    LM_PORT_USB = 1,
    LM_PORT_OTHER = 2,
    LM_PORT_IP = 3,
    LM_PORT_NUL = 4,
};

// --- parser states ---
enum {
    LM_STATE_NONE = 0,
    RASTER_IMAGE_CMD = 12,       // page block complete
    RASTER_IMAGE_DATA_CMD = 13,  // page block sent
    START_JOB_CMD = 32,          // job header seen
    END_JOB_CMD = 33,            // job trailer complete
    CAPABILITY_CMD = 34,         // capability command seen
    DONE_JOB_CMD = 35,           // job trailer sent
};
// Job flags of the parser.
inline constexpr DWORD LM_JF_HEADER = 0x1;
inline constexpr DWORD LM_JF_TRAILER = 0x2;
inline constexpr DWORD LM_JF_PAGE = 0x4;

inline constexpr DWORD LM_JOBBUF_SIZE = 0xA00000;  // 10 MiB
// Tray indexes kept from a status reply. The page header's tray code (4 the
// manual tray, 14 the main tray) is used as a tray index as it stands, so
// the arrays reach past 14.
inline constexpr int LM_MAX_TRAYS = 16;
inline constexpr int LM_REPLY_SIZE = 512;
inline constexpr int LM_JOBNAME_CHARS = 260;       // 259 and the terminator
inline constexpr DWORD LM_PACKET_MAX = 4096;
inline constexpr DWORD LM_BACKOFF_MIN_MS = 20;     // first wait after a failed write

// The capture file of a job's stream (lm_capture.cpp).
struct LM_CAPTURE {
    HANDLE file = INVALID_HANDLE_VALUE;  // open only while the trace is on
    WCHAR path[MAX_PATH];
    bool keep;  // left in place at the end of the job
};

// The data of the job in progress on a port: its job buffer, the state of
// the stream cutter and unit writer, and the status state of the checks
// between units. It lives in the port record, from PL_StartDocPort (which
// starts it afresh) to PL_EndDocPort, and only the port's own calls use it;
// the guard still keeps one job at a time across the ports.
struct LM_JOBDATA {
    // The spooler job followed for cancel and restart, and its printer.
    WCHAR szPrinterName[MAX_PATH];
    DWORD JobId;

    // The job buffer (a locked global-heap block) and its counts.
    HGLOBAL hJobBuf;
    BYTE* pJobBuf;
    DWORD cbJobBuf;     // capacity of pJobBuf
    DWORD cpbIndex;     // bytes in the job buffer
    DWORD pIndex;       // bytes at its front that form the unit ready to send
    DWORD PageDataLen;  // bytes of the current page block still to send

    LM_CAPTURE capture;

    // The stream cutter.
    int State = LM_STATE_NONE;
    DWORD JobFlags;
    int PageCount;
    int PaperId;
    int CurTray;
    int IsDuplexJob;
    int AutoSelect;
    int SecureJob;
    WCHAR JobName[LM_JOBNAME_CHARS];
    int JobDone;

    // Bookkeeping of the unit writer beyond the parser state.
    DWORD UnitSent;      // bytes of the current unit already sent
    DWORD TotalSent;     // bytes of this job sent to the port
    int JobFailed;       // the job can't go on (stream or port failure)
    DWORD JobError;      // the error PL_WritePort reports for a failed job
    int RawJob;          // a job without our header, passed through as it is
    int CancelPending;
    int JobStopped;      // cancelled or restarted in the spooler: no more sending
    DWORD StallSince;    // tick of the first write that took nothing, 0 when none
    DWORD Backoff = LM_BACKOFF_MIN_MS;  // wait after the next failed write
    int WriteErrShown;   // the write error is being shown
    int UnitChecked;     // the current unit passed its status check
    DWORD ScanFrom;      // the job header search resumes here
    DWORD BytesTaken;    // bytes the current PL_WritePort call took into the job buffer

    // Status state: the trays of the last reply, the store name, the
    // mismatch timer, and the list last handed to the status monitor (kept
    // so that only changes reach it).
    int TrayPaper[LM_MAX_TRAYS];
    int TrayQuantity[LM_MAX_TRAYS];
    int TrayOpen[LM_MAX_TRAYS];
    int TrayCount;
    WCHAR Sec_JobName[LM_JOBNAME_CHARS];
    int RenameShown;
    int RenameSeen;
    int FwCancel;
    DWORD MismatchTick;
    int MismatchAcceptTray = -1;  // -1: no mismatch accepted
    int MismatchAcceptPaper = -1;
    WCHAR StatusList[MISC_STATUS_MAX + 1];
    int ContinueSignal;    // the user's Continue, taken for the next check
    int QueryFailures;     // status queries in a row that got no answer
    int LastCheckQueried;  // the last status check asked the printer
};

// The port record: the port handle the spooler holds, and the job on it.
// Made as LM_PORT{} (PJLMonOpenPortEx): zero but for the defaults given here.
struct LM_PORT {
    WORD signature;
    LM_PORT* next;
    WCHAR szPortName[MAX_PATH];
    DWORD flags;
    LM_JOB* pJobs;       // newest first
    HANDLE hPort;        // the port monitor's handle
    HANDLE hStartEvent;  // auto-reset, created signalled
    MONITOR mon;         // copy of the port monitor's table
    DWORD busyGen;       // the guard generation of this port's job
    int PortType = LM_PORT_OTHER;  // from the port name, at each job's start
    // The printer's own choice of tray and paper (status tags 22 and 23):
    // it outlasts the job, as the printer behind the port keeps it.
    int FwTray = 255;  // 255: the printer leaves the tray to the job
    int FwPaper = 128;
    LM_JOBDATA job;      // the job in progress (see LM_JOBDATA)
};

// --- process-wide state ---
// The list of open ports, and the critical section that guards it and every
// port's job list: the spooler calls the entry points from its own threads.
extern CRITICAL_SECTION g_LmCs;
extern LM_PORT* g_pPortList;
// The job time-out of the monitor's registry key, read by
// InitializePrintMonitor; it bounds the waits of every port.
extern DWORD g_EOJTimeout;
// The shared settings file ("Zep7k1.ini" in the shared data folder): one per
// machine, the link to the status monitor for every port.
extern WCHAR g_szIniFile[MAX_PATH];
// The developer switch "LMSimulate" of section "Debug": read at each job's
// start with the value read last as its default, so it outlives the job.
extern int g_LMSimulate;

// --- lm_capture.cpp ---
// The capture of a job's stream, a debug aid: with the monitor's trace on,
// every byte sent to the port is also kept in a file of the user's
// temporary folder (never the shared data folder), created new and open to
// its owner only. At the end of the job it is removed, unless the monitor's
// trace switch "LM" of section "Debug" is 2 or more.
// Starts the port's job capture when the trace is on (ends an earlier one).
// 1 when a capture file is open.
int LM_OpenCapture(LM_PORT* port);
void LM_CaptureBytes(LM_PORT* port, const BYTE* bytes, DWORD count);
// Ends the capture: closes the file and removes it unless it is to be kept.
void LM_CloseCapture(LM_PORT* port);

// --- lm_entry.cpp ---
// The export (also declared here for the monitor's own tests).
ZEP7K1_EXPORT LPMONITOREX InitializePrintMonitor(LPWSTR pRegistryRoot);
int LM_Initialize();
int LM_GetPortType(LPCWSTR portName);
int PL_StartDocPort(LM_PORT* port, LPWSTR printerName, DWORD jobId, DWORD level);
BOOL PL_WritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten);
// Starts the port's job data afresh for a new job (parser, writer and status
// state); the job buffer and the capture stay as they are.
void LM_ResetJobState(LM_PORT* port);
// Allocates (or frees, with 0) the port's job buffer. 1/0.
int LM_AllocJobBuffer(LM_PORT* port, DWORD bytes);
void LM_FreeJobBuffer(LM_PORT* port);
// The one-job-at-a-time guard: tests and sets it as one step.
bool LM_TryAcquireBusy(LM_PORT* owner);
void LM_ReleaseBusy(LM_PORT* owner);  // only when owner holds it (nullptr: always)
bool LM_IsBusy();
// Whether port's job still holds the guard (it is taken away after a time-out).
bool LM_OwnsBusy(const LM_PORT* port);
// True for the ports whose writes go through the job buffer.
bool LM_IsParsedPort(const LM_PORT* port);
// Marks the guard holder as alive (the time-out counts from the last mark).
void LM_TouchBusy();

// --- lm_stream.cpp ---
int LM_ParseCommandEx(LM_PORT* port, BYTE* buffer, DWORD fill);
void LM_ParsePJL(LM_PORT* port, const BYTE* text, DWORD length);
int LM_ParseAndWrite(LM_PORT* port, BYTE* buffer, DWORD fill, DWORD* total);
int LM_WriteExtraInfo(LM_PORT* port);
int LM_WritePortNoAlignment(LM_PORT* port, const BYTE* bytes, DWORD count, DWORD* written);
// Sends what is left in the job buffer as it is (a job without our header).
int LM_FlushRaw(LM_PORT* port);
// A job name as the printer data stream carries it (UTF-8, which is how the
// render library writes it and the printer gives it back), decoded into out
// (capacity characters with the terminator); bytes that are not UTF-8 are
// taken in the ANSI code page. A name that was cut (cut: the bytes go on
// past length) loses the character the cut fell into. Returns the
// characters written.
int LM_DecodeJobName(const BYTE* bytes, DWORD length, bool cut, LPWSTR out, int capacity);
// Offset of pattern in data[0, length), or -1. Never reads past length.
long LM_FindBytes(const BYTE* data, DWORD length, const void* pattern, DWORD patternLength);

// --- lm_status.cpp ---
int LM_NeedContinueJob(LM_PORT* port);
int LM_UpdateDeviceStatus(LM_PORT* port);
int LM_StatusCheck(LM_PORT* port);  // LM_NeedContinueJob then LM_UpdateDeviceStatus
int LM_QueryStatus(LM_PORT* port, BYTE* reply, DWORD capacity, DWORD* length, int* valid);
int LM_ParseStatus(LM_PORT* port, const BYTE* reply, DWORD length, LPWSTR list, size_t capacity);
int ConvertStatus(LM_PORT* port, int tag, int index, LONGLONG value, int* code);
LONGLONG GetStatusValue(const BYTE* reply, DWORD length, int type, int count, int data, int index, bool* ok);
int LM_AutoSelectErrCheck(LM_PORT* port);
int LM_ExceptionErrCheck(LM_PORT* port, LPWSTR list, size_t capacity, int count);
int LM_ErrConflictCheck(LM_PORT* port, LPWSTR list, int count);
int LM_FindErrCode(LPCWSTR list, int code);
int LM_RemoveErrCode(LPWSTR list, int count, int code);
// 1 with *status read; 0 when it could not be read; -1 when the job (or its
// printer) is no longer in the spooler.
int LM_GetJobStatus(LM_PORT* port, DWORD* status);
int LM_IsJobCancel(LM_PORT* port);
int LM_IsJobRestart(LM_PORT* port);

// --- lm_smlink.cpp ---
int LM_CallSM(UINT message, LPCWSTR statusList);
int LM_CloseSM();
int PL_EndDocPort(LM_PORT* port);
// The status list of one code, "%4d|".
void LM_CodeList(int code, LPWSTR list, size_t capacity);
