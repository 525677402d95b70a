// Page side of the stream checker: the 34-byte page header, the payload of
// each compression mode (raw image, JBIG with or without its header, with
// or without the sampled checksum, the blank payload), JBIG decoding with
// JBIG-KIT, black dots and the checksum the printer computes.
#include "internal.h"

#include <bit>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jbig.h>
}

namespace zdec {

namespace {

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

std::string Num(uint64_t v) { return std::to_string(v); }

std::string Size(uint32_t w, uint32_t h) { return Num(w) + " x " + Num(h); }

// The decoder state, freed on every path.
struct JbigDecoder {
    jbg_dec_state s;
    JbigDecoder() { jbg_dec_init(&s); }
    ~JbigDecoder() { jbg_dec_free(&s); }
    JbigDecoder(const JbigDecoder&) = delete;
    JbigDecoder& operator=(const JbigDecoder&) = delete;
};

bool IsBlank(const uint8_t* p, size_t n) { return n == 2 && p[0] == 0xFF && p[1] == 0x02; }

// Decodes one bi-level image entity: `bih` (rebuilt, or null when `data`
// starts with its own) and `data`. Fills page.image on success.
bool DecodeJbig(const uint8_t* bih, uint8_t* data, size_t len, uint64_t dataOffset, Page& page, detail::Sink& sink) {
    const PageHeader& h = page.header;
    const int job = page.job, num = page.number;
    JbigDecoder d;
    // Refuse before allocating anything larger than the page header says.
    jbg_dec_maxsize(&d.s, h.width, h.height);
    size_t used = 0;
    if (bih) {
        uint8_t copy[kBihSize];
        std::memcpy(copy, bih, kBihSize);
        int rc = jbg_dec_in(&d.s, copy, kBihSize, &used);
        if (rc != JBG_EAGAIN) {
            sink.Error(dataOffset, job, num,
                       std::string("JBIG decoder refused the rebuilt JBIG header: ") + jbg_strerror(rc));
            return false;
        }
        used = 0;
    }
    int rc = jbg_dec_in(&d.s, data, len, &used);
    if (rc == JBG_EAGAIN) {
        sink.Error(
            dataOffset + len, job, num,
            "JBIG data ends before the image is complete (" + Num(len) + " bytes, SDNORM marker FF 02 missing?)");
        return false;
    }
    if (rc != JBG_EOK) {
        sink.Error(
            dataOffset + used, job, num,
            std::string("JBIG decoder: ") + jbg_strerror(rc) + " (after " + Num(used) + " of " + Num(len) + " bytes)");
        return false;
    }
    if (used < len)
        sink.Error(dataOffset + used, job, num,
                   detail::Count(len - used, "byte") + (len - used == 1 ? " follows" : " follow") +
                       " the end of the JBIG data inside the payload");
    if (used >= 2 && !(data[used - 2] == 0xFF && data[used - 1] == 0x02)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%02X %02X", data[used - 2], data[used - 1]);
        sink.Error(dataOffset + used - 2, job, num,
                   std::string("JBIG data ends with ") + buf + " instead of the SDNORM marker FF 02");
    }
    unsigned long w = jbg_dec_getwidth(&d.s), hh = jbg_dec_getheight(&d.s);
    if (w != h.width || hh != h.height) {
        sink.Error(dataOffset, job, num,
                   "JBIG image is " + Num(w) + " x " + Num(hh) + ", the page header says " + Size(h.width, h.height));
        return false;
    }
    if (jbg_dec_getplanes(&d.s) != 1) {
        sink.Error(dataOffset, job, num, "JBIG image has " + Num(jbg_dec_getplanes(&d.s)) + " planes, not one");
        return false;
    }
    const unsigned char* img = jbg_dec_getimage(&d.s, 0);
    uint64_t size = static_cast<uint64_t>(page.lineBytes) * h.height;
    if (!img || jbg_dec_getsize(&d.s) != size) {
        sink.Error(dataOffset, job, num, "JBIG decoder gave no image of " + Num(size) + " bytes");
        return false;
    }
    page.image.assign(img, img + size);
    return true;
}

// The checks of a payload that carries its own BIH; true when it can be
// decoded.
bool CheckOwnBih(const uint8_t* b, uint64_t at, const Page& page, const JobHeader* header, detail::Sink& sink) {
    const PageHeader& h = page.header;
    const int job = page.job, num = page.number;
    const unsigned dl = b[0], d = b[1], planes = b[2], fill = b[3];
    const uint32_t xd = Be32(b + 4), yd = Be32(b + 8), l0 = Be32(b + 12);
    const unsigned mx = b[16], my = b[17], order = b[18], options = b[19];
    bool ok = true;
    if (dl != 0 || d != 0) {
        sink.Error(
            at, job, num,
            "JBIG header has resolution layers " + Num(dl) + " to " + Num(d) + ", a single layer (0 to 0) expected");
        ok = false;
    }
    if (planes != 1) {
        sink.Error(at + 2, job, num, "JBIG header has " + Num(planes) + " planes, one expected");
        ok = false;
    }
    if (xd != h.width || yd != h.height) {
        sink.Error(at + 4, job, num,
                   "JBIG header size " + Size(xd, yd) + " differs from the page header's " + Size(h.width, h.height));
        ok = false;
    }
    if (l0 == 0) {
        sink.Error(at + 12, job, num, "JBIG header has a stripe height L0 of 0");
        ok = false;
    }
    if (fill != 0) sink.Warn(at + 3, job, num, "JBIG header fill byte is " + Num(fill) + ", not 0");
    if (ok && l0 != h.height)
        sink.Warn(at + 12, job, num,
                  "JBIG header stripe height L0 is " + Num(l0) + ", one stripe per page (L0 = " + Num(h.height) +
                      ") expected");
    if (mx != 0 || my != 0)
        sink.Warn(at + 16, job, num, "JBIG header MX " + Num(mx) + ", MY " + Num(my) + ", 0 and 0 expected");
    const int wantOrder = header ? header->jbigOrder : 0, wantOptions = header ? header->jbigOptions : 8;
    if (static_cast<int>(order) != wantOrder || static_cast<int>(options) != wantOptions)
        sink.Warn(at + 18, job, num,
                  "JBIG header order " + Num(order) + ", options " + Num(options) +
                      " differ from the job's JBIG comment (" + Num(wantOrder) + ", " + Num(wantOptions) + ")");
    return ok;
}

}  // namespace

PageHeader PageHeader::Parse(const uint8_t* p) {
    using namespace pagehdr;
    PageHeader h;
    std::memcpy(h.reset, p + kReset, 2);
    std::memcpy(h.tag, p + kTag, 4);
    h.width = Le32(p + kWidth);
    h.height = Le32(p + kHeight);
    h.imageDataSize = Le32(p + kImageSize);
    h.compressedSize = Le32(p + kCompressedSize);
    h.blackDots = Le32(p + kBlackDots);
    h.paperCode = p[kPaper];
    h.mediaCode = p[kMedia];
    h.trayCode = p[kTray];
    h.collateType = p[kCollate];
    h.bitsPerSample = p[kBitsPerSample];
    h.planes = p[kPlanes];
    h.monoType = p[kMonoType];
    h.compressMode = p[kMode];
    return h;
}

uint32_t SampledChecksum(const uint8_t* image, uint64_t size, uint32_t width, uint32_t height) {
    const uint64_t step = width / 8;
    if (!image || step == 0 || size == 0) return 0;
    uint32_t sum = 0;
    for (uint64_t r = 0; r < height; r += 32) {
        uint64_t at = r * step + r % step;
        if (at < size) sum += image[at];
    }
    return sum + image[size - 1];
}

uint64_t CountBlackDots(const uint8_t* image, uint64_t size) {
    uint64_t n = 0;
    uint64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, image + i, 8);
        n += static_cast<uint64_t>(std::popcount(w));
    }
    for (; i < size; ++i) n += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(image[i])));
    return n;
}

void BuildBih(uint32_t width, uint32_t height, int order, int options, uint8_t out[kBihSize]) {
    out[0] = 0;                 // DL: lowest resolution layer
    out[1] = 0;                 // D: highest resolution layer
    out[2] = 1;                 // P: one plane
    out[3] = 0;                 // fill
    PutBe32(out + 4, width);    // XD
    PutBe32(out + 8, height);   // YD
    PutBe32(out + 12, height);  // L0: the whole page is one stripe
    out[16] = 0;                // MX: no adaptive-template movement
    out[17] = 0;                // MY
    out[18] = static_cast<uint8_t>(order);
    out[19] = static_cast<uint8_t>(options);
}

namespace detail {

bool CheckPageHeader(const Page& page, const Limits& limits, Sink& sink) {
    using namespace pagehdr;
    const PageHeader& h = page.header;
    const uint64_t at = page.offset;
    const int job = page.job, num = page.number;
    bool ok = true;
    if (h.tag[3] != 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02X", h.tag[3]);
        sink.Error(at + kTag + 3, job, num,
                   std::string("page header tag is \"GDI\" followed by ") + buf + ", not a zero byte");
    }
    const uint64_t lineBytes = (static_cast<uint64_t>(h.width) + 7) / 8;
    const uint64_t bytes = lineBytes * h.height;
    if (h.width == 0 || h.height == 0) {
        sink.Error(at + kWidth, job, num, "page size " + Size(h.width, h.height) + " is empty");
        ok = false;
    } else if (h.width > limits.maxWidth || h.height > limits.maxHeight || bytes > limits.maxImageBytes) {
        sink.Error(at + kWidth, job, num,
                   "page size " + Size(h.width, h.height) + " (" + Num(bytes) +
                       " bytes) is above the decoder's limit (" + Size(limits.maxWidth, limits.maxHeight) + ", " +
                       Num(limits.maxImageBytes) + " bytes)");
        ok = false;
    }
    if (h.imageDataSize != bytes)
        sink.Error(at + kImageSize, job, num,
                   "image data size is " + Num(h.imageDataSize) + ", but " + Size(h.width, h.height) + " pixels take " +
                       Num(bytes) + " bytes");
    if (h.bitsPerSample != 1) {
        sink.Error(at + kBitsPerSample, job, num, "bits per sample is " + Num(h.bitsPerSample) + ", not 1");
        ok = false;
    }
    if (h.planes != 1 && h.planes != 2)
        sink.Error(at + kPlanes, job, num, "planes is " + Num(h.planes) + ", not 1 or 2");
    else if (h.planes == 2 && h.height % 2 != 0)
        sink.Warn(at + kPlanes, job, num,
                  "twin-colour page of " + Num(h.height) + " lines can't hold two equal planes");
    if (h.collateType == 1)
        sink.Error(at + kCollate, job, num, "collate type is 1 (written as 0, or as a copy-set marker above 1)");
    if (h.compressMode > 4) {
        sink.Error(at + kMode, job, num, "compression mode " + Num(h.compressMode) + " is unknown (0 to 4)");
        ok = false;
    }
    if (h.compressedSize == 0) {
        sink.Error(at + kCompressedSize, job, num, "page has no payload (compressed data size 0)");
        ok = false;
    }
    return ok;
}

void DecodePage(Page& page, const JobHeader* header, const Options& options, bool headerOk, Sink& sink) {
    const PageHeader& h = page.header;
    const int job = page.job, num = page.number;
    const uint64_t payloadAt = page.offset + kPageHeaderSize;
    page.lineBytes = static_cast<uint32_t>((static_cast<uint64_t>(h.width) + 7) / 8);
    if (!page.complete || !page.payloadKept) return;

    uint8_t* p = page.payload.data();
    size_t len = page.payload.size();
    const int mode = h.compressMode;
    if (mode == 3 || mode == 4) {
        if (IsBlank(p, len)) {
            page.blank = true;
            sink.Warn(payloadAt, job, num, "blank payload FF 02 without its checksum (the driver's debug blank page)");
        } else if (len < 4) {
            sink.Error(payloadAt, job, num, "payload of " + Num(len) + " bytes is shorter than its 4-byte checksum");
            return;
        } else {
            page.hasChecksum = true;
            page.storedChecksum = Le32(p + len - 4);
            len -= 4;
        }
    }
    if (IsBlank(p, len)) page.blank = true;
    if (!headerOk || !options.decodeImages) return;

    const uint64_t size = static_cast<uint64_t>(page.lineBytes) * h.height;
    const int order = header ? header->jbigOrder : 0;
    const int jopts = header ? header->jbigOptions : 8;
    if (page.blank) {
        page.image.assign(size, 0);
        page.decoded = true;
    } else if (mode == 0) {
        if (len != size)
            sink.Error(payloadAt, job, num,
                       "uncompressed payload holds " + Num(len) + " bytes, the " + Size(h.width, h.height) +
                           " image takes " + Num(size));
        else {
            page.image.assign(p, p + len);
            page.decoded = true;
        }
    } else if (mode == 1 || mode == 3) {
        uint8_t bih[kBihSize];
        BuildBih(h.width, h.height, order, jopts, bih);
        if (len >= kBihSize && std::memcmp(p, bih, kBihSize) == 0)
            sink.Error(payloadAt, job, num,
                       "payload starts with the JBIG header, which compression mode " + Num(mode) + " leaves out");
        else
            page.decoded = DecodeJbig(bih, p, len, payloadAt, page, sink);
    } else {
        if (len < kBihSize + 2)
            sink.Error(
                payloadAt, job, num,
                "payload of " + Num(len) + " bytes is too short for the JBIG header and data of mode " + Num(mode));
        else if (CheckOwnBih(p, payloadAt, page, header, sink))
            page.decoded = DecodeJbig(nullptr, p, len, payloadAt, page, sink);
    }
    if (!page.decoded) {
        page.image.clear();
        return;
    }

    const uint64_t dots = CountBlackDots(page.image.data(), page.image.size());
    page.countedBlackDots = dots;
    if (dots != h.blackDots) {
        std::string text = "page header counts " + Num(h.blackDots) + " black dots, the decoded image has " + Num(dots);
        // The debug blank page keeps the drawn page's count in its header.
        if (page.blank && dots == 0)
            sink.Warn(page.offset + pagehdr::kBlackDots, job, num, text + " (blank payload)");
        else
            sink.Error(page.offset + pagehdr::kBlackDots, job, num, text);
    }
    if (page.hasChecksum) {
        page.computedChecksum = SampledChecksum(page.image.data(), page.image.size(), h.width, h.height);
        page.checksumOk = page.computedChecksum == page.storedChecksum;
        if (!*page.checksumOk)
            sink.Error(payloadAt + page.payload.size() - 4, job, num,
                       "checksum " + Hex32(page.storedChecksum) + " in the payload, " + Hex32(page.computedChecksum) +
                           " computed from the decoded image");
    }
}

}  // namespace detail
}  // namespace zdec
