// What the deliverables exchange across processes: names of the shared
// settings files, their sections and keys, the packed records stored in
// settings values (Base64), the registry values of the package's key, the
// status monitor's window class, message numbers and command words, and the
// status lists that the language monitor hands to the status monitor.
//
// Every name here is part of the contract between separately built and
// separately running programs: change none of them.
#pragma once

#include "win32/windows.h"

#include <cstddef>

// --- model ---
inline constexpr const WCHAR kModelName[] = WSTR("Zep7k1");

// --- files ---
inline constexpr const WCHAR kFileSettings[] = WSTR("Zep7k1.ini");
inline constexpr const WCHAR kFileSwitch[] = WSTR("QovPrinter.ini");
inline constexpr const WCHAR kFileQueryPrinters[] = WSTR("DovovuRuvuruzE3.ini");
inline constexpr const WCHAR kFileWmList[] = WSTR("wmZep7k1.ini");
inline constexpr const WCHAR kFileSmExe[] = WSTR("Zep7k1sm.exe");
inline constexpr const WCHAR kFileLog[] = WSTR("Zep7k1.log");

// --- sections ---
inline constexpr const WCHAR kSecPrinterInfo[] = WSTR("Printer Information");
inline constexpr const WCHAR kSecJobInfo[] = WSTR("Job Information");
inline constexpr const WCHAR kSecPrinterCap[] = WSTR("Printer Capability");
inline constexpr const WCHAR kSecDebug[] = WSTR("Debug");
inline constexpr const WCHAR kSecSetting[] = WSTR("Setting");  // in "DovovuRuvuruzE3.ini"

// --- "Printer Information" ---
inline constexpr const WCHAR kKeyPrinterName[] = WSTR("PrinterName");
inline constexpr const WCHAR kKeyMessage[] = WSTR("Message");
inline constexpr const WCHAR kKeyStatus[] = WSTR("Status");
inline constexpr const WCHAR kKeyLastMsg[] = WSTR("LastMsg");
inline constexpr const WCHAR kKeyContinuePrint[] = WSTR("ContinuePrint");
inline constexpr const WCHAR kKeyShowQovSM[] = WSTR("ShowQovSM");
inline constexpr const WCHAR kKeyManulDuplex[] = WSTR("ManulDuplex");
inline constexpr const WCHAR kKeyJobBuild[] = WSTR("Job Build");
inline constexpr const WCHAR kKeyWorkPrinter[] = WSTR("Work Printer");
inline constexpr const WCHAR kKeyPdmVersion[] = WSTR("PDM Version");
inline constexpr const WCHAR kKeyCustomWidth[] = WSTR("Custom width");
inline constexpr const WCHAR kKeyCustomHeight[] = WSTR("Custom height");
inline constexpr const WCHAR kKeyCustomWidthInch[] = WSTR("Custom width inch");
inline constexpr const WCHAR kKeyCustomHeightInch[] = WSTR("Custom height inch");
inline constexpr const WCHAR kKeyActName[] = WSTR("ActName");
inline constexpr const WCHAR kKeyActPWD[] = WSTR("ActPWD");
inline constexpr const WCHAR kKeySecID[] = WSTR("SecID");
inline constexpr const WCHAR kKeySecPassWord[] = WSTR("SecPassWord");
inline constexpr const WCHAR kKeySecRemoveFile[] = WSTR("SecRemoveFile");

// --- "Job Information" ---
inline constexpr const WCHAR kKeyJobID[] = WSTR("JobID");
inline constexpr const WCHAR kKeyDwLevel[] = WSTR("dwLevel");
inline constexpr const WCHAR kKeyPageNo[] = WSTR("PageNo");
inline constexpr const WCHAR kKeyLMRun[] = WSTR("LMRun");
inline constexpr const WCHAR kKeyJobCancel[] = WSTR("JobCancel");
inline constexpr const WCHAR kKeyLastPrinterName[] = WSTR("LastPrinterName");
// ... of the watermark parameter file
inline constexpr const WCHAR kKeyText[] = WSTR("Text");
inline constexpr const WCHAR kKeyParam[] = WSTR("Param");
inline constexpr const WCHAR kKeyWmTable[] = WSTR("wm_table");

// --- "Printer Capability" ---
inline constexpr const WCHAR kKeyTickcount[] = WSTR("Tickcount");
inline constexpr const WCHAR kKeyPaper[] = WSTR("PAPER");
inline constexpr const WCHAR kKeyMediaType[] = WSTR("MEDIATYPE");
inline constexpr const WCHAR kKeyTray[] = WSTR("TRAY");
inline constexpr const WCHAR kKeyAccessory[] = WSTR("ACCESSORY");
inline constexpr const WCHAR kKeyFeature[] = WSTR("FEATURE");
// The outcome of the last query that ran (the interface library's result
// code: 1 stored, 0 not asked, -1 no device, -2 no answer, -3 bad reply) and
// the tick count at which a reply was last stored.
inline constexpr const WCHAR kKeyCapResult[] = WSTR("Result");
inline constexpr const WCHAR kKeyCapStored[] = WSTR("Stored");

// --- "Setting" of "DovovuRuvuruzE3.ini" ---
inline constexpr const WCHAR kKeyQueryPrinters[] = WSTR("QueryPrinters");

// --- "Debug" (trace switches) ---
inline constexpr const WCHAR kKeyDebugLevel[] = WSTR("DebugLevel");
inline constexpr const WCHAR kKeyWMsg2File[] = WSTR("WMsg2File");
inline constexpr const WCHAR kKeyDrv[] = WSTR("Drv");
inline constexpr const WCHAR kKeyUI[] = WSTR("UI");
inline constexpr const WCHAR kKeyLM[] = WSTR("LM");
inline constexpr const WCHAR kKeySM[] = WSTR("SM");
inline constexpr const WCHAR kKeyDLL32[] = WSTR("DLL32");

// Values that are secrets: never written to a trace line.
BOOL MISC_IsSecretKey(LPCWSTR key);

// --- "Message" values and window messages of the status monitor ---
inline constexpr UINT WM_SM_EXIT = 1026;     // 0x402: hide the status window
inline constexpr UINT WM_SM_PSTATUS = 1027;  // 0x403: a new status is ready
inline constexpr UINT WM_LM_ALIVE = 1028;    // 0x404
inline constexpr UINT SM_MSG_WPARAM = 1126;  // wParam of the three messages
inline constexpr const WCHAR kSmWindowClass[] = WSTR("QuorinZep7k1StatusMonitor");

// --- command words of "Zep7k1sm.exe" ---
inline constexpr const WCHAR kCmdResident[] = WSTR("Zep7k1");
inline constexpr const WCHAR kCmdCreateTextBMP[] = WSTR("CreateTextBMP");
inline constexpr const WCHAR kCmdPreheat[] = WSTR("PREHEAT");
inline constexpr const WCHAR kCmdPrn[] = WSTR("PRN");
inline constexpr const WCHAR kCmdInstall[] = WSTR("install");
inline constexpr const WCHAR kCmdUninstall[] = WSTR("uninstall");
inline constexpr const WCHAR kCmdSetATM[] = WSTR("SetATM");
inline constexpr const WCHAR kCmdCharset[] = WSTR("charset");
inline constexpr const WCHAR kCmdWmEnable[] = WSTR("wmEnable");
inline constexpr const WCHAR kCmdWmPos[] = WSTR("wmPos");
inline constexpr const WCHAR kCmdWmDensity[] = WSTR("wmDensity");
inline constexpr const WCHAR kCmdWmFile[] = WSTR("wmFile");
inline constexpr const WCHAR kCmdAccounting[] = WSTR("accounting");
inline constexpr const WCHAR kCmdSecurity[] = WSTR("security");

// --- registry ---
// HKEY_LOCAL_MACHINE "software\Norvatek\Printer\<model>".
inline constexpr const WCHAR kRegSoftware[] = WSTR("software");
inline constexpr const WCHAR kRegVendor[] = WSTR("Norvatek");
inline constexpr const WCHAR kRegPrinter[] = WSTR("Printer");
inline constexpr const WCHAR kRegVendorPath[] = WSTR("software\\Norvatek");
inline constexpr const WCHAR kRegModelPathFormat[] = WSTR("software\\Norvatek\\Printer\\%s");
// The status monitor's start-up entry (value kModelName).
inline constexpr const WCHAR kRegRunKey[] = WSTR("software\\microsoft\\windows\\currentversion\\run");
inline constexpr const WCHAR kRegShellFolders[] =
    WSTR("software\\microsoft\\windows\\currentversion\\explorer\\shell folders");
inline constexpr const WCHAR kRegCommonDocuments[] = WSTR("Common Documents");

// DWORD values by index, string values by string index.
enum {
    MISC_REG_ISLSU = 0,
    MISC_REG_ATMMODE = 1,
    MISC_REG_LANGUAGE = 2,
    MISC_REG_WMENABLE = 3,
    MISC_REG_WMPOS = 4,
    MISC_REG_WMDENSITY = 5,
    MISC_REG_VALUE_COUNT = 6,
};
enum {
    MISC_REGSTR_WMFILE = 0,
    MISC_REGSTR_COUNT = 1,
};
// Name of a value by its index, nullptr for an index out of range.
LPCWSTR MISC_RegValueName(int index);
LPCWSTR MISC_RegStringName(int index);

// 1 with the open model key in *key (caller closes it), creating missing
// keys on the way; 0 when a key can't be opened or created.
int MISC_OpenRegKey(LPCWSTR modelName, HKEY* key);
// 1 when read; *value is 0 otherwise.
int MISC_GetRegValue(int index, DWORD* value, LPCWSTR modelName);
// 1 when the value was stored, 0 when the key can't be opened or created or
// the write fails.
int MISC_SetRegValue(int index, DWORD value, LPCWSTR modelName);
int MISC_SetRegString(int index, LPCWSTR text, LPCWSTR modelName);

// --- packed records (Base64 in a settings value) ---
// Characters of the Base64 text of n bytes (without terminator).
inline constexpr size_t MISC_B64Length(size_t n) { return (n + 2) / 3 * 4; }
// Encodes n bytes; out must hold MISC_B64Length(n) + 1 characters. Returns
// the text length (terminated), 0 when out is too small.
size_t MISC_B64Encode(const BYTE* data, size_t n, char* out, size_t outCapacity);
// Decodes exactly n bytes from text of exactly MISC_B64Length(n)
// characters with the padding the encoder writes; anything else (short,
// long, foreign characters, misplaced '=') fails and leaves out untouched.
bool MISC_B64Decode(const char* text, size_t textLength, BYTE* out, size_t n);
// The value always goes to section "Job Information" (section is ignored).
int MISC_WritePrivateProfileStruct(LPCWSTR section, LPCWSTR key, const void* data, UINT size, LPCWSTR file);
// Reads from section (nullptr: "Job Information"); 1 with exactly size
// bytes in data, 0 when the value is missing, short or corrupt.
int MISC_GetPrivateProfileStruct(LPCWSTR section, LPCWSTR key, void* data, UINT size, LPCWSTR file);

// --- the watermark parameter record "Param" ---
inline constexpr size_t QOVWM_TYWM_SIZE = 1784;
inline constexpr size_t QOVWM_SIZE = 2336;
// Offsets inside the TyWM part (the render library's watermark record).
inline constexpr size_t TYWM_OFF_STRING = 132;   // 260 WCHAR: text / picture path
inline constexpr size_t TYWM_STRING_CHARS = 260;
inline constexpr size_t TYWM_OFF_DENSITY = 654;  // u16
inline constexpr size_t TYWM_OFF_FACE = 656;     // 32 WCHAR
inline constexpr size_t TYWM_FACE_CHARS = 32;
inline constexpr size_t TYWM_OFF_FONTSIZE = 720;   // u16
inline constexpr size_t TYWM_OFF_STYLE = 722;      // u16
inline constexpr size_t TYWM_OFF_ANGLE = 724;      // u16
inline constexpr size_t TYWM_OFF_PLACEMENT = 726;  // u16

// Stored little-endian, fields packed one after the other.
struct QovWM {
    BYTE TyWM[QOVWM_TYWM_SIZE];  // the job's watermark record, copied whole
    LONG nWidth;                 // bitmap width in pixels, 1..19200
    LONG nHeight;                // bitmap height in pixels, 1..19200
    LONG nDstScale;              // resolution / 600: 1 or 2
    LONG nPageDensity;           // 1..7
    LONG nMaxPageDensity;        // 7
    LONG fTextScale;             // hundredths, 5..200
    LONG nTableW;                // halftone table width, 16..256
    LONG nTableH;                // = nTableW
    WCHAR wmFileName[MAX_PATH];  // bitmap to create, NUL-terminated
};
static_assert(sizeof(QovWM) == QOVWM_SIZE);
static_assert(offsetof(QovWM, nWidth) == 1784);
static_assert(offsetof(QovWM, nHeight) == 1788);
static_assert(offsetof(QovWM, nDstScale) == 1792);
static_assert(offsetof(QovWM, nPageDensity) == 1796);
static_assert(offsetof(QovWM, nMaxPageDensity) == 1800);
static_assert(offsetof(QovWM, fTextScale) == 1804);
static_assert(offsetof(QovWM, nTableW) == 1808);
static_assert(offsetof(QovWM, nTableH) == 1812);
static_assert(offsetof(QovWM, wmFileName) == 1816);

// The TyWM fields the status monitor reads. The text getters copy at most
// capacity - 1 characters and always terminate.
void QovWM_GetText(const QovWM* wm, LPWSTR out, size_t capacity);
void QovWM_SetText(QovWM* wm, LPCWSTR text);
void QovWM_GetFace(const QovWM* wm, LPWSTR out, size_t capacity);
void QovWM_SetFace(QovWM* wm, LPCWSTR face);
WORD QovWM_GetWord(const QovWM* wm, size_t offset);  // one of the TYWM_OFF_ u16 fields
void QovWM_SetWord(QovWM* wm, size_t offset, WORD value);

// --- status lists ("Status") ---
// Items each end with '|': a code as "%4d|", or "StoreName|<name>|".
inline constexpr int MISC_STATUS_MAX = 260;  // characters, without terminator
inline constexpr const WCHAR kStoreNameItem[] = WSTR("StoreName");
// Append one item to list (capacity in characters). An item that would make
// the list longer than MISC_STATUS_MAX is left out (a store name is cut to
// what fits); returns 1 when appended whole, 0 when left out or cut.
int MISC_StatusAddCode(LPWSTR list, size_t capacity, int code);
int MISC_StatusAddStoreName(LPWSTR list, size_t capacity, LPCWSTR name);

struct MISC_STATUS_LIST {
    int count;                           // codes found
    int codes[MISC_STATUS_MAX / 2];      // in list order
    WCHAR storeName[MISC_STATUS_MAX + 1];  // empty when none
};
// Parses a list (items in any order; blanks around codes allowed; text that
// is neither is skipped). Returns the number of codes.
int MISC_ParseStatusList(LPCWSTR list, MISC_STATUS_LIST* out);
