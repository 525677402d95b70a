// Helpers shared by the picture readers and the imaging library: a file
// handle owner, exact reads and writes, little-endian fields, and the
// per-thread failure text that ImgFile_LastFailure() gives.
#pragma once

#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/types.h"
#include "zplat/fileio.h"

#include <string>

namespace imgio {

// Records why the current call fails and returns its code.
int Fail(int rc, const std::u16string& why);
// Clears the failure text at the start of a call.
void ClearFailure();

using zplat::FileHandle;
using zplat::Le16;
using zplat::Le32;
using zplat::PutLe16;
using zplat::PutLe32;
using zplat::ReadAt;
using zplat::WriteAll;




// A channel of `maxValue` steps scaled to 0..255, rounded.
inline unsigned Expand(unsigned v, unsigned maxValue) {
    return maxValue ? (v * 255 + maxValue / 2) / maxValue : 0;
}

}  // namespace imgio
