// The platform's security descriptors (win32/security.h) as the file
// functions read them.
#pragma once

#include "win32/types.h"

#include <sys/types.h>

namespace zplat {

// The permission bits a descriptor of ours grants; false for anything else
// (no descriptor, or memory that isn't one).
bool DescriptorMode(LPCVOID descriptor, mode_t* mode);

}  // namespace zplat
