// Output of the stream decoder: one PNG per decoded page (1-bit greyscale,
// black where the printer puts toner), the JSON report, and the folder
// writer behind `zep7k1 decode STREAM --out DIR`.
#include "internal.h"

#include <png.h>

#include <cstdio>
#include <fstream>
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

// ---- JSON ------------------------------------------------------------------

// Stream text is bytes: valid UTF-8 passes, any other byte is taken as
// Latin-1 so that the report is always valid JSON.
void JsonString(std::string& out, const std::string& s) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        // Plain printable ASCII in one piece.
        size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x7f && p[run] != '"' && p[run] != '\\') ++run;
        if (run > i) {
            out.append(s, i, run - i);
            i = run;
            continue;
        }
        unsigned c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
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
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        }
    }
    out += '"';
}

class Json {
public:
    std::string out;

    void Open(char c) {
        Sep();
        out += c;
        first_ = true;
    }
    void Close(char c) {
        out += c;
        first_ = false;
    }
    void Key(const char* k) {
        Sep();
        JsonString(out, k);
        out += ':';
        first_ = true;  // the value follows without a comma
    }
    void Str(const std::string& v) {
        Sep();
        JsonString(out, v);
    }
    void Num(uint64_t v) {
        Sep();
        out += std::to_string(v);
    }
    void Int(int64_t v) {
        Sep();
        out += std::to_string(v);
    }
    void Bool(bool v) {
        Sep();
        out += v ? "true" : "false";
    }
    void Null() {
        Sep();
        out += "null";
    }
    template <typename T>
    void Field(const char* k, const T& v) {
        Key(k);
        Put(v);
    }

private:
    void Sep() {
        if (!first_) out += ',';
        first_ = false;
    }
    void Put(const std::string& v) { Str(v); }
    void Put(const char* v) { Str(v); }
    void Put(bool v) { Bool(v); }
    void Put(uint64_t v) { Num(v); }
    void Put(uint32_t v) { Num(v); }
    void Put(int v) { Int(v); }
    bool first_ = true;
};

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

void Lines(Json& j, const std::vector<PjlLine>& lines) {
    j.Key("lines");
    j.Open('[');
    for (const PjlLine& l : lines) {
        j.Open('{');
        j.Field("offset", l.offset);
        j.Field("text", l.text);
        j.Field("command", l.command);
        j.Field("key", l.key);
        j.Field("value", l.value);
        j.Close('}');
    }
    j.Close(']');
}

void Messages(Json& j, const Stream& s, Severity sev, int page) {
    j.Open('[');
    for (const Problem& p : s.problems)
        if (p.severity == sev && (page == 0 || p.page == page)) j.Str(p.Message());
    j.Close(']');
}

void PageJson(Json& j, const Stream& s, const Page& p) {
    const PageHeader& h = p.header;
    j.Open('{');
    j.Field("number", p.number);
    j.Field("offset", p.offset);
    j.Field("width", h.width);
    j.Field("height", h.height);
    j.Field("image_data_size", h.imageDataSize);
    j.Field("compressed_size", h.compressedSize);
    j.Field("payload_received", p.received);
    j.Field("complete", p.complete);
    j.Field("paper", static_cast<uint32_t>(h.paperCode));
    j.Field("media", static_cast<uint32_t>(h.mediaCode));
    j.Field("tray", static_cast<uint32_t>(h.trayCode));
    j.Field("collate", static_cast<uint32_t>(h.collateType));
    j.Field("bits_per_sample", static_cast<uint32_t>(h.bitsPerSample));
    j.Field("planes", static_cast<uint32_t>(h.planes));
    j.Field("mono_type", static_cast<uint32_t>(h.monoType));
    j.Field("mode", static_cast<uint32_t>(h.compressMode));
    j.Field("blank", p.blank);
    j.Field("decoded", p.decoded);
    j.Field("black_dots", h.blackDots);
    j.Key("black_dots_counted");
    if (p.countedBlackDots)
        j.Num(*p.countedBlackDots);
    else
        j.Null();
    j.Key("checksum");
    if (p.hasChecksum) {
        j.Open('{');
        j.Field("stored", p.storedChecksum);
        j.Key("computed");
        if (p.checksumOk)
            j.Num(p.computedChecksum);
        else
            j.Null();
        j.Close('}');
    } else {
        j.Null();
    }
    j.Key("checksum_ok");
    if (p.checksumOk)
        j.Bool(*p.checksumOk);
    else
        j.Null();
    j.Key("png");
    if (!p.pngName.empty())
        j.Str(p.pngName);
    else
        j.Null();
    j.Key("errors");
    Messages(j, s, Severity::Error, p.number);
    j.Close('}');
}

}  // namespace

bool WritePagePng(const Page& page, const std::filesystem::path& path, std::string* error) {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return false;
    };
    const uint64_t size = static_cast<uint64_t>(page.lineBytes) * page.header.height;
    if (!page.decoded || page.header.width == 0 || page.header.height == 0 || page.image.size() != size)
        return fail("page " + std::to_string(page.number) + " has no decoded image");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail("can't create " + path.string());
    PngError pe;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &pe, PngFail, PngWarn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(page.lineBytes);
    bool ok = png && info && PngRows(png, info, f, page, row.data());
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return fail("can't write " + path.string() + (pe.text[0] ? std::string(": ") + pe.text : std::string()));
    }
    return true;
}

std::string ReportJson(const Stream& s) {
    Json j;
    j.Open('{');
    j.Field("ok", s.Ok());
    j.Field("size", s.size);
    j.Field("finished", s.finished);
    j.Field("pages", static_cast<uint64_t>(s.PageCount()));
    j.Field("driver_bytes", s.driverBytes);
    j.Field("driver_checksum", s.driverChecksum);
    j.Key("jobs");
    j.Open('[');
    for (const Job& job : s.jobs) {
        j.Open('{');
        j.Field("index", job.index);
        j.Field("end", EndName(job.end));
        j.Field("bytes", job.bytes);
        j.Field("checksum", job.checksum);
        j.Key("header");
        if (job.header) {
            j.Open('{');
            j.Field("offset", job.header->offset);
            j.Field("length", job.header->length);
            j.Field("document", job.header->document);
            j.Field("jbig_order", job.header->jbigOrder);
            j.Field("jbig_options", job.header->jbigOptions);
            Lines(j, job.header->lines);
            j.Close('}');
        } else {
            j.Null();
        }
        j.Key("pages");
        j.Open('[');
        for (const Page& p : job.pages) PageJson(j, s, p);
        j.Close(']');
        j.Key("trailer");
        if (job.trailer) {
            j.Open('{');
            j.Field("offset", job.trailer->offset);
            j.Field("length", job.trailer->length);
            j.Field("document", job.trailer->document);
            j.Key("total_pages");
            if (job.trailer->totalPages)
                j.Num(*job.trailer->totalPages);
            else
                j.Null();
            Lines(j, job.trailer->lines);
            j.Close('}');
        } else {
            j.Null();
        }
        j.Close('}');
    }
    j.Close(']');
    j.Key("units");
    j.Open('[');
    for (const Unit& u : s.units) {
        j.Open('{');
        j.Field("kind", UnitKindName(u.kind));
        j.Field("offset", u.offset);
        j.Field("length", u.length);
        if (u.job >= 0) j.Field("job", u.job);
        if (u.page > 0) j.Field("page", u.page);
        if (u.spoolerJobs) j.Field("spooler_jobs", *u.spoolerJobs);
        j.Close('}');
    }
    j.Close(']');
    j.Key("errors");
    Messages(j, s, Severity::Error, 0);
    j.Key("warnings");
    Messages(j, s, Severity::Warning, 0);
    j.Close('}');
    j.out += '\n';
    return j.out;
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
        char name[32];
        std::snprintf(name, sizeof name, "page-%04d.png", u.page);
        std::string e;
        if (WritePagePng(pages.back(), outDir / name, &e))
            pages.back().pngName = name;
        else if (writeError.empty())
            writeError = e;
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
