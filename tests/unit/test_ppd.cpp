// The PPD the build wrote (Zep7k1.ppd), read back with a parser of its own
// and held against the tables and the device mode it was made from: every
// paper, tray and media row one by one (count, order, name, size in points,
// printable area), the defaults of the default device mode, the density
// choices and custom size range the device mode accepts, and the two-sided
// constraints of the paper flags. A table change that the PPD doesn't follow
// fails here.
#include "common/devmode.h"
#include "common/paper.h"
#include "testroot.h"
#include "tools/cups/ppd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef ZEP7K1_PPD_FILE
#error "ZEP7K1_PPD_FILE names the generated PPD"
#endif

namespace {

// One "*Main Option/Text: value" line.
struct Entry {
    // Empty for a plain "*Key: value" line. In "*PageSize A4/ISO A4: ..." it is "A4", the part
    // before the slash.
    std::string option;
    // The name shown to users, after the slash; empty when the line has none.
    std::string text;
    std::string value;  // without the quotes
};

struct Ppd {
    std::map<std::string, std::vector<Entry>> entries;  // by main keyword, in file order
    std::vector<std::string> constraints;               // "*A a *B b"

    // Returns a reference, so a keyword that isn't there needs an object that outlives the call:
    // the static empty vector. Callers can loop over the result without asking first whether the
    // keyword exists.
    const std::vector<Entry>& Of(const std::string& key) const {
        static const std::vector<Entry> none;
        auto it = entries.find(key);
        return it == entries.end() ? none : it->second;
    }
    // The value of a "*Key: value" line (no option), or "".
    std::string Value(const std::string& key) const {
        // Lines with an option are passed over, so a choice can't be mistaken for the keyword's
        // own value. The first match wins. A missing key and an empty value look the same to the
        // caller.
        for (const Entry& e : Of(key))
            if (e.option.empty()) return e.value;
        return "";
    }
    // The pointer leads into the stored vector and holds as long as the Ppd isn't changed. It is
    // null when there is no such option, so callers check it first.
    const Entry* Find(const std::string& key, const std::string& option) const {
        for (const Entry& e : Of(key))
            if (e.option == option) return &e;
        return nullptr;
    }
};

// Line ends and spaces go first, because the closing quote is recognised only as the very last
// character. The size check keeps a lone quote from counting as both the opening and the closing
// one.
std::string Unquote(std::string v) {
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

// Reads line by line: comments, lines without a star and lines without a colon are skipped, so of
// a value that spans several lines just the first is kept. A file that can't be opened gives an
// empty result, which SetUp turns into a failure.
Ppd Parse(const std::string& path) {
    Ppd ppd;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '*' || line[1] == '%') continue;
        // The first colon separates the keyword from the value; later ones belong to the value.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string head = line.substr(1, colon - 1);
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        Entry e;
        const size_t space = head.find(' ');
        // Without a space, find() gives npos and substr() then takes the whole head, so a plain
        // keyword needs no case of its own. The search for the slash below relies on the same
        // behaviour.
        const std::string key = head.substr(0, space);
        if (key == "UIConstraints") {
            // Kept whole rather than split into options, since the duplex test compares complete
            // constraint texts.
            ppd.constraints.push_back(value);
            continue;
        }
        if (space != std::string::npos) {
            const std::string rest = head.substr(space + 1);
            const size_t slash = rest.find('/');
            e.option = rest.substr(0, slash);
            if (slash != std::string::npos) e.text = rest.substr(slash + 1);
        }
        e.value = Unquote(value);
        ppd.entries[key].push_back(e);
    }
    return ppd;
}

// Keeps the low byte of each character, which is exact for ASCII names. A null pointer gives an
// empty string.
std::string Narrow(LPCWSTR s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

// Stops at the first thing that isn't a number, so callers cut away leading words and brackets and
// then check how many numbers came out.
std::vector<double> Numbers(const std::string& s) {
    std::vector<double> v;
    std::istringstream in(s);
    double d;
    while (in >> d) v.push_back(d);
    return v;
}

// An inch is 2540 hundredths of a millimetre and 72 points. A width of 21000 gives 21000 * 72 /
// 2540 = 595.28 points.
double PointsOfHundredthsMm(int v) { return v * 72.0 / 2540.0; }

// Written with two decimals: half a hundredth of a point, and a little.
constexpr double kRound = 0.0051;

class PpdFile : public ::testing::Test {
protected:
    void SetUp() override {
        ppd_ = Parse(ZEP7K1_PPD_FILE);
        // A fatal failure in SetUp keeps the test body from running, so a missing PPD is reported
        // as such and not as a long row of missing choices.
        ASSERT_FALSE(ppd_.entries.empty()) << "no PPD at " << ZEP7K1_PPD_FILE;
        SetDefaultDevMode(&def_, nullptr, TRUE);
    }
    zt::TempRoot root_;  // the form check reads the settings file of a root
    Ppd ppd_;
    alignas(8) ENVIRONMENT def_;
};

TEST_F(PpdFile, EveryPaperRowIsAPageSizeWithItsSizeAndPrintableArea) {
    const PAPERFORMAT* table = Lib_GetPaperTable();
    std::vector<const PAPERFORMAT*> rows;
    // Code 0 ends the table. The row for custom sizes is left out because it has no fixed size and
    // no page size keyword; the PPD describes it by a range, which has its own test.
    for (int i = 0; table[i].code != 0; ++i)
        if ((table[i].Enabled & 1) && table[i].code != PAPER_CODE_USER) rows.push_back(&table[i]);
    ASSERT_FALSE(rows.empty());

    for (const char* key : {"PageSize", "PageRegion", "ImageableArea", "PaperDimension"}) {
        const auto& e = ppd_.Of(key);
        std::vector<Entry> choices;
        for (const Entry& x : e)
            if (!x.option.empty()) choices.push_back(x);
        // Fatal, since the loop below uses the row index on both lists. Comparing by position also
        // fails when the right choices stand in the wrong order.
        ASSERT_EQ(choices.size(), rows.size()) << key;
        for (size_t i = 0; i < rows.size(); ++i) {
            const PAPERFORMAT& row = *rows[i];
            SCOPED_TRACE(std::string(key) + " row " + std::to_string(i) + " code " + std::to_string(row.code));
            EXPECT_EQ(choices[i].option, Ppd_PaperKeyword(row));
            EXPECT_EQ(choices[i].text, Narrow(Lib_GetTableNameText(row.NameId)));
        }
    }

    for (const PAPERFORMAT* r : rows) {
        const PAPERFORMAT& row = *r;
        const std::string k = Ppd_PaperKeyword(row);
        SCOPED_TRACE(k);
        const double w = PointsOfHundredthsMm(row.PaperWidth);
        const double h = PointsOfHundredthsMm(row.PaperLength);
        const Entry* dim = ppd_.Find("PaperDimension", k);
        ASSERT_NE(dim, nullptr);
        const std::vector<double> d = Numbers(dim->value);
        ASSERT_EQ(d.size(), 2u);
        EXPECT_NEAR(d[0], w, kRound);
        EXPECT_NEAR(d[1], h, kRound);
        for (const char* key : {"PageSize", "PageRegion"}) {
            const Entry* e = ppd_.Find(key, k);
            ASSERT_NE(e, nullptr) << key;
            // The size stands in square brackets within the value. From "[595.28 841.89]" the two
            // numbers between the brackets are taken.
            const size_t open = e->value.find('['), close = e->value.find(']');
            ASSERT_NE(open, std::string::npos) << e->value;
            const std::vector<double> s = Numbers(e->value.substr(open + 1, close - open - 1));
            ASSERT_EQ(s.size(), 2u) << e->value;
            EXPECT_NEAR(s[0], w, kRound) << key;
            EXPECT_NEAR(s[1], h, kRound) << key;
        }

        // The printable area is where the render library puts the page image.
        PAPERFORMAT pf{};
        ASSERT_EQ(Lres_CalPaperFormat(row.code, 0, 0, DMORIENT_PORTRAIT, 600, 1000, 1, PAPER_DEFAULT_MARGIN, &pf), 1);
        // Points per dot at the 600 dpi asked for above: 0.12, so an offset of 100 dots is 12
        // points.
        const double px = 72.0 / 600.0;
        const Entry* area = ppd_.Find("ImageableArea", k);
        ASSERT_NE(area, nullptr);
        const std::vector<double> a = Numbers(area->value);
        ASSERT_EQ(a.size(), 4u);
        EXPECT_NEAR(a[0], pf.XPrintingOffset * px, 0.011);
        EXPECT_NEAR(a[2], (pf.XPrintingOffset + pf.xPhy) * px, 0.011);
        // The driver measures from the top edge downwards, while a PPD area is given as left,
        // bottom, right, top from the lower left corner. The top is therefore the height less the
        // offset, and the bottom is the height less the offset and the image.
        EXPECT_NEAR(a[3], h - pf.YPrintingOffset * px, 0.011);
        EXPECT_NEAR(a[1], h - (pf.YPrintingOffset + pf.yPhy) * px, 0.011);
        // The area must also lie within the sheet, which agreement with the library alone would
        // not ensure.
        EXPECT_GE(a[0], 0);
        EXPECT_GE(a[1], 0);
        EXPECT_LE(a[2], d[0]);
        EXPECT_LE(a[3], d[1]);
    }
    // The table row is looked up from the default device mode, so a changed default paper must
    // show up in the PPD too.
    EXPECT_EQ(ppd_.Value("DefaultPageSize"), Ppd_PaperKeyword(table[Lib_LocatePaperFormatIdx(def_.dm.dmPaperSize)]));
    EXPECT_EQ(ppd_.Value("DefaultPageRegion"), ppd_.Value("DefaultPageSize"));
}

TEST_F(PpdFile, EveryTrayAndMediaRowIsAChoice) {
    const PAPERSOURCEINFO* sources = Lib_GetPaperSourceTable();
    std::vector<Entry> slots;
    for (const Entry& e : ppd_.Of("InputSlot"))
        if (!e.option.empty()) slots.push_back(e);
    size_t n = 0;
    for (int i = 0; sources[i].code != 0; ++i) {
        if (!(sources[i].Enabled & 1)) continue;
        // Stops before slots[n] is read past its end, and names the tray that has no choice.
        ASSERT_LT(n, slots.size()) << "tray " << sources[i].code << " missing";
        EXPECT_EQ(slots[n].option, Ppd_SourceKeyword(sources[i]));
        EXPECT_EQ(slots[n].text, Narrow(Lib_GetTableNameText(sources[i].NameId)));
        // The closing ">" belongs to the search text: without it, code 1 would also be found in
        // "MediaPosition 15>".
        EXPECT_NE(slots[n].value.find("MediaPosition " + std::to_string(sources[i].code) + ">"), std::string::npos)
            << slots[n].value;
        ++n;
    }
    // The loop notices missing choices; this notices surplus ones. The next line ties the same
    // number to the library's own row count, which must therefore leave out disabled rows.
    EXPECT_EQ(slots.size(), n);
    EXPECT_EQ(static_cast<int>(n), Lib_GetPaperSourceTableRows());
    EXPECT_EQ(ppd_.Value("DefaultInputSlot"), Ppd_SourceKeyword(sources[LocatePaperTray(def_.dm.dmDefaultSource)]));

    const MEDIATYPEINFO* media = Lib_GetMediaTable();
    std::vector<Entry> types;
    for (const Entry& e : ppd_.Of("MediaType"))
        if (!e.option.empty()) types.push_back(e);
    n = 0;
    for (int i = 0; media[i].code != 0; ++i) {
        if (!(media[i].Enabled & 1)) continue;
        // The same walk as for the trays, with n started again at 0: it counts enabled rows and so
        // runs behind i wherever a row is disabled.
        ASSERT_LT(n, types.size()) << "media " << media[i].code << " missing";
        EXPECT_EQ(types[n].option, Ppd_MediaKeyword(media[i]));
        EXPECT_EQ(types[n].text, Narrow(Lib_GetTableNameText(media[i].NameId)));
        ++n;
    }
    EXPECT_EQ(types.size(), n);
    EXPECT_EQ(static_cast<int>(n), Lib_GetMediaTableRows());
    EXPECT_EQ(ppd_.Value("DefaultMediaType"), Ppd_MediaKeyword(media[LocateMediaType(def_.dm.dmMediaType)]));

    // Enabled resolutions only.
    const RESOLUTIONINFO* res = Lib_GetResolutionTable();
    std::vector<std::string> want;
    for (int i = 0; res[i].Dpi != 0; ++i)
        if (res[i].Enabled & 1) want.push_back(std::to_string(res[i].Dpi) + "dpi");
    std::vector<std::string> got;
    for (const Entry& e : ppd_.Of("Resolution"))
        if (!e.option.empty()) got.push_back(e.option);
    // Comparing whole vectors checks number, order and spelling at once.
    EXPECT_EQ(got, want);
    EXPECT_EQ(ppd_.Value("DefaultResolution"), std::to_string(LocateResCode(def_.dm.dmPrintQuality)) + "dpi");
}

// The keywords name one row each, so the filter's way back is unambiguous.
TEST_F(PpdFile, KeywordsAreUniqueAndFindTheirRow) {
    std::map<std::string, int> papers;
    const PAPERFORMAT* table = Lib_GetPaperTable();
    for (int i = 0; table[i].code != 0; ++i)
        if (table[i].code != PAPER_CODE_USER) {
            // emplace() inserts nothing when the key is taken and says so in second. Disabled rows
            // are included, so enabling one later can't bring in a clash.
            EXPECT_TRUE(papers.emplace(Ppd_PaperKeyword(table[i]), i).second);
        }
    for (const auto& [k, i] : papers) {
        EXPECT_FALSE(k.empty()) << "paper row " << i;
        // PPD option keywords may have at most 40 characters.
        EXPECT_LE(k.size(), 40u) << k;
    }
    // An empty keyword marks the custom size row, which is why the uniqueness loop above leaves it
    // out.
    EXPECT_EQ(Ppd_PaperKeyword(table[Lib_LocatePaperFormatIdx(PAPER_CODE_USER)]), "");
    std::map<std::string, int> slots;
    for (const PAPERSOURCEINFO* s = Lib_GetPaperSourceTable(); s->code; ++s)
        EXPECT_TRUE(slots.emplace(Ppd_SourceKeyword(*s), s->code).second) << Ppd_SourceKeyword(*s);
    std::map<std::string, int> media;
    for (const MEDIATYPEINFO* m = Lib_GetMediaTable(); m->code; ++m)
        EXPECT_TRUE(media.emplace(Ppd_MediaKeyword(*m), m->code).second) << Ppd_MediaKeyword(*m);
    // A paper without a standard name is named by its size.
    PAPERFORMAT odd = table[0];
    // The copied row gets another code and size, so its keyword has to be made from the
    // measurements. 283.46 becomes 283 and 566.93 becomes 567: rounded, not cut off.
    odd.code = 1234;
    odd.PaperWidth = 10000;   // 283.46 pt
    odd.PaperLength = 20000;  // 566.93 pt
    EXPECT_EQ(Ppd_PaperKeyword(odd), "w283h567");
}

// Two-sided printing as the render library allows it per paper: without the
// automatic duplex flag no Duplex, without the manual flag no ManualDuplex.
TEST_F(PpdFile, DuplexConstraintsFollowThePaperFlags) {
    // Looks for the exact text, so the order of the two options and the spacing between them
    // count.
    auto has = [&](const std::string& c) {
        for (const std::string& x : ppd_.constraints)
            if (x == c) return true;
        return false;
    };
    const PAPERFORMAT* table = Lib_GetPaperTable();
    for (int i = 0; table[i].code != 0; ++i) {
        if (table[i].code == PAPER_CODE_USER || !(table[i].Enabled & 1)) continue;
        const std::string k = Ppd_PaperKeyword(table[i]);
        const bool autoDuplex = table[i].PaperFlags & PAPER_FLAG_AUTO_DUPLEX;
        const bool manual = table[i].PaperFlags & PAPER_FLAG_MANUAL_DUPLEX;
        for (const char* mode : {"DuplexNoTumble", "DuplexTumble"}) {
            // Compares in both directions: a constraint missing for a paper that can't be duplexed
            // fails, and so does one that blocks a paper that can. The next line asks for the same
            // pair written the other way round.
            EXPECT_EQ(has("*PageSize " + k + " *Duplex " + mode), !autoDuplex) << k << " " << mode;
            EXPECT_EQ(has("*Duplex " + std::string(mode) + " *PageSize " + k), !autoDuplex) << k << " " << mode;
        }
        EXPECT_EQ(has("*PageSize " + k + " *ManualDuplex True"), !manual) << k;
    }
    EXPECT_TRUE(has("*ManualDuplex True *Duplex DuplexNoTumble"));
    EXPECT_TRUE(has("*ManualDuplex True *Duplex DuplexTumble"));
    // The printer duplexes A4 (its flags say so), so that pair is free.
    EXPECT_FALSE(has("*PageSize A4 *Duplex DuplexNoTumble"));
}

TEST_F(PpdFile, DriverOptionsTakeTheDefaultDeviceModeAndItsRanges) {
    // Density: exactly the values the device mode merge keeps.
    std::vector<DWORD> choices;
    for (const Entry& e : ppd_.Of("Density"))
        if (!e.option.empty()) choices.push_back(static_cast<DWORD>(std::stoul(e.option)));
    // Fatal, because front() and back() are used on the list below.
    ASSERT_FALSE(choices.empty());
    // Tries one density on two default device modes that differ in nothing else, and reports
    // whether the merge succeeded and carried the value over. For the default density itself the
    // comparison holds even if the merge ignores the input, as the output starts with it.
    auto kept = [](DWORD v) {
        alignas(8) ENVIRONMENT in;
        alignas(8) ENVIRONMENT out;
        SetDefaultDevMode(&in, nullptr, TRUE);
        SetDefaultDevMode(&out, nullptr, TRUE);
        in.pdm.Density = v;
        return ValidateSetDevMode(&out, &in.dm, sizeof in) == 1 && out.pdm.Density == v;
    };
    for (size_t i = 0; i < choices.size(); ++i) {
        EXPECT_TRUE(kept(choices[i])) << choices[i];
        if (i > 0) {
            EXPECT_EQ(choices[i], choices[i - 1] + 1) << "a gap in the density choices";
        }
    }
    // Together with the check for gaps, this makes the choices the whole accepted range. With 0 as
    // the first choice the unsigned subtraction wraps to 0xFFFFFFFF, which must be refused as
    // well.
    EXPECT_FALSE(kept(choices.front() - 1)) << "density " << choices.front() - 1 << " is accepted too";
    EXPECT_FALSE(kept(choices.back() + 1)) << "density " << choices.back() + 1 << " is accepted too";
    EXPECT_EQ(ppd_.Value("DefaultDensity"), std::to_string(def_.pdm.Density));

    auto boolean = [](bool on) { return std::string(on ? "True" : "False"); };
    EXPECT_EQ(ppd_.Value("DefaultTonerSaving"), boolean(def_.pdm.TonerSaving));
    EXPECT_EQ(ppd_.Value("DefaultTwinColor"), boolean(def_.pdm.TwinColorEnable));
    // Manual duplex is on only when duplexing is enabled and its mode is the manual one; the mode
    // alone doesn't count.
    EXPECT_EQ(ppd_.Value("DefaultManualDuplex"), boolean(def_.pdm.DuplexEnable && def_.pdm.Duplex == DMDUP_MANUAL));
    // Vertical binds on the long edge, which a PPD calls DuplexNoTumble, and horizontal on the
    // short edge, DuplexTumble.
    const char* duplexDefault = def_.dm.dmDuplex == DMDUP_VERTICAL ? "DuplexNoTumble"
                                : def_.dm.dmDuplex == DMDUP_HORIZONTAL ? "DuplexTumble"
                                                                       : "None";
    EXPECT_EQ(ppd_.Value("DefaultDuplex"), duplexDefault);
    for (const char* k : {"TonerSaving", "TwinColor", "ManualDuplex"}) {
        EXPECT_NE(ppd_.Find(k, "True"), nullptr) << k;
        EXPECT_NE(ppd_.Find(k, "False"), nullptr) << k;
    }
    std::vector<std::string> duplex;
    for (const Entry& e : ppd_.Of("Duplex"))
        if (!e.option.empty()) duplex.push_back(e.option);
    EXPECT_EQ(duplex, (std::vector<std::string>{"None", "DuplexNoTumble", "DuplexTumble"}));

    // A watermark name: None, or as long a name as the device mode holds.
    EXPECT_EQ(ppd_.Value("DefaultWatermark"), "None");
    const Entry* param = ppd_.Find("ParamCustomWatermark", "Name");
    ASSERT_NE(param, nullptr);
    // Skips the six letters of "string" to reach the two length limits: "string 1 31" leaves 1 and
    // 31. The second is the maximum.
    const std::vector<double> p = Numbers(param->value.substr(param->value.find("string") + 6));
    ASSERT_EQ(p.size(), 2u) << param->value;
    // One less than the array size, because the name's terminating null takes the last place.
    EXPECT_EQ(static_cast<size_t>(p[1]), std::size(def_.pdm.wmName) - 1);

    // PDF straight to the filter, and raster pages from other filters to
    // it as well, at a higher cost so that a PDF never takes that way.
    std::vector<std::string> filters;
    for (const Entry& e : ppd_.Of("cupsFilter2")) filters.push_back(e.value);
    // Both the order and the costs are part of the comparison: CUPS picks the cheaper way, and 0
    // is less than 50.
    EXPECT_EQ(filters, (std::vector<std::string>{
                           std::string("application/pdf application/vnd.cups-raw 0 ") + kPpdFilterName,
                           std::string("application/vnd.cups-raster application/vnd.cups-raw 50 ") + kPpdFilterName}));
    // Twin colour asks the raster makers for RGB (colour space 1) so that
    // red reaches the driver; without it 8-bit white-is-255 grey (18).
    const Entry* twinOn = ppd_.Find("TwinColor", "True");
    const Entry* twinOff = ppd_.Find("TwinColor", "False");
    ASSERT_TRUE(twinOn && twinOff);
    EXPECT_NE(twinOn->value.find("/cupsColorSpace 1/cupsBitsPerColor 8"), std::string::npos) << twinOn->value;
    EXPECT_NE(twinOff->value.find("/cupsColorSpace 18/cupsBitsPerColor 8"), std::string::npos) << twinOff->value;
}

// The custom size range, turned back into tenths of a millimetre, is what the
// form check keeps, and a tenth beyond each end is what it clamps.
TEST_F(PpdFile, CustomSizeRangeIsTheFormChecksRange) {
    // Reads the two limits after the word "points" and rounds them to tenths of a millimetre:
    // 595.28 points give 2100. A failed assertion leaves just the lambda with both results still
    // 0, and the ASSERT_LT checks below then end the test.
    auto range = [&](const std::string& option, int* lo, int* hi) {
        const Entry* e = ppd_.Find("ParamCustomPageSize", option);
        ASSERT_NE(e, nullptr) << option;
        const std::vector<double> v = Numbers(e->value.substr(e->value.find("points") + 6));
        ASSERT_EQ(v.size(), 2u) << e->value;
        *lo = static_cast<int>(std::lround(v[0] * 254.0 / 72.0));
        *hi = static_cast<int>(std::lround(v[1] * 254.0 / 72.0));
    };
    int minW = 0, maxW = 0, minL = 0, maxL = 0;
    range("Width", &minW, &maxW);
    range("Height", &minL, &maxL);
    ASSERT_LT(minW, maxW);
    ASSERT_LT(minL, maxL);
    // Runs a custom size through the form check and returns what is left of it. EXPECT is used
    // inside, since a fatal assertion can't stand in a function that returns a value.
    auto clamped = [](int w, int l) {
        alignas(8) ENVIRONMENT env;
        SetDefaultDevMode(&env, nullptr, TRUE);
        env.dm.dmPaperSize = PAPER_CODE_USER;
        env.dm.dmPaperWidth = static_cast<SHORT>(w);
        env.dm.dmPaperLength = static_cast<SHORT>(l);
        EXPECT_EQ(ValidateDevModeForm(nullptr, nullptr, &env, Lib_GetPaperTable()), 1);
        return std::make_pair(static_cast<int>(env.dm.dmPaperWidth), static_cast<int>(env.dm.dmPaperLength));
    };
    EXPECT_EQ(clamped(minW, minL), std::make_pair(minW, minL));
    EXPECT_EQ(clamped(maxW, maxL), std::make_pair(maxW, maxL));
    // Both sides are a tenth out of range at once, and each must come back to its own limit: the
    // check corrects the size and still succeeds.
    EXPECT_EQ(clamped(minW - 1, minL - 1), std::make_pair(minW, minL));
    EXPECT_EQ(clamped(maxW + 1, maxL + 1), std::make_pair(maxW, maxL));
    const std::vector<double> maxWidth = Numbers(ppd_.Value("MaxMediaWidth"));
    const std::vector<double> maxLength = Numbers(ppd_.Value("MaxMediaHeight"));
    ASSERT_EQ(maxWidth.size(), 1u);
    ASSERT_EQ(maxLength.size(), 1u);
    // The largest media size is written separately from the custom range, so it is held against
    // the same limits; otherwise the two could drift apart.
    EXPECT_EQ(std::lround(maxWidth[0] * 254.0 / 72.0), maxW);
    EXPECT_EQ(std::lround(maxLength[0] * 254.0 / 72.0), maxL);
    EXPECT_EQ(ppd_.Value("VariablePaperSize"), "True");
}

}  // namespace
