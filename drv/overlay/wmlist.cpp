// The watermark list file: its text and image items, their field lists,
// and the search for the job's watermark by name and text.
#include "overlay/wmlist.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "win32/windows.h"

#include <cstring>

namespace {

constexpr const WCHAR kSecWatermarks[] = WSTR("Watermarks");
constexpr const WCHAR kSecOverlayFiles[] = WSTR("OverlayFiles");
constexpr const WCHAR kKeyNumberOfItems[] = WSTR("NumberOfItems");
constexpr const WCHAR kKeyName[] = WSTR("Name");
constexpr const WCHAR kKeyWatermark[] = WSTR("Watermark");
constexpr const WCHAR kKeyFullPathName[] = WSTR("FullPathName");

// A value is read into a buffer larger than its limit, so that a longer
// value is seen as too long rather than cut.
constexpr DWORD kReadChars = 1024;
constexpr int kMaxFields = 16;

// The fields of a list after its first separator, as views into a copy.
struct Fields {
    WCHAR text[WM_FIELDLIST_MAX + 1] = {};
    LPCWSTR field[kMaxFields + 1] = {};  // field[1..count]
    int count = 0;
};

// Splits a field list; false when it is too long. Field 0 (before the
// first '|') is ignored; fields after the kMaxFields-th are ignored.
bool SplitFields(LPCWSTR list, Fields* out) {
    size_t len = 0;
    if (!list || FAILED(StringCchLengthW(list, WM_FIELDLIST_MAX + 1, &len))) return false;
    StringCchCopyW(out->text, WM_FIELDLIST_MAX + 1, list);
    WCHAR* p = StrChrW(out->text, u'|');
    out->count = 0;
    while (p && out->count < kMaxFields) {
        *p = 0;
        WCHAR* start = p + 1;
        out->field[++out->count] = start;
        p = StrChrW(start, u'|');
    }
    if (p) *p = 0;  // ends the last field kept
    return true;
}

// Copies a text field that must fit maxChars characters.
bool CopyBounded(LPWSTR dst, size_t capacity, LPCWSTR src, int maxChars) {
    if (lstrlenW(src) > maxChars) return false;
    return SUCCEEDED(StringCchCopyW(dst, capacity, src));
}

bool InRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

bool FileOpensForReading(LPCWSTR path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace

void WM_InitItem(TyWM* item, int kind) {
    if (!item) return;
    std::memset(item, 0, sizeof *item);
    StringCchCopyW(item->szFaceName, WM_FACE_MAX + 1, WSTR("Arial"));
    if (kind == WM_KIND_IMAGE) {
        item->wDensity = 1;
        item->wResize = 0;
        item->wPosition = 0;
        item->wAngleDegree = 0;
        item->wPlacement = 100;
    } else {
        item->wDensity = 60;
        item->wFontSize = 72;
        item->wStyle = 0;
        item->wAngleDegree = 45;
        item->wPlacement = 0;
    }
}

int MISC_ParseTextWMStr(LPCWSTR fieldList, TyWM* item) {
    DbgScope scope(WSTR("MISC_ParseTextWMStr"));
    if (!item) {
        Dbg_Error(WSTR("MISC_ParseTextWMStr"), WSTR("item is NULL"));
        return WM_ERR_ITEM;
    }
    WM_InitItem(item, WM_KIND_TEXT);
    Fields f;
    auto reject = [&](LPCWSTR why) {
        Dbg_Error(WSTR("MISC_ParseTextWMStr"), WSTR("read wm ini error! %s"), why);
        WM_InitItem(item, WM_KIND_TEXT);
        return WM_ERR_ITEM;
    };
    if (!SplitFields(fieldList, &f)) return reject(WSTR("field list too long"));
    if (f.count < 6) return reject(WSTR("too few fields"));
    if (_wtoi(f.field[1]) != 0) return reject(WSTR("kind"));
    if (!CopyBounded(item->szString, 260, f.field[2], WM_STRING_MAX)) return reject(WSTR("text too long"));
    const int density = _wtoi(f.field[3]) / 20 * 20;
    if (!InRange(density, 20, 100)) return reject(WSTR("wDensity"));
    if (!CopyBounded(item->szFaceName, WM_FACE_MAX + 1, f.field[4], WM_FACE_MAX)) return reject(WSTR("face name"));
    const int size = _wtoi(f.field[5]);
    if (!InRange(size, 1, 288)) return reject(WSTR("wFontSize"));
    const int style = _wtoi(f.field[6]);
    if (!InRange(style, 0, 3)) return reject(WSTR("wStyle"));
    int angle = item->wAngleDegree;
    if (f.count >= 7) {
        angle = _wtoi(f.field[7]);
        if (!InRange(angle, 0, 360)) return reject(WSTR("wAngleDegree"));
    }
    int placement = item->wPlacement;
    if (f.count >= 8) {
        placement = _wtoi(f.field[8]);
        if (!InRange(placement, 0, 1)) return reject(WSTR("wPlacement"));
    }
    item->kind = 0;
    item->wDensity = static_cast<WORD>(density);
    item->wFontSize = static_cast<WORD>(size);
    item->wStyle = static_cast<WORD>(style);
    item->wAngleDegree = static_cast<WORD>(angle);
    item->wPlacement = static_cast<WORD>(placement);
    item->valid = 1;
    return 0;
}

int WM_ParseImageWMStr(LPCWSTR fieldList, TyWM* item) {
    DbgScope scope(WSTR("WM_ParseImageWMStr"));
    if (!item) {
        Dbg_Error(WSTR("WM_ParseImageWMStr"), WSTR("item is NULL"));
        return WM_ERR_ITEM;
    }
    WM_InitItem(item, WM_KIND_IMAGE);
    Fields f;
    auto reject = [&](LPCWSTR message) {
        Dbg_Error(WSTR("WM_ParseImageWMStr"), message);
        WM_InitItem(item, WM_KIND_IMAGE);
        return WM_ERR_ITEM;
    };
    if (!SplitFields(fieldList, &f)) return reject(WSTR("ERROR field list too long!"));
    if (f.count < 6) return reject(WSTR("ERROR too few fields!"));
    if (!f.field[2][0]) return reject(WSTR("ERROR szString is NULL!"));
    if (!CopyBounded(item->szString, 260, f.field[2], WM_STRING_MAX)) return reject(WSTR("ERROR szString too long!"));
    if (!FileOpensForReading(item->szString)) return reject(WSTR("ERROR file not exist!"));
    const int density = _wtoi(f.field[3]);
    if (!InRange(density, 0, 4)) return reject(WSTR("ERROR wDensity out of range!"));
    const int resize = _wtoi(f.field[5]);
    if (!InRange(resize, 0, 2)) return reject(WSTR("ERROR wResize out of range!"));
    const int position = _wtoi(f.field[6]);
    if (!InRange(position, 0, 8)) return reject(WSTR("ERROR wPosition out of range!"));
    if (f.count >= 9 && !CopyBounded(item->szThumbnail, 260, f.field[9], WM_STRING_MAX)) {
        return reject(WSTR("ERROR thumbnail path too long!"));
    }
    int thumbDensity = 0;
    if (f.count >= 10) {
        thumbDensity = _wtoi(f.field[10]);
        if (!InRange(thumbDensity, 0, 4)) return reject(WSTR("ERROR wThumbnailDensity out of range!"));
    }
    int thumbResize = 0;
    if (f.count >= 11) {
        thumbResize = _wtoi(f.field[11]);
        if (!InRange(thumbResize, 0, 2)) return reject(WSTR("ERROR wThumbnailResize out of range!"));
    }
    item->wDensity = static_cast<WORD>(density);
    item->wResize = static_cast<WORD>(resize);
    item->wPosition = static_cast<WORD>(position);
    item->wThumbnailDensity = static_cast<WORD>(thumbDensity);
    item->wThumbnailResize = static_cast<WORD>(thumbResize);
    item->valid = 1;
    return 0;
}

int WM_IsTheSameTextWM(const TyWM* a, const TyWM* b) {
    if (!a || !b) return 0;
    if (lstrcmpiW(a->szName, b->szName) == 0 && lstrcmpiW(a->szString, b->szString) == 0) return 1;
    Dbg_Print(1, WSTR("diff %s, %s"), a->szName, b->szName);
    return 0;
}

int WM_ReadWaterMark(int kind, TyWM* items, int capacity, int* count) {
    DbgScope scope(WSTR("WM_ReadWaterMark"));
    const bool text = (kind & 1) != 0;
    const int itemKind = text ? WM_KIND_TEXT : WM_KIND_IMAGE;
    int next = 1;
    if (count) *count = 1;
    if (!items || capacity < 2) return 1;

    WCHAR path[MAX_PATH + 1] = {};
    if (!MISC_GetPathName(path, MAX_PATH, MISC_REQ_WMLIST)) {
        Dbg_Error(WSTR("WM_ReadWaterMark"), WSTR("read wm ini error!"));
        return 1;
    }
    Dbg_Print(1, WSTR("read from file %s"), path);
    const int listed =
        static_cast<int>(GetPrivateProfileIntW(text ? kSecWatermarks : kSecOverlayFiles, kKeyNumberOfItems, 0, path));
    Dbg_Print(1, WSTR("NumberOfItems = %d"), listed);

    for (int n = 1; n < capacity && next < capacity; ++n) {
        WCHAR section[32];
        StringCchPrintfW(section, 32, text ? WSTR("Item%d") : WSTR("OverlayItem%d"), n);
        WCHAR name[kReadChars] = {};
        GetPrivateProfileStringW(section, kKeyName, WSTR(""), name, kReadChars, path);
        if (!name[0]) continue;
        if (lstrlenW(name) > WM_NAME_MAX) {
            Dbg_Error(WSTR("WM_ReadWaterMark"), WSTR("name of %s too long!"), section);
            continue;
        }
        WCHAR list[kReadChars] = {};
        GetPrivateProfileStringW(section, text ? kKeyWatermark : kKeyFullPathName, WSTR(""), list, kReadChars, path);
        if (!list[0]) continue;
        Dbg_Print(1, WSTR("check item %s data"), section);
        TyWM* item = &items[next];
        const int rc = text ? MISC_ParseTextWMStr(list, item) : WM_ParseImageWMStr(list, item);
        if (rc != 0) {
            WM_InitItem(item, itemKind);
            continue;
        }
        StringCchCopyW(item->szName, WM_NAME_MAX + 1, name);
        Dbg_Print(1, WSTR("got item string %s"), item->szString);
        bool duplicate = false;
        for (int j = 1; j < next; ++j) {
            Dbg_Print(1, WSTR("i = %d, j = %d"), next, j);
            if (WM_IsTheSameTextWM(item, &items[j])) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) {
            Dbg_Error(WSTR("WM_ReadWaterMark"), WSTR("ERROR found same WM item!"));
            WM_InitItem(item, itemKind);
            continue;
        }
        ++next;
    }
    Dbg_Print(1, WSTR("nItemCount = %d"), next);
    if (count) *count = next;
    return next;
}

int WM_ReadWMFromName(LPCWSTR name, LPCWSTR text, int kind, TyWM* out) {
    DbgScope scope(WSTR("WM_ReadWMFromName"));
    if (!out) return 0;
    const int itemKind = kind == WM_KIND_IMAGE ? WM_KIND_IMAGE : WM_KIND_TEXT;
    WM_InitItem(out, itemKind);
    if (!name || !text) return 0;
    Dbg_Print(1, WSTR("Name = %s"), name);
    Dbg_Print(1, WSTR("Str = %s"), text);
    const int capacity = itemKind == WM_KIND_TEXT ? WM_TEXT_CAPACITY : WM_IMAGE_CAPACITY;
    TyWM items[WM_TEXT_CAPACITY];
    for (int i = 0; i < capacity; ++i) WM_InitItem(&items[i], itemKind);
    int count = 1;
    WM_ReadWaterMark(itemKind == WM_KIND_TEXT ? 1 : 0, items, capacity, &count);
    int ret = 0;
    for (int i = 1; i < count; ++i) {
        Dbg_Print(1, WSTR("wm[%d].szName = %s"), i, items[i].szName);
        Dbg_Print(1, WSTR("wm[%d].szString = %s"), i, items[i].szString);
        if (lstrcmpW(items[i].szName, name) == 0 && lstrcmpW(items[i].szString, text) == 0) {
            *out = items[i];
            ret = 1;
            break;
        }
    }
    Dbg_Print(1, WSTR("ret = %d"), ret);
    return ret;
}
