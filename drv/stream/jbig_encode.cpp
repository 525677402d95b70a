// JBIG encoding of one page with JBIG-KIT into a growing block of global
// memory, and the guard that keeps the encoder to one page at a time in the
// whole process.
#include "stream/jbig_encode.h"

#include "common/dbg.h"
#include "win32/kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// JBIG-KIT's headers have no C++ linkage block of their own. Both encoders
// are used: the line encoder of jbig85.h for the driver's own options, the
// full one of jbig.h for anything else a page may ask for.
extern "C" {
#include <jbig.h>
#include <jbig85.h>
}

namespace {

constexpr SIZE_T kMaxBlock = 0xFFFFFFFFu;  // lengths travel in 32-bit fields
constexpr DWORD kGuardStepMs = 100;

std::atomic<bool> g_encoderBusy{false};

// What the encoder's output callback needs: the buffer, whether the BIH is
// kept, and the BIH itself, which is checked after the encoder is done.
struct EncodeSink {
    PRNT_OUTBUF* out;
    BOOL dropBih;
    SIZE_T seen;                // bytes the encoder produced so far
    BYTE bih[JBIG_BIH_BYTES];   // the first bytes it produced
};

void SinkBytes(unsigned char* start, size_t len, void* file) {
    auto* sink = static_cast<EncodeSink*>(file);
    const BYTE* p = start;
    const size_t total = len;
    // The BIH comes first, in whatever pieces JBIG-KIT hands it over: keep a
    // copy of it, and leave it out of the payload when the mode says so.
    if (sink->seen < JBIG_BIH_BYTES) {
        const size_t head = std::min<size_t>(len, JBIG_BIH_BYTES - sink->seen);
        std::memcpy(sink->bih + sink->seen, p, head);
        if (sink->dropBih) {
            p += head;
            len -= head;
        }
    }
    sink->seen += total;
    if (len) Prnt_OutBufAppend(sink->out, p, len);
}

DWORD BigEndian32(const BYTE* p) {
    return (DWORD{p[0]} << 24) | (DWORD{p[1]} << 16) | (DWORD{p[2]} << 8) | DWORD{p[3]};
}

// A copy of the page with exactly (width + 7) / 8 bytes per line and the
// bits past the width cleared: JBIG-KIT codes those bits as context, so
// without this the same page could give different bytes.
BYTE* PackedCopy(const BYTE* bits, DWORD width, DWORD height, DWORD widthBytes, HGLOBAL* mem) {
    const SIZE_T packed = (SIZE_T{width} + 7) / 8;
    *mem = GlobalAlloc(GMEM_FIXED, packed * height);
    if (!*mem) return nullptr;
    BYTE* copy = static_cast<BYTE*>(GlobalLock(*mem));
    const BYTE tailMask = (width % 8) ? static_cast<BYTE>(0xFF << (8 - width % 8)) : 0xFF;
    for (DWORD y = 0; y < height; ++y) {
        BYTE* line = copy + SIZE_T{y} * packed;
        std::memcpy(line, bits + SIZE_T{y} * widthBytes, packed);
        line[packed - 1] &= tailMask;
    }
    return copy;
}

// The line encoder's output on its way to SinkBytes. The full encoder
// drops the zero bytes at the end of a stripe's coded data (a decoder reads
// missing bytes as zeros), keeping the zero that follows a 0xFF in the data;
// the line encoder writes them. To give the same bytes, zeros are held back
// until a nonzero data byte shows they are inside the data, and dropped
// when a marker (0xFF and a byte other than 0) ends the stripe. In the coded
// data a 0xFF is always followed by a stuffed 0, so the byte after a 0xFF
// tells a data byte from a marker. The encoder hands over its coded data a
// byte at a time; the bytes are gathered in a small stage and passed on in
// blocks.
struct LineSink {
    EncodeSink* sink;
    SIZE_T seen;    // bytes the encoder produced so far
    SIZE_T zeros;   // zero bytes held back
    bool escape;    // a 0xFF held back until the next byte
    size_t staged;  // bytes in stage
    unsigned char stage[4096];
};

void LineSinkDrain(LineSink* ls) {
    if (ls->staged) SinkBytes(ls->stage, ls->staged, ls->sink);
    ls->staged = 0;
}

void LineSinkPut(LineSink* ls, unsigned char b) {
    if (ls->staged == sizeof ls->stage) LineSinkDrain(ls);
    ls->stage[ls->staged++] = b;
}

void LineSinkFlushZeros(LineSink* ls) {
    for (; ls->zeros; --ls->zeros) LineSinkPut(ls, 0x00);
}

void LineSinkBytes(unsigned char* start, size_t len, void* file) {
    auto* ls = static_cast<LineSink*>(file);
    for (size_t i = 0; i < len; ++i) {
        const unsigned char b = start[i];
        if (ls->seen++ < JBIG_BIH_BYTES) {
            LineSinkPut(ls, b);  // the BIH passes as it is
        } else if (ls->escape) {
            ls->escape = false;
            if (b == 0x00)
                LineSinkFlushZeros(ls);  // a 0xFF data byte: the zeros before it are data
            else
                ls->zeros = 0;  // a marker: the stripe's trailing zeros go
            LineSinkPut(ls, 0xFF);
            LineSinkPut(ls, b);
        } else if (b == 0xFF) {
            ls->escape = true;
        } else if (b == 0x00) {
            ++ls->zeros;
        } else {
            LineSinkFlushZeros(ls);
            LineSinkPut(ls, b);
        }
    }
}

// Passes on whatever is still held back when the encoder has finished
// (only staged bytes, when the output ends with its stripe marker as it
// must).
void LineSinkFinish(LineSink* ls) {
    LineSinkFlushZeros(ls);
    if (ls->escape) LineSinkPut(ls, 0xFF);
    ls->escape = false;
    LineSinkDrain(ls);
}

// The line encoder (T.85 subset) gives the same bytes as the full encoder
// for one plane, one layer and one stripe when the order is 0 and the
// options are only typical prediction and the two-line template. Variable
// length (NEWLEN) and everything else go to the full encoder.
bool LineEncoderFits(int order, int options) {
    return order == 0 && options >= 0 && (options & ~(JBG_TPBON | JBG_LRLTWO)) == 0;
}

// Encodes the page line by line with the T.85 encoder: one stripe of the
// page height, no adaptive-template movement. The encoder reads exactly
// (width + 7) / 8 bytes of a line and of the two lines above it, so padded
// lines are used in place; but it clears the unused bits of a line's last
// byte in the caller's memory, so when the width is not a whole number of
// bytes each line is first copied (bits past the width cleared) into a ring
// of three lines, and the page itself is never written.
int EncodeLines(const BYTE* bits, DWORD width, DWORD height, DWORD widthBytes, int options, EncodeSink* sink) {
    const SIZE_T packed = (SIZE_T{width} + 7) / 8;
    HGLOBAL ringMem = nullptr;
    BYTE* ring = nullptr;
    if (width % 8) {
        ringMem = GlobalAlloc(GMEM_FIXED, 3 * packed);
        if (!ringMem) return 0;
        ring = static_cast<BYTE*>(GlobalLock(ringMem));
    }
    const BYTE tailMask = static_cast<BYTE>(0xFF << (8 - width % 8));
    BYTE* lines[3] = {nullptr, nullptr, nullptr};  // this line, the one above, the one above that
    LineSink lineSink{sink, 0, 0, false, 0, {}};
    jbg85_enc_state state;
    jbg85_enc_init(&state, width, height, LineSinkBytes, &lineSink);
    jbg85_enc_options(&state, options, height, 0);
    for (DWORD y = 0; y < height; ++y) {
        const BYTE* src = bits + SIZE_T{y} * widthBytes;
        lines[2] = lines[1];
        lines[1] = lines[0];
        if (ring) {
            BYTE* line = ring + (y % 3) * packed;
            std::memcpy(line, src, packed);
            line[packed - 1] &= tailMask;
            lines[0] = line;
        } else {
            // Only read: the encoder writes to a line only when the width
            // leaves unused bits in its last byte.
            lines[0] = const_cast<BYTE*>(src);
        }
        jbg85_enc_lineout(&state, lines[0], lines[1], lines[2]);
    }
    LineSinkFinish(&lineSink);
    if (ringMem) GlobalFree(ringMem);
    return 1;
}

// The full encoder on a page with exactly (width + 7) / 8 bytes per line.
void EncodePlane(const BYTE* plane, DWORD width, DWORD height, int order, int options, EncodeSink* sink) {
    // With a single layer JBIG-KIT only reads the plane.
    unsigned char* planes[1] = {const_cast<unsigned char*>(plane)};
    jbg_enc_state state;
    jbg_enc_init(&state, width, height, 1, planes, SinkBytes, sink);
    jbg_enc_layers(&state, 0);
    jbg_enc_options(&state, order, options, height, 0, 0);
    jbg_enc_out(&state);
    jbg_enc_free(&state);
}

}  // namespace

int Prnt_OutBufInit(PRNT_OUTBUF* buf, SIZE_T capacity, SIZE_T reserve, SIZE_T limit) {
    if (!buf) return 0;
    *buf = PRNT_OUTBUF{};
    buf->limit = (limit == 0 || limit > kMaxBlock) ? kMaxBlock : limit;
    capacity = std::max(capacity, reserve);
    if (capacity == 0 || capacity > buf->limit) {
        buf->failed = TRUE;
        return 0;
    }
    buf->mem = GlobalAlloc(GMEM_FIXED, capacity);
    if (!buf->mem) {
        buf->failed = TRUE;
        return 0;
    }
    buf->data = static_cast<BYTE*>(GlobalLock(buf->mem));
    buf->capacity = capacity;
    buf->length = reserve;
    if (reserve) std::memset(buf->data, 0, reserve);
    return 1;
}

int Prnt_OutBufAppend(PRNT_OUTBUF* buf, const BYTE* bytes, SIZE_T count) {
    if (!buf || buf->failed || !buf->data) return 0;
    if (count == 0) return 1;
    if (!bytes || count > buf->limit - buf->length) {
        buf->failed = TRUE;
        return 0;
    }
    const SIZE_T needed = buf->length + count;
    if (needed > buf->capacity) {
        SIZE_T grown = buf->capacity > buf->limit / 2 ? buf->limit : buf->capacity * 2;
        grown = std::max(grown, needed);
        HGLOBAL mem = GlobalAlloc(GMEM_FIXED, grown);
        if (!mem) {
            buf->failed = TRUE;
            return 0;
        }
        BYTE* data = static_cast<BYTE*>(GlobalLock(mem));
        std::memcpy(data, buf->data, buf->length);
        GlobalFree(buf->mem);
        buf->mem = mem;
        buf->data = data;
        buf->capacity = grown;
    }
    std::memcpy(buf->data + buf->length, bytes, count);
    buf->length = needed;
    return 1;
}

void Prnt_OutBufShrink(PRNT_OUTBUF* buf) {
    if (!buf || !buf->data || buf->length == 0) return;
    // Worth a copy only when a good part of the block is unused.
    if (buf->capacity - buf->length < 64 * 1024 || buf->capacity - buf->length < buf->length / 4) return;
    HGLOBAL mem = GlobalAlloc(GMEM_FIXED, buf->length);
    if (!mem) return;
    BYTE* data = static_cast<BYTE*>(GlobalLock(mem));
    std::memcpy(data, buf->data, buf->length);
    GlobalFree(buf->mem);
    buf->mem = mem;
    buf->data = data;
    buf->capacity = buf->length;
}

void Prnt_OutBufFree(PRNT_OUTBUF* buf) {
    if (!buf) return;
    if (buf->mem) GlobalFree(buf->mem);
    *buf = PRNT_OUTBUF{};
}

long long Prnt_JbigEncode(const BYTE* bits, DWORD width, DWORD height, DWORD widthBytes, int order, int options,
                          BOOL dropBih, PRNT_OUTBUF* out) {
    DbgScope scope(WSTR("Prnt_JbigEncode"), 2);
    if (!out || out->failed || !out->data) {
        Dbg_Error(WSTR("Prnt_JbigEncode"), WSTR("no output buffer"));
        return -1;
    }
    const SIZE_T packed = (SIZE_T{width} + 7) / 8;
    if (!bits || width == 0 || height == 0 || widthBytes < packed) {
        Dbg_Error(WSTR("Prnt_JbigEncode"), WSTR("bad page %u x %u, %u bytes per line"), width, height, widthBytes);
        return -1;
    }
    const SIZE_T start = out->length;
    EncodeSink sink{out, dropBih, 0, {}};
    if (LineEncoderFits(order, options)) {
        if (!EncodeLines(bits, width, height, widthBytes, options, &sink)) {
            Dbg_Error(WSTR("Prnt_JbigEncode"), WSTR("no memory for the line buffers"));
            return -1;
        }
    } else {
        HGLOBAL copyMem = nullptr;
        const BYTE* plane = bits;
        if (width % 8 || widthBytes != packed) {
            plane = PackedCopy(bits, width, height, widthBytes, &copyMem);
            if (!plane) {
                Dbg_Error(WSTR("Prnt_JbigEncode"), WSTR("no memory for the packed page"));
                return -1;
            }
        }
        EncodePlane(plane, width, height, order, options, &sink);
        if (copyMem) GlobalFree(copyMem);
    }

    // The output must be one BIE of this page that ends with a stripe
    // terminator (SDNORM, or SDRST when the options ask for it).
    const SIZE_T produced = out->length - start;
    const char* fault = nullptr;
    if (out->failed) {
        fault = "output buffer can't grow";
    } else if (sink.seen < JBIG_BIH_BYTES + 2 || produced < 2) {
        fault = "encoder output too short";
    } else if (sink.bih[0] != 0 || sink.bih[1] != 0 || sink.bih[2] != 1 || BigEndian32(sink.bih + 4) != width ||
               BigEndian32(sink.bih + 8) != height || BigEndian32(sink.bih + 12) != height) {
        fault = "encoder header doesn't describe the page";
    } else if (out->data[out->length - 2] != 0xFF ||
               (out->data[out->length - 1] != 0x02 && out->data[out->length - 1] != 0x03)) {
        fault = "stripe not terminated";
    }
    if (fault) {
        Dbg_Error(WSTR("Prnt_JbigEncode"), WSTR("%S"), fault);
        out->length = std::min(out->length, start);
        return -1;
    }
    Dbg_Print(2, WSTR("jbig bytes = %d"), static_cast<int>(produced));
    return static_cast<long long>(produced);
}

int Prnt_LockEncoder(PrntCancelFn cancel, void* context) {
    for (;;) {
        // The test and the set are one step: two pages never encode at once.
        if (!g_encoderBusy.load(std::memory_order_relaxed) && !g_encoderBusy.exchange(true, std::memory_order_acquire))
            return 1;
        if (cancel && cancel(context)) {
            Dbg_Print(1, WSTR("encoder wait cancelled"));
            return 0;
        }
        Dbg_Print(1, WSTR("In Using...\n"));
        Sleep(kGuardStepMs);
    }
}

void Prnt_UnlockEncoder() { g_encoderBusy.store(false, std::memory_order_release); }

BOOL Prnt_IsEncoderBusy() { return g_encoderBusy.load(std::memory_order_acquire) ? TRUE : FALSE; }
