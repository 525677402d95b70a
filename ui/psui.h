// The property sheets' own modules: the record's private heap, the text
// table in 13 languages, the conflict rules, the page helpers and the
// previews. Shared by the pages (ui_page_*.cpp) and the sheet entry points
// (ui_sheets.cpp); nothing here is exported.
#pragma once

#include "ui.h"
#include "win32/wingdi.h"

#include <vector>

// --- the record's private heap ---
// A heap of its own for one record: everything allocated from it is freed
// with it. Null when it can't be made.
HANDLE PSUI_HeapCreate(SIZE_T initialBytes);
// Zeroed memory from the heap; null when out of memory.
LPVOID PSUI_HeapAlloc(HANDLE heap, SIZE_T bytes);
// Frees the heap and every block taken from it.
void PSUI_HeapDestroy(HANDLE heap);
// The blocks the heap holds (for the record's self-check and tests).
int PSUI_HeapBlocks(HANDLE heap);

// --- the display language and the text table ---
#define UI_LANG_COLUMNS 13
#define UI_LANG_ENGLISH 0
#define UI_LANG_ARABIC 11
#define UI_LANG_PERSIAN 12
// The column of a Windows language identifier (0, English, for any other).
int Util_LanguageColumn(DWORD langId);
// The display language of the pages, for the process; a column outside
// 0..12 counts as English.
void Util_SetLanguage(int column);
int Util_GetLanguage();
// Reads printer data "Language" of the printer and makes its column the
// display language; English when the value is missing.
int Util_ChooseLanguage(HANDLE printer);
// Right-to-left columns (Arabic, Persian).
BOOL Util_IsRtlLanguage(int column);
// The text of a number in a column; an empty cell gives the English text,
// an unknown list number (2000..2248) the "User Define" entry, any other
// unknown number an empty text. Never null; lives for the process.
LPCWSTR Util_GetTextIn(int id, int column);
// The same in the display language.
LPCWSTR Util_GetText(int id);
// TRUE when the table has a cell of its own (not the fallback) for id.
BOOL Util_HasOwnText(int id, int column);

// --- conflicts ---
// ConflictFlag bits.
#define CF_COLLATE 0x1
#define CF_REVERSE 0x2
#define CF_TEXTBLACK 0x4
#define CF_FIXEDPAPER 0x8
#define CF_NUP 0x10
#define CF_USERSCALE 0x20
#define CF_FITPAPER 0x40
#define CF_CENTER 0x80
#define CF_DUPLEX_ON 0x100
#define CF_DUPLEX_OFF 0x200
#define CF_BOOKLET_LEFT 0x400
#define CF_BOOKLET_RIGHT 0x800
#define CF_JOBBUILD 0x1000
#define CF_SECURE 0x2000
#define CF_ACCOUNTING 0x4000
#define CF_TWINCOLOR 0x8000
#define CF_QUALITY 0x10000
#define CF_MEDIA_NODUPLEX 0x20000
#define CF_PAPER_NODUPLEX 0x40000
#define CF_MONOCHROME 0x80000
// The bits a device mode starts with.
DWORD Util_InitialConflictFlag(const ENVIRONMENT* env);
// Recomputes the two two-sided bits from the paper and media
// (Paper_CheckDuplexConflict) with the working paper table.
DWORD Paper_CheckDuplexConflict(const ENVIRONMENT* env, DWORD flag, const PAPERFORMAT* papers);
// Whether a control of the conflict table is disabled by the bits; FALSE for
// a control the table doesn't name. A control whose own feature is on is
// never disabled, so no setting can trap the user.
BOOL Util_ConflictDisables(int controlId, DWORD flag);
// The feature bit of a control of the conflict table (0 for another).
DWORD Util_ConflictOwnBit(int controlId);
// Every control id the conflict table names, in table order.
const std::vector<int>& Util_ConflictControls();
// Enables or disables the page's controls of the conflict table (in the
// pages' module).
void Util_CheckConflictSettingNew(HWND page, DWORD flag);

// --- lists the pages show ---
struct UI_LISTITEM {
    int value;   // the setting's value (item data)
    int textId;  // number of its text
};
// The fixed lists.
const std::vector<UI_LISTITEM>& Layout_NupList();
const std::vector<UI_LISTITEM>& Layout_OrderList();
const std::vector<UI_LISTITEM>& Layout_BorderList();
// The tray bit of a source code in a paper row's flags.
DWORD Paper_TrayBit(int source);
// The media bit of a media code in a tray row's mask; 0 for an unknown code.
DWORD Paper_MediaBit(int media);
// Media that can't be printed on both sides.
BOOL Paper_MediaNoDuplex(int media);
// The trays listed: the supported rows of the working tray table.
std::vector<UI_LISTITEM> Paper_BuildTrayList(const PAPERSOURCEINFO* trays);
// The papers that can come from the tray, filtered for two-sided printing
// when duplex is on (and not fitting to an output paper).
std::vector<UI_LISTITEM> Paper_BuildPaperList(const ENVIRONMENT* env, const PAPERFORMAT* papers);
// The media the current tray takes, without those that can't be printed on
// both sides while duplex is on.
std::vector<UI_LISTITEM> Paper_BuildMediaList(const ENVIRONMENT* env, const PAPERSOURCEINFO* trays,
                                              const MEDIATYPEINFO* media);
BOOL Util_ListHas(const std::vector<UI_LISTITEM>& list, int value);

// Two-sided printing on the Duplex page: what the previewed paper allows
// (DUPLEX_SUPPORT_*; no bit when the medium or the paper can't take it).
#define DUPLEX_SUPPORT_UNIT 0x1   // both sides, long-edge binding
#define DUPLEX_SUPPORT_SHORT 0x2  // both sides, short-edge binding
DWORD Duplex_Support(const ENVIRONMENT* env, DWORD flag, const PAPERFORMAT* papers);
// Brings the two-sided fields in line with what is supported: off with no
// support; switched on when the public field asks for it; a booklet
// becomes long-edge; manual two-sided printing is kept. The feature bits
// follow; the new flag is returned.
DWORD Duplex_Normalize(ENVIRONMENT* env, DWORD support, DWORD flag);
// The public duplex field for the private switch and binding.
short Duplex_PublicValue(BOOL enabled, int binding);
// The feature bits after the two-sided switch was set on or off.
DWORD Duplex_SwitchFlag(DWORD flag, BOOL on);
// The job time-out's limits (seconds); a value outside is limited.
#define UI_TIMEOUT_MIN 60
#define UI_TIMEOUT_MAX 1800
int More_LimitTimeout(int seconds);
// The twin-colour level's limits.
#define UI_TWINLEVEL_MIN 0
#define UI_TWINLEVEL_MAX 255

// --- the page helpers ---
// The numeric edit check's options.
#define NUMCHK_MIN 1
#define NUMCHK_MAX 2
#define NUMCHK_ZERO 4
#define NUMCHK_UNDO 8
#define NUMCHK_ALL (NUMCHK_MIN | NUMCHK_MAX | NUMCHK_ZERO | NUMCHK_UNDO)
// Reads a number from a text: *value and TRUE when the text (blanks around
// allowed) is a signed decimal number.
BOOL Util_ParseNumber(LPCWSTR text, int* value);
// A size field's text ("21.59 cm", "25cm", "") in tenths of a millimetre:
// the number is cut at the first letter; an empty or broken one is 0.
int Paper_ReadSizeText(LPCWSTR text);
// "%4.2f cm" of a size in tenths of a millimetre.
void Paper_FormatSize(int tenths, LPWSTR out, int cch);
// The scroll-bar step: the new position of a bar at pos within lo..hi.
int Util_ScrollStep(int code, int thumb, int pos, int lo, int hi);
// The numeric edit check on a page's field: TRUE with the value to use.
// *busy is raised while the field is rewritten, so that the page ignores
// its own notifications.
BOOL Util_CheckEditNumber(int* busy, HWND page, int id, int lo, int hi, int options, int current, int* out);

// --- the pages ---
// The page list of a sheet: template numbers in order.
std::vector<int> UI_PageTemplates(DWORD sheetFlags);

// --- previews ---
// The paper the preview shows: the output paper when fitting, else the
// paper; its size in hundredths of a millimetre (user-defined: the device
// mode's size).
void Preview_PaperSize(const ENVIRONMENT* env, const PAPERFORMAT* papers, int* width, int* length);
// Draws the N-up sheet of the device mode into rect of hdc, the background
// in bg. FALSE when nothing is drawn (6-up has no picture).
BOOL Util_DrawNupParer(HDC hdc, const RECT* rect, const ENVIRONMENT* env, const PAPERFORMAT* papers, COLORREF bg);
// The paper text "%4.2f x %4.2f cm", centred.
void Util_PaperText(const ENVIRONMENT* env, const PAPERFORMAT* papers, LPWSTR out, int cch);
void Util_DrawPaperText(HDC hdc, const RECT* rect, const ENVIRONMENT* env, const PAPERFORMAT* papers, COLORREF bg);
// The copies picture (collated or not, reversed or not) and the orientation
// picture.
void Util_DrawCopies(HDC hdc, const RECT* rect, const ENVIRONMENT* env, COLORREF bg);
void Util_DrawOrientation(HDC hdc, const RECT* rect, const ENVIRONMENT* env, COLORREF bg);
// A status icon: a framed mark, or only the background for none.
void Util_DrawStatusIcon(HDC hdc, const RECT* rect, LPCWSTR mark, COLORREF bg);

// --- module state of the pages ---
// The widest user-defined paper (tenths of a millimetre), as the sheets
// last read it; 0 before the first opening.
void Util_SetMaxPageWidth(int width);
int Util_MaxPageWidth();
