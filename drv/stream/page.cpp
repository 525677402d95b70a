// One page of the printer data stream: the page header, the facts taken
// from the page image (black dots, the sampled checksum), and the encoding
// of a finished page into a page block (header + payload).
#include "stream/stream.h"

#include "common/dbg.h"
#include "pipeline/imageproc.h"
#include "win32/kernel.h"

#include <cstring>

namespace {

void PutLe32(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

// The bytes a payload may have at most: the block (header + payload)
// travels with a 32-bit length.
constexpr SIZE_T kMaxPayload = 0xFFFFFFFFu - PJL_PAGE_HEADER_BYTES;

}  // namespace

BYTE PJL_HeaderTrayCode(int trayCode) { return trayCode == PJL_SOURCE_AUTO ? 0 : static_cast<BYTE>(trayCode); }

BYTE PJL_HeaderCollateType(int collateType) { return collateType > 1 ? static_cast<BYTE>(collateType) : 0; }

void PJL_PackPageHeader(const PJL_PAGEINFO& page, BYTE (&out)[PJL_PAGE_HEADER_BYTES]) {
    out[PJL_PH_RESET] = 0x1B;  // ESC "E": printer reset
    out[PJL_PH_RESET + 1] = 'E';
    out[PJL_PH_TAG] = 'G';  // tag "GDI" 00: the language monitor finds pages by it
    out[PJL_PH_TAG + 1] = 'D';
    out[PJL_PH_TAG + 2] = 'I';
    out[PJL_PH_TAG + 3] = 0;
    PutLe32(out + PJL_PH_WIDTH, page.width);                // pixels
    PutLe32(out + PJL_PH_HEIGHT, page.height);              // lines
    PutLe32(out + PJL_PH_IMAGE_SIZE, page.imageSize);       // uncompressed bytes
    PutLe32(out + PJL_PH_COMPRESSED, page.compressedSize);  // payload bytes that follow
    PutLe32(out + PJL_PH_BLACK_DOTS, page.blackDots);       // 1 bits of the image
    out[PJL_PH_PAPER] = page.paperCode;                     // printer paper code
    out[PJL_PH_MEDIA] = page.mediaCode;                     // printer media code
    out[PJL_PH_TRAY] = page.trayCode;                       // paper source, 0 = automatic
    out[PJL_PH_COLLATE] = page.collateType;                 // copy-set marker or 0
    out[PJL_PH_BITS] = page.bitsPerSample;                  // bits per sample
    out[PJL_PH_PLANES] = page.planes;                       // planes
    out[PJL_PH_MONO] = page.monoType;                       // monochrome type
    out[PJL_PH_COMPRESS] = page.compressMode;               // compression mode
}
static_assert(PJL_PH_COMPRESS + 1 == PJL_PAGE_HEADER_BYTES, "the page header is 34 bytes");

int PJL_WritePageHeaderType2(const PJL_PAGEINFO* page, BYTE* buffer, DWORD capacity, DWORD* outLen) {
    DbgScope scope(WSTR("PJL_WritePageHeaderType2"), 2);
    if (outLen) *outLen = 0;
    if (!page || !buffer || capacity < PJL_PAGE_HEADER_BYTES) {
        Dbg_Error(WSTR("PJL_WritePageHeaderType2"), WSTR("no room for the page header"));
        return 0;
    }
    BYTE header[PJL_PAGE_HEADER_BYTES];
    PJL_PackPageHeader(*page, header);
    std::memcpy(buffer, header, sizeof header);
    Dbg_Print(2, WSTR("width = %d, height = %d, dataLen = %d, black dots = %d"), static_cast<int>(page->width),
              static_cast<int>(page->height), static_cast<int>(page->compressedSize), static_cast<int>(page->blackDots));
    Dbg_Print(2, WSTR("MonoType = %d"), page->monoType);
    Dbg_Print(2, WSTR("color mode = %d"), page->monoType);
    if (outLen) *outLen = PJL_PAGE_HEADER_BYTES;
    return 1;
}

int Prnt_EndPage(const PJL_PAGEINFO* /*page*/, BYTE* /*buffer*/, DWORD* outLen) {
    if (outLen) *outLen = 0;
    return 1;
}

DWORD PJL_BlankPayload(DWORD compressMode, BYTE (&out)[6]) {
    std::memset(out, 0, sizeof out);
    out[0] = 0xFF;  // SDNORM: an empty stripe
    out[1] = 0x02;
    return PJL_ModeHasChecksum(compressMode) ? 6 : 2;
}

DWORD Prnt_CountBlackDots(const BYTE* bytes, SIZE_T length) {
    if (!bytes) return 0;
    // The image kernels' count picks the processor's population count
    // instruction where there is one; the header field keeps the low 32 bits.
    return static_cast<DWORD>(Band_CountBlackDots(bytes, length));
}

DWORD DataPatternChkSum(const BYTE* bits, DWORD width, DWORD height, SIZE_T imageSize) {
    DbgScope scope(WSTR("DataPatternChkSum"), 2);
    const SIZE_T step = width / 8;
    if (!bits || step == 0 || imageSize == 0) {
        Dbg_Error(WSTR("DataPatternChkSum"), WSTR(" API_WRONG_PARAMETER"));
        return 0;
    }
    const ULONGLONG start = GetTickCount64();
    DWORD sum = 0;
    DWORD samples = 0;
    // One byte in every 32 rows, walking across the line from row to row.
    for (SIZE_T r = 0; r < height; r += 32) {
        const SIZE_T offset = r * step + r % step;
        if (offset >= imageSize) break;
        sum += bits[offset];
        ++samples;
    }
    sum += bits[imageSize - 1];
    ++samples;
    Dbg_Print(1, WSTR("sampling %d Bytes to calcute checksum:%d spent %d ms\n"), static_cast<int>(samples),
              static_cast<int>(sum), static_cast<int>(GetTickCount64() - start));
    return sum;
}

long long Prnt_OutputCompression(const PRNT_PAGE* page, PRNT_OUTBUF* out, FLOAT* seconds, PrntCancelFn cancel,
                                 void* context) {
    DbgScope scope(WSTR("Prnt_OutputCompression"));
    if (!page || !page->bits || !out) return -1;
    if (!Prnt_LockEncoder(cancel, context)) return -1;
    const ULONGLONG start = GetTickCount64();
    Dbg_Print(1, WSTR("compressMode = %d"), static_cast<int>(page->compressMode));
    long long ret = -1;
    if (page->compressMode == COMPRESS_MODE_NONE) {
        Dbg_Print(1, WSTR("COMPRESS_NONE"));
        const SIZE_T size = SIZE_T{page->height} * page->widthBytes;
        if (Prnt_OutBufAppend(out, page->bits, size)) ret = static_cast<long long>(size);
    } else if (PJL_ModeIsJbig(page->compressMode)) {
        Dbg_Print(1, WSTR("COMPRESS_JBIG"));
        const BOOL dropBih = PJL_ModeDropsBih(page->compressMode) ? TRUE : FALSE;
        if (dropBih) Dbg_Print(1, WSTR("Remove jbig header"));
        ret = Prnt_JbigEncode(page->bits, page->width, page->height, page->widthBytes, page->jbigOrder,
                              page->jbigOptions, dropBih, out);
    } else {
        Dbg_Error(WSTR("Prnt_OutputCompression"), WSTR("unknown compressMode = %d"),
                  static_cast<int>(page->compressMode));
    }
    const double elapsed = static_cast<double>(GetTickCount64() - start) / 1000.0;
    if (seconds) *seconds += static_cast<FLOAT>(elapsed);
    Dbg_Print(1, WSTR("compress using %f second"), elapsed);
    Dbg_Print(1, WSTR("ret = %d"), static_cast<int>(ret));
    Prnt_UnlockEncoder();
    return ret;
}

int Prnt_EncodePage(const PRNT_PAGE* page, PRNT_BLOCK* block, FLOAT* seconds, PrntCancelFn cancel, void* context) {
    DbgScope scope(WSTR("Prnt_EncodePage"));
    if (!block) return 0;
    *block = PRNT_BLOCK{};
    if (!page || !page->bits || page->width == 0 || page->height == 0 ||
        page->widthBytes < (SIZE_T{page->width} + 7) / 8) {
        Dbg_Error(WSTR("Prnt_EncodePage"), WSTR("no page image"));
        return 0;
    }
    Dbg_Print(1, WSTR("epPageIndex = %d"), static_cast<int>(page->pageIndex));
    Dbg_Print(1, WSTR("fmWidth = %d"), static_cast<int>(page->width));
    Dbg_Print(1, WSTR("fmHeight = %d"), static_cast<int>(page->height));
    Dbg_Print(1, WSTR("fmWidthBytes = %d"), static_cast<int>(page->widthBytes));
    if (page->compressMode > COMPRESS_MODE_MAX) {
        Dbg_Error(WSTR("Prnt_EncodePage"), WSTR("unknown compressMode = %d"), static_cast<int>(page->compressMode));
        return 0;
    }
    const SIZE_T size = SIZE_T{page->height} * page->widthBytes;
    if (size > kMaxPayload) {
        Dbg_Error(WSTR("Prnt_EncodePage"), WSTR("page image too large"));
        return 0;
    }
    const DWORD blackDots = page->blackDotsKnown ? page->knownBlackDots : Prnt_CountBlackDots(page->bits, size);
    Dbg_Print(1, WSTR("Black dot = %d"), static_cast<int>(blackDots));
    const bool withChecksum = PJL_ModeHasChecksum(page->compressMode) && !page->drvBlank;
    DWORD checksum = 0;
    if (withChecksum) {
        checksum = DataPatternChkSum(page->bits, page->width, page->height, size);
        Dbg_Print(1, WSTR("checksum = %d"), static_cast<int>(checksum));
    }

    // Room for the header in front, so the block never has to move. A JBIG
    // page usually shrinks a lot; the buffer grows when it doesn't.
    SIZE_T capacity = PJL_PAGE_HEADER_BYTES + PJL_CHECKSUM_BYTES;
    if (page->drvBlank) {
        capacity += 2;
    } else if (page->compressMode == COMPRESS_MODE_NONE) {
        capacity += size;
    } else {
        capacity += size / 8 + 2048;
    }
    PRNT_OUTBUF out;
    if (!Prnt_OutBufInit(&out, capacity, PJL_PAGE_HEADER_BYTES)) {
        Dbg_Error(WSTR("Prnt_EncodePage"), WSTR("lock outcmdBufHdl Fail!"));
        return 0;
    }
    if (page->drvBlank) {
        static const BYTE kEmptyStripe[2] = {0xFF, 0x02};
        Prnt_OutBufAppend(&out, kEmptyStripe, sizeof kEmptyStripe);
    } else if (Prnt_OutputCompression(page, &out, seconds, cancel, context) < 0) {
        Dbg_Error(WSTR("Prnt_EncodePage"), WSTR("no data to send!"));
        Prnt_OutBufFree(&out);
        return 0;
    }
    if (withChecksum) {
        BYTE sum[PJL_CHECKSUM_BYTES];
        PutLe32(sum, checksum);
        Prnt_OutBufAppend(&out, sum, sizeof sum);
    }
    const SIZE_T payload = out.length - PJL_PAGE_HEADER_BYTES;
    if (out.failed || payload == 0 || payload > kMaxPayload) {
        Dbg_Error(WSTR("Prnt_EncodePage"), WSTR("no data to send!"));
        Prnt_OutBufFree(&out);
        return 0;
    }

    PJL_PAGEINFO& header = block->header;
    header.width = page->width;
    header.height = page->height;
    header.imageSize = static_cast<DWORD>(size);
    header.compressedSize = static_cast<DWORD>(payload);
    header.blackDots = blackDots;
    header.paperCode = page->paperCode;
    header.mediaCode = page->mediaCode;
    header.trayCode = PJL_HeaderTrayCode(page->trayCode);
    header.collateType = PJL_HeaderCollateType(page->collateType);
    header.bitsPerSample = 1;
    header.planes = page->planes == 2 ? 2 : 1;
    header.monoType = static_cast<BYTE>(page->monoType);
    header.compressMode = static_cast<BYTE>(page->compressMode);
    DWORD headerLen = 0, endLen = 0;
    if (!PJL_WritePageHeaderType2(&header, out.data, PJL_PAGE_HEADER_BYTES, &headerLen)) {
        Dbg_Error(WSTR("Prnt_EncodePage"), WSTR("PJL_WritePageHeader fail!"));
        Prnt_OutBufFree(&out);
        return 0;
    }
    if (!Prnt_EndPage(&header, out.data + out.length, &endLen) || endLen != 0) {
        Dbg_Error(WSTR("Prnt_EncodePage"), WSTR("Prnt_EndPage fail!"));
        Prnt_OutBufFree(&out);
        return 0;
    }
    Prnt_OutBufShrink(&out);
    block->mem = out.mem;
    block->data = out.data;
    block->length = static_cast<DWORD>(out.length);
    block->payloadLength = static_cast<DWORD>(payload);
    block->blackDots = blackDots;
    block->checksum = checksum;
    Dbg_Print(1, WSTR("outLen = %d"), static_cast<int>(block->length));
    return 1;
}

void Prnt_FreeBlock(PRNT_BLOCK* block) {
    if (!block) return;
    if (block->mem) GlobalFree(block->mem);
    *block = PRNT_BLOCK{};
}
