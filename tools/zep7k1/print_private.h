// zep7k1 print: the driver's private settings. This is the one place where
// the application writes (and reads back) the private part of the driver's
// device mode.
//
// Everything with a public DEVMODEW field is set in the public part
// (cmd_print.cpp) and merged by the driver through DocumentPropertiesW. The
// driver's own settings without a public field (scale and fit, density,
// toner saving, negative, twin colour, quality, reverse order, two-sided
// mode, N-up, watermark, and the private copies of orientation, copies and
// collation) have no call in the driver's interface library: only its
// property sheets set them. So they are written here, into the device mode
// the driver handed out, before it goes back to the driver to be merged
// and checked.
#pragma once

#include "print_request.h"

#include "win32/types.h"

#include <string>
#include <vector>

namespace zcli {

// Writes the asked-for private settings into the driver's device mode.
// False (nothing written) when the device mode is not the driver's own
// (its private part's size or signature differ).
bool SetPrivateSettings(const Request& r, std::vector<BYTE>* devmode);
// Names the options (comma separated) whose private settings the driver's
// merge did not keep; "the driver's private settings" when the device mode
// is not the driver's own.
std::string RefusedPrivate(const Request& r, const std::vector<BYTE>& devmode);

}  // namespace zcli
