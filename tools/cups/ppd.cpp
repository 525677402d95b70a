// The printer's PPD from the package's tables (see ppd.h).
//
// Sizes: the paper table keeps hundredths of a millimetre, the device mode
// tenths, the render library pixels; the PPD wants PostScript points. Every
// size is converted in integers to hundredths of a point and written with two
// decimals, so the file is the same on every machine. A printable area is
// rounded inward and a custom size range is rounded into the device mode's
// range, so that whatever the PPD offers the driver accepts.
#include "tools/cups/ppd.h"

#include "common/devmode.h"
#include "common/records.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

// --- text ---

std::string Ascii(LPCWSTR text) {
    std::string s;
    for (; text && *text; ++text) s += *text < 0x80 ? static_cast<char>(*text) : '?';
    return s;
}

void Add(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string* out, const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) out->append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    out->push_back('\n');
}

// A translation string: the display text, with the characters that would end
// it (':'), start a hex string ('<') or leave ISOLatin1 written as hex.
std::string Translation(LPCWSTR text) {
    std::string s;
    for (; text && *text && s.size() < 200; ++text) {
        const unsigned c = *text;
        if (c >= 0x20 && c < 0x7F && c != ':' && c != '<' && c != '"') {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", c <= 0xFF ? c : '?');
            s += hex;
        }
    }
    return s;
}

// Letters and digits of a display name, for a keyword ("Post Card" ->
// "PostCard"); PPD keywords are at most 40 characters.
std::string KeywordOf(LPCWSTR text) {
    std::string s;
    for (; text && *text && s.size() < 40; ++text) {
        const WCHAR c = *text;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) s += static_cast<char>(c);
    }
    return s;
}

// --- units ---

// Hundredths of a point as "595.28" ("612" for a whole number).
std::string Pt(int64_t hundredths) {
    char s[32];
    if (hundredths % 100 == 0)
        std::snprintf(s, sizeof s, "%lld", static_cast<long long>(hundredths / 100));
    else
        std::snprintf(s, sizeof s, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                      static_cast<long long>(hundredths % 100));
    return s;
}

int64_t DivFloor(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
int64_t DivCeil(int64_t a, int64_t b) { return -DivFloor(-a, b); }
int64_t DivRound(int64_t a, int64_t b) { return DivFloor(2 * a + b, 2 * b); }

// Numerators over these denominators give hundredths of a point.
constexpr int64_t kFromHundredthsMm = 2540;  // 0.01 mm * 7200 / 2540
constexpr int64_t kFromTenthsMm = 254;       // 0.1 mm * 7200 / 254

// --- names ---

// Adobe standard size names of the device mode's standard paper codes.
struct CodeName {
    int code;
    const char* name;
};
const CodeName kPaperNames[] = {
    {1, "Letter"},   {3, "Tabloid"},    {5, "Legal"},        {6, "Statement"}, {7, "Executive"}, {8, "A3"},
    {9, "A4"},       {11, "A5"},        {12, "B4"},          {13, "B5"},       {20, "Env10"},     {27, "EnvDL"},
    {28, "EnvC5"},   {34, "EnvISOB5"},  {37, "EnvMonarch"},  {43, "Postcard"}, {70, "A6"},        {88, "B6"},
};
// Standard slot names of the device mode's source codes: the names CUPS maps
// to the IPP media-source values (the cassette is the printer's main tray).
const CodeName kSourceNames[] = {
    {1, "Upper"}, {2, "Lower"}, {3, "Middle"}, {4, "Manual"}, {5, "Envelope"}, {7, "Auto"}, {14, "Main"},
};

const char* NameOfCode(const CodeName* table, size_t rows, int code) {
    for (size_t i = 0; i < rows; ++i)
        if (table[i].code == code) return table[i].name;
    return nullptr;
}

bool IsUserRow(const PAPERFORMAT& paper) { return paper.code == PAPER_CODE_USER || paper.code == PAPER_CODE_NONE; }

// --- what the device mode accepts ---

// The values of the private Density that the device mode merge keeps. An
// out-of-range value is replaced by a valid one, so "kept" is "accepted".
std::vector<DWORD> DensityChoices() {
    std::vector<DWORD> values;
    for (DWORD v = 0; v < 100; ++v) {
        alignas(8) ENVIRONMENT in;
        alignas(8) ENVIRONMENT out;
        SetDefaultDevMode(&in, nullptr, TRUE);
        SetDefaultDevMode(&out, nullptr, TRUE);
        in.pdm.Density = v;
        if (ValidateSetDevMode(&out, &in.dm, sizeof in) == 1 && out.pdm.Density == v) values.push_back(v);
    }
    return values;
}

// The user-defined size range, in tenths of a millimetre: what the form
// check clamps the smallest and largest sizes to.
struct CustomRange {
    int minWidth, maxWidth, minLength, maxLength;
};
bool CustomSizeRange(CustomRange* r) {
    auto clamp = [](SHORT width, SHORT length, SHORT* w, SHORT* l) {
        alignas(8) ENVIRONMENT env;
        SetDefaultDevMode(&env, nullptr, TRUE);
        env.dm.dmPaperSize = PAPER_CODE_USER;
        env.dm.dmPaperWidth = width;
        env.dm.dmPaperLength = length;
        if (ValidateDevModeForm(nullptr, nullptr, &env, Lib_GetPaperTable()) != 1) return false;
        *w = env.dm.dmPaperWidth;
        *l = env.dm.dmPaperLength;
        return true;
    };
    SHORT w0 = 0, l0 = 0, w1 = 0, l1 = 0;
    if (!clamp(1, 1, &w0, &l0) || !clamp(SHRT_MAX, SHRT_MAX, &w1, &l1)) return false;
    *r = {w0, w1, l0, l1};
    return w0 > 0 && l0 > 0 && w0 <= w1 && l0 <= l1;
}

// --- the file ---

struct Paper {
    std::string keyword;
    std::string text;
    int64_t width, length;               // hundredths of a point
    int64_t left, bottom, right, top;    // printable area, hundredths of a point
    uint32_t flags;
};

bool CollectPapers(int dpi, std::vector<Paper>* papers, const PAPERFORMAT** userRow) {
    const PAPERFORMAT* table = Lib_GetPaperTable();
    *userRow = nullptr;
    for (int i = 0; table[i].code != 0; ++i) {
        const PAPERFORMAT& row = table[i];
        if (!(row.Enabled & 1)) continue;
        if (IsUserRow(row)) {
            *userRow = &row;
            continue;
        }
        PAPERFORMAT pf{};
        if (!Lres_CalPaperFormat(row.code, 0, 0, DMORIENT_PORTRAIT, dpi, 1000, 1, PAPER_DEFAULT_MARGIN, &pf))
            return false;
        Paper p;
        p.keyword = Ppd_PaperKeyword(row);
        p.text = Translation(Lib_GetTableNameText(row.NameId));
        if (p.keyword.empty() || p.text.empty()) {
            std::fprintf(stderr, "ppd: paper %d has no name\n", row.code);
            return false;
        }
        p.width = DivRound(int64_t{row.PaperWidth} * 7200, kFromHundredthsMm);
        p.length = DivRound(int64_t{row.PaperLength} * 7200, kFromHundredthsMm);
        // The printable area in pixels from the sheet's top left corner, as
        // the render library places it; the PPD counts from the bottom left.
        const int64_t lengthExact = int64_t{row.PaperLength} * 7200;  // over kFromHundredthsMm
        p.left = DivCeil(int64_t{pf.XPrintingOffset} * 7200, dpi);
        p.right = DivFloor(int64_t{pf.XPrintingOffset + pf.xPhy} * 7200, dpi);
        p.top = DivFloor(lengthExact * dpi - int64_t{pf.YPrintingOffset} * 7200 * kFromHundredthsMm,
                         kFromHundredthsMm * dpi);
        p.bottom = DivCeil(lengthExact * dpi - int64_t{pf.YPrintingOffset + pf.yPhy} * 7200 * kFromHundredthsMm,
                           kFromHundredthsMm * dpi);
        p.right = std::min(p.right, p.width);
        p.top = std::min(p.top, p.length);
        p.flags = row.PaperFlags;
        for (const Paper& q : *papers)
            if (q.keyword == p.keyword) {
                std::fprintf(stderr, "ppd: two papers named %s\n", p.keyword.c_str());
                return false;
            }
        papers->push_back(p);
    }
    return !papers->empty();
}

void OpenUI(std::string* out, const char* keyword, const char* text, const char* type, int order,
            const std::string& choice) {
    Add(out, "*OpenUI *%s/%s: %s", keyword, text, type);
    Add(out, "*OrderDependency: %d AnySetup *%s", order, keyword);
    Add(out, "*Default%s: %s", keyword, choice.c_str());
}
void CloseUI(std::string* out, const char* keyword) { Add(out, "*CloseUI: *%s", keyword); }

// offCode and onCode: what the choice sets up for the CUPS filters that make
// raster pages; empty for a choice only the driver reads.
void Boolean(std::string* out, const char* keyword, const char* text, int order, bool on, const char* offCode = "",
             const char* onCode = "") {
    OpenUI(out, keyword, text, "Boolean", order, on ? "True" : "False");
    Add(out, "*%s False/Off: \"%s\"", keyword, offCode);
    Add(out, "*%s True/On: \"%s\"", keyword, onCode);
    CloseUI(out, keyword);
}

// Both directions, as CUPS checks a constraint from the option changed.
void Constraint(std::string* out, const char* k1, const std::string& c1, const char* k2, const char* c2) {
    Add(out, "*UIConstraints: *%s %s *%s %s", k1, c1.c_str(), k2, c2);
    Add(out, "*UIConstraints: *%s %s *%s %s", k2, c2, k1, c1.c_str());
}

const char* DuplexChoice(const ENVIRONMENT& env) {
    if (env.dm.dmDuplex == DMDUP_VERTICAL) return "DuplexNoTumble";
    if (env.dm.dmDuplex == DMDUP_HORIZONTAL) return "DuplexTumble";
    return "None";
}

}  // namespace

std::string Ppd_PaperKeyword(const PAPERFORMAT& paper) {
    if (IsUserRow(paper)) return {};
    if (const char* name = NameOfCode(kPaperNames, std::size(kPaperNames), paper.code)) return name;
    char s[40];
    std::snprintf(s, sizeof s, "w%lldh%lld",
                  static_cast<long long>(DivRound(int64_t{paper.PaperWidth} * 72, kFromHundredthsMm)),
                  static_cast<long long>(DivRound(int64_t{paper.PaperLength} * 72, kFromHundredthsMm)));
    return s;
}

std::string Ppd_SourceKeyword(const PAPERSOURCEINFO& source) {
    if (const char* name = NameOfCode(kSourceNames, std::size(kSourceNames), source.code)) return name;
    return KeywordOf(Lib_GetTableNameText(source.NameId));
}

std::string Ppd_MediaKeyword(const MEDIATYPEINFO& media) { return KeywordOf(Lib_GetTableNameText(media.NameId)); }

int Ppd_Write(const char* version, std::string* out) {
    if (!out) return 0;
    out->clear();
    alignas(8) ENVIRONMENT def;
    // The metric default (A4): CUPS puts the system's own paper in when a
    // queue is added, so the file need not depend on the building machine.
    SetDefaultDevMode(&def, nullptr, TRUE);
    const int dpi = LocateResCode(def.dm.dmPrintQuality);

    std::vector<Paper> papers;
    const PAPERFORMAT* userRow = nullptr;
    if (!CollectPapers(dpi, &papers, &userRow)) {
        std::fprintf(stderr, "ppd: the paper table gives no paper\n");
        return 0;
    }
    std::string defaultPaper = papers.front().keyword;
    {
        const PAPERFORMAT* table = Lib_GetPaperTable();
        const int row = Lib_FindPaperRow(table, def.dm.dmPaperSize, TRUE);
        if (row >= 0 && !IsUserRow(table[row])) defaultPaper = Ppd_PaperKeyword(table[row]);
    }

    const std::string vendor = Ascii(kRegVendor);
    const std::string model = Ascii(kModelName);
    const std::string nick = vendor + " " + model;

    Add(out, "*PPD-Adobe: \"4.3\"");
    Add(out, "*%% The %s's PPD, written by zep7k1-ppdgen from the driver's paper, tray and media", model.c_str());
    Add(out, "*%% tables and its default device mode. Do not edit: rebuild.");
    Add(out, "*FormatVersion: \"4.3\"");
    Add(out, "*FileVersion: \"%s\"", version ? version : "0");
    Add(out, "*LanguageVersion: English");
    Add(out, "*LanguageEncoding: ISOLatin1");
    Add(out, "*PCFileName: \"ZEP7K1.PPD\"");
    Add(out, "*Manufacturer: \"%s\"", vendor.c_str());
    Add(out, "*Product: \"(%s)\"", model.c_str());
    Add(out, "*ModelName: \"%s\"", model.c_str());
    Add(out, "*ShortNickName: \"%s\"", nick.c_str());
    Add(out, "*NickName: \"%s, %s\"", nick.c_str(), version ? version : "0");
    Add(out, "*PSVersion: \"(3010.000) 0\"");
    Add(out, "*LanguageLevel: \"3\"");
    Add(out, "*ColorDevice: False");
    Add(out, "*DefaultColorSpace: Gray");
    Add(out, "*FileSystem: False");
    Add(out, "*LandscapeOrientation: Plus90");
    Add(out, "*TTRasterizer: Type42");
    Add(out, "*cupsFilter2: \"application/pdf application/vnd.cups-raw 0 %s\"", kPpdFilterName);
    // Raster pages from other filters print through the same filter; a PDF
    // goes to it directly, at the lower cost.
    Add(out, "*cupsFilter2: \"application/vnd.cups-raster application/vnd.cups-raw 50 %s\"", kPpdFilterName);

    // Two-sided printing per paper, as the render library decides it from
    // the paper flags; manual duplex is the other duplex mode of the same
    // device mode field, so it excludes the printer's own.
    for (const Paper& p : papers) {
        if (!(p.flags & PAPER_FLAG_AUTO_DUPLEX)) {
            Constraint(out, "PageSize", p.keyword, "Duplex", "DuplexNoTumble");
            Constraint(out, "PageSize", p.keyword, "Duplex", "DuplexTumble");
        }
        if (!(p.flags & PAPER_FLAG_MANUAL_DUPLEX)) Constraint(out, "PageSize", p.keyword, kPpdManualDuplex, "True");
    }
    // A user-defined size is printed with the flags of its own row, except
    // that the render library lets it have manual duplex.
    if (userRow && !(userRow->PaperFlags & PAPER_FLAG_AUTO_DUPLEX)) {
        Constraint(out, "PageSize", "Custom", "Duplex", "DuplexNoTumble");
        Constraint(out, "PageSize", "Custom", "Duplex", "DuplexTumble");
    }
    Constraint(out, kPpdManualDuplex, "True", "Duplex", "DuplexNoTumble");
    Constraint(out, kPpdManualDuplex, "True", "Duplex", "DuplexTumble");

    Add(out, "*OpenGroup: General/General");
    OpenUI(out, "PageSize", "Media Size", "PickOne", 10, defaultPaper);
    for (const Paper& p : papers)
        Add(out, "*PageSize %s/%s: \"<</PageSize[%s %s]/ImagingBBox null>>setpagedevice\"", p.keyword.c_str(),
            p.text.c_str(), Pt(p.width).c_str(), Pt(p.length).c_str());
    CloseUI(out, "PageSize");
    OpenUI(out, "PageRegion", "Media Size", "PickOne", 10, defaultPaper);
    for (const Paper& p : papers)
        Add(out, "*PageRegion %s/%s: \"<</PageSize[%s %s]/ImagingBBox null>>setpagedevice\"", p.keyword.c_str(),
            p.text.c_str(), Pt(p.width).c_str(), Pt(p.length).c_str());
    CloseUI(out, "PageRegion");
    Add(out, "*DefaultImageableArea: %s", defaultPaper.c_str());
    for (const Paper& p : papers)
        Add(out, "*ImageableArea %s/%s: \"%s %s %s %s\"", p.keyword.c_str(), p.text.c_str(), Pt(p.left).c_str(),
            Pt(p.bottom).c_str(), Pt(p.right).c_str(), Pt(p.top).c_str());
    Add(out, "*DefaultPaperDimension: %s", defaultPaper.c_str());
    for (const Paper& p : papers)
        Add(out, "*PaperDimension %s/%s: \"%s %s\"", p.keyword.c_str(), p.text.c_str(), Pt(p.width).c_str(),
            Pt(p.length).c_str());

    if (userRow) {
        CustomRange r{};
        if (!CustomSizeRange(&r)) {
            std::fprintf(stderr, "ppd: no user-defined size range\n");
            return 0;
        }
        const int64_t minW = DivCeil(int64_t{r.minWidth} * 7200, kFromTenthsMm);
        const int64_t maxW = DivFloor(int64_t{r.maxWidth} * 7200, kFromTenthsMm);
        const int64_t minL = DivCeil(int64_t{r.minLength} * 7200, kFromTenthsMm);
        const int64_t maxL = DivFloor(int64_t{r.maxLength} * 7200, kFromTenthsMm);
        const std::string margin = Pt(DivCeil(int64_t{PAPER_DEFAULT_MARGIN} * 7200, kFromTenthsMm));
        Add(out, "*VariablePaperSize: True");
        Add(out, "*MaxMediaWidth: \"%s\"", Pt(maxW).c_str());
        Add(out, "*MaxMediaHeight: \"%s\"", Pt(maxL).c_str());
        Add(out, "*HWMargins: %s %s %s %s", margin.c_str(), margin.c_str(), margin.c_str(), margin.c_str());
        Add(out, "*CustomPageSize True: \"pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice\"");
        Add(out, "*ParamCustomPageSize Width: 1 points %s %s", Pt(minW).c_str(), Pt(maxW).c_str());
        Add(out, "*ParamCustomPageSize Height: 2 points %s %s", Pt(minL).c_str(), Pt(maxL).c_str());
        Add(out, "*ParamCustomPageSize WidthOffset: 3 points 0 0");
        Add(out, "*ParamCustomPageSize HeightOffset: 4 points 0 0");
        Add(out, "*ParamCustomPageSize Orientation: 5 int 0 0");
    }

    {
        const PAPERSOURCEINFO* sources = Lib_GetPaperSourceTable();
        const int defRow = LocatePaperTray(def.dm.dmDefaultSource);
        std::string choices;
        for (int i = 0; sources[i].code != 0; ++i) {
            if (!(sources[i].Enabled & 1)) continue;
            const std::string k = Ppd_SourceKeyword(sources[i]);
            const std::string t = Translation(Lib_GetTableNameText(sources[i].NameId));
            if (k.empty() || t.empty()) {
                std::fprintf(stderr, "ppd: tray %d has no name\n", sources[i].code);
                return 0;
            }
            char line[256];
            std::snprintf(line, sizeof line, "*InputSlot %s/%s: \"<</MediaPosition %d>>setpagedevice\"\n", k.c_str(),
                          t.c_str(), sources[i].code);
            choices += line;
        }
        if (choices.empty()) {
            std::fprintf(stderr, "ppd: the tray table gives no tray\n");
            return 0;
        }
        OpenUI(out, "InputSlot", "Media Source", "PickOne", 20, Ppd_SourceKeyword(sources[defRow]));
        out->append(choices);
        CloseUI(out, "InputSlot");
    }
    {
        const MEDIATYPEINFO* media = Lib_GetMediaTable();
        const int defRow = LocateMediaType(def.dm.dmMediaType);
        std::string choices;
        for (int i = 0; media[i].code != 0; ++i) {
            if (!(media[i].Enabled & 1)) continue;
            const std::string k = Ppd_MediaKeyword(media[i]);
            const std::string t = Translation(Lib_GetTableNameText(media[i].NameId));
            if (k.empty() || t.empty()) {
                std::fprintf(stderr, "ppd: media %d has no name\n", media[i].code);
                return 0;
            }
            choices += "*MediaType " + k + "/" + t + ": \"<</MediaType(" + k + ")>>setpagedevice\"\n";
        }
        if (choices.empty()) {
            std::fprintf(stderr, "ppd: the media table gives no media\n");
            return 0;
        }
        OpenUI(out, "MediaType", "Media Type", "PickOne", 30, Ppd_MediaKeyword(media[defRow]));
        out->append(choices);
        CloseUI(out, "MediaType");
    }
    OpenUI(out, "Duplex", "Two-Sided", "PickOne", 40, DuplexChoice(def));
    Add(out, "*Duplex None/Off: \"<</Duplex false>>setpagedevice\"");
    Add(out, "*Duplex DuplexNoTumble/Long Edge: \"<</Duplex true/Tumble false>>setpagedevice\"");
    Add(out, "*Duplex DuplexTumble/Short Edge: \"<</Duplex true/Tumble true>>setpagedevice\"");
    CloseUI(out, "Duplex");
    {
        const RESOLUTIONINFO* res = Lib_GetResolutionTable();
        char defRes[16];
        std::snprintf(defRes, sizeof defRes, "%ddpi", dpi);
        OpenUI(out, "Resolution", "Resolution", "PickOne", 50, defRes);
        for (int i = 0; res[i].Dpi != 0; ++i)
            if (res[i].Enabled & 1)
                Add(out, "*Resolution %ddpi/%d dpi: \"<</HWResolution[%d %d]>>setpagedevice\"", res[i].Dpi,
                    res[i].Dpi, res[i].XDpi, res[i].YDpi);
        CloseUI(out, "Resolution");
    }
    Add(out, "*CloseGroup: General");

    Add(out, "*OpenGroup: %s/%s Options", model.c_str(), model.c_str());
    {
        const std::vector<DWORD> densities = DensityChoices();
        if (densities.empty()) {
            std::fprintf(stderr, "ppd: the device mode takes no density\n");
            return 0;
        }
        OpenUI(out, kPpdDensity, "Print Density", "PickOne", 60, std::to_string(def.pdm.Density));
        for (DWORD v : densities) {
            const char* word = v == densities.front() ? " (Light)" : v == densities.back() ? " (Dark)" : "";
            Add(out, "*%s %u/%u%s: \"\"", kPpdDensity, static_cast<unsigned>(v), static_cast<unsigned>(v), word);
        }
        CloseUI(out, kPpdDensity);
    }
    Boolean(out, kPpdTonerSaving, "Toner Saving", 61, def.pdm.TonerSaving != 0);
    // Raster pages from other filters keep their red for twin colour (RGB),
    // else come as 8-bit grey that the driver halftones as it does a PDF.
    Boolean(out, kPpdTwinColor, "Twin Colour (Red)", 62, def.pdm.TwinColorEnable != 0,
            "<</cupsColorSpace 18/cupsBitsPerColor 8/cupsColorOrder 0>>setpagedevice",
            "<</cupsColorSpace 1/cupsBitsPerColor 8/cupsColorOrder 0>>setpagedevice");
    Boolean(out, kPpdManualDuplex, "Manual Duplex", 63,
            def.pdm.DuplexEnable != 0 && def.pdm.Duplex == DMDUP_MANUAL);
    // The watermarks are the user's own list, so beside None the PPD offers a
    // name: Watermark=Custom.NAME, at most what the device mode holds.
    OpenUI(out, kPpdWatermark, "Watermark", "PickOne", 64, "None");
    Add(out, "*%s None/None: \"\"", kPpdWatermark);
    CloseUI(out, kPpdWatermark);
    Add(out, "*Custom%s True/Watermark Name: \"pop\"", kPpdWatermark);
    Add(out, "*ParamCustom%s Name/Name: 1 string 1 %u", kPpdWatermark,
        static_cast<unsigned>(sizeof(PRIVDEVMODE::wmName) / sizeof(WCHAR) - 1));
    Add(out, "*CloseGroup: %s", model.c_str());
    Add(out, "*%% End of the %s's PPD", model.c_str());
    return 1;
}
