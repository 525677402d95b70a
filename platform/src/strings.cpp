// Wide strings for the package: the kernel's lstr functions, a few shell and
// C-runtime helpers, the bounded strsafe functions, the wide formatter and
// UTF-8 conversions.
//
// Case mapping covers the Latin letters below U+0250 (the simple one-to-one
// Unicode mappings whose both ends lie in that range); everything else
// compares by code unit. Case-insensitive comparisons fold a character to
// upper case and then to lower case, so that the dotless i, the long s and
// the title-case digraphs meet their partners.
#include "win32/strings.h"

#include "names.h"

#include "win32/kernel.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

struct CasePair {
    uint16_t from;
    uint16_t to;
};

// Generated from the Unicode character database (simple case mappings).
const CasePair kToUpper[] = {
    {0x061, 0x041}, {0x062, 0x042}, {0x063, 0x043}, {0x064, 0x044}, {0x065, 0x045}, {0x066, 0x046},
    {0x067, 0x047}, {0x068, 0x048}, {0x069, 0x049}, {0x06A, 0x04A}, {0x06B, 0x04B}, {0x06C, 0x04C},
    {0x06D, 0x04D}, {0x06E, 0x04E}, {0x06F, 0x04F}, {0x070, 0x050}, {0x071, 0x051}, {0x072, 0x052},
    {0x073, 0x053}, {0x074, 0x054}, {0x075, 0x055}, {0x076, 0x056}, {0x077, 0x057}, {0x078, 0x058},
    {0x079, 0x059}, {0x07A, 0x05A}, {0x0E0, 0x0C0}, {0x0E1, 0x0C1}, {0x0E2, 0x0C2}, {0x0E3, 0x0C3},
    {0x0E4, 0x0C4}, {0x0E5, 0x0C5}, {0x0E6, 0x0C6}, {0x0E7, 0x0C7}, {0x0E8, 0x0C8}, {0x0E9, 0x0C9},
    {0x0EA, 0x0CA}, {0x0EB, 0x0CB}, {0x0EC, 0x0CC}, {0x0ED, 0x0CD}, {0x0EE, 0x0CE}, {0x0EF, 0x0CF},
    {0x0F0, 0x0D0}, {0x0F1, 0x0D1}, {0x0F2, 0x0D2}, {0x0F3, 0x0D3}, {0x0F4, 0x0D4}, {0x0F5, 0x0D5},
    {0x0F6, 0x0D6}, {0x0F8, 0x0D8}, {0x0F9, 0x0D9}, {0x0FA, 0x0DA}, {0x0FB, 0x0DB}, {0x0FC, 0x0DC},
    {0x0FD, 0x0DD}, {0x0FE, 0x0DE}, {0x0FF, 0x178}, {0x101, 0x100}, {0x103, 0x102}, {0x105, 0x104},
    {0x107, 0x106}, {0x109, 0x108}, {0x10B, 0x10A}, {0x10D, 0x10C}, {0x10F, 0x10E}, {0x111, 0x110},
    {0x113, 0x112}, {0x115, 0x114}, {0x117, 0x116}, {0x119, 0x118}, {0x11B, 0x11A}, {0x11D, 0x11C},
    {0x11F, 0x11E}, {0x121, 0x120}, {0x123, 0x122}, {0x125, 0x124}, {0x127, 0x126}, {0x129, 0x128},
    {0x12B, 0x12A}, {0x12D, 0x12C}, {0x12F, 0x12E}, {0x131, 0x049}, {0x133, 0x132}, {0x135, 0x134},
    {0x137, 0x136}, {0x13A, 0x139}, {0x13C, 0x13B}, {0x13E, 0x13D}, {0x140, 0x13F}, {0x142, 0x141},
    {0x144, 0x143}, {0x146, 0x145}, {0x148, 0x147}, {0x14B, 0x14A}, {0x14D, 0x14C}, {0x14F, 0x14E},
    {0x151, 0x150}, {0x153, 0x152}, {0x155, 0x154}, {0x157, 0x156}, {0x159, 0x158}, {0x15B, 0x15A},
    {0x15D, 0x15C}, {0x15F, 0x15E}, {0x161, 0x160}, {0x163, 0x162}, {0x165, 0x164}, {0x167, 0x166},
    {0x169, 0x168}, {0x16B, 0x16A}, {0x16D, 0x16C}, {0x16F, 0x16E}, {0x171, 0x170}, {0x173, 0x172},
    {0x175, 0x174}, {0x177, 0x176}, {0x17A, 0x179}, {0x17C, 0x17B}, {0x17E, 0x17D}, {0x17F, 0x053},
    {0x180, 0x243}, {0x183, 0x182}, {0x185, 0x184}, {0x188, 0x187}, {0x18C, 0x18B}, {0x192, 0x191},
    {0x195, 0x1F6}, {0x199, 0x198}, {0x19A, 0x23D}, {0x19E, 0x220}, {0x1A1, 0x1A0}, {0x1A3, 0x1A2},
    {0x1A5, 0x1A4}, {0x1A8, 0x1A7}, {0x1AD, 0x1AC}, {0x1B0, 0x1AF}, {0x1B4, 0x1B3}, {0x1B6, 0x1B5},
    {0x1B9, 0x1B8}, {0x1BD, 0x1BC}, {0x1BF, 0x1F7}, {0x1C5, 0x1C4}, {0x1C6, 0x1C4}, {0x1C8, 0x1C7},
    {0x1C9, 0x1C7}, {0x1CB, 0x1CA}, {0x1CC, 0x1CA}, {0x1CE, 0x1CD}, {0x1D0, 0x1CF}, {0x1D2, 0x1D1},
    {0x1D4, 0x1D3}, {0x1D6, 0x1D5}, {0x1D8, 0x1D7}, {0x1DA, 0x1D9}, {0x1DC, 0x1DB}, {0x1DD, 0x18E},
    {0x1DF, 0x1DE}, {0x1E1, 0x1E0}, {0x1E3, 0x1E2}, {0x1E5, 0x1E4}, {0x1E7, 0x1E6}, {0x1E9, 0x1E8},
    {0x1EB, 0x1EA}, {0x1ED, 0x1EC}, {0x1EF, 0x1EE}, {0x1F2, 0x1F1}, {0x1F3, 0x1F1}, {0x1F5, 0x1F4},
    {0x1F9, 0x1F8}, {0x1FB, 0x1FA}, {0x1FD, 0x1FC}, {0x1FF, 0x1FE}, {0x201, 0x200}, {0x203, 0x202},
    {0x205, 0x204}, {0x207, 0x206}, {0x209, 0x208}, {0x20B, 0x20A}, {0x20D, 0x20C}, {0x20F, 0x20E},
    {0x211, 0x210}, {0x213, 0x212}, {0x215, 0x214}, {0x217, 0x216}, {0x219, 0x218}, {0x21B, 0x21A},
    {0x21D, 0x21C}, {0x21F, 0x21E}, {0x223, 0x222}, {0x225, 0x224}, {0x227, 0x226}, {0x229, 0x228},
    {0x22B, 0x22A}, {0x22D, 0x22C}, {0x22F, 0x22E}, {0x231, 0x230}, {0x233, 0x232}, {0x23C, 0x23B},
    {0x242, 0x241}, {0x247, 0x246}, {0x249, 0x248}, {0x24B, 0x24A}, {0x24D, 0x24C}, {0x24F, 0x24E},
};
const CasePair kToLower[] = {
    {0x041, 0x061}, {0x042, 0x062}, {0x043, 0x063}, {0x044, 0x064}, {0x045, 0x065}, {0x046, 0x066},
    {0x047, 0x067}, {0x048, 0x068}, {0x049, 0x069}, {0x04A, 0x06A}, {0x04B, 0x06B}, {0x04C, 0x06C},
    {0x04D, 0x06D}, {0x04E, 0x06E}, {0x04F, 0x06F}, {0x050, 0x070}, {0x051, 0x071}, {0x052, 0x072},
    {0x053, 0x073}, {0x054, 0x074}, {0x055, 0x075}, {0x056, 0x076}, {0x057, 0x077}, {0x058, 0x078},
    {0x059, 0x079}, {0x05A, 0x07A}, {0x0C0, 0x0E0}, {0x0C1, 0x0E1}, {0x0C2, 0x0E2}, {0x0C3, 0x0E3},
    {0x0C4, 0x0E4}, {0x0C5, 0x0E5}, {0x0C6, 0x0E6}, {0x0C7, 0x0E7}, {0x0C8, 0x0E8}, {0x0C9, 0x0E9},
    {0x0CA, 0x0EA}, {0x0CB, 0x0EB}, {0x0CC, 0x0EC}, {0x0CD, 0x0ED}, {0x0CE, 0x0EE}, {0x0CF, 0x0EF},
    {0x0D0, 0x0F0}, {0x0D1, 0x0F1}, {0x0D2, 0x0F2}, {0x0D3, 0x0F3}, {0x0D4, 0x0F4}, {0x0D5, 0x0F5},
    {0x0D6, 0x0F6}, {0x0D8, 0x0F8}, {0x0D9, 0x0F9}, {0x0DA, 0x0FA}, {0x0DB, 0x0FB}, {0x0DC, 0x0FC},
    {0x0DD, 0x0FD}, {0x0DE, 0x0FE}, {0x100, 0x101}, {0x102, 0x103}, {0x104, 0x105}, {0x106, 0x107},
    {0x108, 0x109}, {0x10A, 0x10B}, {0x10C, 0x10D}, {0x10E, 0x10F}, {0x110, 0x111}, {0x112, 0x113},
    {0x114, 0x115}, {0x116, 0x117}, {0x118, 0x119}, {0x11A, 0x11B}, {0x11C, 0x11D}, {0x11E, 0x11F},
    {0x120, 0x121}, {0x122, 0x123}, {0x124, 0x125}, {0x126, 0x127}, {0x128, 0x129}, {0x12A, 0x12B},
    {0x12C, 0x12D}, {0x12E, 0x12F}, {0x130, 0x069}, {0x132, 0x133}, {0x134, 0x135}, {0x136, 0x137},
    {0x139, 0x13A}, {0x13B, 0x13C}, {0x13D, 0x13E}, {0x13F, 0x140}, {0x141, 0x142}, {0x143, 0x144},
    {0x145, 0x146}, {0x147, 0x148}, {0x14A, 0x14B}, {0x14C, 0x14D}, {0x14E, 0x14F}, {0x150, 0x151},
    {0x152, 0x153}, {0x154, 0x155}, {0x156, 0x157}, {0x158, 0x159}, {0x15A, 0x15B}, {0x15C, 0x15D},
    {0x15E, 0x15F}, {0x160, 0x161}, {0x162, 0x163}, {0x164, 0x165}, {0x166, 0x167}, {0x168, 0x169},
    {0x16A, 0x16B}, {0x16C, 0x16D}, {0x16E, 0x16F}, {0x170, 0x171}, {0x172, 0x173}, {0x174, 0x175},
    {0x176, 0x177}, {0x178, 0x0FF}, {0x179, 0x17A}, {0x17B, 0x17C}, {0x17D, 0x17E}, {0x182, 0x183},
    {0x184, 0x185}, {0x187, 0x188}, {0x18B, 0x18C}, {0x18E, 0x1DD}, {0x191, 0x192}, {0x198, 0x199},
    {0x1A0, 0x1A1}, {0x1A2, 0x1A3}, {0x1A4, 0x1A5}, {0x1A7, 0x1A8}, {0x1AC, 0x1AD}, {0x1AF, 0x1B0},
    {0x1B3, 0x1B4}, {0x1B5, 0x1B6}, {0x1B8, 0x1B9}, {0x1BC, 0x1BD}, {0x1C4, 0x1C6}, {0x1C5, 0x1C6},
    {0x1C7, 0x1C9}, {0x1C8, 0x1C9}, {0x1CA, 0x1CC}, {0x1CB, 0x1CC}, {0x1CD, 0x1CE}, {0x1CF, 0x1D0},
    {0x1D1, 0x1D2}, {0x1D3, 0x1D4}, {0x1D5, 0x1D6}, {0x1D7, 0x1D8}, {0x1D9, 0x1DA}, {0x1DB, 0x1DC},
    {0x1DE, 0x1DF}, {0x1E0, 0x1E1}, {0x1E2, 0x1E3}, {0x1E4, 0x1E5}, {0x1E6, 0x1E7}, {0x1E8, 0x1E9},
    {0x1EA, 0x1EB}, {0x1EC, 0x1ED}, {0x1EE, 0x1EF}, {0x1F1, 0x1F3}, {0x1F2, 0x1F3}, {0x1F4, 0x1F5},
    {0x1F6, 0x195}, {0x1F7, 0x1BF}, {0x1F8, 0x1F9}, {0x1FA, 0x1FB}, {0x1FC, 0x1FD}, {0x1FE, 0x1FF},
    {0x200, 0x201}, {0x202, 0x203}, {0x204, 0x205}, {0x206, 0x207}, {0x208, 0x209}, {0x20A, 0x20B},
    {0x20C, 0x20D}, {0x20E, 0x20F}, {0x210, 0x211}, {0x212, 0x213}, {0x214, 0x215}, {0x216, 0x217},
    {0x218, 0x219}, {0x21A, 0x21B}, {0x21C, 0x21D}, {0x21E, 0x21F}, {0x220, 0x19E}, {0x222, 0x223},
    {0x224, 0x225}, {0x226, 0x227}, {0x228, 0x229}, {0x22A, 0x22B}, {0x22C, 0x22D}, {0x22E, 0x22F},
    {0x230, 0x231}, {0x232, 0x233}, {0x23B, 0x23C}, {0x23D, 0x19A}, {0x241, 0x242}, {0x243, 0x180},
    {0x246, 0x247}, {0x248, 0x249}, {0x24A, 0x24B}, {0x24C, 0x24D}, {0x24E, 0x24F},
};

constexpr size_t kCaseRange = 0x250;

struct CaseTables {
    std::array<char16_t, kCaseRange> upper{};
    std::array<char16_t, kCaseRange> lower{};
    CaseTables() {
        for (size_t i = 0; i < kCaseRange; ++i) upper[i] = lower[i] = static_cast<char16_t>(i);
        for (const CasePair& p : kToUpper) upper[p.from] = p.to;
        for (const CasePair& p : kToLower) lower[p.from] = p.to;
    }
};

const CaseTables& Cases() {
    static const CaseTables tables;
    return tables;
}

char16_t Fold(char16_t c) { return towlower16(towupper16(c)); }

// strsafe's upper bound on a buffer, in characters.
constexpr size_t kStrsafeMaxCch = 2147483647;

}  // namespace

WCHAR towupper16(WCHAR c) { return c < kCaseRange ? Cases().upper[c] : c; }
WCHAR towlower16(WCHAR c) { return c < kCaseRange ? Cases().lower[c] : c; }

// --- names ---

namespace zplat {

std::u16string FoldCase(const std::u16string& s) {
    std::u16string out(s);
    for (auto& c : out) c = Fold(c);
    return out;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(const std::u16string& s, const std::u16string& suffix) {
    return s.size() >= suffix.size() && EqualNoCase(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace zplat

// --- lstr ---

int lstrlenW(LPCWSTR s) {
    if (!s) return 0;
    const WCHAR* p = s;
    while (*p) ++p;
    return static_cast<int>(p - s);
}

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
    if (!dst || !src) return nullptr;
    WCHAR* d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int capacity) {
    if (!dst || !src) return nullptr;
    if (capacity <= 0) return dst;
    int i = 0;
    for (; i < capacity - 1 && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
    if (!dst || !src) return nullptr;
    lstrcpyW(dst + lstrlenW(dst), src);
    return dst;
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
    }
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (;; ++a, ++b) {
        const char16_t fa = Fold(*a), fb = Fold(*b);
        if (fa != fb) return fa < fb ? -1 : 1;
        if (!fa) return 0;
    }
}

int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n) {
    if (n == 0) return 0;
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (size_t i = 0; i < n; ++i) {
        const int fa = Fold(a[i]), fb = Fold(b[i]);
        if (fa != fb) return fa - fb;
        if (!fa) return 0;
    }
    return 0;
}

WCHAR* StrChrW(LPCWSTR s, WCHAR c) {
    if (!s) return nullptr;
    for (; *s; ++s) {
        if (*s == c) return const_cast<WCHAR*>(s);
    }
    return nullptr;
}

WCHAR* StrRChrW(LPCWSTR s, LPCWSTR end, WCHAR c) {
    if (!s) return nullptr;
    const WCHAR* found = nullptr;
    for (const WCHAR* p = s; (end ? p < end : true) && *p; ++p) {
        if (*p == c) found = p;
    }
    return const_cast<WCHAR*>(found);
}

WCHAR* StrStrIW(LPCWSTR haystack, LPCWSTR needle) {
    if (!haystack || !needle || !*needle) return nullptr;
    const size_t n = static_cast<size_t>(lstrlenW(needle));
    for (const WCHAR* p = haystack; *p; ++p) {
        if (_wcsnicmp(p, needle, n) == 0) return const_cast<WCHAR*>(p);
    }
    return nullptr;
}

// --- numbers ---

namespace {

bool IsSpace16(char16_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// strtol over UTF-16 with a 32-bit result that saturates on overflow.
LONG ParseLong(LPCWSTR s, WCHAR** end, int base) {
    if (end) *end = const_cast<WCHAR*>(s);
    if (!s || base < 0 || base == 1 || base > 36) return 0;
    const WCHAR* p = s;
    while (IsSpace16(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    bool any = false;
    for (; DigitValue(*p) < base; ++p) {
        any = true;
        value = std::min<int64_t>(value * base + DigitValue(*p), limit + 1);
    }
    if (!any) return 0;
    if (end) *end = const_cast<WCHAR*>(p);
    if (value > limit) value = limit;
    return static_cast<LONG>(negative ? -value : value);
}

}  // namespace

int _wtoi(LPCWSTR s) { return ParseLong(s, nullptr, 10); }
LONG _wtol(LPCWSTR s) { return ParseLong(s, nullptr, 10); }
LONG wcstol16(LPCWSTR s, WCHAR** end, int base) { return ParseLong(s, end, base); }

// --- strsafe ---

namespace {

bool BadBuffer(const void* dst, size_t capacity) { return !dst || capacity == 0 || capacity > kStrsafeMaxCch; }

// Copies at most maxCopy characters of src (stopping at its terminator) to
// dst, always terminating within capacity.
HRESULT CopyBounded(WCHAR* dst, size_t capacity, const WCHAR* src, size_t maxCopy) {
    size_t i = 0;
    for (; i < maxCopy && src[i]; ++i) {
        if (i + 1 >= capacity) {
            dst[i] = 0;
            return STRSAFE_E_INSUFFICIENT_BUFFER;
        }
        dst[i] = src[i];
    }
    dst[i] = 0;
    return S_OK;
}

}  // namespace

HRESULT StringCchCopyW(LPWSTR dst, size_t capacity, LPCWSTR src) {
    if (BadBuffer(dst, capacity)) return STRSAFE_E_INVALID_PARAMETER;
    if (!src) {
        dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return CopyBounded(dst, capacity, src, SIZE_MAX);
}

HRESULT StringCchCopyNW(LPWSTR dst, size_t capacity, LPCWSTR src, size_t maxCopy) {
    if (BadBuffer(dst, capacity) || maxCopy > kStrsafeMaxCch) {
        if (dst && capacity && capacity <= kStrsafeMaxCch) dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (!src) {
        dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return CopyBounded(dst, capacity, src, maxCopy);
}

HRESULT StringCchCatW(LPWSTR dst, size_t capacity, LPCWSTR src) {
    if (BadBuffer(dst, capacity)) return STRSAFE_E_INVALID_PARAMETER;
    size_t used = 0;
    while (used < capacity && dst[used]) ++used;
    // A destination that isn't terminated inside its buffer is left alone.
    if (used == capacity) return STRSAFE_E_INVALID_PARAMETER;
    if (!src) return STRSAFE_E_INVALID_PARAMETER;
    return CopyBounded(dst + used, capacity - used, src, SIZE_MAX);
}

HRESULT StringCchLengthW(LPCWSTR s, size_t maxChars, size_t* length) {
    HRESULT hr = STRSAFE_E_INVALID_PARAMETER;
    size_t n = 0;
    if (s && maxChars > 0 && maxChars <= kStrsafeMaxCch) {
        while (n < maxChars && s[n]) ++n;
        if (n < maxChars) hr = S_OK;
    }
    if (length) *length = SUCCEEDED(hr) ? n : 0;
    return hr;
}

HRESULT StringCchCopyA(LPSTR dst, size_t capacity, LPCSTR src) {
    if (BadBuffer(dst, capacity)) return STRSAFE_E_INVALID_PARAMETER;
    if (!src) {
        dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t i = 0;
    for (; src[i]; ++i) {
        if (i + 1 >= capacity) {
            dst[i] = 0;
            return STRSAFE_E_INSUFFICIENT_BUFFER;
        }
        dst[i] = src[i];
    }
    dst[i] = 0;
    return S_OK;
}

HRESULT StringCchPrintfA(LPSTR dst, size_t capacity, LPCSTR format, ...) {
    if (BadBuffer(dst, capacity)) return STRSAFE_E_INVALID_PARAMETER;
    if (!format) {
        dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(dst, capacity, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (n < 0) {
        dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return static_cast<size_t>(n) >= capacity ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

// --- the wide formatter ---

namespace {

struct Spec {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = 0;
    int precision = -1;  // -1: none
    enum Len { None, Char, Short, Long, LongLong, Size } len = None;
    bool wideArg = false, narrowArg = false;  // l/w and h on s, S, c, C
};

void AppendAscii(std::u16string& out, const char* s) {
    for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
}

void Pad(std::u16string& out, const std::u16string& body, const Spec& spec) {
    const size_t width = static_cast<size_t>(spec.width);
    if (!spec.left && body.size() < width) out.append(width - body.size(), u' ');
    out += body;
    if (spec.left && body.size() < width) out.append(width - body.size(), u' ');
}

// Numbers go through the C library's formatter with the same flags, so that
// widths, precisions and flags behave exactly as printf's.
std::string NarrowSpec(const Spec& spec, const char* length, char conv) {
    std::string f = "%";
    if (spec.left) f += '-';
    if (spec.plus) f += '+';
    if (spec.space) f += ' ';
    if (spec.zero) f += '0';
    if (spec.alt) f += '#';
    if (spec.width > 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    f += length;
    f += conv;
    return f;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void AppendNumber(std::u16string& out, const std::string& fmt, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        AppendAscii(out, small);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), value);
    AppendAscii(out, big.c_str());
}
#pragma GCC diagnostic pop

std::u16string NarrowToWide(const char* s, size_t bytes) {
    if (bytes == 0) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, s, static_cast<int>(bytes), nullptr, 0);
    std::u16string w(static_cast<size_t>(std::max(n, 0)), u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s, static_cast<int>(bytes), w.data(), n);
    return w;
}

// Stops once the output has reached limit characters: the rest would be cut
// anyway.
void FormatInto(std::u16string& out, const WCHAR* format, va_list args, size_t limit) {
    const WCHAR* p = format;
    while (*p && out.size() < limit) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        const WCHAR* start = p++;
        if (*p == '%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        Spec spec;
        for (;; ++p) {
            if (*p == '-') spec.left = true;
            else if (*p == '+') spec.plus = true;
            else if (*p == ' ') spec.space = true;
            else if (*p == '0') spec.zero = true;
            else if (*p == '#') spec.alt = true;
            else break;
        }
        if (*p == '*') {
            const int w = va_arg(args, int);
            if (w < 0) {
                spec.left = true;
                spec.width = w == INT_MIN ? INT_MAX : -w;
            } else {
                spec.width = w;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') spec.width = std::min(spec.width * 10 + (*p++ - '0'), 1 << 20);
        }
        if (*p == '.') {
            ++p;
            spec.precision = 0;
            if (*p == '*') {
                const int prec = va_arg(args, int);
                spec.precision = prec < 0 ? -1 : prec;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') spec.precision = std::min(spec.precision * 10 + (*p++ - '0'), 1 << 20);
            }
        }
        // Length modifiers: l is 32 bits (LONG); ll, I64 and z are 64 bits.
        if (p[0] == 'h' && p[1] == 'h') {
            spec.len = Spec::Char;
            p += 2;
        } else if (p[0] == 'h') {
            spec.len = Spec::Short;
            spec.narrowArg = true;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            spec.len = Spec::LongLong;
            p += 2;
        } else if (p[0] == 'l' || p[0] == 'w') {
            spec.len = Spec::Long;
            spec.wideArg = true;
            ++p;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            spec.len = Spec::LongLong;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            spec.len = Spec::Long;
            p += 3;
        } else if (p[0] == 'z' || p[0] == 'I') {
            spec.len = Spec::Size;
            ++p;
        } else if (p[0] == 'L') {
            ++p;
        }
        const WCHAR conv = *p;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            switch (spec.len) {
            case Spec::LongLong: v = va_arg(args, long long); break;
            case Spec::Size: v = static_cast<long long>(va_arg(args, ptrdiff_t)); break;
            case Spec::Short: v = static_cast<short>(va_arg(args, int)); break;
            case Spec::Char: v = static_cast<signed char>(va_arg(args, int)); break;
            default: v = va_arg(args, int32_t); break;
            }
            AppendNumber(out, NarrowSpec(spec, "ll", 'd'), v);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            switch (spec.len) {
            case Spec::LongLong: v = va_arg(args, unsigned long long); break;
            case Spec::Size: v = va_arg(args, size_t); break;
            case Spec::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
            case Spec::Char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
            default: v = va_arg(args, uint32_t); break;
            }
            AppendNumber(out, NarrowSpec(spec, "ll", static_cast<char>(conv)), v);
            break;
        }
        case 'f':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            const double v = va_arg(args, double);
            AppendNumber(out, NarrowSpec(spec, "", static_cast<char>(conv)), v);
            break;
        }
        case 'p': {
            // As Windows prints pointers: all 16 hex digits, upper case.
            const void* v = va_arg(args, void*);
            char digits[32];
            std::snprintf(digits, sizeof digits, "%016llX",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
            std::u16string body;
            AppendAscii(body, digits);
            Pad(out, body, spec);
            break;
        }
        case 'c':
        case 'C': {
            const int v = va_arg(args, int);
            const bool narrow = conv == 'C' ? !spec.wideArg : spec.narrowArg;
            std::u16string body;
            if (narrow) {
                const char ch = static_cast<char>(v);
                body = NarrowToWide(&ch, 1);
            } else {
                body.push_back(static_cast<char16_t>(v));
            }
            Pad(out, body, spec);
            break;
        }
        case 's':
        case 'S': {
            const bool narrow = conv == 'S' ? !spec.wideArg : spec.narrowArg;
            std::u16string body;
            const size_t limit = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
            if (narrow) {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                size_t n = 0;
                while (n < limit && s[n]) ++n;
                body = NarrowToWide(s, n);
            } else {
                const char16_t* s = va_arg(args, const char16_t*);
                if (!s) s = u"(null)";
                size_t n = 0;
                while (n < limit && s[n]) ++n;
                body.assign(s, n);
            }
            Pad(out, body, spec);
            break;
        }
        default:
            // Unknown or cut-off conversion: copy it as it stands.
            if (conv == 0) {
                out.append(start, p);
                return;
            }
            out.append(start, p + 1);
            break;
        }
        ++p;
    }
}

}  // namespace

HRESULT StringCchVPrintfW(LPWSTR dst, size_t capacity, LPCWSTR format, va_list args) {
    if (BadBuffer(dst, capacity)) return STRSAFE_E_INVALID_PARAMETER;
    if (!format) {
        dst[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    std::u16string out;
    va_list copy;
    va_copy(copy, args);
    FormatInto(out, format, copy, capacity);
    va_end(copy);
    const size_t n = std::min(out.size(), capacity - 1);
    std::copy_n(out.data(), n, dst);
    dst[n] = 0;
    return out.size() < capacity ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

HRESULT StringCchPrintfW(LPWSTR dst, size_t capacity, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    const HRESULT hr = StringCchVPrintfW(dst, capacity, format, args);
    va_end(args);
    return hr;
}

// --- UTF-8 ---

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string ToUtf8(const char16_t* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace

std::string Utf16ToUtf8(const std::u16string& s) { return ToUtf8(s.data(), s.size()); }

std::string Utf16ToUtf8(LPCWSTR s) { return s ? ToUtf8(s, static_cast<size_t>(lstrlenW(s))) : std::string(); }

std::u16string Utf8ToUtf16(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string w(static_cast<size_t>(std::max(n, 0)), u'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}
