// A printer's default settings for one user, as "zep7k1 printer set" stores
// them and "zep7k1 print" takes them: the print options by their long names
// ("--paper" "A4", "--collate" ""), kept in the user's own settings file in
// the machine root, so that each user has their own, and printed under
// whatever the command line gives.
#pragma once

#include "cli.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zcli {

using StoredOptions = std::vector<std::pair<std::string, std::string>>;  // name, value ("" for a flag)

// The print options that can be stored: every job setting of "zep7k1 print"
// (not where the job goes nor the test page).
const std::set<std::string>& StorableValued();
const std::set<std::string>& StorableFlags();
// "--no-collate" and the like: on a print, drop a stored flag.
std::string Negation(const std::string& flag);

bool LoadPrinterDefaults(const std::string& printer, StoredOptions* out, std::string* error);
// Replaces the printer's stored settings (none: removes them).
bool SavePrinterDefaults(const std::string& printer, const StoredOptions& options, std::string* error);

// The stored settings under the command line's: an option given on the
// command line wins, and so does one that excludes a stored one (--fit-to
// over a stored --scale, one watermark over another); --no-FLAG drops a
// stored flag.
void MergeDefaults(const StoredOptions& stored, Args* a);
// Sets one stored option (a flag with value ""), replacing its old value
// and dropping the stored options it excludes.
void SetStoredOption(StoredOptions* options, const std::string& name, const std::string& value);
void RemoveStoredOption(StoredOptions* options, const std::string& name);

// zep7k1 printer set / show (cmd_printer_set.cpp).
int PrinterSet(const std::vector<std::string>& argv);
int PrinterShow(const std::vector<std::string>& argv);

}  // namespace zcli
