// Seams of the user-mode GDI (win32/wingdi.h) for tests and hosts.
#pragma once

#include "win32/wingdi.h"

#include <string>

namespace zplat {

// The display that GetDeviceCaps reports for the screen and the memory
// contexts compatible with it. The default is a 1920 x 1080 display of
// 508 x 286 mm at 96 logical dots per inch, 32 bits per pixel.
struct DisplayMetrics {
    int horzRes = 1920;   // pixels
    int vertRes = 1080;
    int horzSize = 508;   // millimetres
    int vertSize = 286;
    int logPixels = 96;
    int bitsPixel = 32;
};
// nullptr restores the default.
void SetDisplayMetrics(const DisplayMetrics* display);

// The font file of the font selected in hdc (empty when it can't be made).
std::string GdiFontFile(HDC hdc);

// Number of live GDI objects (contexts, bitmaps, pens, brushes, fonts;
// stock objects not counted): a leak check for tests.
size_t GdiObjectCount();

}  // namespace zplat
