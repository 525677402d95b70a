// The operating-system code of the render library (a MISC_OS_* value),
// read from the system on first use rather than at load: reading it opens
// the registry, which creates the machine root.
#pragma once

#include "win32/types.h"

// The code, computed once on the first call from any thread (afterwards
// the value DrvEnableDriver may have raised). g_OSCode holds the same value.
DWORD Drv_GetOSCode();
