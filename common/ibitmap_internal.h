// Helpers shared by the image toolkit's sources (ibitmap*.cpp):
// owners for global memory blocks and file handles, and
// little-endian field access for file headers. Not part of the toolkit's
// interface.
#pragma once

#include "common/ibitmap.h"
#include "zplat/fileio.h"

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
using zplat::Le16;
using zplat::Le32;
using zplat::PutLe16;
using zplat::PutLe32;
using zplat::ReadAt;
using zplat::WriteAll;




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
