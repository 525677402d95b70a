// The status monitor program: its command words, the resident instance
// with its status polling, the views that show a status to the user, the
// redirect of stored print files and the printer pre-heat.
//
// The status logic is apart from how the status is shown: SM_OnTimer reads
// the language monitor's hand-over and decides what the user must see; a
// view (SM_VIEW) shows it and reports the user's choice back through
// SM_OnDelete / SM_OnContinue / SM_OnClose. The terminal view is one such
// view; the windowed status dialog is another.
#pragma once

#include "win32/windows.h"

// --- command line ---
inline constexpr int SM_MAX_ARGS = 260;
// Splits line in place (separators become terminators) into at most
// SM_MAX_ARGS arguments. Without a double quote every blank ends an
// argument; with one, blanks inside quotes belong to the argument and the
// quotes are dropped. Returns the count (also in *count).
int SM_GetParameter(LPWSTR line, LPWSTR* list, int* count);
// The part of a whole command line after the program name.
LPWSTR SM_SkipProgramName(LPWSTR line);

// --- status ---
inline constexpr int SM_MAX_CODES = 48;
inline constexpr int SM_TEXT_CHARS = 520;

// What a view shows: the dialog's texts and which buttons it offers.
struct SM_DIALOG {
    WCHAR title[SM_TEXT_CHARS];
    WCHAR group[SM_TEXT_CHARS];
    WCHAR btnDelete[SM_TEXT_CHARS];
    WCHAR btnContinue[SM_TEXT_CHARS];
    WCHAR message[SM_TEXT_CHARS];
    int firstCode;
    BOOL showContinue;  // focus is on Continue when shown, else on Delete
};

struct SM_APP;
// A view of the status. Show may be called again while shown (the dialog
// is updated in place); Hide closes it. Poll runs once per timer tick and
// may call SM_OnDelete / SM_OnContinue / SM_OnClose; it returns 0 to end
// the resident instance. Wait passes the time between two ticks (a view
// with windows keeps them answering meanwhile); without it the timer
// sleeps. Any function may be null.
struct SM_VIEW {
    void* ctx;
    void (*Show)(void* ctx, const SM_DIALOG* dialog);
    void (*Hide)(void* ctx);
    int (*Poll)(void* ctx, SM_APP* app);
    void (*Wait)(void* ctx, DWORD ms);
};

// Program-wide values of the status monitor.
struct SM_APP {
    WCHAR settingsFile[MAX_PATH];
    WCHAR languageFile[MAX_PATH];
    int osVersion;
    BOOL resident;
    // Status state.
    int shown[SM_MAX_CODES];      // codes last shown, 0 = empty entry
    LONGLONG lastSeq;             // the "LastMsg" hand-over last acted on
    WCHAR storeName[MAX_PATH];    // from the last "StoreName" item
    LONG spoolerStatus;           // printer status set last, -1 = none
    BOOL spoolerBusy;
    BOOL dialogShown;
    SM_DIALOG dialog;             // what is shown while dialogShown
    const SM_VIEW* view;
};

// Fills the program-wide values (paths from the machine's folders, trace
// on) and clears the status state.
void SM_InitApp(SM_APP* app);
void SM_ResetStatus(SM_APP* app);

// One tick of the 250 ms status timer.
void SM_OnTimer(SM_APP* app);
// The user's choices in the shown dialog.
void SM_OnDelete(SM_APP* app);
void SM_OnContinue(SM_APP* app);
void SM_OnClose(SM_APP* app);

// The codes of "Status" (112 left out, at most SM_MAX_CODES), the store
// name remembered. Returns the count.
int GetErrCode(SM_APP* app, LPCWSTR statusList, int* codes);
void SM_SetSMStatus(SM_APP* app, const int* codes, int count);
int SM_ShowPrinterStatus(SM_APP* app, const int* codes, int count);
void SM_CloseSM(SM_APP* app, DWORD waitMs, BOOL clear);
int SM_SetPrinterJob(SM_APP* app, DWORD command);
int SM_SetSpoolerStatus(SM_APP* app, LONG status);
// The printer status for a first code; -1 leaves the status unchanged.
LONG SM_PrinterStatusOf(int code);

// The message for a code in the user's language (the language file, else
// the built-in English text); empty for a code without a message. Code 277
// is followed by the store name.
void SM_GetMessage(const SM_APP* app, int code, LPWSTR out, size_t capacity);
// The language file's text for a key, the default otherwise.
void SM_GetLangText(const SM_APP* app, LPCWSTR key, LPCWSTR fallback, LPWSTR out, DWORD capacity);
// Language key and built-in text of a code; null when it has none.
LPCWSTR SM_MessageKey(int code);
LPCWSTR SM_MessageDefault(int code);

// --- the resident instance ---
// 1 with the instance lock held (kept until SM_ReleaseInstance or the
// process ends), 0 when another resident instance of this user holds it.
int SM_AcquireInstance();
void SM_ReleaseInstance();
// 1 when a resident instance of this user runs.
int SM_IsResidentRunning();
// Asks the resident instance of this user to quit; 1 when one runs.
int SM_PostQuit();
// 1 when a quit request for this instance is waiting (and takes it).
int SM_TakeQuitRequest();
// Runs the timer until the view or a quit request ends it; maxTicks 0 =
// without limit. Returns the number of ticks run.
long SM_RunResident(SM_APP* app, long maxTicks);

// --- start-up entry ---
int SM_WriteStartupEntry();
int SM_RemoveStartupEntry();

// --- command words ---
// Acts on the arguments (the first is the command word); returns the
// program's exit code.
int SM_Dispatch(SM_APP* app, LPWSTR* args, int count);
// The terminal view on standard input and output.
const SM_VIEW* SM_TtyView();
// The status dialog view (the dialog layer's windows); app is the program
// whose actions its buttons take.
const SM_VIEW* SM_DialogView(SM_APP* app);
// The status dialog while it is shown (else nullptr), and the hidden main
// window that owns it.
HWND SM_DialogWindow();
HWND SM_MainWindow();
// The view of a resident start without "--tty" (nullptr: none).
void SM_SetResidentView(const SM_VIEW* view);

// --- redirect and pre-heat ---
inline constexpr DWORD SM_PREHEAT_LENGTH = 77;
extern const BYTE g_PreHeatJob[SM_PREHEAT_LENGTH];
int SM_PreHeat(LPCWSTR printerName, const BYTE* job, DWORD length);
int SM_RedirectPRN(LPCWSTR settingsFile, LPCWSTR printFile);
int SM_NeedA3Printer(LPCWSTR printFile);
int CheckA3Support(LPCWSTR printerName);
BYTE* SM_LoadPRNfile(LPCWSTR printFile, DWORD* length);
const BYTE* SM_FindBytes(const BYTE* data, size_t dataLength, const BYTE* pattern, size_t patternLength);
// The record file of the redirect for a printer name (or "Fail"), with
// the characters a file name can't hold replaced; 0 when it doesn't fit.
int SM_RecordPath(LPCWSTR printerName, LPWSTR out, DWORD capacity);
