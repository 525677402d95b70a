// The PNG, JPEG and PBM decoders (see imgfile.h): each works from a
// bounded copy of the file in memory and gives the whole picture, top line
// first, with alpha composited onto white.
#include "zplat/imgfile.h"

#include "imgio.h"
#include "win32/kernel.h"
#include "win32/strings.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

void ImgFile_FreeImage(IMGFILE_IMAGE* image) {
    if (!image) return;
    std::free(image->pixels);
    delete image;
}

namespace {

int LoadFail(int rc, LPCWSTR text) { return imgio::Fail(rc, text); }

// A library's message (ASCII) after a prefix.
int LibraryFail(int rc, const char16_t* prefix, const char* message) {
    std::u16string why = prefix;
    for (const char* c = message; c && *c; ++c) why += static_cast<char16_t>(static_cast<unsigned char>(*c));
    return imgio::Fail(rc, why);
}

// A new record with room for the picture, or nullptr past the memory cap.
int NewImage(LONG w, LONG h, int bits, IMGFILE_IMAGE** out) {
    if (w < 1 || h < 1 || w > IMGFILE_MAX_SIDE || h > IMGFILE_MAX_SIDE) return LoadFail(IMGFILE_ERR_IMAGE, WSTR("w or h error!"));
    SIZE_T stride = bits == 1 ? (static_cast<SIZE_T>(w) + 7) / 8 : static_cast<SIZE_T>(w) * (bits / 8);
    ULONGLONG total = static_cast<ULONGLONG>(stride) * static_cast<ULONGLONG>(h);
    if (total > IMGFILE_MAX_DECODED_BYTES) return LoadFail(IMGFILE_ERR_ALLOC, WSTR("picture too large for memory!"));
    auto* img = new (std::nothrow) IMGFILE_IMAGE();
    if (!img) return LoadFail(IMGFILE_ERR_ALLOC, WSTR("alloc image fail!"));
    img->pixels = static_cast<BYTE*>(std::calloc(static_cast<size_t>(total), 1));
    if (!img->pixels) {
        delete img;
        return LoadFail(IMGFILE_ERR_ALLOC, WSTR("alloc image fail!"));
    }
    img->width = w;
    img->height = h;
    img->bitsPerPixel = bits;
    img->stride = stride;
    *out = img;
    return IMGFILE_OK;
}

// dpi from a PNG's pHYs chunk (pixels per metre), found by walking the
// chunks before the image data.
int PngDpi(const BYTE* data, SIZE_T size) {
    SIZE_T pos = 8;
    while (pos + 12 <= size) {
        DWORD len = (static_cast<DWORD>(data[pos]) << 24) | (data[pos + 1] << 16) | (data[pos + 2] << 8) | data[pos + 3];
        const BYTE* type = data + pos + 4;
        if (len > size - pos - 12) break;
        if (std::memcmp(type, "IDAT", 4) == 0) break;
        if (std::memcmp(type, "pHYs", 4) == 0 && len == 9) {
            const BYTE* c = data + pos + 8;
            DWORD ppm = (static_cast<DWORD>(c[0]) << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
            if (c[8] == 1 && ppm > 0 && ppm < 0x7FFFFFFF) return MulDiv(static_cast<int>(ppm), 254, 10000);
            return 0;
        }
        pos += 12 + static_cast<SIZE_T>(len);
    }
    return 0;
}

int DecodePng(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out) {
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data, size)) {
        return LibraryFail(IMGFILE_ERR_IMAGE, u"PNG header: ", png.message);
    }
    struct Guard {
        png_image* p;
        ~Guard() { png_image_free(p); }
    } guard{&png};
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    if (png.width < 1 || png.height < 1 || png.width > IMGFILE_MAX_SIDE || png.height > IMGFILE_MAX_SIDE)
        return LoadFail(IMGFILE_ERR_IMAGE, WSTR("w or h error!"));
    png.format = colour ? PNG_FORMAT_BGRA : PNG_FORMAT_GA;
    const int channels = colour ? 4 : 2;
    ULONGLONG bytes = static_cast<ULONGLONG>(png.width) * png.height * channels;
    if (bytes > IMGFILE_MAX_DECODED_BYTES) return LoadFail(IMGFILE_ERR_ALLOC, WSTR("picture too large for memory!"));
    std::vector<BYTE> raw;
    try {
        raw.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return LoadFail(IMGFILE_ERR_ALLOC, WSTR("alloc image fail!"));
    }
    if (!png_image_finish_read(&png, nullptr, raw.data(), 0, nullptr)) {
        return LibraryFail(IMGFILE_ERR_IMAGE, u"PNG data: ", png.message);
    }
    IMGFILE_IMAGE* img = nullptr;
    int rc = NewImage(static_cast<LONG>(png.width), static_cast<LONG>(png.height), colour ? 24 : 8, &img);
    if (rc != IMGFILE_OK) return rc;
    const int outCh = colour ? 3 : 1;
    for (LONG y = 0; y < img->height; ++y) {
        const BYTE* s = raw.data() + static_cast<size_t>(y) * png.width * channels;
        BYTE* d = img->pixels + static_cast<size_t>(y) * img->stride;
        for (LONG x = 0; x < img->width; ++x, s += channels, d += outCh) {
            unsigned a = s[channels - 1];
            for (int c = 0; c < outCh; ++c) d[c] = static_cast<BYTE>((s[c] * a + 255 * (255 - a) + 127) / 255);
        }
    }
    img->dpi = PngDpi(data, size);
    *out = img;
    return IMGFILE_OK;
}

// libjpeg reports fatal errors through error_exit, which must not return:
// it jumps back to DecodeJpegInto. Everything that jump skips over is C
// code of the library; the decoder's state lives in a record owned by the
// caller, so no object with a destructor is bypassed.
struct JpegJob {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool created;
    IMGFILE_IMAGE* img;
    BYTE* row;
    int rc;
    bool inRows;   // reading the picture's lines (not its headers or its end)
    bool damaged;  // the data was found corrupt or cut short meanwhile
};

void JpegErrorExit(j_common_ptr c) {
    JpegJob* job = reinterpret_cast<JpegJob*>(c->client_data);
    (*c->err->format_message)(c, job->message);
    std::longjmp(job->jump, 1);
}

// libjpeg goes on past damaged or missing scan data with a warning,
// filling in what it could not decode; a picture with such a hole is not
// the picture, so a warning of that kind while the lines are read fails the
// decode. Running out of file is not one by itself (the decoder reads
// ahead, so a file without its end marker runs out too): data that was
// needed and missing is reported as the end of the data segment. Warnings
// after the last line leave the picture whole.
void JpegMessage(j_common_ptr c, int level) {
    if (level >= 0) return;  // trace messages
    JpegJob* job = reinterpret_cast<JpegJob*>(c->client_data);
    switch (c->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
        if (job->inRows && !job->damaged) {
            job->damaged = true;
            (*c->err->format_message)(c, job->message);
        }
        break;
    default:
        break;
    }
}

void DecodeJpegInto(JpegJob* job, const BYTE* data, SIZE_T size) {
    job->cinfo.err = jpeg_std_error(&job->err);
    job->err.error_exit = JpegErrorExit;
    job->err.output_message = [](j_common_ptr) {};
    job->err.emit_message = JpegMessage;
    job->cinfo.client_data = job;
    if (setjmp(job->jump)) {
        job->rc = IMGFILE_ERR_IMAGE;
        return;
    }
    jpeg_create_decompress(&job->cinfo);
    job->created = true;
    job->cinfo.mem->max_memory_to_use = IMGFILE_MAX_DECODED_BYTES;
    jpeg_mem_src(&job->cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&job->cinfo, TRUE);
    jpeg_decompress_struct& ci = job->cinfo;
    if (ci.image_width < 1 || ci.image_height < 1 || ci.image_width > IMGFILE_MAX_SIDE || ci.image_height > IMGFILE_MAX_SIDE) {
        job->rc = LoadFail(IMGFILE_ERR_IMAGE, WSTR("w or h error!"));
        return;
    }
    const bool gray = ci.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = ci.jpeg_color_space == JCS_CMYK || ci.jpeg_color_space == JCS_YCCK;
    ci.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    int dpi = 0;
    if (ci.saw_JFIF_marker && ci.X_density > 0) {
        if (ci.density_unit == 1) dpi = ci.X_density;
        else if (ci.density_unit == 2) dpi = MulDiv(ci.X_density, 254, 100);
    }
    ULONGLONG bytes = static_cast<ULONGLONG>(ci.image_width) * ci.image_height * (gray ? 1 : 3);
    if (bytes > IMGFILE_MAX_DECODED_BYTES) {
        job->rc = LoadFail(IMGFILE_ERR_ALLOC, WSTR("picture too large for memory!"));
        return;
    }
    jpeg_start_decompress(&ci);
    const int comps = ci.output_components;
    if ((gray && comps != 1) || (cmyk && comps != 4) || (!gray && !cmyk && comps != 3)) {
        job->rc = LoadFail(IMGFILE_ERR_IMAGE, WSTR("JPEG components not supported!"));
        return;
    }
    int rc = NewImage(static_cast<LONG>(ci.output_width), static_cast<LONG>(ci.output_height), gray ? 8 : 24, &job->img);
    if (rc != IMGFILE_OK) {
        job->rc = rc;
        return;
    }
    job->img->dpi = dpi;
    job->row = static_cast<BYTE*>(std::malloc(static_cast<size_t>(ci.output_width) * comps));
    if (!job->row) {
        job->rc = LoadFail(IMGFILE_ERR_ALLOC, WSTR("alloc image fail!"));
        return;
    }
    // Adobe writes CMYK inverted (0 = full ink).
    const bool inverted = ci.saw_Adobe_marker;
    job->inRows = true;
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW rows[1] = {job->row};
        JDIMENSION y = ci.output_scanline;
        if (jpeg_read_scanlines(&ci, rows, 1) != 1) {
            job->rc = LoadFail(IMGFILE_ERR_IO, WSTR("JPEG data cut short!"));
            return;
        }
        BYTE* d = job->img->pixels + static_cast<size_t>(y) * job->img->stride;
        const BYTE* s = job->row;
        for (JDIMENSION x = 0; x < ci.output_width; ++x) {
            if (gray) {
                d[x] = s[x];
            } else if (!cmyk) {
                d[3 * x] = s[3 * x + 2];
                d[3 * x + 1] = s[3 * x + 1];
                d[3 * x + 2] = s[3 * x];
            } else {
                unsigned c = s[4 * x], m = s[4 * x + 1], ye = s[4 * x + 2], k = s[4 * x + 3];
                if (!inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    ye = 255 - ye;
                    k = 255 - k;
                }
                d[3 * x] = static_cast<BYTE>(ye * k / 255);
                d[3 * x + 1] = static_cast<BYTE>(m * k / 255);
                d[3 * x + 2] = static_cast<BYTE>(c * k / 255);
            }
        }
    }
    job->inRows = false;
    if (job->damaged) {
        job->rc = LoadFail(IMGFILE_ERR_IO, WSTR("JPEG data damaged or cut short!"));
        return;
    }
    jpeg_finish_decompress(&ci);
    job->rc = IMGFILE_OK;
}

int DecodeJpeg(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out) {
    auto* job = static_cast<JpegJob*>(std::calloc(1, sizeof(JpegJob)));
    if (!job) return LoadFail(IMGFILE_ERR_ALLOC, WSTR("alloc decoder fail!"));
    job->rc = IMGFILE_ERR_IMAGE;
    DecodeJpegInto(job, data, size);
    if (job->rc != IMGFILE_OK && job->message[0]) LibraryFail(job->rc, u"JPEG: ", job->message);
    if (job->created) jpeg_destroy_decompress(&job->cinfo);
    std::free(job->row);
    int rc = job->rc;
    if (rc == IMGFILE_OK) *out = job->img;
    else ImgFile_FreeImage(job->img);
    std::free(job);
    return rc;
}

// PBM: "P1" (digits) or "P4" (packed bits, 1 = black), header fields
// separated by white space and comments.
struct PbmCursor {
    const BYTE* p;
    SIZE_T n;
    SIZE_T pos;
    void SkipSpace() {
        while (pos < n) {
            if (p[pos] == '#') {
                while (pos < n && p[pos] != '\n' && p[pos] != '\r') ++pos;
            } else if (p[pos] == ' ' || p[pos] == '\t' || p[pos] == '\r' || p[pos] == '\n' || p[pos] == '\v' || p[pos] == '\f') {
                ++pos;
            } else {
                break;
            }
        }
    }
    bool Number(long long* v) {
        SkipSpace();
        if (pos >= n || p[pos] < '0' || p[pos] > '9') return false;
        long long r = 0;
        while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
            r = r * 10 + (p[pos] - '0');
            if (r > IMGFILE_MAX_SIDE) return false;
            ++pos;
        }
        *v = r;
        return true;
    }
};

int DecodePbm(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out) {
    PbmCursor c{data, size, 2};
    const bool plain = data[1] == '1';
    long long w = 0, h = 0;
    if (!c.Number(&w) || !c.Number(&h) || w < 1 || h < 1) return LoadFail(IMGFILE_ERR_IMAGE, WSTR("PBM header error!"));
    // The file has to hold the pixels before memory is taken for them: a
    // byte per 8 pixels packed, at least a byte per pixel as digits.
    const ULONGLONG left = c.pos < size ? size - c.pos - (plain ? 0 : 1) : 0;
    const ULONGLONG least = plain ? static_cast<ULONGLONG>(w) * h : (static_cast<ULONGLONG>(w) + 7) / 8 * h;
    if (c.pos >= size || least > left) return LoadFail(IMGFILE_ERR_IO, WSTR("PBM data cut short!"));
    IMGFILE_IMAGE* img = nullptr;
    int rc = NewImage(static_cast<LONG>(w), static_cast<LONG>(h), 1, &img);
    if (rc != IMGFILE_OK) return rc;
    std::unique_ptr<IMGFILE_IMAGE, void (*)(IMGFILE_IMAGE*)> owner(img, ImgFile_FreeImage);
    const SIZE_T stride = img->stride;
    if (!plain) {
        // One white-space byte, then the rows.
        if (c.pos >= size) return LoadFail(IMGFILE_ERR_IO, WSTR("PBM data cut short!"));
        ++c.pos;
        ULONGLONG need = static_cast<ULONGLONG>(stride) * static_cast<ULONGLONG>(h);
        if (need > size - c.pos) return LoadFail(IMGFILE_ERR_IO, WSTR("PBM data cut short!"));
        for (SIZE_T i = 0; i < need; ++i) img->pixels[i] = static_cast<BYTE>(~data[c.pos + i]);
    } else {
        for (long long y = 0; y < h; ++y) {
            BYTE* row = img->pixels + static_cast<size_t>(y) * stride;
            for (long long x = 0; x < w; ++x) {
                c.SkipSpace();
                if (c.pos >= size || (data[c.pos] != '0' && data[c.pos] != '1'))
                    return LoadFail(IMGFILE_ERR_IO, WSTR("PBM data cut short!"));
                if (data[c.pos++] == '0') row[x >> 3] |= static_cast<BYTE>(0x80 >> (x & 7));
            }
        }
    }
    // Bits past the width stay 0.
    if (w % 8) {
        BYTE keep = static_cast<BYTE>(0xFF << (8 - w % 8));
        for (long long y = 0; y < h; ++y) img->pixels[static_cast<size_t>(y) * stride + stride - 1] &= keep;
    }
    *out = owner.release();
    return IMGFILE_OK;
}

}  // namespace

int ImgFile_LoadImageMemory(const BYTE* data, SIZE_T size, IMGFILE_IMAGE** out) {
    if (!out) return IMGFILE_ERR_ARG;
    *out = nullptr;
    if (!data || size == 0) return LoadFail(IMGFILE_ERR_IMAGE, WSTR("empty picture!"));
    switch (ImgFile_Sniff(data, size)) {
        case IMGFILE_PNG: return DecodePng(data, size, out);
        case IMGFILE_JPEG: return DecodeJpeg(data, size, out);
        case IMGFILE_PBM: return DecodePbm(data, size, out);
        default: return LoadFail(IMGFILE_ERR_IMAGE, WSTR("unknown picture format!"));
    }
}

int ImgFile_LoadImage(LPCWSTR path, IMGFILE_IMAGE** out) {
    if (!out) return IMGFILE_ERR_ARG;
    *out = nullptr;
    if (!path || !*path) return LoadFail(IMGFILE_ERR_ARG, WSTR("file name error!"));
    imgio::FileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        return imgio::Fail(IMGFILE_ERR_OPEN, u"open file " + std::u16string(path) + u" fail!");
    }
    LONGLONG size = 0;
    if (!GetFileSizeEx(file.Get(), &size) || size < 0) return LoadFail(IMGFILE_ERR_IO, WSTR("file size unknown!"));
    if (static_cast<ULONGLONG>(size) > IMGFILE_MAX_FILE_BYTES) return LoadFail(IMGFILE_ERR_ALLOC, WSTR("picture file too large!"));
    std::vector<BYTE> bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return LoadFail(IMGFILE_ERR_ALLOC, WSTR("alloc file memory fail!"));
    }
    if (size > 0 && !imgio::ReadAt(file.Get(), 0, bytes.data(), bytes.size())) return LoadFail(IMGFILE_ERR_IO, WSTR("fread fail!"));
    return ImgFile_LoadImageMemory(bytes.data(), bytes.size(), out);
}
