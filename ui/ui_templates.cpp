// The dialog templates of the property pages, carried by the interface
// library as data. Every visible text comes from the text table at
// initialisation; the texts here only name the controls for a reader.
// Positions are dialog units.
#include "psui.h"
#include "ui_pages.h"
#include "win32/dlgres.h"

namespace {

// BS_GROUPBOX only draws a frame and a caption. Which radio buttons belong together is decided by
// WS_GROUP and the order of the items, not by the frame around them.
constexpr DWORD kGroup = BS_GROUPBOX;
// An auto radio button clears the other auto radio buttons of its group by itself. A group runs
// from an item with WS_GROUP up to the next item with WS_GROUP, so the first button of each set
// adds that style in the tables.
constexpr DWORD kRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
// The parent window receives WM_DRAWITEM and has to paint these buttons. They carry no WS_TABSTOP,
// so the Tab key passes over them.
constexpr DWORD kDrawn = BS_OWNERDRAW;
constexpr DWORD kLabel = SS_LEFT;
// ES_NUMBER accepts typed digits only, so neither a sign nor a decimal point can be entered from
// the keyboard. Pasted text is not filtered, and no range is enforced here.
constexpr DWORD kNumber = ES_LEFT | ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP | WS_BORDER;
// Unlike kNumber this leaves out ES_NUMBER, so a size with a decimal separator can be typed.
constexpr DWORD kSize = ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP | WS_BORDER;
// UDS_AUTOBUDDY takes the window just before the spin control in z-order as its partner, so each
// spin item must directly follow its edit field in the tables. UDS_SETBUDDYINT makes the control
// write its position into that field as an integer.
constexpr DWORD kSpinInt = UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ALIGNRIGHT | UDS_ARROWKEYS;
// Without UDS_SETBUDDYINT the control leaves the text of its edit field alone, so whoever handles
// the spin messages has to write the new value.
constexpr DWORD kSpin = UDS_AUTOBUDDY | UDS_ALIGNRIGHT | UDS_ARROWKEYS;
// CBS_DROPDOWNLIST allows a choice from the list but no free text. The height given for such an
// item includes the dropped list, so it is far larger than the closed box.
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
// DS_CONTROL lets the page act as part of a parent dialog, so that the Tab key moves between the
// controls of both. It goes together with WS_CHILD.
constexpr DWORD kPage = DS_CONTROL | DS_3DLOOK | WS_CHILD;

// The preview column shared by the pages.
#define PREVIEW_ITEMS                                                   \
    {IDC_PREVIEW, WC_BUTTONW, nullptr, kDrawn, 0, 150, 10, 92, 124},    \
    {IDC_PAPERTEXT, WC_BUTTONW, nullptr, kDrawn, 0, 150, 138, 92, 12},  \
    {IDC_ICON_ACCOUNT, WC_BUTTONW, nullptr, kDrawn, 0, 150, 154, 16, 16}, \
    {IDC_ICON_SECURE, WC_BUTTONW, nullptr, kDrawn, 0, 170, 154, 16, 16},  \
    {IDC_ICON_DUPLEX, WC_BUTTONW, nullptr, kDrawn, 0, 190, 154, 16, 16}

// The last four numbers of an item are x, y, width and height. WS_GROUP on the portrait button
// opens the radio group and WS_GROUP on the copies frame closes it. Each edit field ends where its
// spin control begins, for example 15 + 34 = 49 for the copies.
const ZDLGITEM kBasic[] = {
    {IDC_ORIENT_GROUP, WC_BUTTONW, u"Orientation", kGroup, 0, 7, 7, 136, 44},
    {IDC_PORTRAIT, WC_BUTTONW, u"Portrait", kRadio | WS_GROUP, 0, 15, 19, 70, 10},
    {IDC_LANDSCAPE, WC_BUTTONW, u"Landscape", kRadio, 0, 15, 33, 70, 10},
    {IDC_ORIENT_PICTURE, WC_BUTTONW, nullptr, kDrawn, 0, 98, 15, 38, 32},
    {IDC_COPIES_GROUP, WC_BUTTONW, u"Copies", kGroup | WS_GROUP, 0, 7, 55, 136, 60},
    {IDC_COPIES, WC_EDITW, nullptr, kNumber, 0, 15, 68, 34, 12},
    {IDC_COPIES_SPIN, UPDOWN_CLASSW, nullptr, kSpinInt, 0, 49, 68, 10, 12},
    {IDC_COLLATE, WC_BUTTONW, u"Collate", kCheck, 0, 15, 86, 60, 10},
    {IDC_REVERSE, WC_BUTTONW, u"N to 1", kCheck, 0, 15, 100, 60, 10},
    {IDC_COPIES_PICTURE, WC_BUTTONW, nullptr, kDrawn, 0, 78, 66, 60, 32},
    {IDC_EFFECT_GROUP, WC_BUTTONW, u"Effect", kGroup, 0, 7, 119, 136, 100},
    {IDC_PICTURE_MODE, WC_BUTTONW, u"Picture Mode", kCheck, 0, 15, 132, 120, 10},
    {IDC_TEXT_BLACK, WC_BUTTONW, u"Text as black", kCheck, 0, 15, 145, 120, 10},
    {IDC_DENSITY_LABEL, WC_STATICW, u"Density", kLabel, 0, 15, 159, 80, 18},
    {IDC_DENSITY, WC_EDITW, nullptr, kNumber, 0, 98, 161, 22, 12},
    {IDC_DENSITY_SPIN, UPDOWN_CLASSW, nullptr, kSpinInt, 0, 120, 161, 10, 12},
    {IDC_TONER_SAVE, WC_BUTTONW, u"Toner Save", kCheck, 0, 15, 182, 120, 10},
    {IDC_INVERT, WC_BUTTONW, u"Invert", kCheck, 0, 15, 196, 120, 10},
    PREVIEW_ITEMS,
};

// Both size fields use kSize with kSpin, and each spin control comes right after its own field,
// which the automatic pairing needs. The lists may overlap the items below them, as the paper list
// does with 31 + 120 = 151, because that height applies only while the list is open.
const ZDLGITEM kPaper[] = {
    {IDC_PAPER_GROUP, WC_BUTTONW, u"Paper", kGroup, 0, 7, 7, 136, 212},
    {IDC_PAPER_LABEL, WC_STATICW, u"Original Size", kLabel, 0, 15, 20, 120, 9},
    {IDC_PAPER_LIST, WC_COMBOBOXW, nullptr, kList, 0, 15, 31, 100, 120},
    {IDC_PAPER_PICTURE, WC_BUTTONW, nullptr, kDrawn, 0, 118, 29, 18, 16},
    {IDC_WIDTH_LABEL, WC_STATICW, u"Width", kLabel, 0, 15, 52, 60, 9},
    {IDC_WIDTH, WC_EDITW, nullptr, kSize, 0, 76, 50, 52, 12},
    {IDC_WIDTH_SPIN, UPDOWN_CLASSW, nullptr, kSpin, 0, 128, 50, 10, 12},
    {IDC_HEIGHT_LABEL, WC_STATICW, u"Height", kLabel, 0, 15, 68, 60, 9},
    {IDC_HEIGHT, WC_EDITW, nullptr, kSize, 0, 76, 66, 52, 12},
    {IDC_HEIGHT_SPIN, UPDOWN_CLASSW, nullptr, kSpin, 0, 128, 66, 10, 12},
    {IDC_TRAY_LABEL, WC_STATICW, u"Tray", kLabel, 0, 15, 90, 120, 9},
    {IDC_TRAY_LIST, WC_COMBOBOXW, nullptr, kList, 0, 15, 101, 120, 80},
    {IDC_MEDIA_LABEL, WC_STATICW, u"Media Type", kLabel, 0, 15, 122, 120, 9},
    {IDC_MEDIA_LIST, WC_COMBOBOXW, nullptr, kList, 0, 15, 133, 120, 100},
    PREVIEW_ITEMS,
};

// The two scale radio buttons form one group although an edit field and a scroll bar stand between
// them, because neither of those has WS_GROUP. Adding it to one of them would split the pair, and
// both buttons could then be on together. The output list closes the group with its own WS_GROUP.
const ZDLGITEM kLayout[] = {
    {IDC_LAYOUT_GROUP, WC_BUTTONW, u"Layout", kGroup, 0, 7, 7, 136, 90},
    {IDC_NUP_LABEL, WC_STATICW, u"N-up", kLabel, 0, 15, 22, 50, 9},
    {IDC_NUP_LIST, WC_COMBOBOXW, nullptr, kList, 0, 68, 20, 68, 100},
    {IDC_BORDER_LABEL, WC_STATICW, u"Border", kLabel, 0, 15, 42, 50, 9},
    {IDC_BORDER_LIST, WC_COMBOBOXW, nullptr, kList, 0, 68, 40, 68, 80},
    {IDC_ORDER_LABEL, WC_STATICW, u"N-up Style", kLabel, 0, 15, 62, 50, 9},
    {IDC_ORDER_LIST, WC_COMBOBOXW, nullptr, kList, 0, 68, 60, 68, 80},
    {IDC_SCALE_GROUP, WC_BUTTONW, u"Output Paper Size", kGroup, 0, 7, 101, 136, 118},
    {IDC_USER_SCALE, WC_BUTTONW, u"User Define Scale", kRadio | WS_GROUP, 0, 15, 114, 120, 10},
    {IDC_SCALE_VALUE, WC_EDITW, nullptr, kNumber, 0, 23, 128, 26, 12},
    {IDC_SCALE_BAR, WC_SCROLLBARW, nullptr, SBS_HORZ | WS_TABSTOP, 0, 54, 129, 82, 10},
    {IDC_FIT_PAPER, WC_BUTTONW, u"Fit to Paper", kRadio, 0, 15, 148, 120, 10},
    {IDC_OUTPUT_LIST, WC_COMBOBOXW, nullptr, kList | WS_GROUP, 0, 23, 162, 84, 120},
    {IDC_FIT_PERCENT, WC_STATICW, nullptr, SS_RIGHT, 0, 110, 164, 26, 9},
    {IDC_CENTER, WC_BUTTONW, u"Center", kCheck, 0, 15, 186, 120, 10},
    PREVIEW_ITEMS,
};

// The check box comes before the item with WS_GROUP, so it stays outside the radio group of the
// two flip directions.
const ZDLGITEM kDuplex[] = {
    {IDC_DUPLEX_GROUP, WC_BUTTONW, u"Duplex", kGroup, 0, 7, 7, 136, 76},
    {IDC_DUPLEX, WC_BUTTONW, u"Duplex", kCheck, 0, 15, 21, 120, 10},
    {IDC_FLIP_HORZ, WC_BUTTONW, u"Flip Horizontal", kRadio | WS_GROUP, 0, 25, 40, 110, 10},
    {IDC_FLIP_VERT, WC_BUTTONW, u"Flip Vertical", kRadio, 0, 25, 58, 110, 10},
    PREVIEW_ITEMS,
};

const ZDLGITEM kMore[] = {
    {IDC_TIMEOUT_LABEL, WC_STATICW, u"Wait Timeout", kLabel, 0, 15, 12, 128, 18},
    {IDC_TIMEOUT, WC_EDITW, nullptr, kNumber | WS_GROUP, 0, 15, 34, 34, 12},
    {IDC_TIMEOUT_UNIT, WC_STATICW, u"Second", kLabel, 0, 54, 36, 80, 9},
    {IDC_TWIN_GROUP, WC_BUTTONW, u"Twin color", kGroup, 0, 7, 58, 136, 104},
    {IDC_TWIN, WC_BUTTONW, u"Twin color", kCheck | WS_GROUP, 0, 15, 72, 120, 10},
    {IDC_TWIN_LEVEL, WC_EDITW, nullptr, kNumber, 0, 15, 90, 26, 12},
    {IDC_TWIN_BAR, WC_SCROLLBARW, nullptr, SBS_HORZ | WS_TABSTOP, 0, 46, 91, 90, 10},
    {IDC_MONO_BLACK, WC_BUTTONW, u"Monochrome Black", kRadio | WS_GROUP, 0, 15, 118, 120, 10},
    {IDC_MONO_RED, WC_BUTTONW, u"Monochrome Red", kRadio, 0, 15, 136, 120, 10},
    PREVIEW_ITEMS,
};

// Each page is 250 by 226 units. The left frames end at 7 + 136 = 143 and the preview starts at
// 150 and ends at 242. The item counts come from the array sizes, so a new item needs no change
// here, but this works only while the names refer to real arrays and not to pointers.
const ZDLGTEMPLATE kDialogs[] = {
    {IDD_BASIC, kPage, 0, 0, 0, 250, 226, u"Basic", nullptr, 0, kBasic, sizeof kBasic / sizeof kBasic[0]},
    {IDD_PAPER, kPage, 0, 0, 0, 250, 226, u"Paper", nullptr, 0, kPaper, sizeof kPaper / sizeof kPaper[0]},
    {IDD_LAYOUT, kPage, 0, 0, 0, 250, 226, u"Layout", nullptr, 0, kLayout, sizeof kLayout / sizeof kLayout[0]},
    {IDD_DUPLEX, kPage, 0, 0, 0, 250, 226, u"Duplex", nullptr, 0, kDuplex, sizeof kDuplex / sizeof kDuplex[0]},
    {IDD_MORE, kPage, 0, 0, 0, 250, 226, u"More...", nullptr, 0, kMore, sizeof kMore / sizeof kMore[0]},
};

const ZMODULERES kResources = {kDialogs, sizeof kDialogs / sizeof kDialogs[0], nullptr, 0, nullptr, 0};
// Registration runs as a side effect of initialising this constant, before any page can ask for
// its template through it. The address of kResources is handed over, so the tables have static
// storage rather than being built in a function.
const bool kRegistered = ZplatRegisterModuleResources(&kResources);

}  // namespace

// This is the one name here with external linkage. If the code is linked from a static archive, a
// reference to it is what makes the linker keep this object and with it the registration. A call
// made before the initialiser has run returns FALSE.
BOOL UI_TemplatesRegistered() { return kRegistered ? TRUE : FALSE; }
