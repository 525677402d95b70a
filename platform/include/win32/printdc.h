// Escapes on a printer device context, as an interface library sends them
// to the render library from its document events.
//
// A printer device context is opened by the GDI host (zplat/printdc.h says
// how a host makes its contexts reachable here); ExtEscape hands the escape
// to the context's DrvEscape.
#pragma once

#include "win32/types.h"

// The same handle type as the other GDI headers declare (identical typedef).
typedef struct HDC__* HDC;

// The driver's answer to the escape; 0 when hdc is not an open printer
// device context (ERROR_INVALID_HANDLE) or the escape is not supported.
int ExtEscape(HDC hdc, int escape, int cjInput, LPCSTR input, int cjOutput, LPSTR output);
