// An independent builder of printer data streams for the decoder's tests:
// job headers, page headers and trailers written byte by byte from the stream
// layout (every field at its literal offset), payloads made with JBIG-KIT's
// encoder called the way the driver calls it, and the language monitor's
// additions. Nothing here uses the decoder's own code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <jbig.h>
}

namespace zfix {

using Bytes = std::vector<uint8_t>;

inline const std::string kEscE = std::string("\x1b") + "E";
inline const std::string kUel = "\x1b%-12345X";
inline const std::string kCancel = kEscE + kUel + "@PJL CANCEL\r\n@PJL EOJ\r\n" + kUel;  // 43 bytes
inline const std::string kEndOfJob = kEscE + kUel + "@PJL EOJ\r\n" + kUel;               // 30 bytes
inline const std::string kCapability = kUel + "@PJL\r\n@PJL INFO CONFIG\r\n" + kUel;     // 42 bytes
inline const std::string kPreheat =
    kEscE + kUel + "@PJL WAKEUP\r\n@PJL PREHEAT\r\n@PJL SET TIMEOUT=5\r\n@PJL EOJ\r\n" + kUel;  // 77 bytes

inline std::string SpoolerJob(int count) {
    char line[64];
    std::snprintf(line, sizeof line, "@PJL SET SPOOLERJOB = %03d\r\n", count);
    return kUel + line + kUel;
}

struct HeaderSpec {
    std::string stamp = "4711042";
    int timeout = 300;
    std::string doc = "plan.docx", user = "alice", machine = "HOST1", device = "Zep7k1 Printer", port = "USB001",
                host = "";
    std::string date = "2024/05/06", time = "10:20:30:456";
    std::string jbig = "JBIG,00,08";
    std::string jobName = "alice:plan.docx";
    bool account = false;
    std::string accountName = "acct", accountPass = "secret";
    std::string economode = "OFF";
    int density = 4;
    std::string autoselect = "OFF";
    std::string duplex = "OFF";
    std::string duplexType;  // empty: no line
    int xres = 600, yres = 600;
    int copies = 1;
    bool impr = false;
    std::string bidi = "OFF";
    std::string orientation = "PORTRAIT";
};

// The job header, line by line in the driver's order.
inline std::string JobHeader(const HeaderSpec& h) {
    auto line = [](const std::string& s) { return s + "\r\n"; };
    std::string s = kEscE + kUel + "@PJL CANCEL\r\n@PJL EOJ\r\n" + kUel;  // reset, cancel anything pending
    s += kUel;
    s += "@PJL\r\n@PJL JOB NAME=\"" + h.stamp + "\"\r\n";
    s += line("@PJL SET TIMEOUT=" + std::to_string(h.timeout));
    s += line("@PJL COMMENT 1, 0, 0, 10");
    for (const std::string* c : {&h.doc, &h.user, &h.machine, &h.device, &h.port, &h.host})
        s += line("@PJL COMMENT " + *c);
    s += line("@PJL COMMENT " + h.date);
    s += line("@PJL COMMENT " + h.time);
    s += line("@PJL COMMENT " + h.jbig);
    s += line("@PJL SET JOBNAME=\"" + h.jobName + "\"");
    if (h.account) {
        s += line("@PJL SET USERNAME=\"" + h.accountName + "\"");
        s += line("@PJL SET ACCTPASS=\"" + h.accountPass + "\"");
    }
    s += line("@PJL SET ECONOMODE=" + h.economode);
    s += line("@PJL SET DENSITY=" + std::to_string(h.density));
    s += line("@PJL SET AUTOSELECT=" + h.autoselect);
    s += line("@PJL SET DUPLEX=" + h.duplex);
    if (!h.duplexType.empty()) s += line("@PJL SET DUPLEXTYPE=" + h.duplexType);
    if (h.xres == 600) {
        s += line("@PJL SET RESOLUTION=" + std::to_string(h.yres));
    } else {
        s += line("@PJL SET XRESOLUTION=" + std::to_string(h.xres));
        s += line("@PJL SET YRESOLUTION=" + std::to_string(h.yres));
    }
    s += line("@PJL SET COPIES=" + std::to_string(h.copies));
    s += line("@PJL SET MEDIASOURCE=TRAY1");
    s += line("@PJL SET JUSTIFIED=LEFT");
    s += line("@PJL SET MIRROR=OFF");
    s += line("@PJL SET MARGINS=NORMAL");
    if (h.impr) s += line("@PJL SET IMPR=1");
    s += line("@PJL SET BIDICOMM=" + h.bidi);
    s += line("@PJL SET ORIENTATION=" + h.orientation);
    s += line("@PJL ENTER LANGUAGE=ZODID");
    return s;
}

inline std::string JobTrailer(const std::string& doc, unsigned total) {
    return kEscE + kUel + "@PJL\r\n@PJL COMMENT " + doc + "\r\n@PJL COMMENT TOTAL," + std::to_string(total) +
           ",PAGES\r\n@PJL SET TIMEOUT=5\r\n@PJL EOJ\r\n" + kUel;
}

inline uint32_t LineBytes(uint32_t w) { return (w + 7) / 8; }

// A page-like 1-bit image (1 = black): a frame, some filled blocks and a
// few lines of "text" dots, padding bits clear.
inline Bytes MakeImage(uint32_t w, uint32_t h, uint32_t seed) {
    const uint32_t lb = LineBytes(w);
    Bytes img(static_cast<size_t>(lb) * h, 0);
    auto set = [&](uint32_t x, uint32_t y) {
        if (x < w && y < h) img[static_cast<size_t>(y) * lb + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    };
    uint32_t r = seed * 2654435761u + 12345;
    auto rnd = [&]() { return r = r * 1103515245u + 12345u, (r >> 8) & 0xFFFF; };
    for (uint32_t x = 0; x < w; ++x) set(x, 0), set(x, h - 1);
    for (uint32_t y = 0; y < h; ++y) set(0, y), set(w - 1, y);
    for (int k = 0; k < 6; ++k) {
        uint32_t x0 = rnd() % w, y0 = rnd() % h, bw = 1 + rnd() % (w / 4 + 1), bh = 1 + rnd() % (h / 4 + 1);
        for (uint32_t y = y0; y < y0 + bh; ++y)
            for (uint32_t x = x0; x < x0 + bw; ++x) set(x, y);
    }
    for (uint32_t y = 4; y + 3 < h; y += 9)
        for (uint32_t x = 3; x < w; ++x)
            if (rnd() % 3 == 0) set(x, y + rnd() % 3);
    return img;
}

inline uint64_t Popcount(const Bytes& b) {
    uint64_t n = 0;
    for (uint8_t v : b) n += static_cast<uint64_t>(__builtin_popcount(v));
    return n;
}

// The sampled checksum as the page encoding describes it: step = width / 8;
// every 32nd row r adds the byte at r * step + r mod step; the last byte of
// the image is added at the end.
inline uint32_t PageChecksum(const Bytes& img, uint32_t w, uint32_t h) {
    const uint32_t step = w / 8;
    if (img.empty() || step == 0) return 0;
    uint32_t sum = 0;
    for (uint32_t row = 0; row < h; ++row)
        if (row % 32 == 0) sum += img[static_cast<size_t>(row) * step + row % step];
    return sum + img.back();
}

// The whole bi-level image entity, BIH included, from JBIG-KIT's encoder with
// the driver's settings: one plane, no resolution reduction, order 0, typical
// prediction, one stripe of the page height, no AT movement.
inline Bytes JbigEncode(const Bytes& image, uint32_t w, uint32_t h) {
    Bytes copy = image;  // the encoder clears padding bits in place
    unsigned char* planes[1] = {copy.data()};
    Bytes out;
    jbg_enc_state s;
    jbg_enc_init(
        &s, w, h, 1, planes,
        [](unsigned char* start, size_t len, void* file) {
            auto* v = static_cast<Bytes*>(file);
            v->insert(v->end(), start, start + len);
        },
        &out);
    jbg_enc_layers(&s, 0);
    jbg_enc_options(&s, 0, JBG_TPBON, h, 0, 0);
    jbg_enc_out(&s);
    jbg_enc_free(&s);
    return out;
}

inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
inline uint32_t GetLe32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The payload of compression mode 0..4.
inline Bytes Payload(int mode, const Bytes& image, uint32_t w, uint32_t h) {
    if (mode == 0) return image;
    Bytes bie = JbigEncode(image, w, h);
    Bytes p = (mode == 1 || mode == 3) ? Bytes(bie.begin() + 20, bie.end()) : bie;
    if (mode == 3 || mode == 4) {
        p.resize(p.size() + 4);
        PutLe32(p, p.size() - 4, PageChecksum(image, w, h));
    }
    return p;
}

struct PageFields {
    uint32_t width = 0, height = 0, imageSize = 0, compressedSize = 0, blackDots = 0;
    uint8_t paper = 9, media = 1, tray = 14, collate = 0, bitsPerSample = 1, planes = 1, monoType = 0, mode = 3;
};

// The 34-byte page header, each field at its offset in the layout table.
inline Bytes PageHeader(const PageFields& f) {
    Bytes b(34, 0);
    b[0] = 0x1B;  // reset: ESC "E"
    b[1] = 0x45;
    b[2] = 'G';  // tag "GDI" and a zero byte
    b[3] = 'D';
    b[4] = 'I';
    b[5] = 0;
    PutLe32(b, 6, f.width);
    PutLe32(b, 10, f.height);
    PutLe32(b, 14, f.imageSize);
    PutLe32(b, 18, f.compressedSize);
    PutLe32(b, 22, f.blackDots);
    b[26] = f.paper;
    b[27] = f.media;
    b[28] = f.tray;
    b[29] = f.collate;
    b[30] = f.bitsPerSample;
    b[31] = f.planes;
    b[32] = f.monoType;
    b[33] = f.mode;
    return b;
}

struct PageSpec {
    uint32_t width = 64, height = 64;
    int mode = 3;
    uint32_t seed = 1;
    bool blank = false;  // the driver's blank payload: FF 02 (+ zero checksum in modes 3, 4)
    PageFields fields;   // width, height, sizes and dots are filled in
    Bytes image;         // when not empty: the page image (height x LineBytes(width)) in place of the seeded one
};

inline Bytes PageBlock(const PageSpec& spec, Bytes* imageOut = nullptr) {
    PageFields f = spec.fields;
    f.width = spec.width;
    f.height = spec.height;
    f.mode = static_cast<uint8_t>(spec.mode);
    f.imageSize = LineBytes(spec.width) * spec.height;
    Bytes image = spec.blank            ? Bytes(f.imageSize, 0)
                  : !spec.image.empty() ? spec.image
                                        : MakeImage(spec.width, spec.height, spec.seed);
    Bytes payload;
    if (spec.blank) {
        payload = {0xFF, 0x02};
        if (spec.mode == 3 || spec.mode == 4) payload.insert(payload.end(), 4, 0);
    } else {
        payload = Payload(spec.mode, image, spec.width, spec.height);
    }
    f.compressedSize = static_cast<uint32_t>(payload.size());
    f.blackDots = static_cast<uint32_t>(Popcount(image));
    Bytes b = PageHeader(f);
    b.insert(b.end(), payload.begin(), payload.end());
    if (imageOut) *imageOut = image;
    return b;
}

// A stream being put together, with the offset of every page block.
struct StreamBuilder {
    Bytes bytes;
    std::vector<size_t> pageAt;
    std::vector<Bytes> images;
    StreamBuilder& Text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    StreamBuilder& Page(const PageSpec& spec) {
        Bytes image;
        Bytes block = PageBlock(spec, &image);
        pageAt.push_back(bytes.size());
        images.push_back(image);
        bytes.insert(bytes.end(), block.begin(), block.end());
        return *this;
    }
    std::string Str() const { return std::string(bytes.begin(), bytes.end()); }
};

}  // namespace zfix
