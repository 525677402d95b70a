// The toolkit object and the in-memory operations: line lengths and
// palettes, the streaming bilinear scaler, the 3 x 3 filter, colour to gray,
// the gamma-corrected ordered halftone and the fixed threshold.
#include "common/ibitmap.h"

#include "common/dbg.h"
#include "common/ibitmap_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <tmmintrin.h>
#endif

using ibmp::GrayOf;

// --- the object ---

void iBitmap_Init(IBITMAP* obj) {
    // Clearing the whole structure sets hWork to null, which the scaler takes as "no image begun".
    // Work memory still held would be forgotten here, so an object in use goes through
    // iBitmap_Term first.
    if (obj) std::memset(obj, 0, sizeof(*obj));
}

// Ends an unfinished image through the scaler's release call, a null source. The object stays
// usable: the next scaler call with a source begins a new image.
void iBitmap_Term(IBITMAP* obj) {
    if (obj) iBitmap_ScaleProcess(obj, nullptr, 0, 0, 0, nullptr, 0, 0.0f, 0.0f, 0);
}

// The object comes from the process heap and goes back to it through iBitmap_Free. Null is
// returned when the allocation fails.
IBITMAP* iBitmap_Create() {
    IBITMAP* obj = static_cast<IBITMAP*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(IBITMAP)));
    if (obj) iBitmap_Init(obj);
    return obj;
}

void iBitmap_Free(IBITMAP* obj) {
    if (!obj) return;
    // The work memory has to go first, since its handle is stored inside the object that is about
    // to be freed.
    iBitmap_Term(obj);
    HeapFree(GetProcessHeap(), 0, obj);
}

// --- line lengths and palettes ---

static long long PackedBytes64(int bits, int width) {
    // Zero doubles as the error value for an empty width and for an unknown depth. The sums are
    // 64-bit so that four bytes times a large int width can't wrap before the callers compare it
    // with their limit.
    if (width < 1) return 0;
    long long w = width;
    switch (bits) {
        case 1: return (w + 7) / 8;
        case 4: return (w + 1) / 2;
        case 8: return w;
        case 16: return 2 * w;
        case 24: return 3 * w;
        case 32: return 4 * w;
        default: return 0;
    }
}

int iBitmap_PackedLineBytes(int bitsPerPixel, int width) {
    long long n = PackedBytes64(bitsPerPixel, width);
    if (n == 0 || n > IBMP_MAX_LINE_BYTES) {
        Dbg_Info(WSTR("iBitmap_PackedLineBytes"), WSTR("line bytes error!"));
        return 0;
    }
    return static_cast<int>(n);
}

int iBitmap_LineBytes(int bitsPerPixel, int width) {
    long long n = PackedBytes64(bitsPerPixel, width);
    // Rounds up to a multiple of four: 5 pixels of 24 bits take 15 bytes and become 16. Zero stays
    // zero, so the test below still catches a bad depth, and the limit applies to the padded
    // length.
    n = (n + 3) & ~3LL;
    if (n == 0 || n > IBMP_MAX_LINE_BYTES) {
        Dbg_Info(WSTR("iBitmap_LineBytes"), WSTR("line bytes error!"));
        return 0;
    }
    return static_cast<int>(n);
}

// Returns the number of palette entries for the depth. A null palette is allowed and just asks for
// that count, so a caller can size its buffer first.
int iBitmap_FillPalette(int bitsPerPixel, RGBQUAD* palette) {
    auto gray = [](BYTE v) { return RGBQUAD{v, v, v, 0}; };
    switch (bitsPerPixel) {
        case 1:
            if (palette) {
                palette[0] = gray(0);
                palette[1] = gray(255);
            }
            return 2;
        case 4:
            // Steps of 16 would end at 240, so the last entry is set to 255 to give true white: 0,
            // 16, 32 and so on to 224, then 255.
            if (palette)
                for (int i = 0; i < 16; ++i) palette[i] = gray(static_cast<BYTE>(i == 15 ? 255 : i * 16));
            return 16;
        case 8:
            if (palette)
                for (int i = 0; i < 256; ++i) palette[i] = gray(static_cast<BYTE>(i));
            return 256;
        case 16:
        case 24:
            return 0;
        // Depths not listed above, 32 included, give -1 and leave the palette untouched, which
        // keeps them apart from the 0 of depths without a palette.
        default:
            Dbg_Info(WSTR("iBitmap_FillPalette"), WSTR("fill pallete data fail!"));
            return -1;
    }
}

// --- the streaming scaler ---

namespace {

// One target column or line: the fraction toward the second neighbour, its
// complement, and the two neighbours (byte offsets for columns, source
// line numbers for lines).
struct ColEntry {
    float f;
    float g;
    DWORD off0;
    DWORD off1;
};
struct RowEntry {
    float f;
    float g;
    LONG y0;
    LONG y1;
};

// Row table entries past this are computed when needed instead of stored,
// so that a table never outgrows what a sane image needs.
constexpr DWORD kMaxRowEntries = 1u << 20;
constexpr int kMaxScaleWidth = 1 << 20;

float Offset(float rate) { return rate <= 1.0f ? 1.0f - rate : 0.0f; }

RowEntry MakeRow(LONG y, const IBITMAP* obj) {
    float sy = static_cast<float>(y) / obj->yrate + Offset(obj->yrate);
    LONG y0 = static_cast<LONG>(std::floor(sy));
    RowEntry e;
    e.f = sy - static_cast<float>(y0);
    e.g = 1.0f - e.f;
    e.y0 = y0;
    e.y1 = y0 + 1;
    // The bottom edge is limited here just for an image given in one call. For bands the line
    // number may run past the end, and lineAt then substitutes the last line it has.
    if (obj->wholeImage && e.y1 > obj->srcHeight - 1) e.y1 = obj->srcHeight - 1;
    // Once y1 has been limited, y0 may lie beyond it: with 10 source lines, a y0 of 10 has its y1
    // cut to 9 and must follow it down.
    if (e.y0 > e.y1) e.y0 = e.y1;
    return e;
}

size_t Align16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

// floor(v) of a non-negative float as a 64-bit count, bounded.
long long FloorCount(float v) {
    // Written as a negated comparison so that a NaN also ends up as 0 and doesn't reach the
    // integer conversion, where it would be undefined.
    if (!(v > 0.0f)) return 0;
    if (v > 4.0e12f) return 4000000000000LL;
    return static_cast<long long>(std::floor(v));
}

}  // namespace

int iBitmap_ScaleMaxLines(int lines, float yrate) {
    // The negated test refuses a NaN rate along with zero and negative ones. The sum below is made
    // in double, so a huge result saturates at the largest int instead of wrapping.
    if (lines < 0 || !(yrate > 0.0f) || !std::isfinite(yrate)) return 0;
    // The lines of this call plus those owed by the kept history.
    double n = (static_cast<double>(lines) + IBMP_HISTORY_LINES + 2) * yrate + 2;
    return n > 2147483647.0 ? 2147483647 : static_cast<int>(n);
}

// Scales an image that arrives in consecutive blocks of lines and returns the number of target
// lines written to dst. The first call with a source allocates the work memory and builds the
// tables; later calls must repeat the widths, depth and rates until a null source releases it.
// State between calls is the two line counters and the source lines kept in the history. A return
// of 0 can mean failure or simply that no target line is due yet.
int iBitmap_ScaleProcess(IBITMAP* obj, const BYTE* src, int srcWidth, int srcHeight, int lines, BYTE* dst,
                         int dstWidth, float xrate, float yrate, int bitsPerPixel, SIZE_T dstCapacity) {
    if (!obj) return 0;
    // This comes before the argument checks because the release call passes zeros for everything
    // else. It may be repeated: without work memory it just clears the counters again.
    if (!src) {
        // Release call: the image has ended.
        if (obj->hWork) GlobalFree(obj->hWork);
        obj->hWork = nullptr;
        obj->historySize = 0;
        obj->consumed = 0;
        obj->produced = 0;
        obj->historyLines = 0;
        obj->historyCapacity = 0;
        obj->rowEntries = 0;
        return 0;
    }
    DbgScope scope(WSTR("iBitmap_ScaleProcess"));
    // Depths below 8 are handled as one byte per pixel, so such data must already be expanded to
    // bytes; 24 bits give 3 and 32 bits give 4.
    const LONG b = bitsPerPixel < 8 ? 1 : bitsPerPixel / 8;
    if (!dst || srcWidth < 1 || srcWidth > kMaxScaleWidth || dstWidth < 1 || dstWidth > kMaxScaleWidth ||
        srcHeight < 1 || lines < 0 || b > 4 || !(xrate > 0.0f) || !(yrate > 0.0f) || !std::isfinite(xrate) ||
        !std::isfinite(yrate)) {
        Dbg_Print(4, WSTR("bad arguments"));
        return 0;
    }
    // Lines lie back to back on both sides without padding, so these products are also the line
    // strides of src and dst.
    const size_t srcLine = static_cast<size_t>(srcWidth) * b;
    const size_t trgLine = static_cast<size_t>(dstWidth) * b;

    // A null handle marks the start of an image. Everything stored here stays fixed until the
    // release call, and the checks on later calls compare against it.
    if (!obj->hWork) {
        obj->consumed = 0;
        obj->produced = 0;
        obj->srcWidth = srcWidth;
        obj->srcHeight = srcHeight;
        obj->trgWidth = dstWidth;
        obj->bytesPerPixel = b;
        obj->xrate = xrate;
        obj->yrate = yrate;
        // Decided once, from the first block: if it holds all the source lines, MakeRow may limit
        // line numbers to the image's last line.
        obj->wholeImage = lines >= srcHeight;
        // The table gets 150 rows more than the scaled height, so 1000 lines at rate 0.5 reserve
        // 650 entries. Target lines past the table are worked out by MakeRow as they come up.
        double rows = std::floor(static_cast<double>(srcHeight) * yrate + 150.0);
        obj->rowEntries = rows > kMaxRowEntries ? kMaxRowEntries : static_cast<DWORD>(rows);
        obj->historyCapacity = IBMP_HISTORY_LINES;
        obj->historyLines = 0;
        obj->historySize = Align16(srcLine * obj->historyCapacity);
        // One block holds three parts in this order: history lines, column table, row table. The
        // first two are rounded up to 16 bytes. The pointers are rebuilt below on each call from
        // historySize and dstWidth, so a change of layout has to be made in all those places.
        size_t bytes = obj->historySize + Align16(sizeof(ColEntry) * dstWidth) + sizeof(RowEntry) * obj->rowEntries;
        // GHND asks for movable, zeroed memory, so the handle isn't an address and has to be
        // locked before use.
        obj->hWork = GlobalAlloc(GHND, bytes);
        if (!obj->hWork) {
            Dbg_Print(4, WSTR("alloc work memory fail!"));
            obj->historySize = 0;
            return 0;
        }
        BYTE* work = static_cast<BYTE*>(GlobalLock(obj->hWork));
        if (!work) {
            Dbg_Print(4, WSTR("lock work memory fail!"));
            // The release call frees the block and clears the handle, so the next call begins
            // afresh instead of finding tables that were not filled.
            iBitmap_ScaleProcess(obj, nullptr, 0, 0, 0, nullptr, 0, 0.0f, 0.0f, 0);
            return 0;
        }
        ColEntry* cols = reinterpret_cast<ColEntry*>(work + obj->historySize);
        const float ox = Offset(xrate);
        // At xrate 0.5, column 2 samples at 2 / 0.5 + 0.5 = 4.5, giving pixels 4 and 5 with
        // weights of one half. With 3 bytes per pixel the stored offsets are 12 and 15.
        for (int x = 0; x < dstWidth; ++x) {
            float sx = static_cast<float>(x) / xrate + ox;
            // Points beyond the right edge are drawn back onto the last pixel. Its fraction is
            // then 0 and both offsets name that pixel, so the inner loop can't read past the
            // source line.
            if (sx > static_cast<float>(srcWidth - 1)) sx = static_cast<float>(srcWidth - 1);
            LONG x0 = static_cast<LONG>(std::floor(sx));
            if (x0 > srcWidth - 1) x0 = srcWidth - 1;
            LONG x1 = x0 < srcWidth - 1 ? x0 + 1 : x0;
            cols[x].f = sx - static_cast<float>(x0);
            cols[x].g = 1.0f - cols[x].f;
            cols[x].off0 = static_cast<DWORD>(x0 * b);
            cols[x].off1 = static_cast<DWORD>(x1 * b);
        }
        RowEntry* rowTable = reinterpret_cast<RowEntry*>(work + obj->historySize + Align16(sizeof(ColEntry) * dstWidth));
        // MakeRow reads the rate, the height and the whole-image flag from the object, so those
        // fields must be set before this loop.
        for (DWORD y = 0; y < obj->rowEntries; ++y) rowTable[y] = MakeRow(static_cast<LONG>(y), obj);
        // The tables are finished, so the lock is given up; the first call and the later ones then
        // take the same lock below.
        GlobalUnlock(obj->hWork);
    } else if (obj->srcWidth != srcWidth || obj->trgWidth != dstWidth || obj->bytesPerPixel != b ||
               obj->xrate != xrate || obj->yrate != yrate) {
        // The tables belong to the image begun earlier; a caller that
        // forgot the release call must not read past them.
        Dbg_Print(4, WSTR("scaler is busy with another image, release it first"));
        return 0;
    }

    BYTE* work = static_cast<BYTE*>(GlobalLock(obj->hWork));
    if (!work) {
        Dbg_Print(4, WSTR("lock work memory fail!"));
        return 0;
    }
    // Unlocks the block on leaving the function, whichever return is taken from here on.
    struct Unlock {
        HGLOBAL h;
        ~Unlock() { GlobalUnlock(h); }
    } unlock{obj->hWork};
    BYTE* history = work;
    const ColEntry* cols = reinterpret_cast<const ColEntry*>(work + obj->historySize);
    const RowEntry* rowTable =
        reinterpret_cast<const RowEntry*>(work + obj->historySize + Align16(sizeof(ColEntry) * dstWidth));

    Dbg_Print(1, WSTR("srcWidth = %d"), srcWidth);
    Dbg_Print(1, WSTR("srcHigh = %d"), srcHeight);
    Dbg_Print(1, WSTR("lines = %d"), lines);
    Dbg_Print(1, WSTR("trgWidth = %d"), dstWidth);
    Dbg_Print(1, WSTR("Xrate = %f"), static_cast<double>(xrate));
    Dbg_Print(1, WSTR("Yrate = %f"), static_cast<double>(yrate));
    Dbg_Print(1, WSTR("ThreadHoldBufLines = %d"), IBMP_HISTORY_LINES);

    // Both counters are absolute, counted from the start of the image, and they advance at the end
    // of the call. Returns before that point leave them as they were.
    const long long consumed = obj->consumed;
    const long long produced = obj->produced;
    const long long held = obj->historyLines;
    // Kept lines as the counters see them: source lines of earlier calls
    // that target lines still to come may need.
    long long kept = consumed - FloorCount(static_cast<float>(produced) / yrate);
    Dbg_Print(1, WSTR("threshold = %d"), static_cast<int>(kept));

    // Taking the floor of the running total, not of each block, carries fractions over. At rate
    // 0.5 with 100 lines consumed, 50 produced and 51 new ones, floor(75.5) - 50 makes 25 lines
    // due, and the half line counts in the next call.
    long long due = FloorCount(static_cast<float>(consumed + lines) * yrate) - produced;
    long long n = due;
    // An enlargement also owes the lines of what it kept; a call without
    // new lines only fetches what is due (after a full target buffer).
    if (yrate > 1.0f && kept > 0 && lines > 0) n = std::max(n, FloorCount(static_cast<float>(kept) * yrate));
    if (n < 0) n = 0;
    if (lines == 0 && held == 0) n = 0;  // nothing to make lines from
    // The capacity is in bytes, and 0 means that the caller sets no limit. Lines cut off here
    // aren't counted as produced, so they stay due for a later call, which may bring no new source
    // lines.
    long long room = dstCapacity ? static_cast<long long>(dstCapacity / trgLine) : 2147483647LL;
    if (n > room) {
        Dbg_Print(1, WSTR("target buffer holds %d lines of %d"), static_cast<int>(room), static_cast<int>(n));
        n = room;
    }
    Dbg_Print(1, WSTR("trgHigh = %d"), static_cast<int>(n));
    Dbg_Print(1, WSTR("scale start"));

    // Source line `y` (absolute): from the history, from this block, or the
    // last line available when it hasn't been given (yet).
    auto lineAt = [&](long long y) -> const BYTE* {
        long long rel = y - consumed;
        if (rel < 0) {
            // The history ends just before the first line of this block. With 4 lines held, rel -1
            // is index 3, the newest, and rel -4 is index 0. Anything older falls back to the
            // oldest line held.
            long long idx = rel + held;
            if (held == 0) return lines > 0 ? src : nullptr;
            if (idx < 0) idx = 0;
            return history + static_cast<size_t>(idx) * srcLine;
        }
        if (rel < lines) return src + static_cast<size_t>(rel) * srcLine;
        // A line below this block hasn't arrived, so the block's last line stands in for it, which
        // at the foot of the image repeats the bottom edge.
        if (lines > 0) return src + static_cast<size_t>(lines - 1) * srcLine;
        return held > 0 ? history + static_cast<size_t>(held - 1) * srcLine : nullptr;
    };

    for (long long k = 0; k < n; ++k) {
        // The row table and MakeRow take absolute target line numbers, whereas dst starts anew
        // with each call, hence t for the source side and k for the output.
        long long t = produced + k;
        RowEntry row = t < obj->rowEntries ? rowTable[t] : MakeRow(static_cast<LONG>(t), obj);
        const BYTE* l0 = lineAt(row.y0);
        const BYTE* l1 = lineAt(row.y1);
        BYTE* out = dst + static_cast<size_t>(k) * trgLine;
        // lineAt gives null when there is neither a block nor a history, and n has already been
        // set to 0 for that case. The white fill is a fallback that keeps the output defined.
        if (!l0 || !l1) {
            std::memset(out, 255, trgLine);
            continue;
        }
        const float fy = row.f, gy = row.g;
        if (b == 1) {  // gray pages: the same sum without the byte loop
            for (int x = 0; x < dstWidth; ++x) {
                const ColEntry& c = cols[x];
                // The four weights add up to 1, so a flat area keeps its value: 200 becomes 200.9
                // and is cut to 200. The 0.9 makes almost any fraction round up, so 100.2 gives
                // 101. The limit is needed because white comes to 255.9.
                float v = c.f * fy * l1[c.off1] + c.f * gy * l0[c.off1] + c.g * gy * l0[c.off0] + c.g * fy * l1[c.off0] +
                          0.9f;
                out[x] = v >= 255.0f ? 255 : static_cast<BYTE>(v);
            }
            continue;
        }
        for (int x = 0; x < dstWidth; ++x) {
            const ColEntry& c = cols[x];
            // The offsets are already multiplied by the pixel size, so adding j reads the same
            // channel in all four neighbours, and each byte is blended on its own with the pixel's
            // weights.
            for (LONG j = 0; j < b; ++j) {
                float v = c.f * fy * l1[c.off1 + j] + c.f * gy * l0[c.off1 + j] + c.g * gy * l0[c.off0 + j] +
                          c.g * fy * l1[c.off0 + j] + 0.9f;
                *out++ = v >= 255.0f ? 255 : static_cast<BYTE>(v);
            }
        }
    }
    Dbg_Print(1, WSTR("scale done"));

    // Keep the source lines that the next target lines start from.
    long long m = (consumed + lines) - FloorCount(static_cast<float>(produced + n) / yrate);
    // m is limited to the lines that really exist, old and new together, and then to the room in
    // the history. If it exceeds that room, the oldest lines are the ones dropped.
    long long avail = held + lines;
    if (m < 0) m = 0;
    if (m > avail) m = avail;
    if (m > static_cast<long long>(obj->historyCapacity)) m = obj->historyCapacity;
    // The new block alone can supply what is kept, so its last m lines replace the old history.
    // With m equal to 0 nothing is copied.
    if (m <= lines) {
        std::memcpy(history, src + static_cast<size_t>(lines - m) * srcLine, static_cast<size_t>(m) * srcLine);
    } else {
        long long fromHistory = m - lines;
        std::memmove(history, history + static_cast<size_t>(held - fromHistory) * srcLine,
                     static_cast<size_t>(fromHistory) * srcLine);
        if (lines > 0)
            std::memcpy(history + static_cast<size_t>(fromHistory) * srcLine, src, static_cast<size_t>(lines) * srcLine);
    }
    obj->historyLines = static_cast<DWORD>(m);
    Dbg_Print(1, WSTR("save line = %d"), static_cast<int>(m));

    // The counters move on together with the history, so the newest line kept is again the one
    // just before consumed, which is what the index in lineAt relies on.
    obj->consumed = static_cast<DWORD>(consumed + lines);
    obj->produced = static_cast<DWORD>(produced + n);
    Dbg_Print(1, WSTR("return %d line"), static_cast<int>(n));
    return static_cast<int>(n);
}

// --- 3 x 3 filter ---

int iBitmap_ApplyFilter3x3(BYTE* image, int width, int totalLines, int lines, const signed char kernel[9]) {
    DbgScope scope(WSTR("iBitmap_ApplyFilter3x3"));
    if (!image || !kernel || width < 1 || totalLines < 1 || lines < 1) {
        Dbg_Print(4, WSTR("bad arguments"));
        return 0;
    }
    // When fewer lines than the total are asked for, the line after the last filtered one is still
    // read as its lower neighbour but isn't changed.
    if (lines > totalLines) lines = totalLines;
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += kernel[i];
    int divisor = static_cast<signed char>(sum);
    // A kernel that adds up to zero, such as an edge detector, is applied undivided, which also
    // rules out a division by zero. Nine ones give 9, so a flat area keeps its brightness.
    if (divisor < 1) divisor = 1;
    Dbg_Print(1, WSTR("001"));

    // Three original lines, each with its edge pixels repeated on both sides.
    const size_t padded = static_cast<size_t>(width) + 2;
    // The non-throwing form of new reports failure as null, which becomes a return of 0 with the
    // image untouched.
    std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[padded * 3]);
    if (!buf) {
        Dbg_Print(4, WSTR("s_imgbuf alloc Fail!"));
        return 0;
    }
    auto load = [&](BYTE* row, int y) {
        // Line numbers outside the image are drawn to its first or last line, so the bottom row is
        // filtered with a copy of itself as the line below.
        y = std::clamp(y, 0, totalLines - 1);
        const BYTE* s = image + static_cast<size_t>(y) * width;
        row[0] = s[0];
        std::memcpy(row + 1, s, width);
        row[width + 1] = s[width - 1];
    };
    BYTE* prev = buf.get();
    BYTE* cur = prev + padded;
    BYTE* next = cur + padded;
    load(prev, 0);
    load(cur, 0);
    Dbg_Print(1, WSTR("002"));
    for (int y = 0; y < lines; ++y) {
        load(next, y + 1);  // still original: only lines up to y - 1 have been written
        BYTE* out = image + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            // The padding shifts pixel x to index x + 1, so x, x + 1 and x + 2 are the left
            // neighbour, the pixel and the right neighbour, with no special case at the edges.
            int acc = kernel[0] * prev[x] + kernel[1] * prev[x + 1] + kernel[2] * prev[x + 2] +
                      kernel[3] * cur[x] + kernel[4] * cur[x + 1] + kernel[5] * cur[x + 2] +
                      kernel[6] * next[x] + kernel[7] * next[x + 1] + kernel[8] * next[x + 2];
            int v = acc / divisor;
            out[x] = static_cast<BYTE>(std::clamp(v, 0, 255));
        }
        // The three buffers change roles without copying. cur, the original of the line just
        // overwritten, becomes prev, and the buffer no longer needed takes the next line.
        BYTE* t = prev;
        prev = cur;
        cur = next;
        next = t;
    }
    Dbg_Print(1, WSTR("003"));
    Dbg_Print(1, WSTR("004"));
    Dbg_Print(1, WSTR("out"));
    return lines;
}

// --- colour to gray ---

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ZEP7K1_GRAY_SSSE3 1
#endif

void iBitmap_GrayLinePlain(const BYTE* s, BYTE* d, const BYTE* lut, int width, int bits) {
    // The table serves depths up to 8 bits, while deeper pixels are computed directly. For 8 bits
    // and more each pixel is read in full before its gray byte is stored, which lets a line be
    // converted over itself.
    switch (bits) {
        case 1:
            // The leftmost pixel is in the highest bit: pixel 10 is in byte 1, shifted down by 5.
            for (int x = 0; x < width; ++x) d[x] = lut[(s[x >> 3] >> (7 - (x & 7))) & 1];
            break;
        case 4:
            // The left pixel of each pair is in the high half: pixel 2 is the high half of byte 1
            // and pixel 3 the low half.
            for (int x = 0; x < width; ++x) d[x] = lut[(s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
            break;
        case 8:
            for (int x = 0; x < width; ++x) d[x] = lut[s[x]];
            break;
        case 16:
            for (int x = 0; x < width; ++x) {
                unsigned p = ibmp::Le16(s + 2 * x);
                // 5-5-5: red in the high field, blue in the low one.
                unsigned r = ibmp::Expand((p >> 10) & 31, 31), g = ibmp::Expand((p >> 5) & 31, 31),
                         b = ibmp::Expand(p & 31, 31);
                d[x] = GrayOf(r, g, b);
            }
            break;
        case 24:
            // Bytes are stored blue, green, red, so red is s[2]. The 32-bit case has the same
            // order and skips the fourth byte.
            for (int x = 0; x < width; ++x, s += 3) d[x] = GrayOf(s[2], s[1], s[0]);
            break;
        case 32:
            for (int x = 0; x < width; ++x, s += 4) d[x] = GrayOf(s[2], s[1], s[0]);
            break;
    }
}

namespace {

#ifdef ZEP7K1_GRAY_SSSE3
// Shuffle control picking channel ch of pixels 0..15 out of the 16-byte
// chunk k of a run of pixels bpp bytes apart (0x80: not in this chunk).
struct ChannelMask {
    // The masks are read with the aligned load, which faults on an address that isn't a multiple
    // of 16.
    alignas(16) BYTE b[16];
};
constexpr ChannelMask MakeMask(int bpp, int ch, int k) {
    ChannelMask m{};
    for (int j = 0; j < 16; ++j) {
        // Channel ch of pixel j is byte bpp * j + ch of the run. For 3 bytes per pixel, channel 2
        // and chunk 1, pixel 5 is byte 17 and so index 1, while pixel 4 is byte 14, lies in chunk
        // 0 and gets 0x80, for which the shuffle writes 0.
        const int i = bpp * j + ch - 16 * k;
        m.b[j] = static_cast<BYTE>(i >= 0 && i < 16 ? i : 0x80);
    }
    return m;
}
template <int Bpp>
struct Masks {
    static constexpr ChannelMask m[3][Bpp] = {
        {MakeMask(Bpp, 0, 0), MakeMask(Bpp, 0, 1), MakeMask(Bpp, 0, 2)},
        {MakeMask(Bpp, 1, 0), MakeMask(Bpp, 1, 1), MakeMask(Bpp, 1, 2)},
        {MakeMask(Bpp, 2, 0), MakeMask(Bpp, 2, 1), MakeMask(Bpp, 2, 2)}};
};
// 16 pixels of 4 bytes fill four chunks, one more than the general table lists, so this size has
// its own.
template <>
struct Masks<4> {
    static constexpr ChannelMask m[3][4] = {
        {MakeMask(4, 0, 0), MakeMask(4, 0, 1), MakeMask(4, 0, 2), MakeMask(4, 0, 3)},
        {MakeMask(4, 1, 0), MakeMask(4, 1, 1), MakeMask(4, 1, 2), MakeMask(4, 1, 3)},
        {MakeMask(4, 2, 0), MakeMask(4, 2, 1), MakeMask(4, 2, 2), MakeMask(4, 2, 3)}};
};

// (30 r + 53 g + 17 b + 1) / 100 for 8 pixels in 16-bit lanes. The sum is at
// most 25501; floor(v / 100) = (v * 20972) >> 21 for every v up to 25501
// (the excess v * 0.48 / 2^21 stays below 0.006, under the 0.01 left by any
// remainder), taken as the high 16 bits of the product shifted by 5.
__attribute__((target("ssse3"))) inline __m128i Gray8(__m128i r, __m128i g, __m128i b) {
    // Keeping just the low 16 bits of each product loses nothing, as even the full sum for white
    // fits into a lane.
    __m128i v = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(30)), _mm_mullo_epi16(g, _mm_set1_epi16(53)));
    v = _mm_add_epi16(v, _mm_mullo_epi16(b, _mm_set1_epi16(17)));
    v = _mm_add_epi16(v, _mm_set1_epi16(1));
    // For white, 25501 * 20972 has 8160 as its high 16 bits, and 8160 >> 5 is 255.
    return _mm_srli_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(20972)), 5);
}

template <int Bpp>
__attribute__((target("ssse3"))) inline __m128i Channel(const __m128i* chunk, int ch) {
    const auto& m = Masks<Bpp>::m[ch];
    __m128i v = _mm_shuffle_epi8(chunk[0], _mm_load_si128(reinterpret_cast<const __m128i*>(m[0].b)));
    // Each result byte comes from exactly one chunk and is 0 in the others, so OR puts the channel
    // together.
    for (int k = 1; k < Bpp; ++k)
        v = _mm_or_si128(v, _mm_shuffle_epi8(chunk[k], _mm_load_si128(reinterpret_cast<const __m128i*>(m[k].b))));
    return v;
}

// 16 pixels per step: all their bytes are loaded before the 16 gray bytes
// are stored, and the store ends before the next step's first byte.
template <int Bpp>
__attribute__((target("ssse3"))) int GrayRunSsse3(const BYTE* s, BYTE* d, int width) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16, s += 16 * Bpp) {
        __m128i chunk[Bpp];
        for (int k = 0; k < Bpp; ++k) chunk[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
        const __m128i b = Channel<Bpp>(chunk, 0), g = Channel<Bpp>(chunk, 1), r = Channel<Bpp>(chunk, 2);
        // The bytes are widened to 16 bits in two halves for the arithmetic. Packing lo before hi
        // puts the 16 results back into pixel order.
        const __m128i lo = Gray8(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero));
        const __m128i hi = Gray8(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(lo, hi));
    }
    // The count done, a multiple of 16, tells the caller where the remaining pixels start.
    return x;
}

bool HasGraySsse3() {
    // The processor is asked once and the answer kept. The SSSE3 functions are compiled whatever
    // the build's base target is, so this test has to come before calling them.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

}  // namespace

void iBitmap_GrayLineFast(const BYTE* s, BYTE* d, const BYTE* lut, int width, int bits) {
#ifdef ZEP7K1_GRAY_SSSE3
    if ((bits == 24 || bits == 32) && width >= 16 && HasGraySsse3()) {
        const int done = bits == 24 ? GrayRunSsse3<3>(s, d, width) : GrayRunSsse3<4>(s, d, width);
        // The plain kernel finishes the line: of 37 pixels, 32 go through the vector code and 5
        // through here. Both must round alike, or the end of a line would differ from the rest.
        iBitmap_GrayLinePlain(s + static_cast<size_t>(done) * (bits / 8), d + done, lut, width - done, bits);
        return;
    }
#endif
    iBitmap_GrayLinePlain(s, d, lut, width, bits);
}

namespace {

bool Overlap(const BYTE* a, size_t an, const BYTE* b, size_t bn) {
    auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    // Both ranges exclude their end, so buffers that merely touch don't count as overlapping.
    return pa < pb + bn && pb < pa + an;
}

}  // namespace

int iBitmap_ImageToGray(IBITMAP* /*obj*/, const BYTE* src, BYTE* dst, const RGBQUAD* palette, int width, int lines,
                        int srcLineBytes, int dstLineBytes, int bitsPerPixel) {
    DbgScope scope(WSTR("iBitmap_ImageToGray"));
    long long packed = PackedBytes64(bitsPerPixel, width);
    if (!src || !dst || width < 1 || lines < 0 || packed == 0 || srcLineBytes < packed || dstLineBytes < width) {
        Dbg_Print(4, WSTR("bad arguments: bits = %d, width = %d"), bitsPerPixel, width);
        return 0;
    }
    // Has to come before the span sums below, where lines - 1 would turn into a huge unsigned
    // number.
    if (lines == 0) return 1;
    BYTE lut[256] = {};
    if (bitsPerPixel <= 8) {
        RGBQUAD standard[256];
        const RGBQUAD* pal = palette;
        if (!pal) {
            iBitmap_FillPalette(bitsPerPixel, standard);
            pal = standard;
        }
        // As many palette entries are read as the depth can address: 2, 16 or 256. A caller's
        // palette must hold at least that many.
        for (int i = 0; i < (1 << bitsPerPixel); ++i) lut[i] = GrayOf(pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue);
    }
    const size_t ss = static_cast<size_t>(srcLineBytes), ds = static_cast<size_t>(dstLineBytes);
    const size_t srcSpan = ss * (lines - 1) + packed, dstSpan = ds * (lines - 1) + width;
    // Depths of 8 bits and more, target at or before the source and lines no
    // longer: gray line y lies at or before colour line y and ends before
    // line y + 1, and the line kernels never write ahead of what they have
    // read, so the lines convert in place without a copy (24-bit bands).
    if (bitsPerPixel >= 8 && reinterpret_cast<uintptr_t>(dst) <= reinterpret_cast<uintptr_t>(src) && ds <= ss) {
        for (int y = 0; y < lines; ++y) iBitmap_GrayLineFast(src + y * ss, dst + y * ds, lut, width, bitsPerPixel);
        return 1;
    }
    std::vector<BYTE> copy;
    try {
        if (src == dst) {
            // In place (24-bit bands): each line is converted from a copy of
            // itself; the order keeps unread lines from being overwritten.
            copy.resize(packed);
            if (ds <= ss) {
                for (int y = 0; y < lines; ++y) {
                    std::memcpy(copy.data(), src + y * ss, packed);
                    iBitmap_GrayLineFast(copy.data(), dst + y * ds, lut, width, bitsPerPixel);
                }
            } else {
                // Target lines are farther apart than source lines here, so the work runs from the
                // bottom up: line y is written at y * ds, at or beyond the end of the source lines
                // still unread.
                for (int y = lines - 1; y >= 0; --y) {
                    std::memcpy(copy.data(), src + y * ss, packed);
                    iBitmap_GrayLineFast(copy.data(), dst + y * ds, lut, width, bitsPerPixel);
                }
            }
            return 1;
        }
        // For buffers that overlap with different starts no line order is worked out; the whole
        // source is copied first and the loop below reads from the copy.
        if (Overlap(src, srcSpan, dst, dstSpan)) {
            copy.assign(src, src + srcSpan);
            src = copy.data();
        }
    } catch (const std::bad_alloc&) {
        // The allocations come before the first write to dst, so a failure leaves the image as it
        // was.
        Dbg_Print(4, WSTR("alloc line memory fail!"));
        return 0;
    }
    for (int y = 0; y < lines; ++y) iBitmap_GrayLineFast(src + y * ss, dst + y * ds, lut, width, bitsPerPixel);
    return 1;
}

// --- halftone and threshold kernels ---

void iBitmap_HalftoneLinePlain(const BYTE* gray, const BYTE* matrixRow, int mw, int width, BYTE* out) {
    const int bytes = (width + 7) / 8;
    for (int i = 0; i < bytes; ++i) {
        BYTE acc = 0;
        for (int bit = 0; bit < 8; ++bit) {
            int x = i * 8 + bit;
            // Pixels past the width leave their bits at 0, so the unused low bits of the last byte
            // are cleared.
            if (x >= width) break;
            BYTE v = gray[x];
            BYTE cell = matrixRow[x % mw];
            // Black stays 0 even where the cell is 0, and white sets its bit whatever the cell.
            // Comparing v with the larger of cell and 1 gives the same result, which is the form
            // the threshold kernels use.
            if (v == 255 || (v != 0 && v >= cell)) acc |= static_cast<BYTE>(0x80 >> bit);
        }
        out[i] = acc;
    }
}

void iBitmap_ThresholdRow(const BYTE* matrixRow, int mw, int width, BYTE* thresholds) {
    if (width <= 0 || mw <= 0) return;
    int first = std::min(mw, width);
    // Storing 0 as 1 keeps black pixels black with a single comparison per pixel.
    for (int x = 0; x < first; ++x) thresholds[x] = matrixRow[x] ? matrixRow[x] : 1;
    // Repeat the period across the line, doubling the copied run each time.
    int done = first;
    while (done < width) {
        // With a period of 5 and a width of 23, done goes 5, 10, 20, 23. It stays a multiple of
        // the period until the last run, so copying from the start keeps the pattern in step, and
        // a run is no longer than what is already filled, so source and target don't overlap.
        int run = std::min(done - done % mw, width - done);
        if (run <= 0) run = std::min(mw, width - done);
        std::memcpy(thresholds + done, thresholds, run);
        done += run;
    }
}

void iBitmap_ThresholdLinePlain(const BYTE* gray, const BYTE* thresholds, int width, BYTE* out) {
    const int bytes = (width + 7) / 8;
    for (int i = 0; i < bytes; ++i) {
        BYTE acc = 0;
        for (int bit = 0; bit < 8; ++bit) {
            int x = i * 8 + bit;
            if (x >= width) break;
            // Repeats the rule of iBitmap_ThresholdRow, so thresholds built elsewhere that contain
            // 0 don't turn black pixels white.
            BYTE t = thresholds[x] ? thresholds[x] : 1;
            if (gray[x] >= t) acc |= static_cast<BYTE>(0x80 >> bit);
        }
        out[i] = acc;
    }
}

void iBitmap_ThresholdLineFast(const BYTE* gray, const BYTE* thresholds, int width, BYTE* out) {
    // 64 pixels at a time: a compare loop the compiler can vectorise, then
    // each run of 8 results (bytes 0 or 1) becomes one output byte through a
    // multiplication that moves byte i's bit to bit 7 - i of the top byte.
    int x = 0;
    BYTE r[64];
    while (x + 64 <= width) {
        for (int j = 0; j < 64; ++j) {
            BYTE t = thresholds[x + j];
            // Turns a 0 into 1 without a branch, giving the same result as the plain kernel.
            t = static_cast<BYTE>(t | (t == 0));
            r[j] = gray[x + j] >= t;
        }
        for (int k = 0; k < 8; ++k) {
            const BYTE* q = r + 8 * k;
            // Built with shifts so that q[0] is the lowest byte on any byte order. If just q[0] is
            // 1, the product has 0x80 as its top byte, the leftmost pixel; if just q[7] is 1, it
            // has 0x01.
            uint64_t w = static_cast<uint64_t>(q[0]) | static_cast<uint64_t>(q[1]) << 8 |
                         static_cast<uint64_t>(q[2]) << 16 | static_cast<uint64_t>(q[3]) << 24 |
                         static_cast<uint64_t>(q[4]) << 32 | static_cast<uint64_t>(q[5]) << 40 |
                         static_cast<uint64_t>(q[6]) << 48 | static_cast<uint64_t>(q[7]) << 56;
            *out++ = static_cast<BYTE>((w * 0x8040201008040201ULL) >> 56);
        }
        x += 64;
    }
    // x is a multiple of 64 here, so the rest starts on a whole output byte, and out has already
    // moved there.
    if (x < width) iBitmap_ThresholdLinePlain(gray + x, thresholds + x, width - x, out);
}

float iBitmap_HalftoneGamma(int resolution, int density) {
    static const float k600[7] = {0.4f, 0.6f, 1.0f, 1.35f, 2.0f, 2.35f, 3.5f};
    static const float k1200[7] = {1.1f, 1.32f, 1.75f, 2.2f, 2.7f, 3.6f, 4.4f};
    // Density outside 1 to 7 takes the nearest end. A larger gamma yields higher thresholds in
    // iBitmap_GrayToHalftone, so more pixels print black as the density rises.
    int d = std::clamp(density, 1, 7);
    return resolution >= 1200 ? k1200[d - 1] : k600[d - 1];
}

void iBitmap_GammaTable(float gamma, BYTE table[256]) {
    for (int i = 0; i < 256; ++i) {
        float v = std::pow(static_cast<float>(i) / 255.0f, gamma) * 255.0f + 0.5f;
        table[i] = static_cast<BYTE>(std::clamp(static_cast<int>(std::floor(v)), 0, 255));
    }
}

void iBitmap_DensityTable(int densityIndex, BYTE table[256]) {
    // A power below 1 brightens and one above 1 darkens; index 2 leaves values unchanged. Index 4
    // takes 128 to 16, while 0 and 255 stay put with each of them.
    static const double kPower[5] = {0.25, 0.75, 1.0, 1.3, 4.0};
    double p = kPower[std::clamp(densityIndex, 0, 4)];
    for (int i = 0; i < 256; ++i) {
        double v = std::pow(i / 255.0, p) * 255.0 + 0.5;
        table[i] = static_cast<BYTE>(std::clamp(static_cast<int>(std::floor(v)), 0, 255));
    }
}

bool iBitmap_AllWhite(const BYTE* p, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t a, b, c, d;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        std::memcpy(&c, p + i + 16, 8);
        std::memcpy(&d, p + i + 24, 8);
        // The AND of the four words is all ones only if all 32 bytes are 0xFF. The words are read
        // through memcpy because p need not be aligned.
        if ((a & b & c & d) != ~uint64_t{0}) return false;
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        if (v != ~uint64_t{0}) return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0xFF) return false;
    // An empty range counts as white.
    return true;
}

int iBitmap_GrayToHalftone(BYTE* image, int resolution, int density, BYTE* matrix, int mw, int mh, int firstRow,
                           int width, int lines, const BYTE* whiteLines) {
    DbgScope scope(WSTR("iBitmap_GrayToHalftone"));
    if (!image || !matrix || mw < 1 || mh < 1 || width < 1 || lines < 0 || mw > 4096 || mh > 4096) {
        Dbg_Print(4, WSTR("bad arguments"));
        return 0;
    }
    if (density < 1 || density > 7) Dbg_Print(1, WSTR("density %d out of range, clamped"), density);
    float gamma = iBitmap_HalftoneGamma(resolution, density);
    Dbg_Print(1, WSTR("gamma = %f"), static_cast<double>(gamma));
    BYTE g[256];
    iBitmap_GammaTable(gamma, g);
    Dbg_Print(1, WSTR("build gamma table done"));
    // Turns the matrix into thresholds in place, so the values passed in are gone after the call.
    // With gamma 2 a cell of 128 becomes 64 in the table and then a threshold of 191; gray from
    // 191 up turns white.
    for (size_t i = 0; i < static_cast<size_t>(mw) * mh; ++i) matrix[i] = static_cast<BYTE>(255 - g[matrix[i]]);
    Dbg_Print(1, WSTR("apply gamma done"));

    const size_t packed = (static_cast<size_t>(width) + 7) / 8;
    // The thresholds of every matrix row across the line, made once when
    // they are small enough, else per line.
    const bool allRows = static_cast<size_t>(mh) * width <= (16u << 20);
    std::vector<BYTE> thr, out;
    try {
        thr.resize(static_cast<size_t>(allRows ? mh : 1) * width);
        out.resize(packed);
    } catch (const std::bad_alloc&) {
        Dbg_Print(4, WSTR("alloc line memory fail!"));
        return 0;
    }
    if (allRows)
        for (int r = 0; r < mh; ++r)
            iBitmap_ThresholdRow(matrix + static_cast<size_t>(r) * mw, mw, width, thr.data() + static_cast<size_t>(r) * width);
    // Brings any firstRow into 0 to mh - 1, negative ones too: -3 with 8 rows gives 5. A caller
    // working in bands can pass its line number so that the pattern continues across the joint.
    long long start = ((static_cast<long long>(firstRow) % mh) + mh) % mh;
    for (int k = 0; k < lines; ++k) {
        int r = static_cast<int>((start + k) % mh);
        const BYTE* t = thr.data();
        if (allRows) {
            t += static_cast<size_t>(r) * width;
        } else {
            iBitmap_ThresholdRow(matrix + static_cast<size_t>(r) * mw, mw, width, thr.data());
        }
        const BYTE* line = image + static_cast<size_t>(k) * width;
        // A 0 in whiteLines vouches for the line and saves the scan; without the array, or with
        // another value, the pixels are looked at.
        if ((whiteLines && whiteLines[k] == 0) || iBitmap_AllWhite(line, static_cast<size_t>(width))) {
            // Paper: 255 passes every threshold, so the line is all 1 bits
            // (the unused low bits of the last byte 0), whatever the row.
            std::memset(out.data(), 0xFF, packed);
            // With 13 pixels the last byte holds 5 of them, so 0xFF << 3 leaves 0xF8.
            if (width % 8) out[packed - 1] = static_cast<BYTE>(0xFF << (8 - width % 8));
        } else {
            iBitmap_ThresholdLineFast(line, t, width, out.data());
        }
        // The packed lines close up toward the start of the image. Packed line k ends at or before
        // gray line k + 1, so top-down order doesn't overwrite gray still to be read.
        std::memcpy(image + static_cast<size_t>(k) * packed, out.data(), packed);
    }
    return 1;
}

int iBitmap_GrayToLineart(BYTE* image, int targetLineBytes, int width, int lines) {
    DbgScope scope(WSTR("iBitmap_GrayToLineart"));
    const int threshold = 220;
    Dbg_Print(1, WSTR("threshold = %d"), threshold);
    // A target line no longer than the gray line is what makes the in-place conversion work: line
    // k then ends before gray line k + 1 begins.
    if (!image || width < 1 || lines < 0 || targetLineBytes < 1 || targetLineBytes > width) {
        Dbg_Print(4, WSTR("bad arguments: width = %d, line bytes = %d"), width, targetLineBytes);
        return 0;
    }
    const size_t packed = (static_cast<size_t>(width) + 7) / 8;
    std::vector<BYTE> thr, out;
    try {
        thr.assign(width, static_cast<BYTE>(threshold + 1));  // above 220 is white
        // Sized for the longer of the two lengths, because the kernel writes all the packed bytes
        // even when the target line is shorter.
        out.assign(std::max(packed, static_cast<size_t>(targetLineBytes)), 0);
    } catch (const std::bad_alloc&) {
        Dbg_Print(4, WSTR("alloc line memory fail!"));
        return 0;
    }
    for (int k = 0; k < lines; ++k) {
        iBitmap_ThresholdLineFast(image + static_cast<size_t>(k) * width, thr.data(), width, out.data());
        // Padding after the pixels is set to 0. A target line shorter than the packed one needs
        // none, and the copy below then cuts the line off at the right.
        if (packed < static_cast<size_t>(targetLineBytes)) std::memset(out.data() + packed, 0, targetLineBytes - packed);
        std::memcpy(image + static_cast<size_t>(k) * targetLineBytes, out.data(), targetLineBytes);
    }
    return 1;
}
