// CUPS raster from other filters (application/vnd.cups-raster) as pages the
// printing application prints: each raster page becomes a PNG picture at
// the raster's resolution, and a drawing script lists them one per page, so
// the job goes through the same `zep7k1 print` path as a PDF (the GDI host,
// the render library, the job's options from the one table).
//
// The colour spaces other filters make for this printer's PPD: 1-bit and
// 8-bit black (K, 0 = paper), white (W, SW: 0 = black) and RGB (RGB, sRGB,
// Adobe RGB, chunked), so that red survives for twin colour. Other layouts
// are refused with a message.
#pragma once

#include <cstddef>
#include <string>

// Whether the first bytes of a file are a CUPS raster stream's sync word.
bool CupsRaster_Sniff(const unsigned char* head, size_t size);

// Reads the raster on fd and writes DIR/page-N.png (N from 1) and the
// drawing script SCRIPT with one "image ... actual" page each, naming the
// pictures relative to the script's folder. *pages gets the number of
// pages. False with *error when the stream is damaged, holds no page or a
// layout that is not offered.
bool CupsRaster_ToPictures(int fd, const std::string& dir, const std::string& script, size_t* pages,
                           std::string* error);
