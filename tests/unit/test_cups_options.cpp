// The CUPS words of a job as the filter gets them and as lp takes them:
// splitting an option string (quotes, backslashes, bare booleans and their
// "no" forms), the rules between words (the last of a name counts,
// number-up-layout and page-border only with an N-up of 2 or more), the
// media list and size forms, the lenient mode the filter uses, and the
// rewriting of a command line with "--", and the words left to the printer
// for raster input.
#include "tools/cups/options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Words = std::vector<std::pair<std::string, std::string>>;
using Argv = std::vector<std::string>;

struct SplitCase {
    const char* text;
    Words words;
};

TEST(CupsOptions, SplitsAsFiltersGetThem) {
    const SplitCase cases[] = {
        {"a=b c='d e' f", {{"a", "b"}, {"c", "d e"}, {"f", "true"}}},
        {"x=\"q \\\"r\\\"\"", {{"x", "q \"r\""}}},
        {"y=a\\ b  z=1", {{"y", "a b"}, {"z", "1"}}},
        {"noTonerSaving collate", {{"TonerSaving", "false"}, {"collate", "true"}}},
        // A known name that starts with "no" is itself.
        {"number-up=2", {{"number-up", "2"}}},
        {"media=A4,Manual date-time-at-creation=", {{"media", "A4,Manual"}, {"date-time-at-creation", ""}}},
        {"   ", {}},
    };
    for (const SplitCase& c : cases) {
        Words got;
        std::string error;
        ASSERT_TRUE(CupsOpt_Split(c.text, &got, &error)) << c.text << ": " << error;
        EXPECT_EQ(got, c.words) << c.text;
    }
    Words got;
    std::string error;
    EXPECT_FALSE(CupsOpt_Split("title='open", &got, &error));
    EXPECT_NE(error.find("unclosed quote"), std::string::npos) << error;
}

struct MapCase {
    const char* what;
    Words words;
    Argv args;
};

TEST(CupsOptions, MapsWordsOntoLongOptions) {
    const MapCase cases[] = {
        {"the last of a name counts, at its first place",
         {{"sides", "one-sided"}, {"number-up", "2"}, {"sides", "two-sided-long-edge"}},
         {"--duplex", "long", "--nup", "2"}},
        {"layout and frame without N-up are dropped",
         {{"number-up-layout", "tblr"}, {"page-border", "single"}},
         {}},
        {"and with an N-up of 1",
         {{"number-up", "1"}, {"number-up-layout", "tblr"}},
         {"--nup", "1"}},
        {"and kept with 2",
         {{"page-border", "double"}, {"number-up", "2"}},
         {"--nup-border", "solid", "--nup", "2"}},
        {"a media list: size, tray and type",
         {{"media", "A4,manual,Thick"}},
         {"--paper", "A4", "--tray", "Manual Tray", "--media", "Thick"}},
        {"a custom size in inches", {{"media", "Custom.8.5x11in"}}, {"--paper", "215.9x279.4mm"}},
        {"a custom size in points", {{"PageSize", "Custom.288x432"}}, {"--paper", "101.6x152.4mm"}},
        {"PWG names by their name, else their size",
         {{"media", "na_letter_8.5x11in"}, {"PageSize", "iso_b5_176x250mm"}},
         {"--paper", "Letter", "--paper", "176.0x250.0mm"}},
        {"IPP media words", {{"media-source", "auto"}, {"media-type", "stationery"}}, {"--media", "Plain"}},
        {"the PPD's choices",
         {{"Duplex", "DuplexTumble"}, {"TwinColor", "False"}, {"Watermark", "Custom.Draft"}, {"Resolution", "600dpi"}},
         {"--duplex", "short", "--twin-colour", "off", "--watermark", "Draft"}},
        {"names without regard to case", {{"OUTPUTORDER", "Reverse"}}, {"--reverse"}},
        {"what the job does already adds nothing",
         {{"fit-to-page", "true"}, {"print-scaling", "auto-fit"}, {"collate", "false"}},
         {}},
    };
    for (const MapCase& c : cases) {
        Argv got;
        std::string error;
        ASSERT_TRUE(CupsOpt_MapAll(c.words, false, &got, nullptr, &error)) << c.what << ": " << error;
        EXPECT_EQ(got, c.args) << c.what;
    }
}

TEST(CupsOptions, StrictRefusesWhatLenientSkips) {
    const Words words{{"job-uuid", "urn:uuid:1"}, {"print-scaling", "none"}, {"sides", "two-sided-long-edge"},
                      {"number-up", "5"}};
    Argv got;
    std::vector<std::string> notes;
    std::string error;
    EXPECT_FALSE(CupsOpt_MapAll(words, false, &got, &notes, &error));
    EXPECT_EQ(error, "unknown option 'job-uuid'");
    got.clear();
    ASSERT_TRUE(CupsOpt_MapAll(words, true, &got, &notes, &error));
    EXPECT_EQ(got, (Argv{"--duplex", "long"}));
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], "unknown option 'job-uuid'");
    EXPECT_EQ(notes[1], "bad -o 'print-scaling=none' (pages are always fitted to the printable area)");
    EXPECT_EQ(notes[2], "bad -o 'number-up=5' (1, 2, 4, 6, 9 or 16)");
}

struct ExpandCase {
    Argv in, out;
};

TEST(CupsOptions, RewritesACommandLine) {
    const ExpandCase cases[] = {
        {{"-o", "sides=one-sided", "--pages", "1", "f.pdf"}, {"--duplex", "off", "--pages", "1", "f.pdf"}},
        {{"--copies", "2", "-n3", "f.pdf"}, {"--copies", "2", "--copies", "3", "f.pdf"}},
        {{"-onumber-up=2 outputorder=reverse", "f.pdf"}, {"--nup", "2", "--reverse", "f.pdf"}},
        // After "--" everything is a file.
        {{"-n", "2", "--", "-o", "-n4"}, {"--copies", "2", "--", "-o", "-n4"}},
        {{"f.pdf", "-o", "media=A5"}, {"f.pdf", "--paper", "A5"}},
    };
    for (const ExpandCase& c : cases) {
        Argv got;
        std::string error;
        ASSERT_TRUE(CupsOpt_ExpandArgs(c.in, &got, &error)) << error;
        EXPECT_EQ(got, c.out);
    }
    Argv got;
    std::string error;
    EXPECT_FALSE(CupsOpt_ExpandArgs({"f.pdf", "-o"}, &got, &error));
    EXPECT_EQ(error, "option '-o' needs a value");
    EXPECT_FALSE(CupsOpt_ExpandArgs({"-o", "title='x"}, &got, &error));
}

}  // namespace

// Raster pages come laid out by the filters that made them: the layout words
// are theirs, and the words the printer does (copies, sides, paper, tray,
// media, the driver's own choices) still reach the job.
TEST(CupsOptions, RasterInputKeepsOnlyWhatThePrinterDoes) {
    struct Case {
        const char* word;
        bool doneBefore;
    };
    const Case cases[] = {
        {"page-ranges", true},  {"number-up", true},  {"number-up-layout", true}, {"page-border", true},
        {"outputorder", true},  {"OutputOrder", true}, {"orientation-requested", true}, {"landscape", true},
        {"fit-to-page", true},  {"print-scaling", true},
        {"copies", false},      {"collate", false},   {"sides", false},          {"Duplex", false},
        {"media", false},       {"PageSize", false},  {"media-source", false},   {"InputSlot", false},
        {"media-type", false},  {"Density", false},   {"TonerSaving", false},    {"TwinColor", false},
        {"ManualDuplex", false}, {"Watermark", false}, {"Resolution", false},    {"job-uuid", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CupsOpt_DoneBeforeRaster(c.word), c.doneBefore) << c.word;
}
