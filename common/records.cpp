// Shared records (see records.h): packed records in settings values, the
// package's registry values, status lists.
#include "common/records.h"

#include "common/dbg.h"
#include "common/misc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr const WCHAR* kRegValueNames[MISC_REG_VALUE_COUNT] = {
    WSTR("IsLSU"), WSTR("AtmMode"), WSTR("Language"), WSTR("wmEnable"), WSTR("wmPos"), WSTR("wmDensity"),
};
constexpr const WCHAR* kRegStringNames[MISC_REGSTR_COUNT] = {WSTR("wmFile")};

bool ModelKeyPath(LPCWSTR model, WCHAR* out, size_t capacity) {
    if (!model || !*model) return false;
    return SUCCEEDED(StringCchPrintfW(out, capacity, kRegModelPathFormat, model));
}

// Opens sub in parent, creating it when it can't be opened. "name" is the
// text of the trace lines.
bool OpenOrCreate(HKEY parent, LPCWSTR sub, HKEY* out) {
    if (RegOpenKeyW(parent, sub, out) == ERROR_SUCCESS) return true;
    if (RegCreateKeyW(parent, sub, out) != ERROR_SUCCESS) {
        Dbg_Error(WSTR("MISC_OpenRegKey"), WSTR("create key %s fail!"), sub);
        return false;
    }
    Dbg_Print(1, WSTR("%s key create succ"), sub);
    return true;
}

struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key) RegCloseKey(key);
    }
};

}  // namespace

BOOL MISC_IsSecretKey(LPCWSTR key) {
    if (!key) return FALSE;
    return lstrcmpiW(key, kKeyActPWD) == 0 || lstrcmpiW(key, kKeySecPassWord) == 0 ? TRUE : FALSE;
}

LPCWSTR MISC_RegValueName(int index) {
    return index >= 0 && index < MISC_REG_VALUE_COUNT ? kRegValueNames[index] : nullptr;
}

LPCWSTR MISC_RegStringName(int index) {
    return index >= 0 && index < MISC_REGSTR_COUNT ? kRegStringNames[index] : nullptr;
}

// --- registry ---

int MISC_OpenRegKey(LPCWSTR modelName, HKEY* key) {
    DbgScope scope(WSTR("MISC_OpenRegKey"));
    if (!key) return 0;
    *key = nullptr;
    if (!modelName || !*modelName) {
        Dbg_Error(WSTR("MISC_OpenRegKey"), WSTR("open key %s fail!"), WSTR("(model)"));
        return 0;
    }
    KeyCloser vendor;
    if (RegOpenKeyW(HKEY_LOCAL_MACHINE, kRegVendorPath, &vendor.key) != ERROR_SUCCESS) {
        vendor.key = nullptr;
        KeyCloser software;
        if (RegOpenKeyW(HKEY_LOCAL_MACHINE, kRegSoftware, &software.key) != ERROR_SUCCESS) {
            software.key = nullptr;
            Dbg_Error(WSTR("MISC_OpenRegKey"), WSTR("open key %s fail!"), kRegSoftware);
            return 0;
        }
        if (!OpenOrCreate(software.key, kRegVendor, &vendor.key)) {
            vendor.key = nullptr;
            return 0;
        }
    }
    KeyCloser printer;
    if (!OpenOrCreate(vendor.key, kRegPrinter, &printer.key)) {
        printer.key = nullptr;
        return 0;
    }
    HKEY model = nullptr;
    if (!OpenOrCreate(printer.key, modelName, &model)) return 0;
    *key = model;
    return 1;
}

int MISC_GetRegValue(int index, DWORD* value, LPCWSTR modelName) {
    Dbg_Info(WSTR("MISC_GetRegValue"), WSTR("In"));
    int rc = 0;
    DWORD result = 0;
    WCHAR path[MAX_PATH];
    LPCWSTR name = MISC_RegValueName(index);
    KeyCloser key;
    LSTATUS err = ERROR_INVALID_PARAMETER;
    if (name && ModelKeyPath(modelName, path, MAX_PATH)) {
        err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key.key);
        if (err != ERROR_SUCCESS) key.key = nullptr;
    }
    if (key.key) {
        DWORD type = 0, data = 0, size = sizeof(data);
        err = RegQueryValueExW(key.key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        if (err == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(data)) {
            result = data;
            rc = 1;
        } else if (err == ERROR_SUCCESS) {
            err = ERROR_INVALID_DATA;
        }
    }
    if (rc)
        Dbg_Info(WSTR("MISC_GetRegValue"), WSTR("ModelName = %s, OnOff = %d"), modelName, static_cast<int>(result));
    else
        Dbg_Info(WSTR("MISC_GetRegValue"), WSTR("Errcode = %d"), static_cast<int>(err));
    if (value) *value = result;
    Dbg_Info(WSTR("MISC_GetRegValue"), WSTR("Out"));
    return rc;
}

int MISC_SetRegValue(int index, DWORD value, LPCWSTR modelName) {
    DbgScope scope(WSTR("MISC_SetRegValue"));
    Dbg_Print(1, WSTR("value = %d"), static_cast<int>(value));
    LPCWSTR name = MISC_RegValueName(index);
    if (!name) {
        Dbg_Error(WSTR("MISC_SetRegValue"), WSTR("index = %d"), index);
        return 0;
    }
    KeyCloser key;
    if (!MISC_OpenRegKey(modelName, &key.key)) {
        key.key = nullptr;
        Dbg_Error(WSTR("MISC_SetRegValue"), WSTR("Open key Fail!"));
        return 0;
    }
    if (RegSetValueExW(key.key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) !=
        ERROR_SUCCESS) {
        Dbg_Error(WSTR("MISC_SetRegValue"), WSTR("NO value to read!"));
        return 0;
    }
    Dbg_Print(1, WSTR("Success"));
    return 1;
}

int MISC_SetRegString(int index, LPCWSTR text, LPCWSTR modelName) {
    DbgScope scope(WSTR("MISC_SetRegString"));
    Dbg_Print(1, WSTR("in, string = %s"), text);
    LPCWSTR name = MISC_RegStringName(index);
    if (!name || !text) {
        Dbg_Error(WSTR("MISC_SetRegString"), WSTR("index = %d"), index);
        return 0;
    }
    KeyCloser key;
    if (!MISC_OpenRegKey(modelName, &key.key)) {
        key.key = nullptr;
        Dbg_Error(WSTR("MISC_SetRegString"), WSTR("Open key Fail!"));
        return 0;
    }
    const DWORD bytes = static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(WCHAR));
    if (RegSetValueExW(key.key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) != ERROR_SUCCESS) {
        Dbg_Error(WSTR("MISC_SetRegString"), WSTR("NO value to read!"));
        return 0;
    }
    Dbg_Print(1, WSTR("Success"));
    return 1;
}

// --- Base64 ---

size_t MISC_B64Encode(const BYTE* data, size_t n, char* out, size_t outCapacity) {
    const size_t need = MISC_B64Length(n);
    if (!out || outCapacity < need + 1 || (n && !data)) return 0;
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        const size_t left = n - i;
        const DWORD b0 = data[i];
        const DWORD b1 = left > 1 ? data[i + 1] : 0;
        const DWORD b2 = left > 2 ? data[i + 2] : 0;
        const DWORD group = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = kB64Alphabet[(group >> 18) & 63];
        out[o++] = kB64Alphabet[(group >> 12) & 63];
        out[o++] = left > 1 ? kB64Alphabet[(group >> 6) & 63] : '=';
        out[o++] = left > 2 ? kB64Alphabet[group & 63] : '=';
    }
    out[o] = 0;
    return o;
}

bool MISC_B64Decode(const char* text, size_t textLength, BYTE* out, size_t n) {
    if (!text || (n && !out) || textLength != MISC_B64Length(n)) return false;
    const size_t pad = (3 - n % 3) % 3;
    // Check everything before writing, so a bad value leaves out untouched.
    for (size_t i = 0; i < textLength; ++i) {
        const bool padPlace = i >= textLength - pad;
        if (padPlace ? text[i] != '=' : B64Value(text[i]) < 0) return false;
    }
    if (pad) {
        // The bits past the last byte are zero in what the encoder writes.
        const int last = B64Value(text[textLength - pad - 1]);
        if ((pad == 1 && (last & 0x3)) || (pad == 2 && (last & 0xF))) return false;
    }
    size_t o = 0;
    for (size_t i = 0; i < textLength && o < n; i += 4) {
        DWORD group = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int v = text[i + k] == '=' ? 0 : B64Value(text[i + k]);
            group = (group << 6) | static_cast<DWORD>(v);
        }
        for (int k = 2; k >= 0 && o < n; --k) out[o++] = static_cast<BYTE>(group >> (k * 8));
    }
    return o == n;
}

int MISC_WritePrivateProfileStruct(LPCWSTR /*section*/, LPCWSTR key, const void* data, UINT size, LPCWSTR file) {
    DbgScope scope(WSTR("MISC_WritePrivateProfileStruct"));
    Dbg_Print(1, WSTR("uSizeStruct = %d!"), static_cast<int>(size));
    const size_t need = MISC_B64Length(size) + 1;
    Dbg_Print(1, WSTR("need size %d to save base64 data!"), static_cast<int>(need));
    if (!key || !file || (size && !data)) {
        Dbg_Error(WSTR("MISC_WritePrivateProfileStruct"), WSTR("parameter error!"));
        return 0;
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[need]);
    std::unique_ptr<WCHAR[]> wide(new (std::nothrow) WCHAR[need]);
    if (!text || !wide) {
        Dbg_Error(WSTR("MISC_WritePrivateProfileStruct"), WSTR("MEMALLOC fail!"));
        return 0;
    }
    const size_t len = MISC_B64Encode(static_cast<const BYTE*>(data), size, text.get(), need);
    Dbg_Print(1, WSTR("MISC_B64Encode finish"));
    wide[0] = 0;
    if (len > 0) {
        const int n = MultiByteToWideChar(CP_ACP, 0, text.get(), static_cast<int>(len), wide.get(),
                                          static_cast<int>(need));
        if (n != static_cast<int>(len)) {
            Dbg_Error(WSTR("MISC_WritePrivateProfileStruct"), WSTR("convert to unicode fail! err code = %d"),
                      static_cast<int>(GetLastError()));
            return 0;
        }
        wide[n] = 0;
    }
    const int rc = MISC_WriteProfileString(file, kSecJobInfo, key, wide.get());
    Dbg_Print(1, WSTR("out rc = %d"), rc);
    return rc;
}

int MISC_GetPrivateProfileStruct(LPCWSTR section, LPCWSTR key, void* data, UINT size, LPCWSTR file) {
    DbgScope scope(WSTR("MISC_GetPrivateProfileStruct"));
    Dbg_Print(1, WSTR("uSizeStruct = %d!"), static_cast<int>(size));
    const size_t textLen = MISC_B64Length(size);
    const size_t need = textLen + 1;
    Dbg_Print(1, WSTR("need size %d to save base64 data!"), static_cast<int>(need));
    if (!key || !file || !data) {
        Dbg_Error(WSTR("MISC_GetPrivateProfileStruct"), WSTR("parameter error!"));
        return 0;
    }
    // One character more than a good value has, so a longer value is seen.
    const size_t capacity = need + 1;
    std::unique_ptr<WCHAR[]> wide(new (std::nothrow) WCHAR[capacity]);
    std::unique_ptr<char[]> text(new (std::nothrow) char[capacity * 2]);
    if (!wide || !text) {
        Dbg_Error(WSTR("MISC_GetPrivateProfileStruct"), WSTR("MEMALLOC fail!"));
        return 0;
    }
    const DWORD got = GetPrivateProfileStringW(section ? section : kSecJobInfo, key, WSTR(""), wide.get(),
                                               static_cast<DWORD>(capacity), file);
    if (got == 0) {
        Dbg_Error(WSTR("MISC_GetPrivateProfileStruct"), WSTR("read INI fail!"));
        return 0;
    }
    Dbg_Print(1, WSTR("convert %d TCHAR to char!"), static_cast<int>(got));
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.get(), static_cast<int>(got), text.get(),
                                      static_cast<int>(capacity * 2), nullptr, nullptr);
    if (n <= 0) {
        Dbg_Error(WSTR("MISC_GetPrivateProfileStruct"), WSTR("convert to unicode fail! err code = %d"),
                  static_cast<int>(GetLastError()));
        return 0;
    }
    if (!MISC_B64Decode(text.get(), static_cast<size_t>(n), static_cast<BYTE*>(data), size)) {
        Dbg_Error(WSTR("MISC_GetPrivateProfileStruct"), WSTR("base64 data error! length %d, need %d"), n,
                  static_cast<int>(textLen));
        return 0;
    }
    Dbg_Print(1, WSTR("finish, i=%d, j=%d"), n, static_cast<int>(size));
    return 1;
}

// --- the watermark parameter record ---

namespace {

void GetWide(const QovWM* wm, size_t offset, size_t chars, LPWSTR out, size_t capacity) {
    if (!out || capacity == 0) return;
    out[0] = 0;
    if (!wm) return;
    const BYTE* p = wm->TyWM + offset;
    size_t i = 0;
    for (; i < chars && i + 1 < capacity; ++i) {
        WCHAR c;
        std::memcpy(&c, p + i * sizeof(WCHAR), sizeof(WCHAR));
        if (!c) break;
        out[i] = c;
    }
    out[i] = 0;
}

void SetWide(QovWM* wm, size_t offset, size_t chars, LPCWSTR text) {
    if (!wm) return;
    BYTE* p = wm->TyWM + offset;
    std::memset(p, 0, chars * sizeof(WCHAR));
    if (!text) return;
    for (size_t i = 0; i + 1 < chars && text[i]; ++i) std::memcpy(p + i * sizeof(WCHAR), &text[i], sizeof(WCHAR));
}

bool IsWordField(size_t offset) {
    return offset == TYWM_OFF_DENSITY || offset == TYWM_OFF_FONTSIZE || offset == TYWM_OFF_STYLE ||
           offset == TYWM_OFF_ANGLE || offset == TYWM_OFF_PLACEMENT;
}

}  // namespace

void QovWM_GetText(const QovWM* wm, LPWSTR out, size_t capacity) {
    GetWide(wm, TYWM_OFF_STRING, TYWM_STRING_CHARS, out, capacity);
}
void QovWM_SetText(QovWM* wm, LPCWSTR text) { SetWide(wm, TYWM_OFF_STRING, TYWM_STRING_CHARS, text); }
void QovWM_GetFace(const QovWM* wm, LPWSTR out, size_t capacity) {
    GetWide(wm, TYWM_OFF_FACE, TYWM_FACE_CHARS, out, capacity);
}
void QovWM_SetFace(QovWM* wm, LPCWSTR face) { SetWide(wm, TYWM_OFF_FACE, TYWM_FACE_CHARS, face); }

WORD QovWM_GetWord(const QovWM* wm, size_t offset) {
    if (!wm || !IsWordField(offset)) return 0;
    WORD v;
    std::memcpy(&v, wm->TyWM + offset, sizeof(v));
    return v;
}

void QovWM_SetWord(QovWM* wm, size_t offset, WORD value) {
    if (!wm || !IsWordField(offset)) return;
    std::memcpy(wm->TyWM + offset, &value, sizeof(value));
}

// --- status lists ---

namespace {

// Appends item when the list stays within MISC_STATUS_MAX and capacity.
bool AppendWhole(LPWSTR list, size_t capacity, LPCWSTR item) {
    const size_t have = static_cast<size_t>(lstrlenW(list));
    const size_t add = static_cast<size_t>(lstrlenW(item));
    if (have + add > static_cast<size_t>(MISC_STATUS_MAX) || have + add + 1 > capacity) return false;
    return SUCCEEDED(StringCchCatW(list, capacity, item));
}

}  // namespace

int MISC_StatusAddCode(LPWSTR list, size_t capacity, int code) {
    if (!list || capacity == 0) return 0;
    WCHAR item[24];
    StringCchPrintfW(item, 24, WSTR("%4d|"), code);
    return AppendWhole(list, capacity, item) ? 1 : 0;
}

int MISC_StatusAddStoreName(LPWSTR list, size_t capacity, LPCWSTR name) {
    if (!list || capacity == 0) return 0;
    const size_t have = static_cast<size_t>(lstrlenW(list));
    const size_t limit = std::min(static_cast<size_t>(MISC_STATUS_MAX), capacity - 1);
    const size_t fixed = static_cast<size_t>(lstrlenW(kStoreNameItem)) + 2;  // "StoreName|" ... "|"
    if (have + fixed > limit) return 0;
    WCHAR item[MISC_STATUS_MAX + 1];
    StringCchCopyW(item, MISC_STATUS_MAX + 1, kStoreNameItem);
    StringCchCatW(item, MISC_STATUS_MAX + 1, WSTR("|"));
    size_t len = static_cast<size_t>(lstrlenW(item));
    const size_t room = limit - have - fixed;
    bool whole = true;
    size_t i = 0;
    for (; name && name[i]; ++i) {
        if (i >= room) {
            whole = false;
            break;
        }
        // A separator inside the name would split the item.
        item[len++] = name[i] == u'|' ? u'_' : name[i];
        if (name[i] == u'|') whole = false;
    }
    item[len++] = u'|';
    item[len] = 0;
    if (!AppendWhole(list, capacity, item)) return 0;
    return whole ? 1 : 0;
}

int MISC_ParseStatusList(LPCWSTR list, MISC_STATUS_LIST* out) {
    if (!out) return 0;
    out->count = 0;
    out->storeName[0] = 0;
    if (!list) return 0;
    constexpr int kMaxCodes = static_cast<int>(sizeof(out->codes) / sizeof(out->codes[0]));
    // Walk the list field by field; a field runs to the next '|' or the end.
    size_t pos = 0;
    const size_t total = static_cast<size_t>(lstrlenW(list));
    auto nextField = [&](size_t& start, size_t& len) {
        if (pos >= total) return false;
        start = pos;
        while (pos < total && list[pos] != u'|') ++pos;
        len = pos - start;
        if (pos < total) ++pos;  // the separator
        return true;
    };
    size_t start = 0, len = 0;
    const size_t storeLen = static_cast<size_t>(lstrlenW(kStoreNameItem));
    while (nextField(start, len)) {
        // Trim blanks.
        size_t a = start, b = start + len;
        while (a < b && (list[a] == u' ' || list[a] == u'\t')) ++a;
        while (b > a && (list[b - 1] == u' ' || list[b - 1] == u'\t')) --b;
        if (b - a == storeLen && _wcsnicmp(list + a, kStoreNameItem, storeLen) == 0) {
            size_t ns = 0, nl = 0;
            if (nextField(ns, nl)) {
                const size_t n = std::min(nl, static_cast<size_t>(MISC_STATUS_MAX));
                for (size_t i = 0; i < n; ++i) out->storeName[i] = list[ns + i];
                out->storeName[n] = 0;
            }
            continue;
        }
        if (a == b) continue;
        bool numeric = true;
        long long value = 0;
        size_t i = a;
        bool negative = false;
        if (list[i] == u'-') {
            negative = true;
            ++i;
        }
        if (i == b) numeric = false;
        for (; i < b && numeric; ++i) {
            if (list[i] < u'0' || list[i] > u'9') {
                numeric = false;
            } else if (value < 1000000000) {
                value = value * 10 + (list[i] - u'0');
            }
        }
        if (!numeric || out->count >= kMaxCodes) continue;
        out->codes[out->count++] = static_cast<int>(negative ? -value : value);
    }
    return out->count;
}
