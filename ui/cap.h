// The printer capability query of the interface library: which papers,
// media, trays and features the attached printer has, asked over USB (a
// vendor command carrying a PJL request, answered with 8-byte entries) or
// over the network (an SNMPv1 GET of the capability object, a 64-byte
// bitmap), and kept as text lists in section "Printer Capability" of the
// settings file "Zep7k1.ini". The property pages apply the record to their
// working paper, media and tray tables.
//
// Every value of the record is a list of decimal numbers, each "%4d|".
// "Tickcount" holds the tick count of the last query; a query runs at most
// once in five seconds (Cap_QueryIfDue). A query that fails keeps the record
// it found and says so in its result.
#pragma once

#include "common/paper.h"
#include "win32/snmp.h"
#include "win32/windows.h"

#define CAP_SECTION WSTR("Printer Capability")
#define CAP_KEY_TICKCOUNT WSTR("Tickcount")

// The keys, in the order of the USB reply's entries.
enum {
    CAP_KEY_MARGIN = 0,
    CAP_KEY_TRAY,
    CAP_KEY_ACCESSORY,
    CAP_KEY_RESOLUTION,
    CAP_KEY_PERSONALITY,
    CAP_KEY_COLORMODE,
    CAP_KEY_BITDEPTH,
    CAP_KEY_PAPER,
    CAP_KEY_MEDIATYPE,
    CAP_KEY_FEATURE,
    CAP_KEY_COUNT
};
LPCWSTR Cap_KeyName(int key);

// Key kinds of Cap_GetCapability.
enum {
    CAP_KIND_TRAY = 1,
    CAP_KIND_ACCESSORY = 2,
    CAP_KIND_PAPER = 7,
    CAP_KIND_MEDIATYPE = 8,
    CAP_KIND_FEATURE = 9,
};

// The most numbers one key takes (a USB reply holds at most 512 bytes).
#define CAP_MAX_NUMBERS 512
// The USB reply buffer and the network value's size.
#define CAP_USB_REPLY_MAX 512
#define CAP_NET_VALUE_SIZE 64
// The USB vendor command: "Qov" and the PJL request.
#define CAP_USB_COMMAND_SIZE 45
extern const BYTE g_CapUSBCommand[CAP_USB_COMMAND_SIZE];
// The capability object and the device's hardware id fragment.
#define CAP_NET_OID ".1.3.6.1.4.1.48215.2.1"
#define CAP_USB_HWID WSTR("vid_4b1d&pid_9c02")
// The network query's time-out of one try and the tries after the first.
#define CAP_SNMP_TIMEOUT_MS 1000
#define CAP_SNMP_RETRIES 3
// SNMP's standard read community, when the port names none.
#define CAP_SNMP_DEFAULT_COMMUNITY "public"
// A query runs again only this long after the last one.
#define CAP_QUERY_INTERVAL_MS 5000

// A decoded reply: the numbers of each key it carried.
struct CAP_RECORD {
    BOOL present[CAP_KEY_COUNT];
    int count[CAP_KEY_COUNT];
    int numbers[CAP_KEY_COUNT][CAP_MAX_NUMBERS];
};
void Cap_ClearRecord(CAP_RECORD* record);

// --- decoders (no file access) ---
// The USB reply of `length` bytes. 1 when the reply is usable (more than six
// bytes, WORD 2 = 20, the whole entry table inside it); entries past the
// tenth are ignored, and an entry whose elements do not all lie inside the
// reply is skipped. 0 when the reply is not usable (nothing decoded).
int Cap_DecodeUSBReply(const BYTE* reply, DWORD length, CAP_RECORD* record);
// The 64-byte bitmap: PAPER, MEDIATYPE, TRAY, ACCESSORY, FEATURE.
void Cap_DecodeBitmap(const BYTE bits[CAP_NET_VALUE_SIZE], CAP_RECORD* record);
// The value of the capability object: 1 when it is an OCTET STRING of 64
// bytes (decoded), else 0.
int Cap_DecodeNETValue(const AsnAny* value, CAP_RECORD* record);

// --- the record in the settings file ---
// Writes the keys the record carries ("%4d|" each), each with up to three
// attempts. 1 when every key was written.
int Cap_WriteRecord(LPCWSTR settingsFile, const CAP_RECORD* record);
// Decodes and stores a USB reply / a network value (the decoders above and
// Cap_WriteRecord). 1 when stored.
int Cap_ParseCapability(const BYTE* reply, DWORD length, LPCWSTR settingsFile);
int AnalysisCapData(const BYTE* bytes, int count, LPCWSTR settingsFile);
// The built-in record: PAPER and MEDIATYPE of the supported built-in rows,
// TRAY the number of supported tray rows, ACCESSORY 1.
int InitCapability(LPCWSTR settingsFile);
// Reads one key (CAP_KIND_*) into out (at most capacity numbers); returns
// how many were read (0 for an empty or missing key).
int Cap_GetCapability(LPCWSTR settingsFile, int* out, int capacity, int kind);

// --- the queries ---
// Results of the queries.
enum {
    CAP_QUERY_STORED = 1,       // the printer answered; its record is stored
    CAP_QUERY_NOT_ASKED = 0,    // offline, in error, shared, or neither USB nor network
    CAP_QUERY_NO_DEVICE = -1,   // no device or agent to ask
    CAP_QUERY_NO_ANSWER = -2,   // the printer did not answer (I/O failure, time-out)
    CAP_QUERY_BAD_REPLY = -3,   // it answered with a reply that is not usable
    CAP_QUERY_THROTTLED = -4,   // Cap_QueryIfDue only: asked less than 5 s ago
};
// One query of the printer on the caller's thread. A failure leaves the
// record as it was.
int Cap_QueryThread(LPCWSTR settingsFile, LPCWSTR printerName);
int Cap_QueryUSBCapability(LPCWSTR portName, LPCWSTR settingsFile);
// community: the port's SNMP read community (CAP_SNMP_DEFAULT_COMMUNITY when
// null or empty); it never goes to the trace.
int Cap_QueryNETCapability(LPCWSTR address, LPCSTR community, LPCWSTR settingsFile);
// The throttle in front of Cap_QueryThread: when no query ran in the last
// five seconds (tick counts compared across their wrap-around), writes
// "Tickcount" = now, makes sure the record exists (InitCapability when it
// does not) and queries; else CAP_QUERY_THROTTLED and nothing is written.
int Cap_QueryIfDue(LPCWSTR settingsFile, LPCWSTR printerName);

// Opens the printer's USB device behind a port (the device-interface lookup
// replaces this default, which opens the port's device path directly).
using CapOpenDeviceFn = HANDLE (*)(LPCWSTR hardwareId, LPCWSTR portName);
void Cap_SetDeviceOpener(CapOpenDeviceFn fn);

// --- applying the record to the working tables ---
void GetPaperCapability(LPCWSTR settingsFile, PAPERFORMAT* papers);
void GetMediaCapability(LPCWSTR settingsFile, MEDIATYPEINFO* media);
void GetTrayCapability(LPCWSTR settingsFile, PAPERSOURCEINFO* trays);
