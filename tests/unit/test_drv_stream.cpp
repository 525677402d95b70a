// The printer data stream: page header bytes, the sampled checksum and the
// black-dot count, the payload of every compression mode (checked with
// JBIG-KIT's own decoder, the BIH rebuilt from the page header where the
// mode drops it), the encoder's growing buffer, failures and guard, the PJL
// job header and trailer with their names, and the writes through the
// spooler with partial, empty and failed writes.
#include "pdev.h"
#include "stream/jbig_encode.h"
#include "stream/stream.h"
#include "testroot.h"

#include "common/devmode.h"
#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "zplat/spooler.h"

#include <gtest/gtest.h>

extern "C" {
#include <jbig.h>
}

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

const std::string kUel = "\x1B%-12345X";

DWORD Le32(const BYTE* p) { return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24; }

// --- page images (1 = black) ---
struct Page {
    DWORD width = 0, height = 0, widthBytes = 0;
    Bytes bits;
};

Page MakePage(DWORD width, DWORD height, DWORD widthBytes = 0) {
    Page p;
    p.width = width;
    p.height = height;
    p.widthBytes = widthBytes ? widthBytes : (width + 7) / 8;
    p.bits.assign(size_t{p.widthBytes} * height, 0);
    return p;
}
Page White(DWORD w, DWORD h) { return MakePage(w, h); }
Page Black(DWORD w, DWORD h) {
    Page p = MakePage(w, h);
    std::fill(p.bits.begin(), p.bits.end(), 0xFF);
    return p;
}
Page Checkerboard(DWORD w, DWORD h) {
    Page p = MakePage(w, h);
    for (DWORD y = 0; y < h; ++y)
        for (DWORD b = 0; b < p.widthBytes; ++b) p.bits[size_t{y} * p.widthBytes + b] = (y & 1) ? 0x55 : 0xAA;
    return p;
}
Page Random(DWORD w, DWORD h, unsigned seed) {
    Page p = MakePage(w, h);
    std::mt19937 gen(seed);
    for (auto& b : p.bits) b = static_cast<BYTE>(gen());
    return p;
}
// Text-like content: black runs on a white page.
Page Strokes(DWORD w, DWORD h) {
    Page p = MakePage(w, h);
    std::mt19937 gen(7);
    for (DWORD y = 0; y < h; ++y) {
        if ((y / 12) % 3 == 2) continue;
        for (DWORD b = 0; b < p.widthBytes; ++b)
            if (gen() % 5 == 0) p.bits[size_t{y} * p.widthBytes + b] = static_cast<BYTE>(gen());
    }
    return p;
}

// The page as the printer sees it: bits past the width don't exist.
Bytes Visible(const Page& p) {
    const DWORD packed = (p.width + 7) / 8;
    Bytes out(size_t{packed} * p.height);
    const BYTE mask = (p.width % 8) ? static_cast<BYTE>(0xFF << (8 - p.width % 8)) : 0xFF;
    for (DWORD y = 0; y < p.height; ++y) {
        std::memcpy(&out[size_t{y} * packed], &p.bits[size_t{y} * p.widthBytes], packed);
        out[size_t{y} * packed + packed - 1] &= mask;
    }
    return out;
}

PRNT_PAGE PageOf(const Page& p, DWORD mode) {
    PRNT_PAGE page{};
    page.bits = p.bits.data();
    page.width = p.width;
    page.height = p.height;
    page.widthBytes = p.widthBytes;
    page.pageIndex = 1;
    page.compressMode = mode;
    page.jbigOrder = PJL_JBIG_ORDER;
    page.jbigOptions = PJL_JBIG_OPTIONS;
    page.paperCode = 2;
    page.mediaCode = 8;
    page.trayCode = 14;
    page.planes = 1;
    return page;
}

// --- JBIG-KIT's decoder, fed as the printer would be ---
// The BIH the printer rebuilds from the page header and the job header's
// JBIG comment when the mode drops it.
Bytes RebuiltBih(DWORD width, DWORD height) {
    Bytes b = {0, 0, 1, 0};
    for (DWORD v : {width, height, height})
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<BYTE>(v >> s));
    b.insert(b.end(), {0, 0, 0, 8});
    return b;
}

struct Decoded {
    bool ok = false;
    unsigned long width = 0, height = 0;
    Bytes image;
};
Decoded JbigDecode(Bytes bie) {
    Decoded d;
    jbg_dec_state s;
    jbg_dec_init(&s);
    size_t used = 0;
    const int rc = jbg_dec_in(&s, bie.data(), bie.size(), &used);
    if (rc == JBG_EOK) {
        d.ok = true;
        d.width = jbg_dec_getwidth(&s);
        d.height = jbg_dec_getheight(&s);
        const unsigned char* img = jbg_dec_getimage(&s, 0);
        d.image.assign(img, img + jbg_dec_getsize(&s));
    }
    jbg_dec_free(&s);
    return d;
}

Bytes Payload(const PRNT_BLOCK& b) { return Bytes(b.data + PJL_PAGE_HEADER_BYTES, b.data + b.length); }

// Encodes and keeps the block's bytes.
struct Encoded {
    int rc = 0;
    Bytes header, payload;
    PJL_PAGEINFO info{};
};
Encoded Encode(const PRNT_PAGE& page) {
    Encoded e;
    PRNT_BLOCK block;
    e.rc = Prnt_EncodePage(&page, &block, nullptr, nullptr, nullptr);
    if (e.rc) {
        EXPECT_EQ(block.length, PJL_PAGE_HEADER_BYTES + block.payloadLength);
        EXPECT_EQ(block.header.compressedSize, block.payloadLength);
        e.header.assign(block.data, block.data + PJL_PAGE_HEADER_BYTES);
        e.payload = Payload(block);
        e.info = block.header;
    } else {
        EXPECT_EQ(block.mem, nullptr);
        EXPECT_EQ(block.length, 0u);
    }
    Prnt_FreeBlock(&block);
    return e;
}

// ==================== page header ====================

TEST(PageHeader, EveryByteAtItsOffset) {
    PJL_PAGEINFO page{};
    page.width = 4960;             // 0x1360
    page.height = 7008;            // 0x1B60
    page.imageSize = 620 * 7008;   // 0x00424C80
    page.compressedSize = 0x0001A2B3;
    page.blackDots = 0x01020304;
    page.paperCode = 2;
    page.mediaCode = 8;
    page.trayCode = 14;
    page.collateType = 51;
    page.bitsPerSample = 1;
    page.planes = 2;
    page.monoType = 1;
    page.compressMode = 3;
    const BYTE expected[34] = {
        0x1B, 0x45,              // 0: ESC E
        0x47, 0x44, 0x49, 0x00,  // 2: "GDI" 0
        0x60, 0x13, 0x00, 0x00,  // 6: width
        0x60, 0x1B, 0x00, 0x00,  // 10: height
        0x80, 0x4C, 0x42, 0x00,  // 14: image data size
        0xB3, 0xA2, 0x01, 0x00,  // 18: compressed data size
        0x04, 0x03, 0x02, 0x01,  // 22: black dots
        2,                       // 26: paper code
        8,                       // 27: media code
        14,                      // 28: tray code
        51,                      // 29: collate type
        1,                       // 30: bits per sample
        2,                       // 31: planes
        1,                       // 32: monochrome type
        3,                       // 33: compression mode
    };
    BYTE buffer[40];
    std::memset(buffer, 0xEE, sizeof buffer);
    DWORD len = 0;
    ASSERT_EQ(PJL_WritePageHeaderType2(&page, buffer, sizeof buffer, &len), 1);
    EXPECT_EQ(len, 34u);
    for (int i = 0; i < 34; ++i) EXPECT_EQ(buffer[i], expected[i]) << "offset " << i;
    EXPECT_EQ(buffer[34], 0xEE) << "nothing past the header";

    EXPECT_EQ(PJL_WritePageHeaderType2(&page, buffer, 33, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Prnt_EndPage(&page, buffer, &len), 1);
    EXPECT_EQ(len, 0u);
}

TEST(PageHeader, JobValuesBecomeHeaderValues) {
    EXPECT_EQ(PJL_HeaderTrayCode(PJL_SOURCE_AUTO), 0);
    EXPECT_EQ(PJL_HeaderTrayCode(14), 14);
    EXPECT_EQ(PJL_HeaderTrayCode(4), 4);
    EXPECT_EQ(PJL_HeaderCollateType(0), 0);
    EXPECT_EQ(PJL_HeaderCollateType(1), 0);
    EXPECT_EQ(PJL_HeaderCollateType(51), 51);
    EXPECT_EQ(PJL_HeaderCollateType(52), 52);

    // Through the encoder: an automatic tray and a plain collate type give 0.
    Page p = Checkerboard(64, 64);
    PRNT_PAGE page = PageOf(p, 1);
    page.trayCode = PJL_SOURCE_AUTO;
    page.collateType = 1;
    page.planes = 2;
    page.monoType = 1;
    Encoded e = Encode(page);
    ASSERT_EQ(e.rc, 1);
    EXPECT_EQ(e.header[28], 0);
    EXPECT_EQ(e.header[29], 0);
    EXPECT_EQ(e.header[30], 1);
    EXPECT_EQ(e.header[31], 2);
    EXPECT_EQ(e.header[32], 1);
    page.collateType = 52;
    EXPECT_EQ(Encode(page).header[29], 52);
}

TEST(PageHeader, BlankPayloads) {
    BYTE out[6];
    for (DWORD mode = 0; mode <= 4; ++mode) {
        const DWORD n = PJL_BlankPayload(mode, out);
        EXPECT_EQ(n, mode >= 3 ? 6u : 2u) << mode;
        EXPECT_EQ(out[0], 0xFF);
        EXPECT_EQ(out[1], 0x02);
        for (int i = 2; i < 6; ++i) EXPECT_EQ(out[i], 0) << mode;
    }
}

TEST(PageHeader, CompressionModeFromFeatures) {
    struct Case {
        DWORD mask;
        DWORD mode;
        SHORT feature7;
    };
    const Case cases[] = {
        {0x00, 1, 0},   // empty list
        {0x10, 3, 0},   // 5|
        {0x50, 0, 0},   // 5|8|: feature 8 wins
        {0x40, 0, 0},   // 8|
        {0x20, 1, 1},   // 7|
        {0x30, 3, 1},   // 5|7|
        {0x8F, 1, 0},   // 1..4 and 9 change nothing
        {0xFF, 0, 1},
    };
    for (const Case& c : cases) {
        SHORT f7 = -1;
        EXPECT_EQ(PJL_CompressModeFromFeatures(c.mask, &f7), c.mode) << std::hex << c.mask;
        EXPECT_EQ(f7, c.feature7) << std::hex << c.mask;
    }
    EXPECT_EQ(PJL_CompressModeFromFeatures(0x10, nullptr), 3u);
}

// ==================== checksum and black dots ====================

TEST(PageFacts, ChecksumSamplesOneByteInEvery32Rows) {
    // Width 12, height 70: step 1, rows 0, 32 and 64 at offsets 0, 32 and
    // 64, plus the last byte.
    Page narrow = MakePage(12, 70);
    for (size_t i = 0; i < narrow.bits.size(); ++i) narrow.bits[i] = static_cast<BYTE>(i + 1);
    EXPECT_EQ(DataPatternChkSum(narrow.bits.data(), 12, 70, narrow.bits.size()), 1u + 33u + 65u + 140u);

    // Width 40 (step 5), height 100: rows 0, 32, 64, 96 at columns 0, 2, 4,
    // 1: offsets 0, 162, 324, 481; last byte 499.
    Page wide = MakePage(40, 100);
    for (size_t i = 0; i < wide.bits.size(); ++i) wide.bits[i] = static_cast<BYTE>(i);
    EXPECT_EQ(DataPatternChkSum(wide.bits.data(), 40, 100, wide.bits.size()), 0u + 162u + 68u + 225u + 243u);

    // Bytes count as unsigned.
    Page black = Black(12, 70);
    EXPECT_EQ(DataPatternChkSum(black.bits.data(), 12, 70, black.bits.size()), 4u * 255u);

    // No image, or narrower than 8 pixels.
    EXPECT_EQ(DataPatternChkSum(nullptr, 12, 70, 140), 0u);
    Page tiny = Black(7, 70);
    EXPECT_EQ(DataPatternChkSum(tiny.bits.data(), 7, 70, tiny.bits.size()), 0u);
}

TEST(PageFacts, BlackDotsCountEveryOneBit) {
    std::mt19937 gen(3);
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 1001u}) {
        Bytes b(length);
        for (auto& x : b) x = static_cast<BYTE>(gen());
        DWORD naive = 0;
        for (BYTE x : b)
            for (int bit = 0; bit < 8; ++bit) naive += (x >> bit) & 1;
        EXPECT_EQ(Prnt_CountBlackDots(b.data(), b.size()), naive) << length;
    }
    Page black = Black(4960, 100);
    EXPECT_EQ(Prnt_CountBlackDots(black.bits.data(), black.bits.size()), 4960u * 100u);
    EXPECT_EQ(Prnt_CountBlackDots(nullptr, 10), 0u);
}

// ==================== compression modes ====================

TEST(CompressionModes, EachModeAsItIsDefined) {
    const Page p = Strokes(200, 150);
    const DWORD imageSize = p.widthBytes * p.height;
    const DWORD sum = DataPatternChkSum(p.bits.data(), p.width, p.height, imageSize);
    const DWORD dots = Prnt_CountBlackDots(p.bits.data(), imageSize);
    Encoded m[5];
    for (DWORD mode = 0; mode <= 4; ++mode) {
        m[mode] = Encode(PageOf(p, mode));
        ASSERT_EQ(m[mode].rc, 1) << mode;
        EXPECT_EQ(Le32(&m[mode].header[18]), m[mode].payload.size()) << mode;
        EXPECT_EQ(Le32(&m[mode].header[14]), imageSize) << mode;
        EXPECT_EQ(Le32(&m[mode].header[22]), dots) << mode;
        EXPECT_EQ(Le32(&m[mode].header[6]), 200u);
        EXPECT_EQ(Le32(&m[mode].header[10]), 150u);
        EXPECT_EQ(m[mode].header[33], mode);
    }
    // 0: the image itself.
    EXPECT_EQ(m[0].payload, p.bits);
    // 2: a whole image entity that decodes to the page, with the job's JBIG
    // parameters in its header.
    const Bytes& bie = m[2].payload;
    ASSERT_GT(bie.size(), 22u);
    EXPECT_EQ(Bytes(bie.begin(), bie.begin() + 20), RebuiltBih(200, 150));
    Decoded d = JbigDecode(bie);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 200u);
    EXPECT_EQ(d.height, 150u);
    EXPECT_EQ(d.image, Visible(p));
    // 1: the same without its 20-byte BIH, ending with SDNORM.
    EXPECT_EQ(m[1].payload, Bytes(bie.begin() + 20, bie.end()));
    EXPECT_EQ(m[1].payload[m[1].payload.size() - 2], 0xFF);
    EXPECT_EQ(m[1].payload.back(), 0x02);
    // 3 and 4: 1 and 2 with the checksum behind, little-endian.
    ASSERT_EQ(m[3].payload.size(), bie.size() - 20 + 4);  // JBIG output - 20 + 4
    ASSERT_EQ(m[4].payload.size(), bie.size() + 4);
    EXPECT_EQ(Bytes(m[3].payload.begin(), m[3].payload.end() - 4), m[1].payload);
    EXPECT_EQ(Bytes(m[4].payload.begin(), m[4].payload.end() - 4), bie);
    EXPECT_EQ(Le32(&*(m[3].payload.end() - 4)), sum);
    EXPECT_EQ(Le32(&*(m[4].payload.end() - 4)), sum);
    const BYTE* tail = &*(m[3].payload.end() - 6);
    EXPECT_EQ(tail[0], 0xFF);
    EXPECT_EQ(tail[1], 0x02);
}

TEST(CompressionModes, DrvBlankSendsAnEmptyStripeInEveryMode) {
    const Page p = Strokes(96, 64);
    for (DWORD mode = 0; mode <= 4; ++mode) {
        PRNT_PAGE page = PageOf(p, mode);
        page.drvBlank = 1;
        Encoded e = Encode(page);
        ASSERT_EQ(e.rc, 1);
        EXPECT_EQ(e.payload, (Bytes{0xFF, 0x02})) << mode;
        EXPECT_EQ(Le32(&e.header[18]), 2u);
        EXPECT_EQ(Le32(&e.header[22]), Prnt_CountBlackDots(p.bits.data(), p.bits.size()));
    }
}

TEST(CompressionModes, AnUnknownModeFailsThePage) {
    const Page p = Checkerboard(64, 64);
    EXPECT_EQ(Encode(PageOf(p, 5)).rc, 0);
    EXPECT_EQ(Encode(PageOf(p, 0xFFFFFFFFu)).rc, 0);
}

// ==================== JBIG round trip ====================

TEST(JbigRoundTrip, PagesDecodeToWhatWasEncoded) {
    struct Case {
        const char* what;
        Page page;
    };
    const Case cases[] = {
        {"white A4 width", White(4960, 320)},
        {"black", Black(640, 200)},
        {"checkerboard", Checkerboard(512, 256)},
        {"random", Random(800, 300, 11)},
        {"strokes", Strokes(1024, 400)},
        {"width not a whole byte", Random(203, 97, 5)},
        {"one pixel", Black(1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = c.page.bits;
        Encoded e = Encode(PageOf(c.page, COMPRESS_MODE_JBIG_NOBIH));
        ASSERT_EQ(e.rc, 1);
        EXPECT_EQ(c.page.bits, before) << "the page image is only read";
        Bytes bie = RebuiltBih(c.page.width, c.page.height);
        bie.insert(bie.end(), e.payload.begin(), e.payload.end());
        Decoded d = JbigDecode(bie);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, c.page.width);
        EXPECT_EQ(d.height, c.page.height);
        EXPECT_EQ(d.image, Visible(c.page));
    }
}

TEST(JbigRoundTrip, AWhitePageIsAnEmptyStripe) {
    Encoded e = Encode(PageOf(White(4960, 7008), COMPRESS_MODE_JBIG_NOBIH));
    ASSERT_EQ(e.rc, 1);
    EXPECT_EQ(e.payload, (Bytes{0xFF, 0x02}));
    EXPECT_EQ(Le32(&e.header[22]), 0u);
}

TEST(JbigRoundTrip, ANoisyPageLargerThanItsImage) {
    const Page p = Random(2400, 1200, 42);
    Encoded e = Encode(PageOf(p, COMPRESS_MODE_JBIG));
    ASSERT_EQ(e.rc, 1);
    EXPECT_GT(e.payload.size(), p.bits.size() + 2048) << "past the size a fixed buffer would have had";
    Decoded d = JbigDecode(e.payload);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.image, p.bits);
}

TEST(JbigRoundTrip, PaddingBitsAndBytesDontChangeTheStream) {
    // The same visible page with garbage past the width, and with extra
    // bytes at the end of every line, gives the same bytes.
    Page tight = Random(203, 60, 9);
    for (DWORD y = 0; y < tight.height; ++y) tight.bits[size_t{y} * tight.widthBytes + 25] &= 0xE0;
    Page noisy = tight;
    for (DWORD y = 0; y < noisy.height; ++y) noisy.bits[size_t{y} * noisy.widthBytes + 25] |= 0x1F;
    Page padded = MakePage(203, 60, 32);
    for (DWORD y = 0; y < padded.height; ++y) {
        std::memcpy(&padded.bits[size_t{y} * 32], &noisy.bits[size_t{y} * noisy.widthBytes], 26);
        for (DWORD b = 26; b < 32; ++b) padded.bits[size_t{y} * 32 + b] = 0xA5;
    }
    const Bytes reference = Encode(PageOf(tight, 2)).payload;
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(Encode(PageOf(noisy, 2)).payload, reference);
    EXPECT_EQ(Encode(PageOf(padded, 2)).payload, reference);
    // Mode 0 sends the lines as they are.
    EXPECT_EQ(Encode(PageOf(padded, 0)).payload, padded.bits);
}

// ==================== encoder failures and growing buffer ====================

TEST(EncoderFailure, NoRoomToGrowFailsWithoutLeavingBytes) {
    const Page p = Random(800, 300, 1);
    PRNT_OUTBUF out;
    ASSERT_EQ(Prnt_OutBufInit(&out, 64, 34, 4096), 1);
    EXPECT_EQ(Prnt_JbigEncode(p.bits.data(), p.width, p.height, p.widthBytes, 0, 8, TRUE, &out), -1);
    EXPECT_EQ(out.length, 34u) << "nothing of the broken encoding stays";
    EXPECT_TRUE(out.failed);
    Prnt_OutBufFree(&out);

    // With room it grows from a tiny start.
    ASSERT_EQ(Prnt_OutBufInit(&out, 64, 34), 1);
    const long long n = Prnt_JbigEncode(p.bits.data(), p.width, p.height, p.widthBytes, 0, 8, FALSE, &out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(out.length, 34u + static_cast<SIZE_T>(n));
    EXPECT_GE(out.capacity, out.length);
    Prnt_OutBufFree(&out);
}

TEST(EncoderFailure, PagesThatCantBeEncoded) {
    PRNT_OUTBUF out;
    ASSERT_EQ(Prnt_OutBufInit(&out, 1024, 0), 1);
    Page p = Checkerboard(64, 64);
    EXPECT_EQ(Prnt_JbigEncode(nullptr, 64, 64, 8, 0, 8, TRUE, &out), -1);
    EXPECT_EQ(Prnt_JbigEncode(p.bits.data(), 0, 64, 8, 0, 8, TRUE, &out), -1);
    EXPECT_EQ(Prnt_JbigEncode(p.bits.data(), 64, 0, 8, 0, 8, TRUE, &out), -1);
    EXPECT_EQ(Prnt_JbigEncode(p.bits.data(), 64, 64, 7, 0, 8, TRUE, &out), -1);  // lines too short
    EXPECT_EQ(out.length, 0u);
    Prnt_OutBufFree(&out);

    PRNT_PAGE page = PageOf(p, 1);
    page.widthBytes = 7;
    EXPECT_EQ(Encode(page).rc, 0);
    page = PageOf(p, 1);
    page.bits = nullptr;
    EXPECT_EQ(Encode(page).rc, 0);
    page = PageOf(p, 3);
    page.height = 0;
    EXPECT_EQ(Encode(page).rc, 0);
}

TEST(EncoderFailure, AppendsPastTheLimitFail) {
    PRNT_OUTBUF out;
    ASSERT_EQ(Prnt_OutBufInit(&out, 8, 4, 16), 1);
    const BYTE data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(Prnt_OutBufAppend(&out, data, 12), 1);
    EXPECT_EQ(out.length, 16u);
    EXPECT_EQ(std::memcmp(out.data + 4, data, 12), 0);
    EXPECT_EQ(Prnt_OutBufAppend(&out, data, 1), 0);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(Prnt_OutBufAppend(&out, data, 0), 0) << "a failed buffer stays failed";
    Prnt_OutBufFree(&out);
    EXPECT_EQ(out.mem, nullptr);
    EXPECT_EQ(Prnt_OutBufInit(&out, 32, 0, 16), 0) << "a start larger than the limit";
}

// ==================== the encoder guard ====================

struct CancelAfter {
    std::atomic<int> calls{0};
    int limit;
    static BOOL Check(void* self) {
        auto* c = static_cast<CancelAfter*>(self);
        return ++c->calls >= c->limit ? TRUE : FALSE;
    }
};

TEST(EncoderGuard, AWaitingPageSeesItsCancelWithinOneStep) {
    zt::FakeClockScope clock;
    ASSERT_EQ(Prnt_LockEncoder(nullptr, nullptr), 1);
    EXPECT_TRUE(Prnt_IsEncoderBusy());
    CancelAfter cancel;
    cancel.limit = 4;
    int rc = -1;
    std::thread waiter([&] { rc = Prnt_LockEncoder(CancelAfter::Check, &cancel); });
    waiter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cancel.calls.load(), 4);
    EXPECT_EQ(clock.clock.Slept(), 300u) << "three 100 ms steps before the fourth check gave up";
    EXPECT_TRUE(Prnt_IsEncoderBusy()) << "a cancelled wait doesn't take or free the guard";

    // A page that is encoded while the guard is held fails without a block.
    const Page p = Checkerboard(64, 64);
    PRNT_PAGE page = PageOf(p, 1);
    CancelAfter now;
    now.limit = 1;
    PRNT_BLOCK block;
    EXPECT_EQ(Prnt_EncodePage(&page, &block, nullptr, CancelAfter::Check, &now), 0);
    EXPECT_EQ(block.mem, nullptr);
    Prnt_UnlockEncoder();
    EXPECT_FALSE(Prnt_IsEncoderBusy());
}

TEST(EncoderGuard, OnePageAtATime) {
    zt::FakeClockScope clock;
    ASSERT_EQ(Prnt_LockEncoder(nullptr, nullptr), 1);
    // The second page polls until the first lets go; it never gets in
    // while the first holds the guard.
    std::atomic<bool> released{false};
    std::atomic<bool> gotItEarly{false};
    CancelAfter polls;
    polls.limit = 1 << 30;
    std::thread second([&] {
        if (Prnt_LockEncoder(CancelAfter::Check, &polls) == 1) {
            if (!released.load()) gotItEarly = true;
            Prnt_UnlockEncoder();
        }
    });
    while (polls.calls.load() < 3) std::this_thread::yield();
    released = true;
    Prnt_UnlockEncoder();
    second.join();
    EXPECT_FALSE(gotItEarly.load());
    EXPECT_FALSE(Prnt_IsEncoderBusy());

    // Pages encoded from several threads at once all come out whole.
    const Page p = Strokes(512, 256);
    const Bytes expected = Encode(PageOf(p, 2)).payload;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                PRNT_PAGE page = PageOf(p, 2);
                PRNT_BLOCK block;
                FLOAT seconds = 0;
                if (Prnt_EncodePage(&page, &block, &seconds, nullptr, nullptr) && Payload(block) == expected) ++good;
                Prnt_FreeBlock(&block);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 12);
}

// ==================== PJL names ====================

TEST(PjlNames, DocumentComment) {
    struct Case {
        std::u16string document;
        std::string comment;
    };
    const std::u16string n64(64, u'n');
    const std::u16string n65(65, u'n');
    const Case cases[] = {
        {u"C:\\docs\\Microsoft Word - plan.docx", "plan.docx"},
        {u"Microsoft Excel - Q3 - final.xlsx", "Q3 - final.xlsx"},
        {u"Microsoft Word", "Microsoft Word"},        // no " - " after it
        {u"notes - Microsoft", "notes - Microsoft"},  // " - " before, not after
        {u"\\\\server\\share\\report.txt", "report.txt"},
        {u"plain.txt", "plain.txt"},
        {n64, std::string(64, 'n')},
        {n65, std::string(63, 'n')},
        {u"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PJL_DocumentComment(c.document.c_str()), c.comment) << Utf16ToUtf8(c.document);
    EXPECT_EQ(PJL_DocumentComment(nullptr), "");
}

TEST(PjlNames, JobNameFromUserAndDocument) {
    EXPECT_EQ(PJL_JobName(u"abcdefghijklmnopq", u"x.txt"), "abcdefghijklmn:x.txt");
    EXPECT_EQ(PJL_JobName(u"alice", u"C:\\docs\\Microsoft Word - plan.docx"), "alice:plan.docx");
    EXPECT_EQ(PJL_JobName(u"", u"x.txt"), ":x.txt");
    const std::u16string longDoc(100, u'd');
    const std::string name = PJL_JobName(u"abcdefghijklmnopq", longDoc.c_str());
    EXPECT_EQ(name, "abcdefghijklmn:" + std::string(48, 'd'));  // 14 + 1 + 48 = 63
    EXPECT_EQ(PJL_JobName(u"bob", longDoc.c_str()).size(), 63u);
    // The job name goes out in UTF-8: é is one ANSI byte, two UTF-8 bytes.
    EXPECT_EQ(PJL_JobName(u"ren\u00e9", u"caf\u00e9.txt"), "ren\xC3\xA9:caf\xC3\xA9.txt");
}

TEST(PjlNames, NamesCantBreakThePjl) {
    struct Case {
        const char* what;
        std::u16string text;
        size_t max;
        std::string ansi;
    };
    const Case cases[] = {
        {"quotes", u"say \"hi\"", 512, "say _hi_"},
        {"line breaks", u"a\r\n@PJL SET COPIES=99", 512, "a__@PJL SET COPIES=99"},
        {"escape and UEL", u"x\x1B%-12345Xy", 512, "x_%-12345Xy"},
        {"delete and C1", u"a\x7F\u0085b", 512, "a__b"},
        {"tab", u"a\tb", 512, "a_b"},
        {"ANSI letter", u"caf\u00e9", 512, "caf\xE9"},
        {"not in the code page", u"\u6F22\u5B57", 512, "??"},
        {"surrogate pair is one character", u"a\U0001F600b", 512, "a?b"},
        {"cut at the limit", u"abcdef", 4, "abcd"},
    };
    for (const Case& c : cases) EXPECT_EQ(PJL_AnsiText(c.text, c.max), c.ansi) << c.what;

    const std::string job = PJL_JobName(u"ev\"il\r\n", u"doc\"\x1B.txt");
    EXPECT_EQ(job, "ev_il__:doc__.txt");
}

TEST(PjlNames, CutsKeepWholeCharactersInAMultiByteCodePage) {
    // A machine whose ANSI code page is UTF-8: three bytes per character.
    ::setenv("ZEP7K1_ACP", "65001", 1);
    const std::u16string doc(30, u'\u6F22');  // 90 bytes
    const std::string comment = PJL_DocumentComment(doc.c_str());
    EXPECT_EQ(comment.size(), 63u);  // 21 whole characters
    EXPECT_EQ(Utf8ToUtf16(comment), std::u16string(21, u'\u6F22'));
    const std::u16string user(10, u'\u00e9');  // 20 bytes
    const std::string job = PJL_JobName(user.c_str(), doc.c_str());
    EXPECT_LE(job.size(), 63u);
    EXPECT_EQ(Utf8ToUtf16(job), std::u16string(7, u'\u00e9') + u":" + std::u16string(16, u'\u6F22'));
    EXPECT_EQ(PJL_AnsiText(u"a\U0001F600", 4), "a") << "a four-byte character doesn't fit in three";
    ::unsetenv("ZEP7K1_ACP");
}

TEST(PjlNames, AnsiToUtf8IsBounded) {
    char buf[16] = "caf\xE9";
    EXPECT_EQ(MISC_AsciiToUTF8(buf, buf, sizeof buf), 1) << "in place";
    EXPECT_STREQ(buf, "caf\xC3\xA9");
    char small[5] = "keep";
    EXPECT_EQ(MISC_AsciiToUTF8("\xE9\xE9\xE9", small, sizeof small), 0) << "six bytes and the terminator don't fit";
    EXPECT_STREQ(small, "keep");
    EXPECT_EQ(MISC_AsciiToUTF8("", small, sizeof small), 0);
    EXPECT_STREQ(small, "keep");
    EXPECT_EQ(MISC_AsciiToUTF8("ab", small, 3), 1);
    EXPECT_STREQ(small, "ab");
}

// ==================== PJL header and trailer text ====================

PJL_JOBHEADER KnownJob() {
    PJL_JOBHEADER j;
    j.jobStamp = "1000123";
    j.waitTimeout = 300;
    j.document = "plan.docx";
    j.user = "alice";
    j.machine = "\\\\HOST";
    j.device = "Zep7k1";
    j.port = "IP_10.0.0.5";
    j.host = "10.0.0.5";
    j.localTime = SYSTEMTIME{2026, 1, 5, 2, 3, 4, 5, 6};
    j.jbigOrder = 0;
    j.jbigOptions = 8;
    j.jobName = "alice:plan.docx";
    j.accounting = false;
    j.tonerSaving = false;
    j.density = 4;
    j.paperSource = 14;
    j.duplexEnable = false;
    j.duplexMode = DMDUP_MANUAL;
    j.xResolution = 600;
    j.yResolution = 600;
    j.copies = 1;
    j.feature7 = false;
    j.bidi = true;
    j.firstPageOrientation = 1;
    j.nup = 1;
    return j;
}

TEST(PjlText, HeaderOfAKnownJob) {
    const std::string expected = "\x1B" "E" + kUel + "@PJL CANCEL\r\n@PJL EOJ\r\n" + kUel + kUel +
                                 "@PJL\r\n"
                                 "@PJL JOB NAME=\"1000123\"\r\n"
                                 "@PJL SET TIMEOUT=300\r\n"
                                 "@PJL COMMENT 1, 0, 0, 10\r\n"
                                 "@PJL COMMENT plan.docx\r\n"
                                 "@PJL COMMENT alice\r\n"
                                 "@PJL COMMENT \\\\HOST\r\n"
                                 "@PJL COMMENT Zep7k1\r\n"
                                 "@PJL COMMENT IP_10.0.0.5\r\n"
                                 "@PJL COMMENT 10.0.0.5\r\n"
                                 "@PJL COMMENT 2026/01/02\r\n"
                                 "@PJL COMMENT 03:04:05:06\r\n"
                                 "@PJL COMMENT JBIG,00,08\r\n"
                                 "@PJL SET JOBNAME=\"alice:plan.docx\"\r\n"
                                 "@PJL SET ECONOMODE=OFF\r\n"
                                 "@PJL SET DENSITY=4\r\n"
                                 "@PJL SET AUTOSELECT=OFF\r\n"
                                 "@PJL SET DUPLEX=OFF\r\n"
                                 "@PJL SET RESOLUTION=600\r\n"
                                 "@PJL SET COPIES=1\r\n"
                                 "@PJL SET MEDIASOURCE=TRAY1\r\n"
                                 "@PJL SET JUSTIFIED=LEFT\r\n"
                                 "@PJL SET MIRROR=OFF\r\n"
                                 "@PJL SET MARGINS=NORMAL\r\n"
                                 "@PJL SET BIDICOMM=ON\r\n"
                                 "@PJL SET ORIENTATION=PORTRAIT\r\n"
                                 "@PJL ENTER LANGUAGE=ZODID\r\n";
    EXPECT_EQ(PJL_BuildJobHeader(KnownJob()), expected);
}

// The lines between two markers of the header (both included).
std::string Lines(const std::string& text, const std::string& from, const std::string& to) {
    const size_t a = text.find(from);
    if (a == std::string::npos) return "<no " + from + ">";
    const size_t b = text.find(to, a);
    if (b == std::string::npos) return "<no " + to + ">";
    return text.substr(a, b + to.size() - a);
}

TEST(PjlText, ConditionalHeaderLines) {
    struct Case {
        const char* what;
        void (*change)(PJL_JOBHEADER&);
        const char* from;
        const char* to;
        const char* lines;
    };
    const Case cases[] = {
        {"accounting", [](PJL_JOBHEADER& j) {
             j.accounting = true;
             j.accountName = "acct";
             j.accountPassword = "pw";
         },
         "@PJL SET JOBNAME", "ECONOMODE",
         "@PJL SET JOBNAME=\"alice:plan.docx\"\r\n@PJL SET USERNAME=\"acct\"\r\n@PJL SET ACCTPASS=\"pw\"\r\n"
         "@PJL SET ECONOMODE"},
        {"toner saving", [](PJL_JOBHEADER& j) { j.tonerSaving = true; }, "@PJL SET ECONOMODE", "\r\n",
         "@PJL SET ECONOMODE=ON\r\n"},
        {"automatic source", [](PJL_JOBHEADER& j) { j.paperSource = 250; }, "@PJL SET AUTOSELECT", "\r\n",
         "@PJL SET AUTOSELECT=ON\r\n"},
        {"manual duplex is no duplex", [](PJL_JOBHEADER& j) { j.duplexEnable = true; }, "@PJL SET DUPLEX",
         "RESOLUTION", "@PJL SET DUPLEX=OFF\r\n@PJL SET RESOLUTION"},
        {"booklet", [](PJL_JOBHEADER& j) {
             j.duplexEnable = true;
             j.duplexMode = DMDUP_DUPLEX_BOOKLET;
         },
         "@PJL SET DUPLEX", "RESOLUTION", "@PJL SET DUPLEX=ON\r\n@PJL SET DUPLEXTYPE=BOOKLET\r\n@PJL SET RESOLUTION"},
        {"calendar", [](PJL_JOBHEADER& j) {
             j.duplexEnable = true;
             j.duplexMode = DMDUP_DUPLEX_CALENDER;
         },
         "@PJL SET DUPLEX", "RESOLUTION", "@PJL SET DUPLEX=ON\r\n@PJL SET DUPLEXTYPE=CALENDAR\r\n@PJL SET RESOLUTION"},
        {"booklet binding without a type", [](PJL_JOBHEADER& j) {
             j.duplexEnable = true;
             j.duplexMode = DMDUP_DUPLEX_WITH_BOOKLET;
         },
         "@PJL SET DUPLEX", "RESOLUTION", "@PJL SET DUPLEX=ON\r\n@PJL SET RESOLUTION"},
        {"type follows the mode even when duplex is off", [](PJL_JOBHEADER& j) { j.duplexMode = DMDUP_DUPLEX_BOOKLET; },
         "@PJL SET DUPLEX", "RESOLUTION", "@PJL SET DUPLEX=OFF\r\n@PJL SET DUPLEXTYPE=BOOKLET\r\n@PJL SET RESOLUTION"},
        {"1200 x 1200", [](PJL_JOBHEADER& j) {
             j.xResolution = 1200;
             j.yResolution = 1200;
         },
         "@PJL SET DUPLEX=OFF\r\n", "COPIES",
         "@PJL SET DUPLEX=OFF\r\n@PJL SET XRESOLUTION=1200\r\n@PJL SET YRESOLUTION=1200\r\n@PJL SET COPIES"},
        {"copies", [](PJL_JOBHEADER& j) { j.copies = 3; }, "@PJL SET COPIES", "\r\n", "@PJL SET COPIES=3\r\n"},
        {"no bidi", [](PJL_JOBHEADER& j) { j.bidi = false; }, "@PJL SET MARGINS", "ORIENTATION",
         "@PJL SET MARGINS=NORMAL\r\n@PJL SET BIDICOMM=OFF\r\n@PJL SET ORIENTATION"},
        {"feature 7, portrait", [](PJL_JOBHEADER& j) { j.feature7 = true; }, "@PJL SET MARGINS", "ZODID",
         "@PJL SET MARGINS=NORMAL\r\n@PJL SET IMPR=1\r\n@PJL SET BIDICOMM=ON\r\n@PJL SET ORIENTATION=PORTRAIT\r\n"
         "@PJL ENTER LANGUAGE=ZODID"},
        {"feature 7, landscape", [](PJL_JOBHEADER& j) {
             j.feature7 = true;
             j.firstPageOrientation = 2;
         },
         "@PJL SET ORIENTATION", "\r\n", "@PJL SET ORIENTATION=LANDSCAPE\r\n"},
        {"feature 7, portrait 2-up", [](PJL_JOBHEADER& j) {
             j.feature7 = true;
             j.nup = 2;
         },
         "@PJL SET ORIENTATION", "\r\n", "@PJL SET ORIENTATION=LANDSCAPE\r\n"},
        {"feature 7, landscape 2-up", [](PJL_JOBHEADER& j) {
             j.feature7 = true;
             j.nup = 2;
             j.firstPageOrientation = 2;
         },
         "@PJL SET ORIENTATION", "\r\n", "@PJL SET ORIENTATION=PORTRAIT\r\n"},
        {"feature 7, landscape 4-up", [](PJL_JOBHEADER& j) {
             j.feature7 = true;
             j.nup = 4;
             j.firstPageOrientation = 2;
         },
         "@PJL SET ORIENTATION", "\r\n", "@PJL SET ORIENTATION=LANDSCAPE\r\n"},
        {"no feature 7, landscape", [](PJL_JOBHEADER& j) { j.firstPageOrientation = 2; }, "@PJL SET MARGINS",
         "ORIENTATION", "@PJL SET MARGINS=NORMAL\r\n@PJL SET BIDICOMM=ON\r\n@PJL SET ORIENTATION"},
    };
    for (const Case& c : cases) {
        PJL_JOBHEADER j = KnownJob();
        c.change(j);
        const std::string text = PJL_BuildJobHeader(j);
        EXPECT_EQ(Lines(text, c.from, c.to), c.lines) << c.what;
        if (std::string(c.what).rfind("no feature 7", 0) == 0) {
            EXPECT_EQ(text.find("IMPR"), std::string::npos);
            EXPECT_NE(text.find("ORIENTATION=PORTRAIT"), std::string::npos);
        }
    }
}

TEST(PjlText, HeaderFieldsAreCleanedOnTheWayOut) {
    PJL_JOBHEADER j = KnownJob();
    j.jobName = "a\"b\r\nc";
    j.user = "x\x1B%-12345Xy";
    j.accounting = true;
    j.accountName = "n\"";
    j.accountPassword = "p\r\n@PJL";
    const std::string text = PJL_BuildJobHeader(j);
    EXPECT_NE(text.find("@PJL SET JOBNAME=\"a_b__c\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("@PJL COMMENT x_%-12345Xy\r\n"), std::string::npos);
    EXPECT_NE(text.find("@PJL SET USERNAME=\"n_\"\r\n@PJL SET ACCTPASS=\"p__@PJL\"\r\n"), std::string::npos);
    // Only the three UELs of the first lines.
    size_t uels = 0;
    for (size_t at = text.find(kUel); at != std::string::npos; at = text.find(kUel, at + 1)) ++uels;
    EXPECT_EQ(uels, 3u);
}

TEST(PjlText, TrailerCountsSheets) {
    const std::string expected = "\x1B" "E" + kUel +
                                 "@PJL\r\n"
                                 "@PJL COMMENT plan.docx\r\n"
                                 "@PJL COMMENT TOTAL,3,PAGES\r\n"
                                 "@PJL SET TIMEOUT=5\r\n"
                                 "@PJL EOJ\r\n" +
                                 kUel;
    EXPECT_EQ(PJL_BuildJobTrailer("plan.docx", 5, 2), expected) << "five pages 2-up are three sheets";
    struct Case {
        DWORD pages, nup;
        const char* total;
    };
    const Case cases[] = {{4, 2, "TOTAL,2,"}, {1, 4, "TOTAL,1,"}, {9, 4, "TOTAL,3,"}, {7, 1, "TOTAL,7,"},
                          {0, 2, "TOTAL,0,"}, {3, 0, "TOTAL,3,"}};
    for (const Case& c : cases)
        EXPECT_NE(PJL_BuildJobTrailer("d", c.pages, c.nup).find(c.total), std::string::npos) << c.pages << "/" << c.nup;
    EXPECT_NE(PJL_BuildJobTrailer("a\r\nb", 1, 1).find("@PJL COMMENT a__b\r\n"), std::string::npos);
}

// ==================== writes through the spooler ====================

// A scripted WritePrinter: each call takes at most `chunk` bytes, and the
// script decides per call what happens.
struct FakeSpooler {
    enum Step { kWrite, kZero, kFail, kFailPartial, kCancelled, kOverReport };
    std::vector<Step> script;  // used in order; kWrite once it runs out
    Step after = kWrite;
    DWORD chunk = 0xFFFFFFFFu;
    size_t calls = 0;
    std::string stream;
};
FakeSpooler* g_fake = nullptr;

BOOL FakeWritePrinter(HANDLE, LPVOID data, DWORD size, LPDWORD written) {
    FakeSpooler& f = *g_fake;
    const FakeSpooler::Step step = f.calls < f.script.size() ? f.script[f.calls] : f.after;
    ++f.calls;
    *written = 0;
    const DWORD n = std::min(size, f.chunk);
    switch (step) {
    case FakeSpooler::kWrite:
        f.stream.append(static_cast<const char*>(data), n);
        *written = n;
        return TRUE;
    case FakeSpooler::kZero:
        return TRUE;
    case FakeSpooler::kFail:
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    case FakeSpooler::kFailPartial:
        f.stream.append(static_cast<const char*>(data), std::min<DWORD>(n, 3));
        *written = std::min<DWORD>(n, 3);
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    case FakeSpooler::kCancelled:
        SetLastError(ERROR_PRINT_CANCELLED);
        return FALSE;
    case FakeSpooler::kOverReport:
        *written = size + 1;
        return TRUE;
    }
    return FALSE;
}

class WriteWithRetry : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake;
        Prnt_SetWritePrinterHook(FakeWritePrinter);
        for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('A' + i % 26));
    }
    void TearDown() override {
        Prnt_SetWritePrinterHook(nullptr);
        g_fake = nullptr;
    }
    int Write(DWORD* written) {
        return ENGWRITEPRINTER(reinterpret_cast<HANDLE>(1), data.data(), static_cast<DWORD>(data.size()), written);
    }
    zt::FakeClockScope clock;
    FakeSpooler fake;
    std::string data;
};

TEST_F(WriteWithRetry, PartialWritesGoOnWhereTheyStopped) {
    fake.chunk = 7;
    DWORD written = 0;
    EXPECT_EQ(Write(&written), 1);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(fake.stream, data);
    EXPECT_EQ(fake.calls, 15u);
    EXPECT_EQ(clock.clock.Slept(), 0u) << "progress is no failure";
}

TEST_F(WriteWithRetry, AFailureThatWroteSomeBytesDoesntRepeatThem) {
    fake.chunk = 40;
    fake.script = {FakeSpooler::kWrite, FakeSpooler::kFailPartial, FakeSpooler::kFail};
    DWORD written = 0;
    EXPECT_EQ(Write(&written), 1);
    EXPECT_EQ(fake.stream, data);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(clock.clock.Slept(), 1000u);
}

TEST_F(WriteWithRetry, SuccessWithNothingWrittenIsAFailure) {
    fake.script = {FakeSpooler::kZero, FakeSpooler::kZero};
    DWORD written = 0;
    EXPECT_EQ(Write(&written), 1);
    EXPECT_EQ(fake.stream, data);
    EXPECT_EQ(clock.clock.Slept(), 1000u);

    // A spooler that never takes anything: five retries, then the end.
    fake = FakeSpooler{};
    fake.after = FakeSpooler::kZero;
    EXPECT_EQ(Write(&written), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fake.calls, 6u);
    EXPECT_EQ(clock.clock.Slept(), 1000u + 2500u);
}

TEST_F(WriteWithRetry, RetriesAreCountedInARow) {
    // Four failures, progress, four failures again: never five in a row.
    fake.chunk = 50;
    fake.script = {FakeSpooler::kFail, FakeSpooler::kFail, FakeSpooler::kFail, FakeSpooler::kFail,
                   FakeSpooler::kWrite, FakeSpooler::kFail, FakeSpooler::kFail, FakeSpooler::kFail,
                   FakeSpooler::kFail, FakeSpooler::kWrite};
    DWORD written = 0;
    EXPECT_EQ(Write(&written), 1);
    EXPECT_EQ(fake.stream, data);
    // Six failures in a row fail the write, with what got through reported.
    fake = FakeSpooler{};
    fake.chunk = 30;
    fake.script = {FakeSpooler::kWrite};
    fake.after = FakeSpooler::kFail;
    EXPECT_EQ(Write(&written), 0);
    EXPECT_EQ(written, 30u);
    EXPECT_EQ(fake.calls, 1u + 6u);
}

TEST_F(WriteWithRetry, ACancelledJobIsNotRetried) {
    fake.script = {FakeSpooler::kCancelled};
    DWORD written = 7;
    EXPECT_EQ(Write(&written), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fake.calls, 1u);
    EXPECT_EQ(clock.clock.Slept(), 0u);
}

TEST_F(WriteWithRetry, ASpoolerReportingTooMuchIsNotBelieved) {
    fake.script = {FakeSpooler::kOverReport};
    DWORD written = 0;
    EXPECT_EQ(Write(&written), 0);
    EXPECT_EQ(fake.calls, 1u);
    EXPECT_EQ(ENGWRITEPRINTER(nullptr, data.data(), 10, &written), 0);
    EXPECT_EQ(ENGWRITEPRINTER(reinterpret_cast<HANDLE>(1), nullptr, 10, &written), 0);
}

// A printer of this driver with a spooler job and a PDEV that writes into
// it, as the document control would set it up.
class StreamJob : public ::testing::Test {
protected:
    void SetUp() override {
        std::u16string name = u"Zep7k1", drv = u"Zep7k1drv.dll", ui = u"Zep7k1ui.dll", data = u"Zep7k1.ini",
                       pname = u"Office", port = u"NUL";
        DRIVER_INFO_3W di{};
        di.cVersion = 3;
        di.pName = name.data();
        di.pDriverPath = drv.data();
        di.pConfigFile = ui.data();
        di.pDataFile = data.data();
        ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di)));
        PRINTER_INFO_2W pi{};
        pi.pPrinterName = pname.data();
        pi.pPortName = port.data();
        pi.pDriverName = name.data();
        pi.Attributes = PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_ENABLE_BIDI;
        printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
        ASSERT_NE(printer, nullptr);
        std::u16string doc = u"C:\\docs\\Microsoft Word - plan.docx";
        DOC_INFO_1W info{doc.data(), nullptr, nullptr};
        job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
        ASSERT_NE(job, 0u);

        pdev = std::make_unique<PDEV>();
        pdev->hPrinter = printer;
        pdev->JobId = job;
        std::strcpy(pdev->JobStamp, "1000123");
        StringCchCopyW(pdev->pwDocName, PDEV_DOCNAME_CHARS, u"plan-from-startdoc.docx");
        StringCchCopyW(pdev->dm.dm.dmDeviceName, CCHDEVICENAME, u"Office");
        pdev->dm.dm.dmCopies = 2;
        Env_SetWord(pdev->dm.pdm.WaitTimeout, 300);
        StringCchCopyW(pdev->PortName, PDEV_PORTNAME_CHARS, u"NUL");
        pdev->JBig_order = 0;
        pdev->JBig_options = 8;
        pdev->density = 4;
        pdev->trayCode = 14;
        pdev->DuplexMode = DMDUP_MANUAL;
        pdev->resolution = 600;
        pdev->FirstPageOri = 1;
        pdev->NUP = 1;
        pdev->compressMode = 3;
    }
    void TearDown() override {
        Prnt_SetWritePrinterHook(nullptr);
        if (printer) ClosePrinter(printer);
    }
    std::string Stream() const { return zt::ReadFile(zplat::JobStreamPath(job)); }
    std::u16string JobField(LPWSTR JOB_INFO_1W::*field) {
        DWORD needed = 0;
        GetJobW(printer, job, 1, nullptr, 0, &needed);
        std::vector<uint64_t> buf((needed + 7) / 8);
        EXPECT_TRUE(GetJobW(printer, job, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed));
        auto* info = reinterpret_cast<JOB_INFO_1W*>(buf.data());
        return info->*field ? info->*field : u"";
    }
    DWORD JobStatus() {
        DWORD needed = 0;
        GetJobW(printer, job, 1, nullptr, 0, &needed);
        std::vector<uint64_t> buf((needed + 7) / 8);
        if (!GetJobW(printer, job, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed)) return 0;
        return reinterpret_cast<JOB_INFO_1W*>(buf.data())->Status;
    }
    // Encodes a page and sends it as the flush does.
    bool SendPage(const Page& p) {
        PRNT_PAGE page = PageOf(p, pdev->compressMode);
        PRNT_BLOCK block;
        if (!Prnt_EncodePage(&page, &block, &pdev->compressTime, nullptr, nullptr)) return false;
        const bool ok = Prnt_StartPage(pdev.get()) && Prnt_WritePortNoAlignment(pdev.get(), block.data, block.length);
        Prnt_FreeBlock(&block);
        return ok;
    }
    static DWORD Sum(const std::string& s) {
        DWORD sum = 0;
        for (char c : s) sum += static_cast<unsigned char>(c);
        return sum;
    }

    zt::TempRoot root;
    zt::FakeClockScope clock;
    HANDLE printer = nullptr;
    DWORD job = 0;
    std::unique_ptr<PDEV> pdev;
};

TEST_F(StreamJob, AWholeJobHeaderPagesTrailerAndTotals) {
    ASSERT_EQ(Prnt_OpenJob(pdev.get()), 1);
    EXPECT_TRUE(pdev->dwFlags & PDEV_JOB_OPENED);
    const size_t headerSize = Stream().size();
    ASSERT_EQ(Prnt_OpenJob(pdev.get()), 1);
    EXPECT_EQ(Stream().size(), headerSize) << "the job opens once";

    const std::string header = Stream();
    const std::string user = PJL_AnsiText(JobField(&JOB_INFO_1W::pUserName), 512);
    const std::string machine = PJL_AnsiText(JobField(&JOB_INFO_1W::pMachineName), 512);
    EXPECT_EQ(header.rfind("\x1B" "E" + kUel + "@PJL CANCEL\r\n", 0), 0u);
    EXPECT_NE(header.find("@PJL JOB NAME=\"1000123\"\r\n@PJL SET TIMEOUT=300\r\n"), std::string::npos);
    EXPECT_NE(header.find("@PJL COMMENT 1, 0, 0, 10\r\n@PJL COMMENT plan.docx\r\n@PJL COMMENT " + user +
                          "\r\n@PJL COMMENT " + machine + "\r\n@PJL COMMENT Office\r\n@PJL COMMENT NUL\r\n"
                          "@PJL COMMENT \r\n@PJL COMMENT 2026/01/02\r\n"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("@PJL SET JOBNAME=\"" + user.substr(0, 14) +
                          ":plan.docx\"\r\n"),
              std::string::npos);
    EXPECT_NE(header.find("@PJL SET COPIES=2\r\n"), std::string::npos);
    EXPECT_NE(header.find("@PJL SET BIDICOMM=ON\r\n"), std::string::npos);
    EXPECT_EQ(header.size() - header.rfind("@PJL ENTER LANGUAGE=ZODID\r\n"), 27u) << "the header ends the PJL";

    const Page pages[] = {Strokes(256, 128), White(256, 128), Random(64, 32, 8)};
    for (const Page& p : pages) ASSERT_TRUE(SendPage(p));
    pdev->epPageCount = 3;
    EXPECT_TRUE(pdev->dwFlags & PDEV_PAGE_OPENED);
    ASSERT_EQ(Prnt_CloseJob(pdev.get()), 1);
    EXPECT_FALSE(pdev->dwFlags & (PDEV_JOB_OPENED | PDEV_PAGE_OPENED));

    const std::string stream = Stream();
    EXPECT_EQ(pdev->JobSize, stream.size());
    EXPECT_EQ(pdev->JobChecksum, Sum(stream));
    // Walk the pages as the language monitor does: tag, then the
    // compressed size says where the page ends.
    size_t at = headerSize;
    for (const Page& p : pages) {
        ASSERT_LE(at + 34, stream.size());
        const BYTE* h = reinterpret_cast<const BYTE*>(stream.data() + at);
        EXPECT_EQ(std::string(stream.data() + at, 6), std::string("\x1B" "EGDI\0", 6));
        EXPECT_EQ(Le32(h + 6), p.width);
        EXPECT_EQ(Le32(h + 10), p.height);
        EXPECT_EQ(h[33], 3);
        at += 34 + Le32(h + 18);
    }
    const std::string trailer = stream.substr(at);
    EXPECT_EQ(trailer, PJL_BuildJobTrailer("plan.docx", 3, 1)) << "the trailer keeps the header's document name";
}

TEST_F(StreamJob, ACancelledJobGetsNoTrailer) {
    ASSERT_EQ(Prnt_OpenJob(pdev.get()), 1);
    ASSERT_TRUE(SendPage(Strokes(128, 64)));
    const std::string before = Stream();
    ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_EQ(Prnt_CloseJob(pdev.get()), 0);
    EXPECT_EQ(std::atomic_ref<DWORD>(pdev->ExitAllThread).load(), 1u);
    EXPECT_EQ(Stream(), before) << "the stream ends after the last page sent";
    EXPECT_EQ(Stream().find("TOTAL,"), std::string::npos);

    // A page written into the cancelled job fails at once, without retries,
    // and counts nothing.
    const DWORD size = pdev->JobSize;
    EXPECT_FALSE(SendPage(Strokes(128, 64)));
    EXPECT_EQ(pdev->JobSize, size);
    EXPECT_EQ(clock.clock.Slept(), 0u);
}

TEST_F(StreamJob, AWriteThatFailsForGoodCancelsTheJob) {
    ASSERT_EQ(Prnt_OpenJob(pdev.get()), 1);
    const DWORD headerSize = pdev->JobSize;
    // The spooler takes 10 bytes of the page and then nothing more.
    static std::atomic<int> calls;
    calls = 0;
    Prnt_SetWritePrinterHook([](HANDLE h, LPVOID data, DWORD, LPDWORD written) -> BOOL {
        if (calls++ == 0) return WritePrinter(h, data, 10, written);
        *written = 0;
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    });
    EXPECT_FALSE(SendPage(Strokes(128, 64)));
    Prnt_SetWritePrinterHook(nullptr);
    EXPECT_EQ(calls.load(), 1 + 6);
    EXPECT_EQ(pdev->JobSize, headerSize + 10) << "the totals count what was written";
    EXPECT_EQ(pdev->JobChecksum, Sum(Stream()));
    EXPECT_TRUE(JobStatus() & JOB_STATUS_DELETING);
    EXPECT_EQ(std::atomic_ref<DWORD>(pdev->ExitAllThread).load(), 1u);
    EXPECT_EQ(Prnt_CloseJob(pdev.get()), 0);
    EXPECT_EQ(Stream().find("TOTAL,"), std::string::npos);
}

TEST_F(StreamJob, AHeaderThatCantBeBuiltWritesNothing) {
    pdev->accountingEnable = 1;  // accounting without a name
    StringCchCopyW(pdev->ActPWD, PDEV_TEXT_CHARS, u"secret");
    EXPECT_EQ(Prnt_OpenJob(pdev.get()), 1);
    EXPECT_FALSE(pdev->dwFlags & PDEV_JOB_OPENED);
    EXPECT_EQ(Prnt_StartPage(pdev.get()), 0);
    EXPECT_EQ(Stream(), "");
    EXPECT_EQ(pdev->JobSize, 0u);

    StringCchCopyW(pdev->ActName, PDEV_TEXT_CHARS, u"acct");
    EXPECT_EQ(Prnt_StartPage(pdev.get()), 1) << "the page start writes the header itself";
    EXPECT_TRUE(pdev->dwFlags & PDEV_JOB_OPENED);
    EXPECT_NE(Stream().find("@PJL SET USERNAME=\"acct\"\r\n@PJL SET ACCTPASS=\"secret\"\r\n"), std::string::npos);
}

TEST_F(StreamJob, JobBuildHoldsHeaderAndTrailerBack) {
    pdev->JobBuildEnable = 1;
    EXPECT_EQ(Prnt_OpenJob(pdev.get()), 1);
    EXPECT_TRUE(pdev->dwFlags & PDEV_JOB_OPENED);
    EXPECT_EQ(Prnt_CloseJob(pdev.get()), 1);
    EXPECT_EQ(Stream(), "");

    // The flush document writes both.
    pdev->FlushJobBuildData = 1;
    EXPECT_EQ(Prnt_OpenJob(pdev.get()), 1);
    pdev->epPageCount = 1;
    EXPECT_EQ(Prnt_CloseJob(pdev.get()), 1);
    const std::string stream = Stream();
    EXPECT_NE(stream.find("@PJL ENTER LANGUAGE=ZODID\r\n"), std::string::npos);
    EXPECT_NE(stream.find("TOTAL,1,PAGES"), std::string::npos);
}

TEST_F(StreamJob, TheTrailerGoesOutEvenWithoutAHeader) {
    pdev->epPageCount = 5;
    pdev->NUP = 2;
    EXPECT_EQ(Prnt_CloseJob(pdev.get()), 1);
    EXPECT_EQ(Stream(), PJL_BuildJobTrailer("plan.docx", 5, 2));
}

TEST_F(StreamJob, WithoutTheSpoolersJobRecord) {
    // The job record can't be read: the document is the one the document
    // was started with, user and machine are empty.
    pdev->JobId = 0;
    ASSERT_EQ(Prnt_OpenJob(pdev.get()), 1);
    const std::string header = Stream();
    EXPECT_NE(header.find("@PJL COMMENT plan-from-startdoc.docx\r\n@PJL COMMENT \r\n@PJL COMMENT \r\n"
                          "@PJL COMMENT Office\r\n"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("@PJL SET JOBNAME=\":plan-from-startdoc.docx\"\r\n"), std::string::npos);
    pdev->epPageCount = 1;
    ASSERT_EQ(Prnt_CloseJob(pdev.get()), 1);
    EXPECT_EQ(Stream().substr(header.size()), PJL_BuildJobTrailer("plan-from-startdoc.docx", 1, 1));
}

TEST_F(StreamJob, WithoutAPrinterHandleTheStreamIsOnlyCounted) {
    pdev->hPrinter = nullptr;
    ASSERT_EQ(Prnt_OpenJob(pdev.get()), 1);
    EXPECT_TRUE(pdev->dwFlags & PDEV_JOB_OPENED);
    EXPECT_GT(pdev->JobSize, 200u);
    EXPECT_EQ(Stream(), "");
}

}  // namespace
