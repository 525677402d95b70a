// Wide strings: the formatter, strsafe bounds, lstr comparisons, number
// parsing and UTF-8 conversion.
#include "win32/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::u16string Fmt(const char16_t* format, ...) {
    WCHAR buf[512];
    va_list args;
    va_start(args, format);
    const HRESULT hr = StringCchVPrintfW(buf, 512, format, args);
    va_end(args);
    EXPECT_EQ(hr, S_OK) << Utf16ToUtf8(format);
    return buf;
}

struct FmtRow {
    const char* what;
    std::u16string got;
    std::u16string want;
};

TEST(Formatter, Conversions) {
    int dummy = 0;
    const std::vector<FmtRow> rows = {
        {"d", Fmt(u"%d", 42), u"42"},
        {"d negative", Fmt(u"%d", -42), u"-42"},
        {"i", Fmt(u"%i", 7), u"7"},
        {"width", Fmt(u"[%5d]", 42), u"[   42]"},
        {"left", Fmt(u"[%-5d]", 42), u"[42   ]"},
        {"zero pad negative", Fmt(u"%05d", -42), u"-0042"},
        {"plus", Fmt(u"%+d", 7), u"+7"},
        {"space", Fmt(u"% d", 7), u" 7"},
        {"precision on int", Fmt(u"%.3d", 5), u"005"},
        {"u", Fmt(u"%u", 4294967295u), u"4294967295"},
        {"x", Fmt(u"%x", 255), u"ff"},
        {"X", Fmt(u"%X", 255), u"FF"},
        {"04x", Fmt(u"%04x", 0xab), u"00ab"},
        {"#x", Fmt(u"%#x", 255), u"0xff"},
        {"o", Fmt(u"%o", 8), u"10"},
        {"hd wraps to 16 bits", Fmt(u"%hd", 70000), u"4464"},
        // LONG is 32 bits: %ld must read exactly one 32-bit slot, or the
        // next argument shifts.
        {"ld negative", Fmt(u"%ld|%d", static_cast<LONG>(-5), 7), u"-5|7"},
        {"ld min", Fmt(u"%ld", static_cast<LONG>(INT32_MIN)), u"-2147483648"},
        {"lu", Fmt(u"%lu", static_cast<DWORD>(0xFFFFFFFFu)), u"4294967295"},
        {"lx", Fmt(u"%lx|%d", static_cast<DWORD>(0xDEADBEEFu), 1), u"deadbeef|1"},
        {"lld", Fmt(u"%lld", static_cast<long long>(INT64_MIN)), u"-9223372036854775808"},
        {"llu", Fmt(u"%llu", static_cast<unsigned long long>(UINT64_MAX)), u"18446744073709551615"},
        {"llx", Fmt(u"%llx", 0x123456789abcULL), u"123456789abc"},
        {"I64d", Fmt(u"%I64d", static_cast<long long>(-1234567890123LL)), u"-1234567890123"},
        {"I64x", Fmt(u"%I64x", 0xFFFFFFFFFFULL), u"ffffffffff"},
        {"zu", Fmt(u"%zu", static_cast<size_t>(1) << 40), u"1099511627776"},
        {"zd", Fmt(u"%zd", static_cast<ptrdiff_t>(-3)), u"-3"},
        {"f default", Fmt(u"%f", 1.5), u"1.500000"},
        {"f precision", Fmt(u"%.2f", 3.14159), u"3.14"},
        {"f width", Fmt(u"[%8.3f]", -2.5), u"[  -2.500]"},
        {"e", Fmt(u"%e", 100.0), u"1.000000e+02"},
        {"g", Fmt(u"%g", 0.0001), u"0.0001"},
        {"s", Fmt(u"%s", u"abc"), u"abc"},
        {"s null", Fmt(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {"s width", Fmt(u"[%6s]", u"abc"), u"[   abc]"},
        {"s left", Fmt(u"[%-6s]", u"abc"), u"[abc   ]"},
        {"s precision", Fmt(u"%.2s", u"abcdef"), u"ab"},
        {"S narrow", Fmt(u"%S", "narrow"), u"narrow"},
        {"S ANSI byte", Fmt(u"%S", "caf\xE9 \x80"), u"caf\u00E9 \u20AC"},
        {"S null", Fmt(u"%S", static_cast<const char*>(nullptr)), u"(null)"},
        {"c", Fmt(u"%c", u'Z'), u"Z"},
        {"c beyond ASCII", Fmt(u"%c", u'\u20AC'), u"\u20AC"},
        {"c width", Fmt(u"[%3c]", u'q'), u"[  q]"},
        {"percent", Fmt(u"100%%"), u"100%"},
        {"star width", Fmt(u"[%*d]", 4, 9), u"[   9]"},
        {"negative star width is left", Fmt(u"[%*d]", -4, 9), u"[9   ]"},
        {"star precision", Fmt(u"%.*s", 3, u"abcdef"), u"abc"},
        {"unknown conversion", Fmt(u"a%qb%d", 5), u"a%qb5"},
        {"trailing percent", Fmt(u"50%"), u"50%"},
        {"mixed", Fmt(u"%s=%d (%04x) %S", u"key", -1, 0x1f, "n"), u"key=-1 (001f) n"},
    };
    for (const FmtRow& r : rows) EXPECT_EQ(Utf16ToUtf8(r.got), Utf16ToUtf8(r.want)) << r.what;

    const std::u16string p = Fmt(u"%p", static_cast<void*>(&dummy));
    ASSERT_EQ(p.size(), 16u);
    char expect[32];
    std::snprintf(expect, sizeof expect, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&dummy)));
    EXPECT_EQ(Utf16ToUtf8(p), expect);
}

TEST(Formatter, TruncatesAtCapacityAndNeverWritesPast) {
    struct Row {
        size_t capacity;
        HRESULT hr;
        std::u16string text;
    };
    const Row rows[] = {
        {12, S_OK, u"hello world"},  // exactly fits with its terminator
        {11, STRSAFE_E_INSUFFICIENT_BUFFER, u"hello worl"},
        {6, STRSAFE_E_INSUFFICIENT_BUFFER, u"hello"},
        {1, STRSAFE_E_INSUFFICIENT_BUFFER, u""},
    };
    for (const Row& r : rows) {
        WCHAR buf[32];
        std::fill(std::begin(buf), std::end(buf), WCHAR{0x7777});
        EXPECT_EQ(StringCchPrintfW(buf, r.capacity, u"%s %s", u"hello", u"world"), r.hr) << r.capacity;
        EXPECT_EQ(std::u16string(buf), r.text) << r.capacity;
        for (size_t i = r.capacity; i < 32; ++i) ASSERT_EQ(buf[i], 0x7777) << "wrote past capacity " << r.capacity;
    }
}

TEST(Formatter, RejectsMissingBuffer) {
    WCHAR buf[4] = {u'x', u'x', u'x', 0};
    EXPECT_EQ(StringCchPrintfW(buf, 0, u"%d", 1), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(buf[0], u'x');
    EXPECT_EQ(StringCchPrintfW(nullptr, 4, u"%d", 1), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchPrintfW(buf, 4, nullptr), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(buf[0], 0);
}

TEST(Strsafe, CopyCatLength) {
    WCHAR buf[8];
    EXPECT_EQ(StringCchCopyW(buf, 8, u"1234567"), S_OK);
    EXPECT_EQ(std::u16string(buf), u"1234567");
    EXPECT_EQ(StringCchCopyW(buf, 8, u"12345678"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"1234567");
    EXPECT_EQ(StringCchCopyW(buf, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);

    EXPECT_EQ(StringCchCopyNW(buf, 8, u"abcdef", 3), S_OK);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(StringCchCopyNW(buf, 3, u"abcdef", 5), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"ab");

    EXPECT_EQ(StringCchCopyW(buf, 8, u"abc"), S_OK);
    EXPECT_EQ(StringCchCatW(buf, 8, u"defg"), S_OK);
    EXPECT_EQ(std::u16string(buf), u"abcdefg");
    EXPECT_EQ(StringCchCatW(buf, 8, u"h"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"abcdefg");
    EXPECT_EQ(StringCchCopyW(buf, 8, u"ab"), S_OK);
    EXPECT_EQ(StringCchCatW(buf, 5, u"cdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"abcd");

    // A destination without a terminator inside its buffer is refused and
    // left as it is.
    WCHAR full[3] = {u'x', u'y', u'z'};
    EXPECT_EQ(StringCchCatW(full, 3, u"a"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(full[2], u'z');

    size_t len = 99;
    EXPECT_EQ(StringCchLengthW(u"abcd", 5, &len), S_OK);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(StringCchLengthW(u"abcd", 4, &len), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(StringCchLengthW(nullptr, 4, &len), STRSAFE_E_INVALID_PARAMETER);
}

TEST(Strsafe, Narrow) {
    char buf[6];
    EXPECT_EQ(StringCchCopyA(buf, 6, "hello"), S_OK);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(StringCchCopyA(buf, 6, "hello!"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(StringCchPrintfA(buf, 6, "%d-%s", 12, "ab"), S_OK);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(StringCchPrintfA(buf, 6, "%d-%s", 123, "ab"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buf, "123-a");
    EXPECT_EQ(StringCchPrintfA(buf, 0, "x"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(Lstr, CompareIgnoringCase) {
    struct Row {
        const char16_t* a;
        const char16_t* b;
        int sign;
    };
    const Row rows[] = {
        {u"abc", u"ABC", 0},
        {u"Zep7k1.INI", u"zep7k1.ini", 0},
        {u"caf\u00E9", u"CAF\u00C9", 0},         // Latin-1
        {u"\u00FF", u"\u0178", 0},                // y with diaeresis: upper case lies in Latin Extended-A
        {u"\u0151", u"\u0150", 0},                // o with double acute
        {u"\u01C5", u"\u01C6", 0},                // title-case digraph meets its lower case
        {u"stra\u00DFe", u"STRASSE", 1},          // sharp s has no one-letter upper case
        {u"\u03C9", u"\u03A9", 1},                // Greek is outside the folded range
        {u"a", u"B", -1},
        {u"B", u"a", 1},
        {u"abc", u"abcd", -1},
        {u"", u"", 0},
    };
    for (const Row& r : rows) {
        const int got = lstrcmpiW(r.a, r.b);
        EXPECT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), r.sign) << Utf16ToUtf8(r.a) << " vs " << Utf16ToUtf8(r.b);
    }
    EXPECT_LT(lstrcmpW(u"ABC", u"abc"), 0);
    EXPECT_EQ(lstrcmpW(u"abc", u"abc"), 0);
    EXPECT_EQ(_wcsnicmp(u"HELLO there", u"hello world", 5), 0);
    EXPECT_NE(_wcsnicmp(u"HELLO there", u"hello world", 7), 0);
    EXPECT_EQ(towupper16(u'\u00E9'), u'\u00C9');
    EXPECT_EQ(towlower16(u'\u0178'), u'\u00FF');
    EXPECT_EQ(towupper16(u'\u00B5'), u'\u00B5');  // micro sign would leave the Latin range
}

TEST(Lstr, CopyAndSearch) {
    WCHAR buf[8];
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u"abc"), 3);
    lstrcpynW(buf, u"abcdefghij", 5);
    EXPECT_EQ(std::u16string(buf), u"abcd");
    lstrcpyW(buf, u"ab");
    lstrcatW(buf, u"cd");
    EXPECT_EQ(std::u16string(buf), u"abcd");

    const char16_t* s = u"a\\b\\c.ini";
    EXPECT_EQ(StrChrW(s, u'\\'), s + 1);
    EXPECT_EQ(StrRChrW(s, nullptr, u'\\'), s + 3);
    EXPECT_EQ(StrRChrW(s, s + 3, u'\\'), s + 1);  // the end bound is exclusive
    EXPECT_EQ(StrChrW(s, u'z'), nullptr);
    const char16_t* h = u"Microsoft Word - report.docx";
    EXPECT_EQ(StrStrIW(h, u"WORD"), h + 10);
    EXPECT_EQ(StrStrIW(h, u"excel"), nullptr);
    EXPECT_EQ(StrStrIW(h, u""), nullptr);
}

TEST(Numbers, Parse) {
    EXPECT_EQ(_wtoi(u"  -123abc"), -123);
    EXPECT_EQ(_wtoi(u"+42"), 42);
    EXPECT_EQ(_wtoi(u""), 0);
    EXPECT_EQ(_wtoi(u"x1"), 0);
    EXPECT_EQ(_wtoi(u"99999999999"), INT_MAX);
    EXPECT_EQ(_wtol(u"-99999999999"), INT32_MIN);

    WCHAR* end = nullptr;
    const char16_t* hex = u"0x1Fz";
    EXPECT_EQ(wcstol16(hex, &end, 16), 31);
    EXPECT_EQ(end, hex + 4);
    EXPECT_EQ(wcstol16(u"010", nullptr, 0), 8);
    EXPECT_EQ(wcstol16(u"0x10", nullptr, 0), 16);
    EXPECT_EQ(wcstol16(u"zz", nullptr, 36), 35 * 36 + 35);
    const char16_t* none = u"  -q";
    EXPECT_EQ(wcstol16(none, &end, 10), 0);
    EXPECT_EQ(end, none);  // no digits: end is the start
}

TEST(Utf8, Conversions) {
    EXPECT_EQ(Utf16ToUtf8(u"a\u20AC"), "a\xE2\x82\xAC");
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(Utf8ToUtf16("a\xE2\x82\xAC"), u"a\u20AC");
    // Unpaired surrogates and ill-formed bytes become U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");       // overlong
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    EXPECT_EQ(Utf8ToUtf16("\xE2\x82z"), u"\uFFFDz");            // cut sequence is one replacement
    EXPECT_EQ(Utf16ToUtf8(static_cast<LPCWSTR>(nullptr)), "");
}

}  // namespace
