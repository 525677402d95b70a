// The capability replies and the record in the settings file: the decoders
// of the USB reply and of the network bitmap, writing and reading the
// "Printer Capability" keys, the built-in record, and applying the record to
// the working paper, media and tray tables.
#include "cap.h"

#include "common/dbg.h"
#include "common/misc.h"

#include <cstring>

namespace {

// Indexed by the CAP_KEY_ numbers. Cap_DecodeUSBReply also takes an entry's position in the reply
// as this index, so these names, the enum and the reply order must stay in step.
constexpr LPCWSTR kKeyNames[CAP_KEY_COUNT] = {
    WSTR("MARGIN"),      WSTR("TRAY"),     WSTR("ACCESSORY"), WSTR("RESOLUTION"), WSTR("PERSONALITY"),
    WSTR("COLORMODE"),   WSTR("BITDEPTH"), WSTR("PAPER"),     WSTR("MEDIATYPE"),  WSTR("FEATURE"),
};

// The USB reply's type word and its first entry.
constexpr WORD kUSBReplyType = 20;
// The type word lies at byte 2 and the entry count at byte 4; the entries follow from byte 6.
constexpr DWORD kUSBHeaderSize = 6;
// Within an entry the decoder reads the element type at byte 2, the element count at byte 4, and
// at byte 6 the value itself or its offset.
constexpr DWORD kUSBEntrySize = 8;
// Equal to CAP_KEY_COUNT, which keeps an entry's position inside the arrays of CAP_RECORD.
constexpr int kUSBKeyedEntries = 10;

// Paper numbers of bits 0x1 ... 0x80 of bitmap bytes 0 to 6 (-1: unused bit).
constexpr int kPaperBits[7][8] = {
    {1, 2, 3, 4, 5, 6, 7, 8},           {9, 10, 15, 16, 17, 12, 21, 23},        {24, 0, 20, 142, 18, 25, 22, 32},
    {28, 29, 26, 27, 33, 34, 130, 134}, {131, 30, 143, 156, 160, 31, 96, 142},  {132, 133, 135, 136, 137, 138, 11, 13},
    {139, 140, 141, 19, 128, 40, -1, -1},
};
// Indexed by bit position. The numbers are not simply the position plus one: 6 is left out, so bit
// 0x20 gives 7.
constexpr int kFeatureBits[8] = {1, 2, 3, 4, 5, 7, 8, 9};

// The longest value Cap_GetCapability reads.
constexpr DWORD kValueChars = 260;

// Assembled byte by byte, low byte first, so the address needs no alignment.
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD Le32(const BYTE* p) {
    // The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the
    // sign bit of an int.
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

// Marks the key present even when its list is full; numbers past CAP_MAX_NUMBERS are dropped.
void Add(CAP_RECORD* r, int key, int number) {
    r->present[key] = TRUE;
    if (r->count[key] < CAP_MAX_NUMBERS) r->numbers[key][r->count[key]++] = number;
}

// The five listed kinds carry the same numbers as their keys, but the switch turns away the rest:
// kind 3 gives -1 although key 3 exists.
int KindToKey(int kind) {
    switch (kind) {
        case CAP_KIND_TRAY: return CAP_KEY_TRAY;
        case CAP_KIND_ACCESSORY: return CAP_KEY_ACCESSORY;
        case CAP_KIND_PAPER: return CAP_KEY_PAPER;
        case CAP_KIND_MEDIATYPE: return CAP_KEY_MEDIATYPE;
        case CAP_KIND_FEATURE: return CAP_KEY_FEATURE;
        default: return -1;
    }
}

bool Contains(const int* list, int n, int value) {
    for (int k = 0; k < n; ++k)
        if (list[k] == value) return true;
    return false;
}

}  // namespace

// Listed as single characters so that no terminating zero is added: 3 bytes of prefix, 15 of
// opening, 18 of request and 9 of closing make the 45 of the array size.
const BYTE g_CapUSBCommand[CAP_USB_COMMAND_SIZE] = {
    'Q', 'o', 'v',
    0x1B, '%', '-', '1', '2', '3', '4', '5', 'X', '@', 'P', 'J', 'L', '\r', '\n',
    '@', 'P', 'J', 'L', ' ', 'I', 'N', 'F', 'O', ' ', 'C', 'O', 'N', 'F', 'I', 'G', '\r', '\n',
    0x1B, '%', '-', '1', '2', '3', '4', '5', 'X',
};

LPCWSTR Cap_KeyName(int key) { return key >= 0 && key < CAP_KEY_COUNT ? kKeyNames[key] : WSTR(""); }

void Cap_ClearRecord(CAP_RECORD* record) { std::memset(record, 0, sizeof *record); }

// Clears the record before checking anything, so a refused reply leaves it empty. An entry holds
// either its value or an offset counted from the start of the reply: three elements of type 3 with
// 86 in the last word are read at bytes 86, 88 and 90.
int Cap_DecodeUSBReply(const BYTE* reply, DWORD length, CAP_RECORD* record) {
    DbgScope scope(WSTR("Cap_DecodeUSBReply"), 2);
    Cap_ClearRecord(record);
    Dbg_Print(2, WSTR("reply length = %d"), static_cast<int>(length));
    // The header words are read right after this, so the length has to be settled first.
    if (!reply || length <= kUSBHeaderSize) {
        Dbg_Error(WSTR("Cap_DecodeUSBReply"), WSTR("reply too short, %d bytes"), static_cast<int>(length));
        return 0;
    }
    const WORD type = Le16(reply + 2);
    const DWORD entries = Le16(reply + 4);
    Dbg_Print(2, WSTR("reply type = %d, entries = %d"), type, static_cast<int>(entries));
    if (type != kUSBReplyType) {
        Dbg_Error(WSTR("Cap_DecodeUSBReply"), WSTR("reply type %d is not a capability reply"), type);
        return 0;
    }
    // The count is a 16-bit word, so this product cannot overflow a DWORD. Ten entries need 6 + 80
    // = 86 bytes.
    if (kUSBHeaderSize + kUSBEntrySize * entries > length) {
        Dbg_Error(WSTR("Cap_DecodeUSBReply"), WSTR("%d entries need %d bytes, the reply has %d"),
                  static_cast<int>(entries), static_cast<int>(kUSBHeaderSize + kUSBEntrySize * entries),
                  static_cast<int>(length));
        return 0;
    }
    const DWORD keyed = entries < kUSBKeyedEntries ? entries : kUSBKeyedEntries;
    if (entries > keyed) Dbg_Print(2, WSTR("entries past the tenth ignored: %d"), static_cast<int>(entries - keyed));
    for (DWORD i = 0; i < keyed; ++i) {
        const BYTE* e = reply + kUSBHeaderSize + kUSBEntrySize * i;
        const WORD elemType = Le16(e + 2);
        const DWORD count = Le16(e + 4);
        const WORD field = Le16(e + 6);
        const DWORD size = (elemType == 1 || elemType == 2) ? 1 : elemType == 4 ? 4 : 2;
        const int key = static_cast<int>(i);
        // An entry of zero elements also comes this way: its key becomes present with an empty
        // list, which Cap_WriteRecord stores as an empty value. A single 4-byte element does not
        // fit and is read through its offset.
        if (size * count <= 2) {
            // The value sits in the entry itself, once per element.
            record->present[key] = TRUE;
            for (DWORD k = 0; k < count; ++k) Add(record, key, field);
            continue;
        }
        const DWORD offset = field;
        // The offset is tested first because length - offset is unsigned and would wrap to a huge
        // number. With 100 bytes and offset 96, three 2-byte elements need 6 where 4 remain, so
        // the key stays absent and its stored value is left alone.
        if (offset > length || size * count > length - offset) {
            Dbg_Error(WSTR("Cap_DecodeUSBReply"), WSTR("entry %d: %d elements at %d lie beyond the reply, skipped"),
                      key, static_cast<int>(count), static_cast<int>(offset));
            continue;
        }
        record->present[key] = TRUE;
        for (DWORD k = 0; k < count; ++k) {
            const BYTE* p = reply + offset + size * k;
            int v = 0;
            if (elemType == 1) v = p[0];
            else if (elemType == 3) v = Le16(p);
            else if (elemType == 4) v = static_cast<int>(Le32(p));
            Add(record, key, v);
        }
    }
    return 1;
}

void Cap_DecodeBitmap(const BYTE bits[CAP_NET_VALUE_SIZE], CAP_RECORD* record) {
    Cap_ClearRecord(record);
    // Marked present before any bit is looked at, so a key without set bits is written as empty
    // and replaces an older list. The other five keys stay absent and keep what the settings file
    // holds.
    for (int key : {CAP_KEY_PAPER, CAP_KEY_MEDIATYPE, CAP_KEY_TRAY, CAP_KEY_ACCESSORY, CAP_KEY_FEATURE})
        record->present[key] = TRUE;
    // The table maps bits to paper numbers: byte 1 holding 0x05 has bits 0 and 2 set and adds 9
    // and 15.
    for (int byte = 0; byte < 7; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            if ((bits[byte] & (1u << bit)) && kPaperBits[byte][bit] >= 0) Add(record, CAP_KEY_PAPER, kPaperBits[byte][bit]);
    // Media codes are the bit positions counted through bytes 7 to 10, with four bits used in the
    // last, so they run from 0 to 27. Bit 3 of byte 8 gives 8 * 1 + 3 = 11.
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < (j == 3 ? 4 : 8); ++k)
            if (bits[7 + j] & (1u << k)) Add(record, CAP_KEY_MEDIATYPE, 8 * j + k);
    int trays = 0;
    // Counts the set bits among the low five, whatever their positions: 0x13 gives 3 trays. With
    // none set, one tray is recorded.
    for (int k = 0; k < 5; ++k) trays += (bits[12] >> k) & 1;
    Add(record, CAP_KEY_TRAY, trays < 1 ? 1 : trays);
    if (bits[13] & 0x01) Add(record, CAP_KEY_ACCESSORY, 1);
    for (int bit = 0; bit < 8; ++bit)
        if (bits[14] & (1u << bit)) Add(record, CAP_KEY_FEATURE, kFeatureBits[bit]);
}

int Cap_DecodeNETValue(const AsnAny* value, CAP_RECORD* record) {
    DbgScope scope(WSTR("Cap_DecodeNETValue"), 2);
    Cap_ClearRecord(record);
    if (!value) return 0;
    Dbg_Print(2, WSTR("value type = %d"), value->asnType);
    if (value->asnType != ASN_OCTETSTRING) {
        Dbg_Error(WSTR("Cap_DecodeNETValue"), WSTR("value type %d is not an OCTET STRING"), value->asnType);
        return 0;
    }
    const AsnOctetString& s = value->asnValue.string;
    Dbg_Print(2, WSTR("value length = %d"), static_cast<int>(s.length));
    // Cap_DecodeBitmap receives a bare pointer and cannot check its extent, so the exact size is
    // enforced here.
    if (s.length != CAP_NET_VALUE_SIZE || !s.stream) {
        Dbg_Error(WSTR("Cap_DecodeNETValue"), WSTR("value of %d bytes, not %d"), static_cast<int>(s.length),
                  CAP_NET_VALUE_SIZE);
        return 0;
    }
    Cap_DecodeBitmap(s.stream, record);
    return 1;
}

// A key that cannot be written does not stop the later ones, so after a result of 0 the section
// may hold new and old values side by side. Absent keys are not touched.
int Cap_WriteRecord(LPCWSTR settingsFile, const CAP_RECORD* record) {
    DbgScope scope(WSTR("Cap_WriteRecord"), 2);
    int ok = 1;
    for (int key = 0; key < CAP_KEY_COUNT; ++key) {
        if (!record->present[key]) continue;
        // Each number takes at most 12 characters with its bar.
        WCHAR text[CAP_MAX_NUMBERS * 12 + 1];
        text[0] = 0;
        size_t used = 0;
        for (int k = 0; k < record->count[key]; ++k) {
            // Appends at the end of the text so far, padding to four places: 9 and 142 become "
            // 9| 142|". The closing bar matters, since Cap_GetCapability takes a number only when
            // it reaches one.
            StringCchPrintfW(text + used, sizeof text / sizeof text[0] - used, WSTR("%4d|"), record->numbers[key][k]);
            used += static_cast<size_t>(lstrlenW(text + used));
        }
        Dbg_Print(2, WSTR("type %s = %s"), kKeyNames[key], text);
        if (!MISC_WriteProfileString(settingsFile, CAP_SECTION, kKeyNames[key], text)) {
            Dbg_Error(WSTR("Cap_WriteRecord"), WSTR("can't write %s"), kKeyNames[key]);
            ok = 0;
        }
    }
    return ok;
}

int Cap_ParseCapability(const BYTE* reply, DWORD length, LPCWSTR settingsFile) {
    DbgScope scope(WSTR("Cap_ParseCapability"));
    CAP_RECORD record;
    // Leaving before the write keeps the stored record as it was when the reply is refused.
    if (!Cap_DecodeUSBReply(reply, length, &record)) return 0;
    return Cap_WriteRecord(settingsFile, &record);
}

// Takes the bare bytes of the network bitmap, where Cap_DecodeNETValue takes the SNMP value around
// them, and stores the result as well.
int AnalysisCapData(const BYTE* bytes, int count, LPCWSTR settingsFile) {
    DbgScope scope(WSTR("AnalysisCapData"));
    if (!bytes || count != CAP_NET_VALUE_SIZE) {
        Dbg_Error(WSTR("AnalysisCapData"), WSTR("capability of %d bytes, not %d"), count, CAP_NET_VALUE_SIZE);
        return 0;
    }
    CAP_RECORD record;
    Cap_DecodeBitmap(bytes, &record);
    return Cap_WriteRecord(settingsFile, &record);
}

// Stores the same fields that GetPaperCapability and GetMediaCapability later compare, paper_type
// and PrinterCode, so applying this record turns on the rows it was built from. Each table ends at
// a row whose code is 0.
int InitCapability(LPCWSTR settingsFile) {
    DbgScope scope(WSTR("InitCapability"));
    CAP_RECORD record;
    Cap_ClearRecord(&record);
    for (const PAPERFORMAT* p = Lib_GetPaperTable(); p->code; ++p)
        if (p->Enabled & 1) Add(&record, CAP_KEY_PAPER, p->paper_type);
    for (const MEDIATYPEINFO* m = Lib_GetMediaTable(); m->code; ++m)
        if (m->Enabled & 1) Add(&record, CAP_KEY_MEDIATYPE, m->PrinterCode);
    int trays = 0;
    for (const PAPERSOURCEINFO* s = Lib_GetPaperSourceTable(); s->code; ++s) trays += s->Enabled & 1;
    Add(&record, CAP_KEY_TRAY, trays);
    Add(&record, CAP_KEY_ACCESSORY, 1);
    return Cap_WriteRecord(settingsFile, &record);
}

// Splits the value at its bars, so "   4|  11|" gives 4 and 11, and stops once out is full. Text
// after the last bar is not counted.
int Cap_GetCapability(LPCWSTR settingsFile, int* out, int capacity, int kind) {
    DbgScope scope(WSTR("Cap_GetCapability"), 2);
    const int key = KindToKey(kind);
    if (key < 0 || !out || capacity <= 0) return 0;
    WCHAR tick[32];
    GetPrivateProfileStringW(CAP_SECTION, CAP_KEY_TICKCOUNT, WSTR("0"), tick, 32, settingsFile);
    // The tick count serves the trace alone; the key is read whether or not a query has run.
    if (_wtoi(tick) == 0) Dbg_Print(2, WSTR("check query record!"));
    WCHAR value[kValueChars + 1];
    GetPrivateProfileStringW(CAP_SECTION, kKeyNames[key], WSTR(""), value, kValueChars + 1, settingsFile);
    int n = 0;
    const WCHAR* part = value;
    for (const WCHAR* p = value; *p && n < capacity; ++p) {
        if (*p != u'|') continue;
        WCHAR item[kValueChars + 1];
        const int len = static_cast<int>(p - part);
        // The count given to lstrcpynW includes the terminating zero, hence the one added to the
        // length.
        lstrcpynW(item, part, len + 1);
        out[n++] = _wtoi(item);
        part = p + 1;
    }
    return n;
}

void GetPaperCapability(LPCWSTR settingsFile, PAPERFORMAT* papers) {
    DbgScope scope(WSTR("GetPaperCapability"));
    int list[CAP_MAX_NUMBERS];
    const int n = Cap_GetCapability(settingsFile, list, CAP_MAX_NUMBERS, CAP_KIND_PAPER);
    // With no list to go by, the table keeps its present state rather than having its rows turned
    // off.
    if (n <= 0 || !papers) return;
    for (PAPERFORMAT* p = papers; p->code; ++p) {
        Dbg_Print(2, WSTR("paper_type = %d"), p->paper_type);
        Dbg_Print(2, WSTR("paper_type LEF = %d"), p->paper_type + 128);
        // A paper is on when the list has its number or that number plus 128: type 4 is matched by
        // 4 or by 132.
        const bool on = Contains(list, n, p->paper_type) || Contains(list, n, p->paper_type + 128);
        Dbg_Print(2, WSTR("Status = %d"), on ? 1 : 0);
        // Bit 0 alone is changed and the other bits are kept: 0x06 becomes 0x07 for a listed paper
        // and stays 0x06 for one that is not.
        p->Enabled = static_cast<uint8_t>(on ? (p->Enabled | 1) : (p->Enabled & ~1));
        Dbg_Print(1, WSTR("Type = %d Status=%d"), p->paper_type, on ? 1 : 0);
    }
}

// Works like GetPaperCapability, but a media row matches by its exact PrinterCode, with no second
// number to try.
void GetMediaCapability(LPCWSTR settingsFile, MEDIATYPEINFO* media) {
    DbgScope scope(WSTR("GetMediaCapability"));
    int list[CAP_MAX_NUMBERS];
    const int n = Cap_GetCapability(settingsFile, list, CAP_MAX_NUMBERS, CAP_KIND_MEDIATYPE);
    if (n <= 0 || !media) return;
    for (MEDIATYPEINFO* m = media; m->code; ++m) {
        const bool on = Contains(list, n, m->PrinterCode);
        m->Enabled = static_cast<uint8_t>(on ? (m->Enabled | 1) : (m->Enabled & ~1));
    }
}

void GetTrayCapability(LPCWSTR settingsFile, PAPERSOURCEINFO* trays) {
    DbgScope scope(WSTR("GetTrayCapability"));
    int list[4];
    const int n = Cap_GetCapability(settingsFile, list, 4, CAP_KIND_TRAY);
    // The number of trays is the first number of the list, which is filled in only when at least
    // one was read.
    if (n <= 0 || !trays) return;
    for (int i = 0; trays[i].code; ++i) {
        const bool on = i <= list[0];
        trays[i].Enabled = static_cast<uint8_t>(on ? (trays[i].Enabled | 1) : (trays[i].Enabled & ~1));
    }
}
