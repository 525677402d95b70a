// Output of the stream decoder: one PNG per decoded sheet side as the
// printer puts it on paper (1-bit greyscale, black where the printer puts
// toner; a twin-colour page as a palette picture of the page's size, the
// second colour in red over black), on request each plane of a twin-colour
// page as its own greyscale picture, the JSON report, and the folder writer
// behind `zep7k1 decode STREAM --out DIR`.
#include "internal.h"

#include <nlohmann/json.hpp>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

namespace zdec {

namespace {

struct PngError {
    char text[256] = {};
};

void PngFail(png_structp png, png_const_charp msg) {
    auto* e = static_cast<PngError*>(png_get_error_ptr(png));
    if (e) std::snprintf(e->text, sizeof e->text, "%s", msg ? msg : "libpng error");
    png_longjmp(png, 1);
}

void PngWarn(png_structp, png_const_charp) {}

// Kept free of objects with destructors: libpng leaves by longjmp on error.
bool PngRows(png_structp png, png_infop info, FILE* f, const Page& page, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, page.header.width, page.header.height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const uint8_t* img = page.image.data();
    const size_t lb = page.lineBytes;
    for (uint32_t y = 0; y < page.header.height; ++y) {
        // PNG grey: 0 is black; the printer's 1 bits are black.
        for (size_t x = 0; x < lb; ++x) row[x] = static_cast<png_byte>(~img[static_cast<size_t>(y) * lb + x]);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

// Two bits per pixel of the twin-colour picture, from one byte of each
// plane: palette index 1 (black) where only the main plane has ink, 2 (red)
// wherever the second plane has ink, 0 (white) elsewhere.
struct TwinSpread {
    uint16_t v[256];
    constexpr TwinSpread() : v() {
        for (unsigned b = 0; b < 256; ++b) {
            uint16_t o = 0;
            for (unsigned k = 0; k < 8; ++k)
                if (b & (0x80u >> k)) o = static_cast<uint16_t>(o | (1u << (14 - 2 * k)));
            v[b] = o;
        }
    }
};
constexpr TwinSpread kSpread;

// A twin-colour page: the main plane on top, the second plane below it, each
// half the page header's height. Written as one page-sized picture.
bool PngTwinRows(png_structp png, png_infop info, FILE* f, const Page& page, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    const uint32_t w = page.header.width, h = page.header.height / 2;
    png_set_IHDR(png, info, w, h, 2, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}};
    png_set_PLTE(png, info, palette, 3);
    png_write_info(png, info);
    const size_t lb = page.lineBytes;
    const uint8_t* mainPlane = page.image.data();
    const uint8_t* secondPlane = mainPlane + static_cast<size_t>(h) * lb;
    const size_t outBytes = (static_cast<size_t>(w) + 3) / 4;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* k = mainPlane + static_cast<size_t>(y) * lb;
        const uint8_t* r = secondPlane + static_cast<size_t>(y) * lb;
        for (size_t x = 0; x < lb; ++x) {
            const uint16_t v = static_cast<uint16_t>(kSpread.v[k[x] & ~r[x] & 0xFF] | (kSpread.v[r[x]] << 1));
            row[2 * x] = static_cast<png_byte>(v >> 8);
            if (2 * x + 1 < outBytes) row[2 * x + 1] = static_cast<png_byte>(v & 0xFF);
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

// One plane of a twin-colour page (0 main, 1 second) as 1-bit greyscale.
bool PngPlaneRows(png_structp png, png_infop info, FILE* f, const Page& page, int plane, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    const uint32_t h = page.header.height / 2;
    png_set_IHDR(png, info, page.header.width, h, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t lb = page.lineBytes;
    const uint8_t* img = page.image.data() + static_cast<size_t>(plane) * h * lb;
    for (uint32_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < lb; ++x) row[x] = static_cast<png_byte>(~img[static_cast<size_t>(y) * lb + x]);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

enum class Picture { Sheet, MainPlane, SecondPlane };

bool WritePicture(const Page& page, Picture what, const std::filesystem::path& path, std::string* error) {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return false;
    };
    const uint64_t size = static_cast<uint64_t>(page.lineBytes) * page.header.height;
    if (!page.decoded || page.header.width == 0 || page.header.height == 0 || page.image.size() != size)
        return fail("page " + std::to_string(page.number) + " has no decoded image");
    const bool twin = IsTwinColourPage(page);
    if (what != Picture::Sheet && !twin)
        return fail("page " + std::to_string(page.number) + " has one plane only");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail("can't create " + path.string());
    PngError pe;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &pe, PngFail, PngWarn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(2 * static_cast<size_t>(page.lineBytes));
    bool ok = png && info;
    if (ok) {
        switch (what) {
        case Picture::Sheet:
            ok = twin ? PngTwinRows(png, info, f, page, row.data()) : PngRows(png, info, f, page, row.data());
            break;
        case Picture::MainPlane: ok = PngPlaneRows(png, info, f, page, 0, row.data()); break;
        case Picture::SecondPlane: ok = PngPlaneRows(png, info, f, page, 1, row.data()); break;
        }
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return fail("can't write " + path.string() + (pe.text[0] ? std::string(": ") + pe.text : std::string()));
    }
    return true;
}

// ---- JSON ------------------------------------------------------------------

using Json = nlohmann::ordered_json;

// Stream text is bytes: valid UTF-8 passes, any other byte is taken as
// Latin-1 so that the report is always valid JSON.
std::string Text(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) ok = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
        if (ok && len == 4) ok = !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));  // the byte as a Latin-1 character
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        }
    }
    return out;
}

template <typename T>
Json OrNull(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

const char* EndName(JobEnd e) {
    switch (e) {
    case JobEnd::Open: return "open";
    case JobEnd::Trailer: return "trailer";
    case JobEnd::Cancelled: return "cancelled";
    case JobEnd::EndOfJob: return "end-of-job";
    case JobEnd::NextJob: return "next-job";
    case JobEnd::StreamEnd: return "stream-end";
    }
    return "?";
}

Json Lines(const std::vector<PjlLine>& lines) {
    Json a = Json::array();
    for (const PjlLine& l : lines)
        a.push_back({{"offset", l.offset},
                     {"text", Text(l.text)},
                     {"command", Text(l.command)},
                     {"key", Text(l.key)},
                     {"value", Text(l.value)}});
    return a;
}

Json Messages(const Stream& s, Severity sev, int page) {
    Json a = Json::array();
    for (const Problem& p : s.problems)
        if (p.severity == sev && (page == 0 || p.page == page)) a.push_back(Text(p.Message()));
    return a;
}

Json PageJson(const Stream& s, const Page& p) {
    const PageHeader& h = p.header;
    Json j;
    j["number"] = p.number;
    j["offset"] = p.offset;
    j["width"] = h.width;
    j["height"] = h.height;
    j["image_data_size"] = h.imageDataSize;
    j["compressed_size"] = h.compressedSize;
    j["payload_received"] = p.received;
    j["complete"] = p.complete;
    j["paper"] = static_cast<uint32_t>(h.paperCode);
    j["media"] = static_cast<uint32_t>(h.mediaCode);
    j["tray"] = static_cast<uint32_t>(h.trayCode);
    j["collate"] = static_cast<uint32_t>(h.collateType);
    j["bits_per_sample"] = static_cast<uint32_t>(h.bitsPerSample);
    j["planes"] = static_cast<uint32_t>(h.planes);
    j["mono_type"] = static_cast<uint32_t>(h.monoType);
    j["mode"] = static_cast<uint32_t>(h.compressMode);
    j["blank"] = p.blank;
    j["decoded"] = p.decoded;
    j["black_dots"] = h.blackDots;
    j["black_dots_counted"] = OrNull(p.countedBlackDots);
    if (p.hasChecksum)
        j["checksum"] = {{"stored", p.storedChecksum},
                         {"computed", p.checksumOk ? Json(p.computedChecksum) : Json(nullptr)}};
    else
        j["checksum"] = nullptr;
    j["checksum_ok"] = OrNull(p.checksumOk);
    j["png"] = p.pngName.empty() ? Json(nullptr) : Json(p.pngName);
    j["plane_pngs"] = p.planePngNames.empty() ? Json(nullptr) : Json(p.planePngNames);
    j["errors"] = Messages(s, Severity::Error, p.number);
    return j;
}

}  // namespace

bool IsTwinColourPage(const Page& page) {
    return page.header.planes == 2 && page.header.height % 2 == 0 && page.header.height > 0;
}

bool WritePagePng(const Page& page, const std::filesystem::path& path, std::string* error) {
    return WritePicture(page, Picture::Sheet, path, error);
}

bool WritePlanePngs(const Page& page, const std::filesystem::path& mainPath, const std::filesystem::path& secondPath,
                    std::string* error) {
    return WritePicture(page, Picture::MainPlane, mainPath, error) &&
           WritePicture(page, Picture::SecondPlane, secondPath, error);
}

bool WritePagePictures(Page& page, const std::filesystem::path& dir, bool planes, std::string* error) {
    char name[40];
    std::snprintf(name, sizeof name, "page-%04d.png", page.number);
    if (!WritePagePng(page, dir / name, error)) return false;
    page.pngName = name;
    if (planes && IsTwinColourPage(page)) {
        char black[40], red[40];
        std::snprintf(black, sizeof black, "page-%04d-black.png", page.number);
        std::snprintf(red, sizeof red, "page-%04d-red.png", page.number);
        if (!WritePlanePngs(page, dir / black, dir / red, error)) return false;
        page.planePngNames = {black, red};
    }
    return true;
}

std::string ReportJson(const Stream& s) {
    Json j;
    j["ok"] = s.Ok();
    j["size"] = s.size;
    j["finished"] = s.finished;
    j["pages"] = static_cast<uint64_t>(s.PageCount());
    j["driver_bytes"] = s.driverBytes;
    j["driver_checksum"] = s.driverChecksum;
    Json jobs = Json::array();
    for (const Job& job : s.jobs) {
        Json o;
        o["index"] = job.index;
        o["end"] = EndName(job.end);
        o["bytes"] = job.bytes;
        o["checksum"] = job.checksum;
        if (job.header)
            o["header"] = {{"offset", job.header->offset},
                           {"length", job.header->length},
                           {"document", Text(job.header->document)},
                           {"jbig_order", job.header->jbigOrder},
                           {"jbig_options", job.header->jbigOptions},
                           {"lines", Lines(job.header->lines)}};
        else
            o["header"] = nullptr;
        Json pages = Json::array();
        for (const Page& p : job.pages) pages.push_back(PageJson(s, p));
        o["pages"] = std::move(pages);
        if (job.trailer)
            o["trailer"] = {{"offset", job.trailer->offset},
                            {"length", job.trailer->length},
                            {"document", Text(job.trailer->document)},
                            {"total_pages", OrNull(job.trailer->totalPages)},
                            {"lines", Lines(job.trailer->lines)}};
        else
            o["trailer"] = nullptr;
        jobs.push_back(std::move(o));
    }
    j["jobs"] = std::move(jobs);
    Json units = Json::array();
    for (const Unit& u : s.units) {
        Json o;
        o["kind"] = UnitKindName(u.kind);
        o["offset"] = u.offset;
        o["length"] = u.length;
        if (u.job >= 0) o["job"] = u.job;
        if (u.page > 0) o["page"] = u.page;
        if (u.spoolerJobs) o["spooler_jobs"] = *u.spoolerJobs;
        units.push_back(std::move(o));
    }
    j["units"] = std::move(units);
    j["errors"] = Messages(s, Severity::Error, 0);
    j["warnings"] = Messages(s, Severity::Warning, 0);
    // Every string went through Text(), so the dump never meets bad UTF-8.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool DecodeFileToFolder(const std::filesystem::path& input, const std::filesystem::path& outDir, const Options& options,
                        Stream* result, std::string* error) {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return false;
    };
    std::ifstream in(input, std::ios::binary);
    if (!in) return fail("can't open " + input.string());
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    if (ec) return fail("can't create " + outDir.string() + ": " + ec.message());

    Options o = options;
    o.keepImages = false;  // each page goes to its PNG as soon as it is decoded
    o.keepPayloads = false;
    Parser parser(o);
    std::string writeError;
    parser.SetUnitCallback([&](Stream& s, const Unit& u) {
        if (u.kind != UnitKind::Page || u.job < 0 || static_cast<size_t>(u.job) >= s.jobs.size()) return;
        auto& pages = s.jobs[static_cast<size_t>(u.job)].pages;
        if (pages.empty() || pages.back().number != u.page || !pages.back().decoded) return;
        std::string e;
        if (!WritePagePictures(pages.back(), outDir, options.planePictures, &e) && writeError.empty()) writeError = e;
    });
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) parser.Feed(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(got));
    }
    if (in.bad()) return fail("can't read " + input.string());
    parser.Finish();
    Stream& s = parser.Result();
    const std::filesystem::path report = outDir / "report.json";
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    const std::string text = ReportJson(s);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return fail("can't write " + report.string());
    if (result) *result = std::move(s);
    if (!writeError.empty()) return fail(writeError);
    return true;
}

}  // namespace zdec
