// The stream decoder against independently built streams: page header
// fields at their offsets, every compression mode, the sampled checksum,
// blank payloads, the language monitor's additions, feeding in pieces,
// a table of corruptions and every truncation, limits, the driver totals,
// and the PNG and JSON output.
#include "stream_fixture.h"
#include "testroot.h"
#include "zdecode/stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

namespace {

using zfix::Bytes;
using zfix::PageSpec;
using zfix::StreamBuilder;

zdec::Stream Decode(const Bytes& b, const zdec::Options& o = {}) { return zdec::DecodeStream(b.data(), b.size(), o); }

zdec::Stream DecodeInPieces(const Bytes& b, const std::vector<size_t>& sizes, const zdec::Options& o = {}) {
    zdec::Parser p(o);
    size_t i = 0, k = 0;
    while (i < b.size()) {
        size_t n = std::min(b.size() - i, sizes[k++ % sizes.size()]);
        p.Feed(b.data() + i, n);
        i += n;
    }
    p.Finish();
    return std::move(p.Result());
}

std::string AllMessages(const zdec::Stream& s) {
    std::string m;
    for (const auto& p : s.problems) m += (p.severity == zdec::Severity::Error ? "E " : "W ") + p.Message() + "\n";
    return m;
}

bool HasError(const zdec::Stream& s, const std::string& part) {
    for (const auto& p : s.problems)
        if (p.severity == zdec::Severity::Error && p.text.find(part) != std::string::npos) return true;
    return false;
}

bool HasWarning(const zdec::Stream& s, const std::string& part) {
    for (const auto& p : s.problems)
        if (p.severity == zdec::Severity::Warning && p.text.find(part) != std::string::npos) return true;
    return false;
}

std::vector<zdec::UnitKind> Kinds(const zdec::Stream& s) {
    std::vector<zdec::UnitKind> k;
    for (const auto& u : s.units) k.push_back(u.kind);
    return k;
}

// A good one-job stream: header, two mode-3 pages, trailer.
StreamBuilder GoodJob(int mode = 3) {
    StreamBuilder b;
    b.Text(zfix::JobHeader({}));
    PageSpec a;
    a.mode = mode;
    a.seed = 1;
    PageSpec c = a;
    c.seed = 2;
    c.width = 96;
    c.height = 40;
    b.Page(a).Page(c).Text(zfix::JobTrailer("plan.docx", 2));
    return b;
}

// ---- Layout -----------------------------------------------------------------

TEST(DecodePageHeader, EveryFieldAtItsOffset) {
    StreamBuilder b;
    PageSpec p;
    p.mode = 4;
    p.width = 72;
    p.height = 33;
    p.fields.paper = 0x1A;
    p.fields.media = 0x2B;
    p.fields.tray = 0;
    p.fields.collate = 52;
    p.fields.planes = 1;
    p.fields.monoType = 0x3C;
    zfix::HeaderSpec h;
    h.autoselect = "ON";  // tray 0
    b.Text(zfix::JobHeader(h)).Page(p).Text(zfix::JobTrailer("plan.docx", 1));
    const Bytes raw(b.bytes.begin() + static_cast<long>(b.pageAt[0]),
                    b.bytes.begin() + static_cast<long>(b.pageAt[0]) + 34);

    auto s = Decode(b.bytes);
    ASSERT_TRUE(s.Ok()) << AllMessages(s);
    ASSERT_EQ(s.jobs.size(), 1u);
    ASSERT_EQ(s.jobs[0].pages.size(), 1u);
    const auto& pg = s.jobs[0].pages[0];
    const auto& f = pg.header;
    EXPECT_EQ(pg.offset, b.pageAt[0]);
    EXPECT_EQ(f.reset[0], 0x1B);
    EXPECT_EQ(f.reset[1], 0x45);
    EXPECT_EQ(std::memcmp(f.tag, "GDI\0", 4), 0);
    EXPECT_EQ(f.width, zfix::GetLe32(raw, 6));
    EXPECT_EQ(f.width, 72u);
    EXPECT_EQ(f.height, 33u);
    EXPECT_EQ(f.imageDataSize, 9u * 33u);
    EXPECT_EQ(f.compressedSize, zfix::GetLe32(raw, 18));
    EXPECT_EQ(f.compressedSize, s.units[1].length - 34);  // the block is 34 bytes plus the payload
    EXPECT_EQ(f.blackDots, zfix::Popcount(b.images[0]));
    EXPECT_EQ(f.paperCode, 0x1A);
    EXPECT_EQ(f.mediaCode, 0x2B);
    EXPECT_EQ(f.trayCode, 0);
    EXPECT_EQ(f.collateType, 52);
    EXPECT_EQ(f.bitsPerSample, 1);
    EXPECT_EQ(f.planes, 1);
    EXPECT_EQ(f.monoType, 0x3C);
    EXPECT_EQ(f.compressMode, 4);
    // The decoder's named offsets are the layout's.
    EXPECT_EQ(raw[zdec::pagehdr::kPaper], 0x1A);
    EXPECT_EQ(raw[zdec::pagehdr::kMonoType], 0x3C);
    EXPECT_EQ(zfix::GetLe32(raw, zdec::pagehdr::kCompressedSize), f.compressedSize);
    EXPECT_EQ(zfix::GetLe32(raw, zdec::pagehdr::kBlackDots), f.blackDots);
}

TEST(DecodeHeader, LinesAsKeysAndValues) {
    auto s = Decode(GoodJob().bytes);
    ASSERT_TRUE(s.Ok()) << AllMessages(s);
    const auto& lines = s.jobs[0].header->lines;
    auto find = [&](const std::string& key) -> const zdec::PjlLine* {
        for (const auto& l : lines)
            if (l.key == key) return &l;
        return nullptr;
    };
    ASSERT_TRUE(find("TIMEOUT"));
    EXPECT_EQ(find("TIMEOUT")->command, "SET");
    EXPECT_EQ(find("TIMEOUT")->value, "300");
    EXPECT_EQ(find("NAME")->command, "JOB");
    EXPECT_EQ(find("NAME")->value, "4711042");
    EXPECT_EQ(find("JOBNAME")->value, "alice:plan.docx");
    EXPECT_EQ(find("LANGUAGE")->value, "ZODID");
    EXPECT_EQ(lines.front().text, "@PJL CANCEL");
    EXPECT_EQ(s.jobs[0].header->document, "plan.docx");
    EXPECT_EQ(s.jobs[0].header->offset, 0u);
    EXPECT_EQ(s.jobs[0].header->length, zfix::JobHeader({}).size());
    EXPECT_EQ(zfix::JobHeader({}).compare(0, 43, zfix::kCancel), 0);
    auto comment = zdec::ParsePjlLine(0, "@PJL COMMENT 1, 0, 0, 10");
    EXPECT_EQ(comment.command, "COMMENT");
    EXPECT_EQ(comment.value, "1, 0, 0, 10");
    auto spaced = zdec::ParsePjlLine(0, "@PJL SET SPOOLERJOB = 002");
    EXPECT_EQ(spaced.key, "SPOOLERJOB");
    EXPECT_EQ(spaced.value, "002");
}

// ---- Compression modes ---------------------------------------------------

TEST(DecodeModes, EveryModeGivesTheImageBack) {
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{64, 64}, {203, 77}, {8, 1}, {4960, 70}};
    for (int mode = 0; mode <= 4; ++mode) {
        for (const Size& sz : sizes) {
            StreamBuilder b;
            PageSpec p;
            p.mode = mode;
            p.width = sz.w;
            p.height = sz.h;
            p.seed = static_cast<uint32_t>(mode * 10 + sz.w);
            b.Text(zfix::JobHeader({})).Page(p).Text(zfix::JobTrailer("plan.docx", 1));
            auto s = Decode(b.bytes);
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(sz.w) + " x " + std::to_string(sz.h));
            ASSERT_TRUE(s.Ok()) << AllMessages(s);
            EXPECT_TRUE(s.problems.empty()) << AllMessages(s);
            const auto& pg = s.jobs.at(0).pages.at(0);
            ASSERT_TRUE(pg.decoded);
            EXPECT_FALSE(pg.blank);
            EXPECT_EQ(pg.image, b.images[0]);
            EXPECT_EQ(pg.countedBlackDots, zfix::Popcount(b.images[0]));
            EXPECT_EQ(pg.hasChecksum, mode >= 3);
            if (mode >= 3) {
                EXPECT_EQ(pg.checksumOk, true);
                EXPECT_EQ(pg.storedChecksum, zfix::PageChecksum(b.images[0], sz.w, sz.h));
            } else {
                EXPECT_FALSE(pg.checksumOk.has_value());
            }
            const size_t bie = zfix::JbigEncode(b.images[0], sz.w, sz.h).size();
            const size_t expect[] = {b.images[0].size(), bie - 20, bie, bie - 20 + 4, bie + 4};
            EXPECT_EQ(pg.header.compressedSize, expect[mode]);
            if (mode == 1 || mode == 3) {  // the single stripe ends with SDNORM
                size_t end = pg.payload.size() - (mode == 3 ? 4 : 0);
                EXPECT_EQ(pg.payload[end - 2], 0xFF);
                EXPECT_EQ(pg.payload[end - 1], 0x02);
            }
        }
    }
}

TEST(DecodeModes, PayloadsThatDontFitTheirMode) {
    const uint32_t w = 64, h = 48;
    Bytes image = zfix::MakeImage(w, h, 7);
    Bytes bie = zfix::JbigEncode(image, w, h);
    struct Case {
        const char* name;
        int mode;
        std::function<Bytes()> payload;
        const char* error;
    } cases[] = {
        {"mode 1 keeps the BIH", 1, [&] { return bie; }, "leaves out"},
        {"mode 2 without BIH", 2, [&] { return Bytes(bie.begin() + 20, bie.end()); }, "JBIG"},
        {"mode 2 BIH of another width", 2,
         [&] {
             Bytes p = bie;
             p[7] ^= 0x08;  // XD low byte
             return p;
         },
         "JBIG header size"},
        {"mode 2 with two planes", 2,
         [&] {
             Bytes p = bie;
             p[2] = 2;
             return p;
         },
         "planes"},
        {"mode 0 one byte short", 0, [&] { return Bytes(image.begin(), image.end() - 1); }, "uncompressed payload"},
        {"mode 3 shorter than its checksum", 3,
         [&] {
             return Bytes{0x12, 0x34, 0x56};
         },
         "shorter than its 4-byte checksum"},
        {"mode 1 without SDNORM", 1, [&] { return Bytes(bie.begin() + 20, bie.end() - 2); },
         "before the image is complete"},
        {"mode 1 with bytes after the data", 1,
         [&] {
             Bytes p(bie.begin() + 20, bie.end());
             p.push_back(0);
             p.push_back(0);
             return p;
         },
         "follow the end of the JBIG data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zfix::PageFields f;
        f.width = w;
        f.height = h;
        f.imageSize = 8 * h;
        f.mode = static_cast<uint8_t>(c.mode);
        Bytes payload = c.payload();
        f.compressedSize = static_cast<uint32_t>(payload.size());
        f.blackDots = static_cast<uint32_t>(zfix::Popcount(image));
        StreamBuilder b;
        b.Text(zfix::JobHeader({}));
        Bytes hdr = zfix::PageHeader(f);
        b.bytes.insert(b.bytes.end(), hdr.begin(), hdr.end());
        b.bytes.insert(b.bytes.end(), payload.begin(), payload.end());
        b.Text(zfix::JobTrailer("plan.docx", 1));
        auto s = Decode(b.bytes);
        EXPECT_TRUE(HasError(s, c.error)) << AllMessages(s);
        // The framing is intact: the trailer is still found.
        EXPECT_EQ(s.jobs.at(0).end, zdec::JobEnd::Trailer) << AllMessages(s);
    }
}

// ---- Checksum -----------------------------------------------------------

TEST(DecodeChecksum, SamplesEvery32ndRowAndTheLastByte) {
    // Width 12, height 70: step 1, rows 0, 32 and 64 at offsets 0, 32, 64,
    // and the last byte (70 lines of 2 bytes: offset 139).
    Bytes img(2 * 70);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t expect = img[0] + img[32] + img[64] + img[139];
    EXPECT_EQ(zdec::SampledChecksum(img.data(), img.size(), 12, 70), expect);
    EXPECT_EQ(zfix::PageChecksum(img, 12, 70), expect);
    Bytes other = img;
    other[33] ^= 0xFF;  // not sampled
    EXPECT_EQ(zdec::SampledChecksum(other.data(), other.size(), 12, 70), expect);
    other[64] ^= 0x01;
    EXPECT_NE(zdec::SampledChecksum(other.data(), other.size(), 12, 70), expect);
    // Wider: step 10, row 32 samples column 2.
    Bytes wide(10 * 40, 0);
    wide[32 * 10 + 2] = 9;
    wide.back() = 1;
    EXPECT_EQ(zdec::SampledChecksum(wide.data(), wide.size(), 80, 40), 10u);
    // Narrower than 8 pixels, or no image: 0.
    EXPECT_EQ(zdec::SampledChecksum(img.data(), img.size(), 7, 70), 0u);
    EXPECT_EQ(zdec::SampledChecksum(nullptr, 0, 64, 64), 0u);
}

TEST(DecodeChecksum, TheExamplePageInMode3) {
    StreamBuilder b;
    PageSpec p;
    p.mode = 3;
    p.width = 12;
    p.height = 70;
    b.Text(zfix::JobHeader({})).Page(p).Text(zfix::JobTrailer("plan.docx", 1));
    auto s = Decode(b.bytes);
    ASSERT_TRUE(s.Ok()) << AllMessages(s);
    const auto& img = b.images[0];
    EXPECT_EQ(s.jobs[0].pages[0].storedChecksum, img[0] + img[32] + img[64] + img[139]);
    EXPECT_EQ(s.jobs[0].pages[0].checksumOk, true);
}

// ---- Blank payloads --------------------------------------------------------

TEST(DecodeBlank, BlankSidesInEveryMode) {
    for (int mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        StreamBuilder b;
        PageSpec p;
        p.mode = mode;
        p.blank = true;
        p.width = 4960;
        p.height = 7008;
        b.Text(zfix::JobHeader({})).Page(p).Text(zfix::JobTrailer("plan.docx", 1));
        auto s = Decode(b.bytes);
        ASSERT_TRUE(s.Ok()) << AllMessages(s);
        EXPECT_TRUE(s.problems.empty()) << AllMessages(s);
        const auto& pg = s.jobs[0].pages[0];
        EXPECT_TRUE(pg.blank);
        EXPECT_TRUE(pg.decoded);
        EXPECT_EQ(pg.header.compressedSize, mode >= 3 ? 6u : 2u);
        EXPECT_EQ(pg.countedBlackDots, 0u);
        EXPECT_EQ(pg.image.size(), 620u * 7008u);
        EXPECT_TRUE(std::all_of(pg.image.begin(), pg.image.end(), [](uint8_t v) { return v == 0; }));
        if (mode >= 3) {
            EXPECT_EQ(pg.checksumOk, true);
        }
    }
}

TEST(DecodeBlank, DebugBlankPageIsAWarningOnly) {
    // "DrvBlank": FF 02 alone in every mode, black dots of the drawn page.
    StreamBuilder b;
    b.Text(zfix::JobHeader({}));
    zfix::PageFields f;
    f.width = 64;
    f.height = 64;
    f.imageSize = 8 * 64;
    f.compressedSize = 2;
    f.blackDots = 1234;
    f.mode = 3;
    Bytes hdr = zfix::PageHeader(f);
    b.bytes.insert(b.bytes.end(), hdr.begin(), hdr.end());
    b.bytes.push_back(0xFF);
    b.bytes.push_back(0x02);
    b.Text(zfix::JobTrailer("plan.docx", 1));
    auto s = Decode(b.bytes);
    EXPECT_TRUE(s.Ok()) << AllMessages(s);
    EXPECT_TRUE(HasWarning(s, "without its checksum")) << AllMessages(s);
    EXPECT_TRUE(HasWarning(s, "1234 black dots")) << AllMessages(s);
    EXPECT_FALSE(s.jobs[0].pages[0].hasChecksum);
}

// ---- What the language monitor adds -----------------------------------------

TEST(DecodeMonitorUnits, QueuedJobsLineSecondJobAndCapabilityQuery) {
    using K = zdec::UnitKind;
    StreamBuilder b = GoodJob();
    b.Text(zfix::SpoolerJob(2));
    // Manual duplex: the second pass is a second PJL job in the same stream.
    b.Text(zfix::JobHeader({}));
    PageSpec p;
    p.mode = 1;
    b.Page(p).Text(zfix::JobTrailer("plan.docx", 1)).Text(zfix::SpoolerJob(0)).Text(zfix::kCapability);
    auto s = Decode(b.bytes);
    ASSERT_TRUE(s.Ok()) << AllMessages(s);
    EXPECT_TRUE(s.problems.empty()) << AllMessages(s);
    EXPECT_EQ(Kinds(s), (std::vector<K>{K::JobHeader, K::Page, K::Page, K::JobTrailer, K::SpoolerJob, K::JobHeader,
                                        K::Page, K::JobTrailer, K::SpoolerJob, K::CapabilityQuery}));
    EXPECT_EQ(s.units[4].spoolerJobs, 2);
    EXPECT_EQ(s.units[8].spoolerJobs, 0);
    ASSERT_EQ(s.jobs.size(), 2u);
    EXPECT_EQ(s.jobs[1].pages[0].number, 3);
    EXPECT_EQ(s.jobs[1].pages[0].index, 0);
    // Units cover the stream without gaps.
    uint64_t at = 0;
    for (const auto& u : s.units) {
        EXPECT_EQ(u.offset, at);
        at = u.offset + u.length;
    }
    EXPECT_EQ(at, b.bytes.size());
}

TEST(DecodeMonitorUnits, CancelAndEndOfJobSequences) {
    using K = zdec::UnitKind;
    PageSpec p;
    {
        // Cancelled between pages: no trailer, then the 43-byte sequence.
        StreamBuilder b;
        b.Text(zfix::JobHeader({})).Page(p).Text(zfix::kCancel);
        auto s = Decode(b.bytes);
        EXPECT_TRUE(s.Ok()) << AllMessages(s);
        EXPECT_EQ(Kinds(s), (std::vector<K>{K::JobHeader, K::Page, K::Cancel}));
        EXPECT_EQ(s.units[2].length, 43u);
        EXPECT_EQ(s.jobs[0].end, zdec::JobEnd::Cancelled);
        EXPECT_TRUE(HasWarning(s, "cancel sequence after 1 page,"));
    }
    {
        // The printer's own cancel: the 30-byte end-of-job sequence.
        StreamBuilder b;
        b.Text(zfix::JobHeader({})).Page(p).Text(zfix::kEndOfJob);
        auto s = Decode(b.bytes);
        EXPECT_TRUE(s.Ok()) << AllMessages(s);
        EXPECT_EQ(Kinds(s), (std::vector<K>{K::JobHeader, K::Page, K::EndOfJob}));
        EXPECT_EQ(s.jobs[0].end, zdec::JobEnd::EndOfJob);
    }
    {
        // Cut in the middle of a page, then the cancel sequence: the
        // payload is still short when the stream ends.
        StreamBuilder b;
        PageSpec big;
        big.mode = 0;
        big.width = 400;
        big.height = 300;
        b.Text(zfix::JobHeader({})).Page(big);
        b.bytes.resize(b.bytes.size() - 1000);
        b.Text(zfix::kCancel);
        auto s = Decode(b.bytes);
        EXPECT_TRUE(HasError(s, "page is cut short")) << AllMessages(s);
        EXPECT_TRUE(HasError(s, "then the cancel sequence")) << AllMessages(s);
        EXPECT_EQ(Kinds(s), (std::vector<K>{K::JobHeader, K::Page, K::Cancel}));
        EXPECT_EQ(s.jobs[0].end, zdec::JobEnd::Cancelled);
        EXPECT_EQ(s.units[2].offset, b.bytes.size() - 43);
    }
    {
        // A cancel after a finished job, and the pre-heat job, are units of
        // their own; a new job header after a cancel still starts with one.
        StreamBuilder b = GoodJob();
        b.Text(zfix::kCancel)
            .Text(zfix::kPreheat)
            .Text(zfix::JobHeader({}))
            .Page(p)
            .Text(zfix::JobTrailer("plan.docx", 1));
        auto s = Decode(b.bytes);
        EXPECT_TRUE(s.problems.empty()) << AllMessages(s);
        EXPECT_EQ(Kinds(s), (std::vector<K>{K::JobHeader, K::Page, K::Page, K::JobTrailer, K::Cancel, K::Preheat,
                                            K::JobHeader, K::Page, K::JobTrailer}));
    }
    {
        zdec::Options o;
        o.requireJob = false;
        Bytes pre(zfix::kPreheat.begin(), zfix::kPreheat.end());
        auto s = Decode(pre, o);
        EXPECT_TRUE(s.problems.empty()) << AllMessages(s);
        EXPECT_EQ(Kinds(s), (std::vector<K>{K::Preheat}));
        EXPECT_TRUE(HasError(Decode(pre), "holds no print job"));
        EXPECT_TRUE(HasError(Decode(Bytes{}), "empty"));
    }
}

// ---- Feeding in pieces ------------------------------------------------------

TEST(DecodeFeeding, PiecesOfAnySizeGiveTheSameResult) {
    StreamBuilder good = GoodJob();
    good.Text(zfix::SpoolerJob(1)).Text(zfix::JobHeader({}));
    for (int mode = 0; mode <= 4; ++mode) {
        PageSpec p;
        p.mode = mode;
        p.width = 203;
        p.height = 50;
        p.seed = 40u + static_cast<uint32_t>(mode);
        good.Page(p);
    }
    PageSpec twin;
    twin.fields.planes = 2;
    twin.height = 128;
    good.Page(twin).Text(zfix::JobTrailer("plan.docx", 7)).Text(zfix::kCancel);

    // A damaged stream too: the error paths must not depend on the pieces.
    StreamBuilder bad = good;
    bad.bytes[bad.pageAt[1] + 40] ^= 0x5A;
    bad.bytes[bad.pageAt[3] + 18] += 3;
    bad.Text("tail\x1b%-123");

    for (const StreamBuilder* sb : {&good, &bad}) {
        const Bytes& bytes = sb->bytes;
        const std::string whole = zdec::ReportJson(Decode(bytes));
        EXPECT_EQ(zdec::ReportJson(DecodeInPieces(bytes, {1})), whole);
        EXPECT_EQ(zdec::ReportJson(DecodeInPieces(bytes, {2, 3, 5, 7, 34, 35, 8191, 9000})), whole);
        std::mt19937 rng(7);
        for (int round = 0; round < 5; ++round) {
            std::vector<size_t> sizes;
            for (int k = 0; k < 50; ++k) sizes.push_back(1 + rng() % 200);
            EXPECT_EQ(zdec::ReportJson(DecodeInPieces(bytes, sizes)), whole);
        }
    }
    EXPECT_TRUE(Decode(good.bytes).Ok()) << AllMessages(Decode(good.bytes));
    EXPECT_FALSE(Decode(bad.bytes).Ok());
}

// ---- Corruptions ------------------------------------------------------------

TEST(DecodeCorruption, EachDamageIsReported) {
    const StreamBuilder base = GoodJob();
    const size_t p0 = base.pageAt[0], p1 = base.pageAt[1];
    auto replace = [](Bytes b, const std::string& from, const std::string& to) {
        std::string s(b.begin(), b.end());
        size_t at = s.find(from);
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return Bytes(s.begin(), s.end());
    };
    auto le = [](Bytes b, size_t at, int64_t delta) {
        zfix::PutLe32(b, at, static_cast<uint32_t>(zfix::GetLe32(b, at) + delta));
        return b;
    };
    auto set = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"tag without its zero byte", set(base.bytes, p0 + 5, 1), "not a zero byte"},
        {"image data size", le(base.bytes, p0 + 14, 1), "image data size"},
        {"black dots", le(base.bytes, p0 + 22, 1), "black dots"},
        {"checksum", set(base.bytes, p1 - 2, static_cast<uint8_t>(base.bytes[p1 - 2] ^ 0x40)), "checksum"},
        {"payload length one short", le(base.bytes, p0 + 18, -1), "no part of the stream"},
        {"payload length too long", le(base.bytes, p0 + 18, 5), "follow the end of the JBIG data"},
        {"payload length past the end", le(base.bytes, p0 + 18, 0x7FFFFFFF), "page is cut short"},
        {"JBIG data", set(base.bytes, p0 + 34 + 20, static_cast<uint8_t>(base.bytes[p0 + 54] ^ 0xA5)), ""},
        {"unknown mode", set(base.bytes, p0 + 33, 7), "compression mode 7"},
        {"bits per sample", set(base.bytes, p0 + 30, 2), "bits per sample"},
        {"planes", set(base.bytes, p0 + 31, 3), "planes is 3"},
        {"collate type 1", set(base.bytes, p0 + 29, 1), "collate type is 1"},
        {"width 0", le(base.bytes, p0 + 6, -64), "is empty"},
        {"trailer counts more pages", replace(base.bytes, "TOTAL,2,", "TOTAL,5,"), "counts 5 pages"},
        {"trailer names another document",
         replace(base.bytes, "COMMENT plan.docx\r\n@PJL COMMENT TOTAL", "COMMENT other.txt\r\n@PJL COMMENT TOTAL"),
         "names the document"},
        {"no trailer",
         Bytes(base.bytes.begin(), base.bytes.end() - static_cast<long>(zfix::JobTrailer("plan.docx", 2).size())),
         "no job trailer"},
        {"trailer without EOJ", replace(base.bytes, "TIMEOUT=5\r\n@PJL EOJ\r\n", "TIMEOUT=5\r\n"), "no job trailer"},
        {"header not ended", replace(base.bytes, "LANGUAGE=ZODID", "LANGUAGE=OTHER"), "ends without"},
        {"JBIG comment", replace(base.bytes, "JBIG,00,08", "JBIG,00,09"), "JBIG comment"},
        {"bare LF", replace(base.bytes, "@PJL SET DENSITY=4\r\n", "@PJL SET DENSITY=4\n"), "LF instead of CR LF"},
        {"density out of range", replace(base.bytes, "DENSITY=4", "DENSITY=9"), "density"},
        {"missing line", replace(base.bytes, "@PJL SET MIRROR=OFF\r\n", ""), "mirror is missing"},
        {"landscape without IMPR", replace(base.bytes, "PORTRAIT", "LANDSCAPE"), "without the IMPR line"},
        {"garbage between pages",
         [&] {
             Bytes b = base.bytes;
             b.insert(b.begin() + static_cast<long>(p1), {'x', 'y', 'z'});
             return b;
         }(),
         "3 bytes that are no part of the stream"},
        {"garbage at the end",
         [&] {
             Bytes b = base.bytes;
             b.insert(b.end(), {0, 1, 2, 3});
             return b;
         }(),
         "(outside any job)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.bytes, base.bytes);
        auto s = Decode(c.bytes);
        EXPECT_FALSE(s.Ok()) << AllMessages(s);
        if (std::strlen(c.error)) {
            EXPECT_TRUE(HasError(s, c.error)) << AllMessages(s);
        }
        EXPECT_EQ(zdec::ReportJson(DecodeInPieces(c.bytes, {1})), zdec::ReportJson(s));
    }
    // A flipped byte in the JBIG data shows on the page it hit.
    ASSERT_EQ(std::string(cases[7].name), "JBIG data");
    auto s = Decode(cases[7].bytes);
    EXPECT_TRUE(std::any_of(s.problems.begin(), s.problems.end(), [](const zdec::Problem& p) {
        return p.severity == zdec::Severity::Error && p.page == 1;
    })) << AllMessages(s);
}

TEST(DecodeCorruption, EveryTruncationIsReported) {
    StreamBuilder b;
    PageSpec p;
    p.width = 40;
    p.height = 20;
    b.Text(zfix::JobHeader({})).Page(p);
    p.mode = 0;
    b.Page(p).Text(zfix::JobTrailer("plan.docx", 2));
    ASSERT_TRUE(Decode(b.bytes).Ok());
    for (size_t cut = 0; cut < b.bytes.size(); ++cut) {
        Bytes part(b.bytes.begin(), b.bytes.begin() + static_cast<long>(cut));
        auto s = Decode(part);
        ASSERT_FALSE(s.Ok()) << "cut at " << cut;
        const bool said = HasError(s, "stream ends") || HasError(s, "cut short") || HasError(s, "empty") ||
                          HasError(s, "ends without") || HasError(s, "no print job");
        EXPECT_TRUE(said) << "cut at " << cut << "\n" << AllMessages(s);
    }
}

// ---- Header and trailer checks ---------------------------------------------

TEST(DecodeHeader, VariantsThePartsAllow) {
    struct Case {
        const char* name;
        std::function<void(zfix::HeaderSpec&)> change;
        const char* error;  // empty: must pass
    } cases[] = {
        {"accounting", [](zfix::HeaderSpec& h) { h.account = true; }, ""},
        {"booklet", [](zfix::HeaderSpec& h) { h.duplex = "ON", h.duplexType = "BOOKLET"; }, ""},
        {"1200 x 1200", [](zfix::HeaderSpec& h) { h.xres = h.yres = 1200; }, ""},
        {"landscape with IMPR", [](zfix::HeaderSpec& h) { h.impr = true, h.orientation = "LANDSCAPE"; }, ""},
        {"network host, empty document", [](zfix::HeaderSpec& h) { h.host = "192.168.1.20", h.doc = ""; }, ""},
        {"three-digit milliseconds and two-digit ones", [](zfix::HeaderSpec& h) { h.time = "23:59:59:07"; }, ""},
        {"document name of 64 bytes", [](zfix::HeaderSpec& h) { h.doc = std::string(64, 'd'); }, ""},
        {"document name of 65 bytes", [](zfix::HeaderSpec& h) { h.doc = std::string(65, 'd'); }, "longer than 64"},
        {"time-out below 60", [](zfix::HeaderSpec& h) { h.timeout = 59; }, "time-out"},
        {"duplex type CALENDER", [](zfix::HeaderSpec& h) { h.duplexType = "CALENDER"; }, "duplex type"},
        {"copies 0", [](zfix::HeaderSpec& h) { h.copies = 0; }, "copies"},
        {"stamp not a number", [](zfix::HeaderSpec& h) { h.stamp = "12a"; }, "job stamp"},
        {"bad date", [](zfix::HeaderSpec& h) { h.date = "2024/13/01"; }, "date comment is missing"},
        {"JBIG comment not numbers", [](zfix::HeaderSpec& h) { h.jbig = "JBIG,x,08"; }, "JBIG comment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zfix::HeaderSpec h;
        c.change(h);
        StreamBuilder b;
        PageSpec p;
        b.Text(zfix::JobHeader(h)).Page(p).Text(zfix::JobTrailer(h.doc, 1));
        auto s = Decode(b.bytes);
        if (std::strlen(c.error) == 0) {
            EXPECT_TRUE(s.problems.empty()) << AllMessages(s);
        } else {
            EXPECT_TRUE(HasError(s, c.error)) << AllMessages(s);
        }
    }
}

TEST(DecodeTrailer, PageCountAgainstTheBlocks) {
    PageSpec p;
    StreamBuilder b;
    b.Text(zfix::JobHeader({})).Page(p).Page(p).Page(p).Text(zfix::JobTrailer("plan.docx", 1));
    auto s = Decode(b.bytes);
    // Fewer counted than sent is possible (copies by the driver, N-up).
    EXPECT_TRUE(s.Ok()) << AllMessages(s);
    EXPECT_TRUE(HasWarning(s, "counts 1 page, the job holds 3"));
    EXPECT_EQ(s.jobs[0].trailer->totalPages, 1u);
    // A twin-colour page counts as two pages.
    PageSpec twin;
    twin.fields.planes = 2;
    StreamBuilder t;
    t.Text(zfix::JobHeader({})).Page(twin).Text(zfix::JobTrailer("plan.docx", 2));
    auto ts = Decode(t.bytes);
    EXPECT_TRUE(ts.problems.empty()) << AllMessages(ts);
}

// ---- Limits -------------------------------------------------------------------

TEST(DecodeLimits, HugePagesAreRefusedAndSkipped) {
    StreamBuilder b;
    b.Text(zfix::JobHeader({}));
    zfix::PageFields f;
    f.width = 0xFFFFFFF0u;
    f.height = 0xFFFFFFF0u;
    f.imageSize = 0;
    f.mode = 1;
    f.compressedSize = 2;
    Bytes hdr = zfix::PageHeader(f);
    b.bytes.insert(b.bytes.end(), hdr.begin(), hdr.end());
    b.bytes.push_back(0x00);
    b.bytes.push_back(0x01);
    PageSpec p;
    b.Page(p).Text(zfix::JobTrailer("plan.docx", 2));
    auto s = Decode(b.bytes);
    EXPECT_TRUE(HasError(s, "above the decoder's limit")) << AllMessages(s);
    ASSERT_EQ(s.jobs.at(0).pages.size(), 2u);
    EXPECT_FALSE(s.jobs[0].pages[0].decoded);
    EXPECT_TRUE(s.jobs[0].pages[1].decoded);
    EXPECT_EQ(s.jobs[0].end, zdec::JobEnd::Trailer);

    // A payload above the payload limit is skipped, and the stream goes on.
    zdec::Options o;
    o.limits.maxPayloadBytes = 16;
    auto small = Decode(GoodJob().bytes, o);
    EXPECT_TRUE(HasError(small, "skipped without decoding")) << AllMessages(small);
    EXPECT_EQ(small.jobs.at(0).pages.size(), 2u);
    EXPECT_TRUE(small.jobs[0].pages[0].payload.empty());
    EXPECT_EQ(small.jobs[0].end, zdec::JobEnd::Trailer);
}

TEST(DecodeLimits, ProblemListIsBounded) {
    // A flood of damage: many separate garbage runs, each an error.
    Bytes b;
    const std::string unit = zfix::SpoolerJob(1);
    for (int k = 0; k < 40; ++k) {
        b.push_back('x');
        b.insert(b.end(), unit.begin(), unit.end());
    }
    zdec::Options o;
    o.limits.maxProblems = 5;
    auto s = Decode(b, o);
    ASSERT_EQ(s.problems.size(), 6u) << AllMessages(s);
    EXPECT_FALSE(s.Ok());
    EXPECT_NE(s.problems.back().text.find("more errors"), std::string::npos) << AllMessages(s);
}

// ---- Driver totals -------------------------------------------------------------

TEST(DecodeTotals, JobSizeAndChecksumOfTheDriversBytes) {
    StreamBuilder b = GoodJob();
    uint32_t sum = 0;
    for (uint8_t v : b.bytes) sum += v;
    const uint64_t size = b.bytes.size();
    b.Text(zfix::SpoolerJob(3)).Text(zfix::kCancel);  // added by the monitor, not counted
    auto s = Decode(b.bytes);
    ASSERT_TRUE(s.Ok()) << AllMessages(s);
    EXPECT_EQ(s.driverBytes, size);
    EXPECT_EQ(s.driverChecksum, sum);
    EXPECT_EQ(s.jobs[0].bytes, size);

    zdec::Options o;
    o.expectDriverBytes = size;
    o.expectDriverChecksum = sum;
    EXPECT_TRUE(Decode(b.bytes, o).Ok());
    o.expectDriverBytes = size + 1;
    o.expectDriverChecksum = sum - 1;
    auto bad = Decode(b.bytes, o);
    EXPECT_TRUE(HasError(bad, "(JobSize)")) << AllMessages(bad);
    EXPECT_TRUE(HasError(bad, "(JobChecksum)")) << AllMessages(bad);
}

// ---- Output ----------------------------------------------------------------------

struct PngInfo {
    uint32_t w = 0, h = 0;
    int depth = 0, colour = -1;
    std::vector<uint8_t> grey;  // 8-bit, one byte per pixel
};

PngInfo ReadPng(const std::string& path) {
    PngInfo info;
    std::string bytes = zt::ReadFile(path);
    if (bytes.size() < 33) return info;
    auto be = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
               (static_cast<uint8_t>(bytes[at + 1]) << 16) | (static_cast<uint8_t>(bytes[at + 2]) << 8) |
               static_cast<uint8_t>(bytes[at + 3]);
    };
    info.w = be(16);
    info.h = be(20);
    info.depth = static_cast<uint8_t>(bytes[24]);
    info.colour = static_cast<uint8_t>(bytes[25]);
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return info;
    img.format = PNG_FORMAT_GRAY;
    info.grey.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, info.grey.data(), 0, nullptr)) info.grey.clear();
    return info;
}

TEST(DecodeOutput, FolderWithPngPagesAndReport) {
    zt::TempRoot root;
    StreamBuilder b = GoodJob();
    PageSpec odd;
    odd.mode = 2;
    odd.width = 203;
    odd.height = 31;
    // A third page in a second job, and a page that can't be decoded.
    b.Text(zfix::JobHeader({})).Page(odd);
    b.bytes[b.pageAt[2] + 33] = 9;
    b.Text(zfix::JobTrailer("plan.docx", 1));
    const std::string in = root.Path("job.prn");
    zt::WriteFile(in, b.Str());

    zdec::Stream s;
    std::string err;
    ASSERT_TRUE(zdec::DecodeFileToFolder(in, root.Path("out"), {}, &s, &err)) << err;
    EXPECT_FALSE(s.Ok());
    EXPECT_TRUE(HasError(s, "compression mode 9"));
    ASSERT_EQ(s.PageCount(), 3u);
    EXPECT_EQ(s.jobs[0].pages[0].pngName, "page-0001.png");
    EXPECT_EQ(s.jobs[0].pages[1].pngName, "page-0002.png");
    EXPECT_EQ(s.jobs[1].pages[0].pngName, "");
    EXPECT_TRUE(s.jobs[0].pages[0].image.empty());  // released once written
    EXPECT_FALSE(std::filesystem::exists(root.Path("out/page-0003.png")));

    for (int k = 0; k < 2; ++k) {
        const auto& pg = s.jobs[0].pages[static_cast<size_t>(k)];
        PngInfo png = ReadPng(root.Path("out/" + pg.pngName));
        EXPECT_EQ(png.w, pg.header.width);
        EXPECT_EQ(png.h, pg.header.height);
        EXPECT_EQ(png.depth, 1);
        EXPECT_EQ(png.colour, 0);  // greyscale
        ASSERT_EQ(png.grey.size(), static_cast<size_t>(png.w) * png.h);
        const Bytes& img = b.images[static_cast<size_t>(k)];
        const uint32_t lb = zfix::LineBytes(png.w);
        size_t wrong = 0;
        for (uint32_t y = 0; y < png.h; ++y)
            for (uint32_t x = 0; x < png.w; ++x) {
                const bool black = img[static_cast<size_t>(y) * lb + x / 8] & (0x80 >> (x % 8));
                wrong += (png.grey[static_cast<size_t>(y) * png.w + x] == 0) != black;
            }
        EXPECT_EQ(wrong, 0u);
    }

    const std::string report = zt::ReadFile(root.Path("out/report.json"));
    EXPECT_EQ(report, zdec::ReportJson(s));
    EXPECT_TRUE(nlohmann::json::accept(report)) << report;
    for (const char* key : {"\"ok\":false", "\"width\":64", "\"paper\":9", "\"media\":1", "\"tray\":14", "\"planes\":1",
                            "\"mode\":3", "\"black_dots\":", "\"checksum_ok\":true", "\"png\":\"page-0001.png\"",
                            "\"kind\":\"job-trailer\"", "\"key\":\"DENSITY\"", "compression mode 9"})
        EXPECT_NE(report.find(key), std::string::npos) << key;
    // No such input: an I/O failure, not a stream report.
    EXPECT_FALSE(zdec::DecodeFileToFolder(root.Path("missing.prn"), root.Path("out2"), {}, &s, &err));
    EXPECT_NE(err.find("missing.prn"), std::string::npos);
}

// A twin-colour page (main plane on top, second plane below) with a black
// bar, a red bar and a place where both planes have ink; 203 pixels wide so
// that the last byte of each line is a part byte.
struct TwinPage {
    static constexpr uint32_t kW = 203, kH = 40;  // one plane
    struct Box {
        uint32_t x0, y0, x1, y1;
        bool In(uint32_t x, uint32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    };
    Box black{10, 5, 130, 30}, red{100, 20, 201, 36};
    Bytes image;  // both planes
    TwinPage() : image(static_cast<size_t>(zfix::LineBytes(kW)) * kH * 2, 0) {
        const uint32_t lb = zfix::LineBytes(kW);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
                if (black.In(x, y)) image[static_cast<size_t>(y) * lb + x / 8] |= bit;
                if (red.In(x, y)) image[static_cast<size_t>(y + kH) * lb + x / 8] |= bit;
            }
    }
    zfix::PageSpec AsPage() const {
        zfix::PageSpec p;
        p.width = kW;
        p.height = 2 * kH;
        p.image = image;
        p.fields.planes = 2;
        return p;
    }
};

// A PNG as 8-bit RGB, whatever its own format.
std::vector<uint8_t> ReadRgb(const std::string& path, uint32_t* w, uint32_t* h) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return {};
    *w = img.width;
    *h = img.height;
    return rgb;
}

TEST(DecodeOutput, TwinColourPageIsOnePictureRedOverBlack) {
    zt::TempRoot root;
    const TwinPage twin;
    StreamBuilder b;
    PageSpec mono;
    mono.width = 72;
    mono.height = 40;
    b.Text(zfix::JobHeader({})).Page(twin.AsPage()).Page(mono).Text(zfix::JobTrailer("plan.docx", 2));
    const std::string in = root.Path("job.prn");
    zt::WriteFile(in, b.Str());

    struct Case {
        const char* name;
        bool planes;
    } cases[] = {{"page pictures only", false}, {"with the plane pictures", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root.Path(c.planes ? "planes" : "pages");
        zdec::Options o;
        o.planePictures = c.planes;
        zdec::Stream s;
        std::string err;
        ASSERT_TRUE(zdec::DecodeFileToFolder(in, dir, o, &s, &err)) << err;
        ASSERT_TRUE(s.Ok()) << AllMessages(s);
        ASSERT_EQ(s.PageCount(), 2u);
        const zdec::Page& tp = s.jobs[0].pages[0];
        ASSERT_EQ(tp.pngName, "page-0001.png");

        // The sheet side: the page's size, a palette picture, every pixel
        // white, black or red as the planes say, red winning over black.
        PngInfo info = ReadPng(dir + "/page-0001.png");
        EXPECT_EQ(info.colour, 3) << "a palette PNG";
        uint32_t w = 0, h = 0;
        const std::vector<uint8_t> rgb = ReadRgb(dir + "/page-0001.png", &w, &h);
        ASSERT_EQ(w, TwinPage::kW);
        ASSERT_EQ(h, TwinPage::kH) << "one plane's height, not both planes stacked";
        ASSERT_EQ(rgb.size(), static_cast<size_t>(w) * h * 3);
        size_t wrong = 0, reds = 0, blacks = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* px = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                const bool isRed = px[0] == 255 && px[1] == 0 && px[2] == 0;
                const bool isBlack = px[0] == 0 && px[1] == 0 && px[2] == 0;
                const bool isWhite = px[0] == 255 && px[1] == 255 && px[2] == 255;
                const bool wantRed = twin.red.In(x, y), wantBlack = !wantRed && twin.black.In(x, y);
                wrong += wantRed ? !isRed : wantBlack ? !isBlack : !isWhite;
                reds += isRed;
                blacks += isBlack;
            }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(reds, 1000u);
        EXPECT_GT(blacks, 1000u);

        // A one-plane page stays a 1-bit grey picture of its size.
        const zdec::Page& mp = s.jobs[0].pages[1];
        PngInfo m = ReadPng(dir + "/" + mp.pngName);
        EXPECT_EQ(m.colour, 0);
        EXPECT_EQ(m.depth, 1);
        EXPECT_EQ(m.h, 40u);
        EXPECT_TRUE(mp.planePngNames.empty()) << "one plane: nothing to show apart";

        const std::string report = zt::ReadFile(dir + "/report.json");
        if (!c.planes) {
            EXPECT_TRUE(tp.planePngNames.empty());
            EXPECT_FALSE(std::filesystem::exists(dir + "/page-0001-black.png"));
            EXPECT_NE(report.find("\"plane_pngs\":null"), std::string::npos) << report;
            continue;
        }
        // Each plane on its own: 1-bit grey, black where that plane has ink.
        ASSERT_EQ(tp.planePngNames, (std::vector<std::string>{"page-0001-black.png", "page-0001-red.png"}));
        EXPECT_NE(report.find("\"plane_pngs\":[\"page-0001-black.png\",\"page-0001-red.png\"]"), std::string::npos)
            << report;
        for (int plane = 0; plane < 2; ++plane) {
            SCOPED_TRACE(tp.planePngNames[static_cast<size_t>(plane)]);
            PngInfo pi = ReadPng(dir + "/" + tp.planePngNames[static_cast<size_t>(plane)]);
            EXPECT_EQ(pi.colour, 0);
            EXPECT_EQ(pi.depth, 1);
            ASSERT_EQ(pi.w, TwinPage::kW);
            ASSERT_EQ(pi.h, TwinPage::kH);
            ASSERT_EQ(pi.grey.size(), static_cast<size_t>(pi.w) * pi.h);
            const TwinPage::Box& box = plane == 0 ? twin.black : twin.red;
            size_t off = 0;
            for (uint32_t y = 0; y < pi.h; ++y)
                for (uint32_t x = 0; x < pi.w; ++x) off += (pi.grey[static_cast<size_t>(y) * pi.w + x] == 0) != box.In(x, y);
            EXPECT_EQ(off, 0u);
        }
    }
}

TEST(DecodeOutput, ReportIsValidJsonForAnyText) {
    zfix::HeaderSpec h;
    h.doc = std::string("quote\" back\\slash tab\t latin1 \xE9 utf8 \xC3\xA9 bad \xC3(");
    h.jobName = "a:" + h.doc;
    StreamBuilder b;
    PageSpec p;
    b.Text(zfix::JobHeader(h)).Page(p).Text(zfix::JobTrailer(h.doc, 1)).Text("\x01\x02\"\x1b");
    auto s = Decode(b.bytes);
    const std::string report = zdec::ReportJson(s);
    ASSERT_TRUE(nlohmann::json::accept(report)) << report;
    // Valid UTF-8 passes as it is; a byte that is not UTF-8 is read as Latin-1.
    const auto j = nlohmann::json::parse(report);
    EXPECT_EQ(j["jobs"][0]["header"]["document"].get<std::string>(),
              "quote\" back\\slash tab\t latin1 \xC3\xA9 utf8 \xC3\xA9 bad \xC3\x83(");
}

TEST(DecodeOutput, UnitCallbackSeesEachPageOnceDecoded) {
    StreamBuilder b = GoodJob();
    zdec::Options o;
    o.keepImages = false;
    zdec::Parser parser(o);
    std::vector<Bytes> taken;
    std::vector<zdec::UnitKind> kinds;
    parser.SetUnitCallback([&](zdec::Stream& s, const zdec::Unit& u) {
        kinds.push_back(u.kind);
        if (u.kind == zdec::UnitKind::Page) {
            auto& pg = s.jobs[static_cast<size_t>(u.job)].pages.back();
            EXPECT_EQ(pg.number, u.page);
            EXPECT_TRUE(pg.decoded);
            taken.push_back(pg.image);
        }
    });
    for (uint8_t v : b.bytes) parser.Feed(&v, 1);
    parser.Finish();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], b.images[0]);
    EXPECT_EQ(taken[1], b.images[1]);
    EXPECT_EQ(kinds.size(), 4u);
    EXPECT_TRUE(parser.Result().jobs[0].pages[0].image.empty());
}

}  // namespace
