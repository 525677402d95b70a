// Helpers shared by the picture readers and the imaging library: a file
// handle owner, exact reads and writes, little-endian fields, and the
// per-thread failure text that ImgFile_LastFailure() gives.
#pragma once

#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/types.h"
#include "zplat/filehandle.h"

#include <string>

namespace imgio {

// Records why the current call fails and returns its code.
int Fail(int rc, const std::u16string& why);
// Clears the failure text at the start of a call.
void ClearFailure();

using zplat::FileHandle;

// Reads exactly `bytes` bytes at `offset`, or fails.
inline bool ReadAt(HANDLE h, ULONGLONG offset, void* data, SIZE_T bytes) {
    if (!SetFilePointerEx(h, static_cast<LONGLONG>(offset), nullptr, FILE_BEGIN)) return false;
    BYTE* p = static_cast<BYTE*>(data);
    while (bytes > 0) {
        DWORD chunk = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
        DWORD got = 0;
        if (!ReadFile(h, p, chunk, &got, nullptr) || got == 0) return false;
        p += got;
        bytes -= got;
    }
    return true;
}

// Writes all bytes or fails.
inline bool WriteAll(HANDLE h, const void* data, SIZE_T bytes) {
    const BYTE* p = static_cast<const BYTE*>(data);
    while (bytes > 0) {
        DWORD chunk = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr) || written != chunk) return false;
        p += chunk;
        bytes -= chunk;
    }
    return true;
}

inline WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD Le32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
inline void PutLe16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLe32(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

// A channel of `maxValue` steps scaled to 0..255, rounded.
inline unsigned Expand(unsigned v, unsigned maxValue) {
    return maxValue ? (v * 255 + maxValue / 2) / maxValue : 0;
}

}  // namespace imgio
