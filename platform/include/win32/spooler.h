// The print spooler: printers, printer data, forms, drivers, jobs and the
// port monitors' configuration, as the package calls them.
//
// All state lives under the machine root (zplat/root.h), so every process
// that uses the same root sees the same printers and jobs, and a job's status
// bits set by one process (a cancel from the status monitor) are seen by the
// others at their next GetJobW. Functions that return records use the
// spooler's buffer convention: the fixed records first, their strings packed
// after them in the same buffer; a buffer that is too small gives FALSE,
// ERROR_INSUFFICIENT_BUFFER and the size needed in *needed.
#pragma once

#include "win32/types.h"

// --- printers ---
#define PRINTER_ACCESS_ADMINISTER 0x00000004
#define PRINTER_ACCESS_USE 0x00000008
#define PRINTER_ALL_ACCESS 0x000F000C
#define SERVER_ACCESS_ADMINISTER 0x00000001
#define SERVER_ALL_ACCESS 0x000F0003

#define PRINTER_ATTRIBUTE_QUEUED 0x00000001
#define PRINTER_ATTRIBUTE_DIRECT 0x00000002
#define PRINTER_ATTRIBUTE_DEFAULT 0x00000004
#define PRINTER_ATTRIBUTE_SHARED 0x00000008
#define PRINTER_ATTRIBUTE_NETWORK 0x00000010
#define PRINTER_ATTRIBUTE_HIDDEN 0x00000020
#define PRINTER_ATTRIBUTE_LOCAL 0x00000040
#define PRINTER_ATTRIBUTE_WORK_OFFLINE 0x00000400
#define PRINTER_ATTRIBUTE_ENABLE_BIDI 0x00000800
#define PRINTER_ATTRIBUTE_RAW_ONLY 0x00001000

#define PRINTER_STATUS_PAUSED 0x00000001
#define PRINTER_STATUS_ERROR 0x00000002
#define PRINTER_STATUS_PENDING_DELETION 0x00000004
#define PRINTER_STATUS_PAPER_JAM 0x00000008
#define PRINTER_STATUS_PAPER_OUT 0x00000010
#define PRINTER_STATUS_MANUAL_FEED 0x00000020
#define PRINTER_STATUS_PAPER_PROBLEM 0x00000040
#define PRINTER_STATUS_OFFLINE 0x00000080
#define PRINTER_STATUS_IO_ACTIVE 0x00000100
#define PRINTER_STATUS_BUSY 0x00000200
#define PRINTER_STATUS_PRINTING 0x00000400
#define PRINTER_STATUS_OUTPUT_BIN_FULL 0x00000800
#define PRINTER_STATUS_NOT_AVAILABLE 0x00001000
#define PRINTER_STATUS_WAITING 0x00002000
#define PRINTER_STATUS_PROCESSING 0x00004000
#define PRINTER_STATUS_INITIALIZING 0x00008000
#define PRINTER_STATUS_WARMING_UP 0x00010000
#define PRINTER_STATUS_TONER_LOW 0x00020000
#define PRINTER_STATUS_NO_TONER 0x00040000
#define PRINTER_STATUS_PAGE_PUNT 0x00080000
#define PRINTER_STATUS_USER_INTERVENTION 0x00100000
#define PRINTER_STATUS_OUT_OF_MEMORY 0x00200000
#define PRINTER_STATUS_DOOR_OPEN 0x00400000
#define PRINTER_STATUS_SERVER_UNKNOWN 0x00800000
#define PRINTER_STATUS_POWER_SAVE 0x01000000

#define PRINTER_CONTROL_PAUSE 1
#define PRINTER_CONTROL_RESUME 2
#define PRINTER_CONTROL_PURGE 3
#define PRINTER_CONTROL_SET_STATUS 4

#define PRINTER_ENUM_DEFAULT 0x00000001
#define PRINTER_ENUM_LOCAL 0x00000002
#define PRINTER_ENUM_CONNECTIONS 0x00000004
#define PRINTER_ENUM_NAME 0x00000008

#define DSPRINT_PUBLISH 0x00000001
#define DSPRINT_UPDATE 0x00000002
#define DSPRINT_UNPUBLISH 0x00000004

struct PRINTER_DEFAULTSW {
    LPWSTR pDatatype;
    LPDEVMODEW pDevMode;
    DWORD DesiredAccess;
};
typedef PRINTER_DEFAULTSW* LPPRINTER_DEFAULTSW;

struct PRINTER_INFO_1W {
    DWORD Flags;
    LPWSTR pDescription;
    LPWSTR pName;
    LPWSTR pComment;
};

struct PRINTER_INFO_2W {
    LPWSTR pServerName;
    LPWSTR pPrinterName;
    LPWSTR pShareName;
    LPWSTR pPortName;
    LPWSTR pDriverName;
    LPWSTR pComment;
    LPWSTR pLocation;
    LPDEVMODEW pDevMode;
    LPWSTR pSepFile;
    LPWSTR pPrintProcessor;
    LPWSTR pDatatype;
    LPWSTR pParameters;
    PSECURITY_DESCRIPTOR pSecurityDescriptor;
    DWORD Attributes;
    DWORD Priority;
    DWORD DefaultPriority;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD Status;
    DWORD cJobs;
    DWORD AveragePPM;
};
typedef PRINTER_INFO_2W* PPRINTER_INFO_2W;
typedef PRINTER_INFO_2W* LPPRINTER_INFO_2W;

struct PRINTER_INFO_7W {
    LPWSTR pszObjectGUID;
    DWORD dwAction;
};

// The printer's device mode for everyone (level 8) and the calling user's
// own (level 9); pDevMode is null when none is stored.
struct PRINTER_INFO_8W {
    LPDEVMODEW pDevMode;
};
typedef PRINTER_INFO_8W* PPRINTER_INFO_8W;
struct PRINTER_INFO_9W {
    LPDEVMODEW pDevMode;
};
typedef PRINTER_INFO_9W* PPRINTER_INFO_9W;

BOOL OpenPrinterW(LPWSTR printerName, PHANDLE printer, LPPRINTER_DEFAULTSW defaults);
BOOL ClosePrinter(HANDLE printer);
// Levels 1, 2, 7, 8 and 9. Level 2 carries the calling user's own device
// mode when they have one, else the printer's default when one is stored
// (level 8); level 9 only the user's own.
BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
// Level 0 with the command PRINTER_CONTROL_SET_STATUS and info pointing at
// the new status (a DWORD); level 0 with pause, resume, purge; level 2
// (port, driver, attributes, comment, default device mode); level 7
// (accepted); level 8 (the default device mode for everyone, null removes
// it); level 9 (the calling user's own device mode, null removes it, so
// that the printer's default applies to them again).
BOOL SetPrinterW(HANDLE printer, DWORD level, LPBYTE info, DWORD command);
BOOL EnumPrintersW(DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                   LPDWORD returned);
// Adds a printer (level 2: name, port, driver, attributes, comment, default
// device mode). The driver must have been added with AddPrinterDriverW.
HANDLE AddPrinterW(LPWSTR server, DWORD level, LPBYTE info);
BOOL DeletePrinter(HANDLE printer);

// --- printer data ---
DWORD GetPrinterDataW(HANDLE printer, LPWSTR name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed);
DWORD SetPrinterDataW(HANDLE printer, LPWSTR name, DWORD type, LPBYTE data, DWORD size);

// --- drivers ---
struct DRIVER_INFO_3W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
    LPWSTR pHelpFile;
    LPWSTR pDependentFiles;  // list of names, each terminated, ended by an extra terminator
    LPWSTR pMonitorName;
    LPWSTR pDefaultDataType;
};
// "C:\Windows\System32\spool\drivers\x64" (without the version folder "3").
BOOL GetPrinterDriverDirectoryW(LPWSTR server, LPWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                                LPDWORD needed);
// Level 3; file names are full paths in the driver folder's "3" folder.
BOOL GetPrinterDriverW(HANDLE printer, LPWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                       LPDWORD needed);
// Level 3; file names may be bare (taken to be in the driver folder).
BOOL AddPrinterDriverW(LPWSTR server, DWORD level, LPBYTE info);

// --- forms (sizes in micrometres) ---
#define FORM_USER 0x00000000
#define FORM_BUILTIN 0x00000001
#define FORM_PRINTER 0x00000002
struct FORM_INFO_1W {
    DWORD Flags;
    LPWSTR pName;
    SIZEL Size;
    RECTL ImageableArea;
};
typedef FORM_INFO_1W* PFORM_INFO_1W;
// The built-in forms of the system (Letter, Legal, A3, A4, A5, A6, B4, B5,
// B6 (JIS), Executive, envelopes, ...) and the forms added with AddFormW.
BOOL EnumFormsW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned);
BOOL AddFormW(HANDLE printer, DWORD level, LPBYTE form);
BOOL DeleteFormW(HANDLE printer, LPWSTR name);

// --- jobs ---
#define JOB_STATUS_PAUSED 0x00000001
#define JOB_STATUS_ERROR 0x00000002
#define JOB_STATUS_DELETING 0x00000004
#define JOB_STATUS_SPOOLING 0x00000008
#define JOB_STATUS_PRINTING 0x00000010
#define JOB_STATUS_OFFLINE 0x00000020
#define JOB_STATUS_PAPEROUT 0x00000040
#define JOB_STATUS_PRINTED 0x00000080
#define JOB_STATUS_DELETED 0x00000100
#define JOB_STATUS_BLOCKED_DEVQ 0x00000200
#define JOB_STATUS_USER_INTERVENTION 0x00000400
#define JOB_STATUS_RESTART 0x00000800
#define JOB_STATUS_COMPLETE 0x00001000

#define JOB_CONTROL_PAUSE 1
#define JOB_CONTROL_RESUME 2
#define JOB_CONTROL_CANCEL 3
#define JOB_CONTROL_RESTART 4
#define JOB_CONTROL_DELETE 5
#define JOB_CONTROL_SENT_TO_PRINTER 6
#define JOB_CONTROL_LAST_PAGE_EJECTED 7

struct JOB_INFO_1W {
    DWORD JobId;
    LPWSTR pPrinterName;
    LPWSTR pMachineName;
    LPWSTR pUserName;
    LPWSTR pDocument;
    LPWSTR pDatatype;
    LPWSTR pStatus;
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD TotalPages;
    DWORD PagesPrinted;
    SYSTEMTIME Submitted;
};
typedef JOB_INFO_1W* PJOB_INFO_1W;

struct DOC_INFO_1W {
    LPWSTR pDocName;
    LPWSTR pOutputFile;
    LPWSTR pDatatype;
};
struct DOC_INFO_1A {
    LPSTR pDocName;
    LPSTR pOutputFile;
    LPSTR pDatatype;
};

// StartDocPrinter creates a job of the handle's printer and returns its
// identifier (0 on failure); WritePrinter appends to the job's stream (a
// file under the machine root) and fails once the job is being deleted;
// EndDocPrinter marks the job complete.
DWORD StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE docInfo);
DWORD StartDocPrinterA(HANDLE printer, DWORD level, LPBYTE docInfo);
BOOL StartPagePrinter(HANDLE printer);
BOOL EndPagePrinter(HANDLE printer);
BOOL WritePrinter(HANDLE printer, LPVOID data, DWORD size, LPDWORD written);
BOOL EndDocPrinter(HANDLE printer);
BOOL AbortPrinter(HANDLE printer);
BOOL GetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
// Level 0 with a control code (cancel and delete set JOB_STATUS_DELETING;
// restart sets JOB_STATUS_RESTART; the last-page-ejected control marks the
// job printed); level 1 changes status, document and page counts.
BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE info, DWORD command);
BOOL EnumJobsW(HANDLE printer, DWORD firstJob, DWORD count, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
               LPDWORD returned);

// --- port configuration (the standard TCP/IP port monitor) ---
// OpenPrinterW(",XcvPort <port>") with SERVER_ACCESS_ADMINISTER gives a
// handle for XcvDataW. Ports named "IP_<address>" are TCP/IP ports (raw,
// port number 9100 unless configured); other ports fail "GetConfigInfo".
struct CONFIG_INFO_DATA_1 {
    BYTE Reserved[128];
    DWORD dwVersion;
};
static_assert(sizeof(CONFIG_INFO_DATA_1) == 132);

#define PROTOCOL_RAWTCP_TYPE 1
#define PROTOCOL_LPR_TYPE 2
#define MAX_PORTNAME_LEN 64
#define MAX_NETWORKNAME_LEN 49
#define MAX_SNMP_COMMUNITY_STR_LEN 33
#define MAX_QUEUENAME_LEN 33
#define MAX_IPADDR_STR_LEN 16
#define RESERVED_BYTE_ARRAY_SIZE 540
struct PORT_DATA_1 {
    WCHAR sztPortName[MAX_PORTNAME_LEN];
    DWORD dwVersion;
    DWORD dwProtocol;
    DWORD cbSize;
    DWORD dwReserved;
    WCHAR sztHostAddress[MAX_NETWORKNAME_LEN];
    WCHAR sztSNMPCommunity[MAX_SNMP_COMMUNITY_STR_LEN];
    DWORD dwDoubleSpool;
    WCHAR sztQueue[MAX_QUEUENAME_LEN];
    WCHAR sztIPAddress[MAX_IPADDR_STR_LEN];
    BYTE Reserved[RESERVED_BYTE_ARRAY_SIZE];
    DWORD dwPortNumber;
    DWORD dwSNMPEnabled;
    DWORD dwSNMPDevIndex;
};
static_assert(sizeof(PORT_DATA_1) == 964);
static_assert(offsetof(PORT_DATA_1, dwProtocol) == 132);
static_assert(offsetof(PORT_DATA_1, dwPortNumber) == 952);

// Data names: "GetConfigInfo" (in CONFIG_INFO_DATA_1, out PORT_DATA_1),
// "ConfigPort" (in PORT_DATA_1: the port's protocol, number, address and
// community are stored), "IPAddress" (out: the host address, wide, ended).
// *status is the port monitor's result (ERROR_SUCCESS, ERROR_INVALID_DATA,
// ERROR_INSUFFICIENT_BUFFER, ...); the return value tells whether the call
// reached the monitor.
BOOL XcvDataW(HANDLE xcv, LPCWSTR dataName, PBYTE input, DWORD inputSize, PBYTE output, DWORD outputSize,
              PDWORD outputNeeded, PDWORD status);

// --- ports ---
struct PORT_INFO_1W {
    LPWSTR pName;
};
BOOL EnumPortsW(LPWSTR server, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned);
// Adds a port by name (level 1): "USB001".., "IP_<address>" (a standard
// TCP/IP port), "NUL", "FILE:", or a Windows file path (a local file port).
BOOL AddPortExW(LPWSTR server, DWORD level, LPBYTE info, LPWSTR monitor);

// --- additions: default printer, driver enumeration, job level 2 ---
// Error codes the spooler reports beyond those of win32/types.h.
#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif
#ifndef ERROR_INVALID_ENVIRONMENT
#define ERROR_INVALID_ENVIRONMENT 1805L
#endif
#ifndef ERROR_INVALID_FORM_SIZE
#define ERROR_INVALID_FORM_SIZE 1903L
#endif
#ifndef ERROR_SPL_NO_STARTDOC
#define ERROR_SPL_NO_STARTDOC 3003L
#endif

// PRINTER_INFO_1W.Flags of a local printer.
#define PRINTER_ENUM_ICON8 0x00040000

// The user's default printer (name in characters, terminator included, in
// *size). No default: FALSE with ERROR_FILE_NOT_FOUND. SetDefaultPrinterW
// with a null or empty name keeps an existing default, else makes the first
// printer the default.
BOOL GetDefaultPrinterW(LPWSTR buffer, LPDWORD size);
BOOL SetDefaultPrinterW(LPCWSTR printer);

// Level 3 records of the installed drivers of an environment (null: the
// current one).
BOOL EnumPrinterDriversW(LPWSTR server, LPWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                         LPDWORD needed, LPDWORD returned);

// GetJobW / EnumJobsW level 2: level 1's facts plus the stream size, the
// driver and the job's device mode.
struct JOB_INFO_2W {
    DWORD JobId;
    LPWSTR pPrinterName;
    LPWSTR pMachineName;
    LPWSTR pUserName;
    LPWSTR pDocument;
    LPWSTR pNotifyName;
    LPWSTR pDatatype;
    LPWSTR pPrintProcessor;
    LPWSTR pParameters;
    LPWSTR pDriverName;
    LPDEVMODEW pDevMode;
    LPWSTR pStatus;
    PSECURITY_DESCRIPTOR pSecurityDescriptor;
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD TotalPages;
    DWORD Size;
    SYSTEMTIME Submitted;
    DWORD Time;
    DWORD PagesPrinted;
};
typedef JOB_INFO_2W* PJOB_INFO_2W;

// --- additions: despooling ---
#ifndef PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS
#define PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS 0x00000100
#endif

// --- the printer's interface library, reached through its driver ---
// The spooler and GDI load the interface library of a printer's driver (the
// driver record's config file, DRIVER_INFO_3W pConfigFile) by its path in
// the driver folder and hand these calls to its entry points.

// DrvDeviceCapabilities of the printer named by device (port unused): the
// count or value of the capability, the list written to output when it is
// given (a null output asks for the count). -1 when the printer or its
// interface library can't be reached (last error set) or the library
// answers an error.
int DeviceCapabilitiesW(LPCWSTR device, LPCWSTR port, WORD capability, LPWSTR output, const DEVMODEW* devmode);

// DrvDocumentProperties of the printer's interface library. mode 0 (or no
// output) answers the size of the driver's device mode; DM_OUT_BUFFER writes
// the printer's device mode to output, with DM_IN_BUFFER the input's
// settings merged in. IDOK (1) on success, a negative value when the
// printer or its library can't be reached (last error set) or the library
// fails. A null printer handle is opened from deviceName for the call.
LONG DocumentPropertiesW(HWND window, HANDLE printer, LPWSTR deviceName, DEVMODEW* output, DEVMODEW* input,
                         DWORD mode);
