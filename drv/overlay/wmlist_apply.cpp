// The watermark step of the page pipeline: the job's overlay onto a slot's
// page.
#include "overlay/wmlist.h"

#include "common/dbg.h"
#include "win32/windows.h"

int WM_ApplyImageWaterMark(PAGESLOT* slot) {
    DbgScope scope(WSTR("WM_ApplyImageWaterMark"));
    if (!slot) return 0;
    if (slot->wmKind == SLOT_WM_NONE) {
        Dbg_Print(1, WSTR("wmType = 0, exit"));
        return 1;
    }
    if (!slot->wmBits) {
        Dbg_Print(1, WSTR("lpWM NULL!"));
        return 1;
    }
    Dbg_Print(1, WSTR("wmType = %d"), static_cast<int>(slot->wmKind));
    if (slot->bitsPerPixel > 1) {
        // Overlays are 1-bit: a gray page is screened before this step.
        Dbg_Error(WSTR("WM_ApplyImageWaterMark"), WSTR("page of %d bits, no watermark"),
                  static_cast<int>(slot->bitsPerPixel));
        return 1;
    }
    if (!slot->fmBits || slot->fmWidth < 1 || slot->fmHeight < 1 || slot->fmWidth > 0x7FFFFFFFu ||
        slot->fmHeight > 0x7FFFFFFFu || slot->fmWidthBytes > 0x7FFFFFFFu) {
        Dbg_Error(WSTR("WM_ApplyImageWaterMark"), WSTR("page refused!"));
        return 0;
    }
    WM_PAGEVIEW page{slot->fmBits, slot->size, static_cast<LONG>(slot->fmWidth), static_cast<LONG>(slot->fmHeight),
                     static_cast<LONG>(slot->fmWidthBytes)};
    // The overlay block is exactly the file that was loaded.
    const size_t overlayBytes = GlobalSize(slot->wmBits);
    const int position = slot->wmKind == SLOT_WM_IMAGE ? slot->wmPosition : 0;
    if (!WM_ApplyOverlay(&page, slot->wmBits, overlayBytes, position)) {
        // A page that does not fit its own buffer is the pipeline's fault;
        // a refused overlay leaves the page as it is.
        const bool pageOk = static_cast<unsigned long long>(page.stride) * static_cast<unsigned long long>(page.height) <=
                                page.bytes &&
                            page.stride >= (page.width + 7) / 8;
        return pageOk ? 1 : 0;
    }
    return 1;
}
