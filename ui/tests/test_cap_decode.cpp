// The capability replies' decoders and the record: the USB reply's bounds
// (entry table, elements, the ten keyed entries), the SNMP value's type and
// size, the bitmap's tables, and applying the record to the working tables.
#include "cap.h"

#include "common/misc.h"
#include "testroot.h"
#include "win32/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Builds replies byte by byte and checks what the decoders leave in a CAP_RECORD, then what the
// record functions make of it in a settings file and in the working tables. UsbReply assembles a
// USB reply from Entry rows and Numbers reads one key's list back; the SNMP tests fill a bitmap
// directly. CapRecordTest gives each test a fresh root and settings file, and Tables holds private
// copies of the working tables for the capability functions to change.
struct Entry {
    WORD type, count, field;
};

// A USB reply: header (type word, entry count), the entries, then `tail`.
Bytes UsbReply(const std::vector<Entry>& entries, const Bytes& tail = {}, WORD type = 20, int count = -1) {
    // The header takes bytes 0 to 5 and each entry 8 more, so n entries end at 6 + 8n, where tail
    // begins. Offsets in the tests are worked out from that sum.
    Bytes r;
    // Low byte first: 20 becomes 0x14, 0x00.
    auto put = [&r](WORD w) {
        r.push_back(static_cast<BYTE>(w));
        r.push_back(static_cast<BYTE>(w >> 8));
    };
    put(0);
    put(type);
    // A count of 0 or more replaces the true one, so a header can promise more entries than
    // follow.
    put(static_cast<WORD>(count < 0 ? entries.size() : count));
    for (size_t i = 0; i < entries.size(); ++i) {
        // The entry's index. The tests show that the entry's position selects its key: entry 0 is
        // MARGIN, entry 1 TRAY.
        put(static_cast<WORD>(i));
        put(entries[i].type);
        put(entries[i].count);
        put(entries[i].field);
    }
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

// The braces pick vector's range constructor, because pointers can't become a list of int. A count
// of 0 gives an empty vector.
std::vector<int> Numbers(const CAP_RECORD& r, int key) { return {r.numbers[key], r.numbers[key] + r.count[key]}; }

TEST(CapDecodeUSB, ValuesInTheEntryAndAtTheirOffset) {
    // Ten entries: 86 bytes of table, then the elements.
    const WORD base = 6 + 8 * 10;
    const Bytes tail = {2, 15, 130, 0, /*WORDs at base+4*/ 8, 0, 17, 0, /*DWORDs at base+8*/ 0x10, 0x27, 0, 0,
                        0x01, 0, 0x01, 0};
    // In order the entries are MARGIN, TRAY, ACCESSORY, RESOLUTION, PERSONALITY, COLORMODE,
    // BITDEPTH, PAPER, MEDIATYPE and FEATURE. The element types used are 1 for bytes, 2 for text,
    // 3 for WORDs and 4 for DWORDs. PAPER's three bytes don't fit the two-byte field, so the field
    // holds their offset, 86.
    const std::vector<Entry> e = {
        {3, 1, 0},        {3, 1, 2},         {1, 2, 1},         {4, 2, base + 8}, {3, 0, 0},
        {3, 1, 26},       {2, 3, base},      {1, 3, base},      {3, 2, base + 4}, {9, 1, 7},
    };
    CAP_RECORD r;
    ASSERT_EQ(Cap_DecodeUSBReply(UsbReply(e, tail).data(), static_cast<DWORD>(UsbReply(e, tail).size()), &r), 1);
    EXPECT_EQ(Numbers(r, CAP_KEY_TRAY), (std::vector<int>{2}));
    EXPECT_EQ(Numbers(r, CAP_KEY_ACCESSORY), (std::vector<int>{1, 1}));           // two bytes fit the field
    // At offset 94 the bytes 10 27 00 00 give 0x2710 = 10000, and 01 00 01 00 give 0x10001 =
    // 65537.
    EXPECT_EQ(Numbers(r, CAP_KEY_RESOLUTION), (std::vector<int>{10000, 65537}));  // DWORDs at the offset
    EXPECT_TRUE(r.present[CAP_KEY_PERSONALITY]);                                  // count 0: an empty list
    EXPECT_EQ(r.count[CAP_KEY_PERSONALITY], 0);
    EXPECT_EQ(Numbers(r, CAP_KEY_COLORMODE), (std::vector<int>{26}));  // type 3, count 1, value 26
    // This entry points at the same bytes as PAPER (2, 15, 130). The type alone turns them into
    // zeros, and the count of three is kept.
    EXPECT_EQ(Numbers(r, CAP_KEY_BITDEPTH), (std::vector<int>{0, 0, 0}));  // text bytes give 0
    EXPECT_EQ(Numbers(r, CAP_KEY_PAPER), (std::vector<int>{2, 15, 130}));
    EXPECT_EQ(Numbers(r, CAP_KEY_MEDIATYPE), (std::vector<int>{8, 17}));
    EXPECT_EQ(Numbers(r, CAP_KEY_FEATURE), (std::vector<int>{7}));  // unknown type, in the field
}

TEST(CapDecodeUSB, RejectedReplies) {
    const std::vector<Entry> one = {{3, 1, 0}};
    struct Case {
        const char* what;
        Bytes reply;
    } cases[] = {
        {"type word other than 20", UsbReply(one, {}, 10)},
        {"six bytes only", Bytes{0, 0, 20, 0, 0, 0}},
        {"empty", Bytes{}},
        // n = 3 needs 30 bytes; these 28 would pass a check of 8n (24) alone.
        {"entry table past the end", UsbReply({{3, 1, 0}, {3, 1, 1}}, {0, 0, 0, 0, 0, 0}, 20, 3)},
        {"table one byte short", [] {
             Bytes r = UsbReply({{3, 1, 0}, {3, 1, 1}});
             r.pop_back();
             return r;
         }()},
    };
    for (const Case& c : cases) {
        CAP_RECORD r;
        // Set beforehand, so a decoder that returned early without clearing the record would fail
        // the loop below.
        r.present[CAP_KEY_TRAY] = TRUE;  // cleared on every path
        // The empty case passes a null pointer with size 0, which must be refused without being
        // read.
        EXPECT_EQ(Cap_DecodeUSBReply(c.reply.empty() ? nullptr : c.reply.data(), static_cast<DWORD>(c.reply.size()), &r),
                  0)
            << c.what;
        for (int k = 0; k < CAP_KEY_COUNT; ++k) EXPECT_FALSE(r.present[k]) << c.what;
    }
}

TEST(CapDecodeUSB, ElementsMustLieInsideTheReply) {
    // Entry 1 (TRAY): three WORDs at an offset; the reply holds 22 + 6 bytes.
    const WORD at = 22;
    const Bytes tail = {1, 0, 2, 0, 3, 0};
    struct Case {
        WORD offset, count;
        bool kept;
    } cases[] = {
        {at, 3, true},        // ends exactly at the end
        {at, 4, false},       // one element too many
        {at + 2, 3, false},   // starts inside, ends past
        {0xFFFF, 3, false},   // far past
        {0, 3, true},         // inside the header is inside the reply
    };
    // Three WORDs at 22 end at 28, the reply's size. Four would end at 30, and so would three
    // starting at 24.
    for (const Case& c : cases) {
        const Bytes reply = UsbReply({{3, 1, 5}, {3, c.count, c.offset}}, tail);
        CAP_RECORD r;
        // A reply with an element list out of bounds is still accepted: only the entry concerned
        // is dropped.
        ASSERT_EQ(Cap_DecodeUSBReply(reply.data(), static_cast<DWORD>(reply.size()), &r), 1);
        EXPECT_EQ(r.present[CAP_KEY_TRAY] != 0, c.kept) << c.offset << "/" << c.count;
        EXPECT_EQ(Numbers(r, CAP_KEY_MARGIN), (std::vector<int>{5}));  // the other entry stays
        // For offset 0 only presence is checked; the WORDs there are the reply's own header.
        if (c.kept && c.offset == at) {
            EXPECT_EQ(Numbers(r, CAP_KEY_TRAY), (std::vector<int>{1, 2, 3}));
        }
    }
}

TEST(CapDecodeUSB, EntriesPastTheTenthAreIgnored) {
    std::vector<Entry> e;
    // Each value carries its entry's number, so a shifted or overwritten key would show: key k
    // must hold 100 + k.
    for (int i = 0; i < 12; ++i) e.push_back({3, 1, static_cast<WORD>(100 + i)});
    const Bytes reply = UsbReply(e);
    CAP_RECORD r;
    ASSERT_EQ(Cap_DecodeUSBReply(reply.data(), static_cast<DWORD>(reply.size()), &r), 1);
    for (int k = 0; k < CAP_KEY_COUNT; ++k) EXPECT_EQ(Numbers(r, k), (std::vector<int>{100 + k})) << k;
}

// ---- SNMP value --------------------------------------------------------------

TEST(CapDecodeNET, OnlyAnOctetStringOf64Bytes) {
    // Larger than 64, so that the case of length 65 still describes memory that exists.
    BYTE bits[80] = {};
    bits[0] = 0x02;  // paper 2
    struct Case {
        BYTE type;
        UINT length;
        int ok;
    } cases[] = {
        {ASN_OCTETSTRING, 64, 1}, {ASN_OCTETSTRING, 63, 0}, {ASN_OCTETSTRING, 65, 0}, {ASN_OCTETSTRING, 0, 0},
        {ASN_OPAQUE, 64, 0},      {ASN_INTEGER, 64, 0},     {ASN_NULL, 0, 0},         {SNMP_EXCEPTION_NOSUCHOBJECT, 0, 0},
    };
    for (const Case& c : cases) {
        AsnAny v{};
        v.asnType = c.type;
        if (c.type == ASN_OCTETSTRING || c.type == ASN_OPAQUE) {
            v.asnValue.string.stream = bits;
            v.asnValue.string.length = c.length;
        } else {
            // The number equals the length a string needs, yet the value is refused: the type
            // decides.
            v.asnValue.number = 64;
        }
        CAP_RECORD r;
        EXPECT_EQ(Cap_DecodeNETValue(&v, &r), c.ok) << int(c.type) << "/" << c.length;
        // A refused value must leave no paper list marked present.
        EXPECT_EQ(r.present[CAP_KEY_PAPER] != 0, c.ok == 1);
    }
}

// Bytes 0 to 6 hold papers, 7 to 10 media, 12 the trays, 13 the accessory and 14 the features.
// Papers go through a table, so 0x04 in byte 1 is paper 15, not 10, and two bits of byte 6 name no
// paper. Media are computed: 0x02 in byte 9 is j = 2, k = 1, so 17; byte 10 stops at 27.
TEST(CapDecodeNET, BitmapTables) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, BYTE>> bytes;
        int key;
        // For the tray the number is how many bits are set, at least 1: 0xF5 has 0x1, 0x4 and 0x10
        // within the counted range, so 3. Features skip 6, so the full byte gives eight numbers
        // ending in 9.
        std::vector<int> numbers;
    } cases[] = {
        {"paper bits in byte order, low bit first", {{0, 0x02}, {1, 0x04}}, CAP_KEY_PAPER, {2, 15}},
        {"paper byte 2 and 6", {{2, 0x0A}, {6, 0xFF}}, CAP_KEY_PAPER, {0, 142, 139, 140, 141, 19, 128, 40}},
        {"paper byte 4 (142 again)", {{4, 0xC0}}, CAP_KEY_PAPER, {96, 142}},
        {"media 8j + k", {{7, 0x01}, {8, 0x01}, {9, 0x02}, {10, 0xFF}}, CAP_KEY_MEDIATYPE, {0, 8, 17, 24, 25, 26, 27}},
        {"tray byte 0 is one tray", {{12, 0x00}}, CAP_KEY_TRAY, {1}},
        {"tray 0x03 is two", {{12, 0x03}}, CAP_KEY_TRAY, {2}},
        {"tray counts bits 0x1 to 0x10 only", {{12, 0xF5}}, CAP_KEY_TRAY, {3}},
        {"accessory bit 0x1", {{13, 0x03}}, CAP_KEY_ACCESSORY, {1}},
        {"no accessory", {{13, 0x02}}, CAP_KEY_ACCESSORY, {}},
        {"features", {{14, 0xFF}}, CAP_KEY_FEATURE, {1, 2, 3, 4, 5, 7, 8, 9}},
        {"unused bytes", {{11, 0xFF}, {15, 0xFF}, {63, 0xFF}}, CAP_KEY_PAPER, {}},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so only the bytes listed add numbers.
        BYTE bits[CAP_NET_VALUE_SIZE] = {};
        for (auto [at, v] : c.bytes) bits[at] = v;
        CAP_RECORD r;
        Cap_DecodeBitmap(bits, &r);
        // Present even where the expected list is empty: the bitmap always answers for the key,
        // and "none" is an answer.
        EXPECT_TRUE(r.present[c.key]) << c.what;
        EXPECT_EQ(Numbers(r, c.key), c.numbers) << c.what;
    }
}

// ---- the record and the working tables -----------------------------------

class CapRecordTest : public ::testing::Test {
protected:
    // The root member is constructed before SetUp runs, so it is in place when the settings path
    // is asked for.
    void SetUp() override {
        ASSERT_EQ(MISC_GetPathName(ini, MAX_PATH, MISC_REQ_SETTINGS), 1);
        MISC_CreateUniFile(ini);
    }
    // The value as the profile functions read it (leading blanks dropped).
    std::u16string Value(const char16_t* key) {
        // The default tells a missing key from one that is there but empty.
        WCHAR v[600] = {};
        GetPrivateProfileStringW(CAP_SECTION, key, u"<none>", v, 600, ini);
        return v;
    }
    zt::TempRoot root;
    WCHAR ini[MAX_PATH] = {};
};

TEST_F(CapRecordTest, ReplyIsWrittenAsBarredNumbers) {
    const Bytes reply = UsbReply({{3, 1, 0}, {3, 1, 26}});
    ASSERT_EQ(Cap_ParseCapability(reply.data(), static_cast<DWORD>(reply.size()), ini), 1);
    EXPECT_EQ(Value(u"MARGIN"), u"0|");
    EXPECT_EQ(Value(u"TRAY"), u"26|");
    EXPECT_EQ(Value(u"PAPER"), u"<none>");  // not in the reply: untouched
    int out[4];
    // Reads the number back through the record's own reader, so writer and reader must agree on
    // the format.
    EXPECT_EQ(Cap_GetCapability(ini, out, 4, CAP_KIND_TRAY), 1);
    EXPECT_EQ(out[0], 26);

    // A reply of another type writes nothing.
    const Bytes other = UsbReply({{3, 1, 7}, {3, 1, 9}}, {}, 21);
    // The earlier TRAY value must survive: the type is checked before any key is written.
    EXPECT_EQ(Cap_ParseCapability(other.data(), static_cast<DWORD>(other.size()), ini), 0);
    EXPECT_EQ(Value(u"TRAY"), u"26|");
}

TEST_F(CapRecordTest, ReadingCutsAtBarsAndIgnoresTheRest) {
    WritePrivateProfileStringW(CAP_SECTION, u"FEATURE", u"   1|  12|7", ini);
    int out[8];
    // Two, not three: the 7 has no bar after it, so it isn't a number of the list. Blanks before a
    // number are skipped.
    ASSERT_EQ(Cap_GetCapability(ini, out, 8, CAP_KIND_FEATURE), 2);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 12);
    EXPECT_EQ(Cap_GetCapability(ini, out, 1, CAP_KIND_FEATURE), 1);  // bounded by the capacity
    EXPECT_EQ(Cap_GetCapability(ini, out, 8, 3), 0);                  // no such kind
}

TEST_F(CapRecordTest, BuiltInRecord) {
    ASSERT_EQ(InitCapability(ini), 1);
    // Numbers are right-aligned to four places before their bar; the first lacks its blanks only
    // because the profile read drops them.
    EXPECT_EQ(Value(u"PAPER"), u"2|   3|   4|  12|  13|  15|  16|  96|");
    EXPECT_EQ(Value(u"MEDIATYPE"), u"19|   8|  20|  17|  10|   5|   3|");
    EXPECT_EQ(Value(u"TRAY"), u"2|");
    EXPECT_EQ(Value(u"ACCESSORY"), u"1|");
}

struct Tables {
    PAPERFORMAT papers[PAPER_TABLE_ROWS + 1];
    PAPERSOURCEINFO trays[PAPER_SOURCE_TABLE_ROWS + 1];
    MEDIATYPEINFO media[MEDIA_TABLE_ROWS + 1];
    // One row more than each table's size leaves room for the end row with code 0, at which the
    // loops below stop.
    Tables() { Lib_CopyWorkingTables(papers, PAPER_TABLE_ROWS + 1, trays, PAPER_SOURCE_TABLE_ROWS + 1, media, MEDIA_TABLE_ROWS + 1); }
    // Lists the papers switched on, in table order. Only bit 0 of Enabled counts; the others are
    // masked off.
    std::vector<int> Papers() const {
        std::vector<int> v;
        for (const PAPERFORMAT* p = papers; p->code; ++p)
            if (p->Enabled & 1) v.push_back(p->paper_type);
        return v;
    }
    std::vector<int> Media() const {
        std::vector<int> v;
        for (const MEDIATYPEINFO* m = media; m->code; ++m)
            if (m->Enabled & 1) v.push_back(m->PrinterCode);
        return v;
    }
};

TEST_F(CapRecordTest, NetworkReplyAppliedToTheWorkingTables) {
    // Paper bits 2 and 15, media 8 and 17: only A4 and Letter, plain and thick.
    BYTE bits[CAP_NET_VALUE_SIZE] = {};
    bits[0] = 0x02;
    bits[1] = 0x04;
    bits[8] = 0x01;
    bits[9] = 0x02;
    bits[12] = 0x01;
    // The value goes through the settings file: this call decodes and writes the record, and the
    // three Get functions read it from there.
    ASSERT_EQ(AnalysisCapData(bits, CAP_NET_VALUE_SIZE, ini), 1);
    Tables t;
    GetPaperCapability(ini, t.papers);
    GetMediaCapability(ini, t.media);
    GetTrayCapability(ini, t.trays);
    // The whole list is compared, so papers the record doesn't name must have lost their enabled
    // bit.
    EXPECT_EQ(t.Papers(), (std::vector<int>{2, 15}));
    EXPECT_EQ(t.Media(), (std::vector<int>{8, 17}));
    EXPECT_EQ(t.trays[0].Enabled & 1, 1);  // manual tray always
    EXPECT_EQ(t.trays[1].Enabled & 1, 1);  // main tray with n = 1
    // One byte short of the bitmap's size is refused.
    EXPECT_EQ(AnalysisCapData(bits, 63, ini), 0);
}

TEST_F(CapRecordTest, LongEdgeCodeAndEmptyLists) {
    Tables t;
    // Only the three keys under test are written; there is no built-in record behind them.
    WritePrivateProfileStringW(CAP_SECTION, u"PAPER", u" 130|", ini);
    WritePrivateProfileStringW(CAP_SECTION, u"MEDIATYPE", u"", ini);
    WritePrivateProfileStringW(CAP_SECTION, u"TRAY", u"0|", ini);
    GetPaperCapability(ini, t.papers);
    GetMediaCapability(ini, t.media);
    GetTrayCapability(ini, t.trays);
    // Code 130 has to switch on the row whose paper_type is 2, so one sheet size can be reported
    // under two codes.
    EXPECT_EQ(t.Papers(), (std::vector<int>{2}));  // A4 fed long edge first
    EXPECT_EQ(t.Media().size(), 7u);                // an empty list changes nothing
    EXPECT_EQ(t.trays[0].Enabled & 1, 1);
    EXPECT_EQ(t.trays[1].Enabled & 1, 0);           // no main tray with n = 0
}

}  // namespace
