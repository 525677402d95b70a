// Helpers shared by the image toolkit's sources (ibitmap*.cpp):
// owners for global memory blocks and file handles, and
// little-endian field access for file headers. Not part of the toolkit's
// interface.
#pragma once

#include "common/ibitmap.h"
#include "zplat/filehandle.h"

#include <cstring>

namespace ibmp {

// A global-heap block that is allocated and locked for its owner's scope,
// as the toolkit's large buffers are. Alloc reports the toolkit's codes.
class GlobalBlock {
public:
    GlobalBlock() = default;
    ~GlobalBlock() { Reset(); }
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;

    // IBMP_OK, IBMP_ERR_ALLOC or IBMP_ERR_LOCK. The block is zero-filled.
    int Alloc(SIZE_T bytes) {
        Reset();
        if (bytes == 0) bytes = 1;
        mem_ = GlobalAlloc(GHND, bytes);
        if (!mem_) return IBMP_ERR_ALLOC;
        ptr_ = static_cast<BYTE*>(GlobalLock(mem_));
        if (!ptr_) {
            GlobalFree(mem_);
            mem_ = nullptr;
            return IBMP_ERR_LOCK;
        }
        size_ = bytes;
        return IBMP_OK;
    }
    void Reset() {
        if (mem_) {
            if (ptr_) GlobalUnlock(mem_);
            GlobalFree(mem_);
        }
        mem_ = nullptr;
        ptr_ = nullptr;
        size_ = 0;
    }
    BYTE* Ptr() const { return ptr_; }
    SIZE_T Size() const { return size_; }

private:
    HGLOBAL mem_ = nullptr;
    BYTE* ptr_ = nullptr;
    SIZE_T size_ = 0;
};

using zplat::FileHandle;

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

// Gray of a colour with the toolkit's weights.
inline BYTE GrayOf(unsigned r, unsigned g, unsigned b) {
    unsigned v = (30 * r + 53 * g + 17 * b + 1) / 100;
    return static_cast<BYTE>(v > 255 ? 255 : v);
}

// A channel of `maxValue` steps scaled to 0..255, rounded.
inline unsigned Expand(unsigned v, unsigned maxValue) {
    return maxValue ? (v * 255 + maxValue / 2) / maxValue : 0;
}

}  // namespace ibmp
