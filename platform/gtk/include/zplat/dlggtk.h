// The GTK 3 front end of the dialog layer: shows the platform's dialogs
// and common property sheets to a person. A separate library
// (zep7k1dlggtk), so that the platform and the headless core never link GTK.
//
// Once started on a thread, the modal loops of that thread (DialogBoxParamW,
// CommonPropertySheetUIW, MessageBoxW, GetOpenFileNameW) show real windows
// built from the same templates (placed absolutely from dialog units and
// the dialog font) and run GTK's main loop until the window ends; the
// person's clicks, selections, typing, focus changes, spins and slides
// reach the dialog procedures as the same messages the headless core
// sends. A modal script (zplat/dialogs.h) still runs when one is set,
// after the window is shown, so a test can drive the real window.
#pragma once

#include "win32/winuser.h"

#include <string>

namespace zplat::gtk {

// false, with the reason in *why, when no display can be opened (no
// DISPLAY, or GTK refuses it).
bool Start(std::string* why);
void Stop();
bool Started();

// Saves what the window shows now (the whole top-level window) as a PNG
// file; false when the window is not shown by this front end.
bool SaveScreenshot(HWND window, const std::string& pngPath);

// The GtkWidget that shows a window (nullptr when none), for tests that
// work the real widgets.
void* WidgetOf(HWND hwnd);
// Lets GTK handle what is waiting (drawing, signals).
void Pump();

}  // namespace zplat::gtk
