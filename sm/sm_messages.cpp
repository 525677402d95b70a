// The status messages and dialog texts in the user's language: section
// "string" of the language file chosen by the "Language" setting, with the
// built-in English texts where the file has none.
#include "sm.h"

#include "common/dbg.h"
#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/profile.h"

namespace {

struct MessageEntry {
    int code;
    LPCWSTR key;
    LPCWSTR text;
};

constexpr MessageEntry kMessages[] = {
    {1, WSTR("msg002"), WSTR("Service Call.")},
    {2, WSTR("msg003"), WSTR("No Cassette.")},
    {3, WSTR("msg004"), WSTR("Companent Fail.")},
    {5, WSTR("msg005"), WSTR("Front cover open.")},
    {6, WSTR("msg006"), WSTR("No Cartridge.")},
    {7, WSTR("msg007"), WSTR("No Toner.")},
    {32, WSTR("msg008"), WSTR("Paper Empty.")},
    {33, WSTR("msg009"), WSTR("Paper Jam.")},
    {34, WSTR("msg010"), WSTR("Paper Size Error.")},
    {35, WSTR("msg011"), WSTR("Paper Mismatch.")},
    {80, WSTR("msg018"), WSTR("Please make the printed side face down.")},
    {112, WSTR("msg012"), WSTR("Printer is busy for other job.")},
    {126, WSTR("msg001"), WSTR("Power Off or Cable problem.")},
    {129, WSTR("msg014"), WSTR("Pause...")},
    {130, WSTR("msg013"), WSTR("Warm up...")},
    {133, WSTR("msg015"), WSTR("Sleep...")},
    {134, WSTR("msg016"), WSTR("Memory is full.")},
    {135, WSTR("msg017"), WSTR("Toner low.")},
    {136, WSTR("msg035"), WSTR("Toner empty.")},
    {256, WSTR("msg019"), WSTR("MFP error.")},
    {257, WSTR("msg020"), WSTR("Duplex modul error.")},
    {258, WSTR("msg021"), WSTR("Printer module Error.")},
    {259, WSTR("msg022"), WSTR("No fuser.")},
    {260, WSTR("msg023"), WSTR("Paper jam.")},
    {261, WSTR("msg024"), WSTR("Paper jam.")},
    {262, WSTR("msg025"), WSTR("Paper jam.")},
    {263, WSTR("msg026"), WSTR("Paper jam .")},
    {264, WSTR("msg027"), WSTR("Paper jam.")},
    {265, WSTR("msg028"), WSTR("Rear cover open.")},
    {266, WSTR("msg029"), WSTR("Duplex module rear cover open.")},
    {267, WSTR("msg030"), WSTR("Manual tray open.")},
    {268, WSTR("msg031"), WSTR("Main tray open.")},
    {269, WSTR("msg032"), WSTR("Manual tray paper empty.")},
    {270, WSTR("msg033"), WSTR("Main tray paper empty.")},
    {271, WSTR("msg034"), WSTR("Fuser low.")},
    {272, WSTR("msg036"), WSTR("Main unit error.")},
    {273, WSTR("msg037"), WSTR("Transfer roller error.")},
    {274, WSTR("msg038"), WSTR("Feed roller error.")},
    {275, WSTR("msg039"), WSTR("MFP memory full.")},
    {276, WSTR("msg040"), WSTR("Store job fail.")},
    {277, WSTR("msg041"), WSTR("Store job name change to")},
    {278, WSTR("msg042"), WSTR("Tray 2 Open.")},
    {279, WSTR("msg043"), WSTR("Tray 2 paper empty.")},
    {280, WSTR("msg045"), WSTR("Please make the printed side face up.")},
    {281, WSTR("msg046"), WSTR("Please make the printed side face up.")},
    {282, WSTR("msg047"), WSTR("MFP Paper Mismatch.")},
    {283, WSTR("msg048"), WSTR("Paper jam.")},
    {65535, WSTR("msg044"), WSTR("Unknow error.")},
};

const MessageEntry* Find(int code) {
    for (const MessageEntry& e : kMessages)
        if (e.code == code) return &e;
    return nullptr;
}

constexpr WCHAR kSecString[] = WSTR("string");

// The language file: the one the machine's folders name, else the file of
// that name in "lang" beside the program (where a build keeps them).
void LanguageFile(const SM_APP* app, LPWSTR out, DWORD capacity) {
    out[0] = 0;
    if (!app->languageFile[0]) return;
    if (GetFileAttributesW(app->languageFile) != INVALID_FILE_ATTRIBUTES) {
        StringCchCopyW(out, capacity, app->languageFile);
        return;
    }
    LPCWSTR name = app->languageFile;
    for (LPCWSTR p = app->languageFile; *p; ++p)
        if (*p == u'\\') name = p + 1;
    WCHAR self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    for (int i = static_cast<int>(n) - 1; i >= 0; --i) {
        if (self[i] == u'\\') {
            self[i + 1] = 0;
            break;
        }
    }
    StringCchCatW(self, MAX_PATH, WSTR("lang\\"));
    StringCchCatW(self, MAX_PATH, name);
    if (GetFileAttributesW(self) != INVALID_FILE_ATTRIBUTES) StringCchCopyW(out, capacity, self);
}

}  // namespace

LPCWSTR SM_MessageKey(int code) {
    const MessageEntry* e = Find(code);
    return e ? e->key : nullptr;
}

LPCWSTR SM_MessageDefault(int code) {
    const MessageEntry* e = Find(code);
    return e ? e->text : nullptr;
}

void SM_GetLangText(const SM_APP* app, LPCWSTR key, LPCWSTR fallback, LPWSTR out, DWORD capacity) {
    WCHAR file[MAX_PATH];
    LanguageFile(app, file, MAX_PATH);
    if (file[0]) GetPrivateProfileStringW(kSecString, key, fallback, out, capacity, file);
    else StringCchCopyW(out, capacity, fallback);
}

void SM_GetMessage(const SM_APP* app, int code, LPWSTR out, size_t capacity) {
    out[0] = 0;
    const MessageEntry* e = Find(code);
    if (!e || capacity == 0) return;
    WCHAR text[256];
    SM_GetLangText(app, e->key, e->text, text, 256);
    if (code == 277) StringCchPrintfW(out, capacity, WSTR("%s %s."), text, app->storeName);
    else StringCchCopyW(out, capacity, text);
}
