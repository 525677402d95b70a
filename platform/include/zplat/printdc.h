// The seam between ExtEscape (win32/printdc.h) and whoever keeps printer
// device contexts: the GDI host registers each context it opens with a
// function that passes an escape to the context's driver, and gets the
// HDC that applications and the interface library hold.
#pragma once

#include "win32/printdc.h"

#include <functional>

namespace zplat {

// Called by ExtEscape on the calling thread: the driver's result.
using PrinterEscapeFn = std::function<LONG(ULONG code, ULONG cjIn, const void* in, ULONG cjOut, void* out)>;

// A new HDC for a printer device context; valid until unregistered.
HDC RegisterPrinterDC(PrinterEscapeFn escape);
// Afterwards ExtEscape on the handle fails; an escape already running
// finishes first.
void UnregisterPrinterDC(HDC hdc);

}  // namespace zplat
