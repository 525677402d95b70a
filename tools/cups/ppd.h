// The printer's PPD, made from the package's own tables and device mode.
//
// The paper, tray, media and resolution tables (common/paper.h) give the
// PageSize, InputSlot, MediaType and Resolution choices, the paper flags the
// two-sided constraints, the device mode's defaults (SetDefaultDevMode) the
// defaults, and its merge and form rules (ValidateSetDevMode,
// ValidateDevModeForm) the ranges: the custom page size limits, the density
// choices, the length of a watermark name. The PPD is written at build time
// by zep7k1-ppdgen, so it can't drift from the code that prints the job.
//
// The keyword helpers are the one place that names a table row in the PPD:
// the CUPS filter maps the job's options back to device mode codes through
// the same functions.
#pragma once

#include "common/paper.h"

#include <string>

// Option keywords of the driver's own choices.
inline constexpr const char kPpdDensity[] = "Density";            // PickOne, the device mode's Density values
inline constexpr const char kPpdTonerSaving[] = "TonerSaving";    // Boolean: TonerSaving 0 / 1
inline constexpr const char kPpdTwinColor[] = "TwinColor";        // Boolean: TwinColorEnable 0 / 1
inline constexpr const char kPpdManualDuplex[] = "ManualDuplex";  // Boolean: True = Duplex DMDUP_MANUAL
inline constexpr const char kPpdWatermark[] = "Watermark";        // None, or Custom.NAME: wmName
// The CUPS filter the PPD names: PDF or CUPS raster in, the printer's stream out.
inline constexpr const char kPpdFilterName[] = "zep7k1-cups-filter";

// PageSize keyword of a paper row: the Adobe standard name of its device mode
// paper code where there is one, else "wWWWhHHH" (the size in whole points,
// the form CUPS reads as a size). Empty for the user-defined row, which is the
// PPD's custom page size.
std::string Ppd_PaperKeyword(const PAPERFORMAT& paper);
// InputSlot keyword of a tray row: the standard name of its device mode
// source code where there is one (the names CUPS maps to the IPP
// media-source values), else the row's display name without spaces.
std::string Ppd_SourceKeyword(const PAPERSOURCEINFO& source);
// MediaType keyword of a media row: its display name without spaces
// ("Post Card" -> "PostCard").
std::string Ppd_MediaKeyword(const MEDIATYPEINFO& media);

// Writes the whole PPD into *out (replacing what it held). version is the
// package version for *FileVersion. Returns 1, or 0 (with a line on standard
// error) when the tables give no paper, tray or media, or a name can't be
// made into a keyword.
int Ppd_Write(const char* version, std::string* out);
