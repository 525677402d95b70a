// Forms: the system's built-in paper forms (sizes in micrometres, in the
// order of their paper codes) and the user forms added with AddFormW, which
// every printer of the machine shares.
#include "spooler_internal.h"

#include "win32/kernel.h"

using namespace zplat;
using namespace zplat::spool;

namespace {

struct BuiltinForm {
    short paper;         // the DMPAPER code the form stands for
    const char16_t* name;
    LONG cx, cy;         // micrometres
};

// Paper codes 1..47 are consecutive (the form's 1-based position is its
// code); the metric and rotated sizes follow with their own codes.
const BuiltinForm kBuiltinForms[] = {
    {1, u"Letter", 215900, 279400},
    {2, u"Letter Small", 215900, 279400},
    {3, u"Tabloid", 279400, 431800},
    {4, u"Ledger", 431800, 279400},
    {5, u"Legal", 215900, 355600},
    {6, u"Statement", 139700, 215900},
    {7, u"Executive", 184150, 266700},
    {8, u"A3", 297000, 420000},
    {9, u"A4", 210000, 297000},
    {10, u"A4 Small", 210000, 297000},
    {11, u"A5", 148000, 210000},
    {12, u"B4 (JIS)", 257000, 364000},
    {13, u"B5 (JIS)", 182000, 257000},
    {14, u"Folio", 215900, 330200},
    {15, u"Quarto", 215000, 275000},
    {16, u"10x14", 254000, 355600},
    {17, u"11x17", 279400, 431800},
    {18, u"Note", 215900, 279400},
    {19, u"Envelope #9", 98425, 225425},
    {20, u"Envelope #10", 104775, 241300},
    {21, u"Envelope #11", 114300, 263525},
    {22, u"Envelope #12", 120650, 279400},
    {23, u"Envelope #14", 127000, 292100},
    {24, u"C size sheet", 431800, 558800},
    {25, u"D size sheet", 558800, 863600},
    {26, u"E size sheet", 863600, 1117600},
    {27, u"Envelope DL", 110000, 220000},
    {28, u"Envelope C5", 162000, 229000},
    {29, u"Envelope C3", 324000, 458000},
    {30, u"Envelope C4", 229000, 324000},
    {31, u"Envelope C6", 114000, 162000},
    {32, u"Envelope C65", 114000, 229000},
    {33, u"Envelope B4", 250000, 353000},
    {34, u"Envelope B5", 176000, 250000},
    {35, u"Envelope B6", 176000, 125000},
    {36, u"Envelope", 110000, 230000},
    {37, u"Envelope Monarch", 98425, 190500},
    {38, u"6 3/4 Envelope", 92075, 165100},
    {39, u"US Std Fanfold", 377825, 279400},
    {40, u"German Std Fanfold", 215900, 304800},
    {41, u"German Legal Fanfold", 215900, 330200},
    {42, u"B4 (ISO)", 250000, 353000},
    {43, u"Japanese Postcard", 100000, 148000},
    {44, u"9x11", 228600, 279400},
    {45, u"10x11", 254000, 279400},
    {46, u"15x11", 381000, 279400},
    {47, u"Envelope Invite", 220000, 220000},
    {66, u"A2", 420000, 594000},
    {69, u"Japanese Double Postcard", 200000, 148000},
    {70, u"A6", 105000, 148000},
    {71, u"Japanese Envelope Kaku #2", 240000, 332000},
    {72, u"Japanese Envelope Kaku #3", 216000, 277000},
    {73, u"Japanese Envelope Chou #3", 120000, 235000},
    {74, u"Japanese Envelope Chou #4", 90000, 205000},
    {75, u"Letter Rotated", 279400, 215900},
    {76, u"A3 Rotated", 420000, 297000},
    {77, u"A4 Rotated", 297000, 210000},
    {78, u"A5 Rotated", 210000, 148000},
    {79, u"B4 (JIS) Rotated", 364000, 257000},
    {80, u"B5 (JIS) Rotated", 257000, 182000},
    {81, u"Japanese Postcard Rotated", 148000, 100000},
    {82, u"Double Japan Postcard Rotated", 148000, 200000},
    {83, u"A6 Rotated", 148000, 105000},
    {84, u"Japan Envelope Kaku #2 Rotated", 332000, 240000},
    {85, u"Japan Envelope Kaku #3 Rotated", 277000, 216000},
    {86, u"Japan Envelope Chou #3 Rotated", 235000, 120000},
    {87, u"Japan Envelope Chou #4 Rotated", 205000, 90000},
    {88, u"B6 (JIS)", 128000, 182000},
    {89, u"B6 (JIS) Rotated", 182000, 128000},
};

constexpr size_t kMaxFormName = 63;

struct Form {
    DWORD flags;
    std::u16string name;
    SIZEL size;
    RECTL area;
};

std::vector<Form> AllForms() {
    std::vector<Form> out;
    for (const auto& b : kBuiltinForms) out.push_back({FORM_BUILTIN, b.name, {b.cx, b.cy}, {0, 0, b.cx, b.cy}});
    for (const auto& e : Forms().All()) {
        Form f;
        f.flags = FORM_USER;
        f.name = GetStr(e.rec, "Name");
        auto l = [&](const char* k) { return static_cast<LONG>(GetDword(e.rec, k)); };
        f.size = {l("Width"), l("Height")};
        f.area = {l("Left"), l("Top"), l("Right"), l("Bottom")};
        out.push_back(std::move(f));
    }
    return out;
}

bool IsBuiltin(const std::u16string& name) {
    for (const auto& b : kBuiltinForms) {
        if (SameName(b.name, name)) return true;
    }
    return false;
}

// Forms belong to the machine: any printer handle or the server's handle.
bool FormHandle(HANDLE h) {
    SpoolHandle* s = LookupAny(h);
    if (!s) return false;
    if (s->kind != SpoolHandle::Kind::Printer && s->kind != SpoolHandle::Kind::Server) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

}  // namespace

BOOL EnumFormsW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned) {
    if (!FormHandle(printer)) return FALSE;
    if (!needed || !returned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    const std::vector<Form> forms = AllForms();
    return PackRecords(
        sizeof(FORM_INFO_1W), forms.size(),
        [&](Packer& p, BYTE* rec, size_t i) {
            auto* out = reinterpret_cast<FORM_INFO_1W*>(rec);
            out->Flags = forms[i].flags;
            out->pName = p.Str(forms[i].name);
            out->Size = forms[i].size;
            out->ImageableArea = forms[i].area;
        },
        buffer, size, needed, returned);
}

BOOL AddFormW(HANDLE printer, DWORD level, LPBYTE form) {
    if (!FormHandle(printer)) return FALSE;
    if (level != 1) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!form) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* fi = reinterpret_cast<const FORM_INFO_1W*>(form);
    const std::u16string name = FromW(fi->pName);
    bool nameOk = !name.empty() && name.size() <= kMaxFormName;
    for (char16_t c : name) nameOk = nameOk && c >= 0x20;
    if (!nameOk) {
        SetLastError(ERROR_INVALID_FORM_NAME);
        return FALSE;
    }
    const RECTL& a = fi->ImageableArea;
    if (fi->Size.cx <= 0 || fi->Size.cy <= 0 || a.left < 0 || a.top < 0 || a.right < 0 || a.bottom < 0) {
        SetLastError(ERROR_INVALID_FORM_SIZE);
        return FALSE;
    }
    Lock lock;
    Table forms = Forms();
    if (IsBuiltin(name) || forms.Find(name)) {
        SetLastError(ERROR_FILE_EXISTS);
        return FALSE;
    }
    Record rec;
    SetStr(rec, "Name", name);
    SetDword(rec, "Width", static_cast<DWORD>(fi->Size.cx));
    SetDword(rec, "Height", static_cast<DWORD>(fi->Size.cy));
    SetDword(rec, "Left", static_cast<DWORD>(a.left));
    SetDword(rec, "Top", static_cast<DWORD>(a.top));
    SetDword(rec, "Right", static_cast<DWORD>(a.right));
    SetDword(rec, "Bottom", static_cast<DWORD>(a.bottom));
    return forms.Put(forms.NextSerial(), rec) ? TRUE : FALSE;
}

BOOL DeleteFormW(HANDLE printer, LPWSTR name) {
    if (!FormHandle(printer)) return FALSE;
    const std::u16string n = FromW(name);
    if (IsBuiltin(n)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Lock lock;
    Table forms = Forms();
    auto e = forms.Find(n);
    if (!e) {
        SetLastError(ERROR_INVALID_FORM_NAME);
        return FALSE;
    }
    forms.Remove(e->serial);
    return TRUE;
}
