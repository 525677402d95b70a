// The job options CUPS users know (lp's -n and -o NAME=VALUE, the standard
// IPP job attributes and the PPD's own choices) in the words of
// `zep7k1 print`.
//
// One table maps every such word onto the long options of `zep7k1 print`,
// so that a CUPS word reaches the job through exactly the same parsing and
// device-mode merge as its long form: `zep7k1 print -o sides=...` and the
// CUPS filter both translate with it, and neither has a second meaning of
// any option.
#pragma once

#include <string>
#include <utility>
#include <vector>

// What the table made of one word.
enum CUPSOPT_RESULT {
    CUPSOPT_MAPPED = 1,      // long options appended (maybe none: the job does it already)
    CUPSOPT_NOT_OFFERED = 0, // a known word whose value the printing path does not offer
    CUPSOPT_BAD = -1,        // an unknown word, or a value the word does not take
};

// Maps NAME=VALUE onto long options of `zep7k1 print`, appended to *out.
// Names are matched without regard to case. *message says why a word was not
// mapped.
int CupsOpt_Map(const std::string& name, const std::string& value, std::vector<std::string>* out,
                std::string* message);

// Whether the table knows the word at all.
bool CupsOpt_Known(const std::string& name);

// Whether the word is page layout that the CUPS filters making raster pages
// (pdftopdf and its kind) apply themselves: page ranges, N-up with its
// layout and border, output order, orientation and scaling. For raster
// input the CUPS filter leaves these out, so that nothing is done twice.
bool CupsOpt_DoneBeforeRaster(const std::string& name);

// Splits a CUPS option string as filters get it ("a=b c='d e' f nog"):
// NAME=VALUE with single, double or backslash quoting; a bare NAME is
// NAME=true and "noNAME" NAME=false, as CUPS reads booleans. Later words
// follow earlier ones in *out (a later one wins where the same name
// repeats). False with *error for an unclosed quote.
bool CupsOpt_Split(const std::string& text, std::vector<std::pair<std::string, std::string>>* out,
                   std::string* error);

// Maps a list of words in order. Words a later one overrides are dropped,
// number-up-layout and page-border go with a number-up of 2 or more only
// (as CUPS applies them), and a given `copies` word is -n. Unknown words and
// values the path does not offer fail the whole list unless lenient is set,
// when they are skipped and named in *notes (one line each). False with
// *error for the first word that fails.
bool CupsOpt_MapAll(const std::vector<std::pair<std::string, std::string>>& words, bool lenient,
                    std::vector<std::string>* out, std::vector<std::string>* notes, std::string* error);

// Rewrites a `zep7k1 print` command line: "-n N", "-nN", "-o NAME=VALUE",
// "-oNAME=VALUE" (several words in one -o, separated by spaces, as lp takes
// them) become the long options they stand for, at the place of the last
// CUPS word; every other argument stays as it is and where it was, "--"
// included. False with *error ("bad -o 'sides=x' (...)") for a word the
// table refuses.
bool CupsOpt_ExpandArgs(const std::vector<std::string>& argv, std::vector<std::string>* out, std::string* error);

// The help text's section on the CUPS words.
const char* CupsOpt_Help();
