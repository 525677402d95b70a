// Replay of a page's display list: the band loop, and each operation made
// into the engine objects and the driver call GDI would make for it.
//
// Coordinates: targets, points, paths, glyph origins, clip rectangles and
// gradient vertices move by the band origin into band coordinates; brush,
// halftone and dither origins stay in page coordinates, as GDI passes them
// (a banding driver adds the band origin itself). Each call's clip is the
// band intersected with the operation's clip region; an operation whose
// bounds miss the band is not handed over for that band.
//
// A call the device surface does not hook goes to the engine when the
// surface is an engine bitmap. On a device surface GDI falls back on the
// hooks it has: CopyBits and StretchBlt (stretched here) to DrvBitBlt,
// Paint to DrvBitBlt over the region, LineTo to DrvStrokePath,
// StrokeAndFillPath to DrvFillPath and DrvStrokePath; anything else fails.
#include "hostdc_impl.h"

#include "win32/kernel.h"

#include <algorithm>
#include <cstring>

namespace zplat::gdihost {

namespace {

std::string LastErrorText() {
    const DWORD le = GetLastError();
    return le ? " (last error " + std::to_string(le) + ")" : std::string();
}

ROP4 MixToRop4(MIX mix) {
    auto code = [](ULONG r2) {
        const ULONG v = (r2 - 1) & 0x0F;
        return ((v >> 2) & 3) * 0x50 + (v & 3) * 0x05;
    };
    return code(mix & 0xFF) | (code((mix >> 8) & 0xFF) << 8);
}

// The path in band coordinates as the engine's path object.
PATHOBJ* MakePath(const Path& path, POINTL org) {
    GdiPathBuilder b;
    const auto& pts = path.Points();
    const auto& types = path.Types();
    const FIX dx = GdiFixFromPixels(org.x), dy = GdiFixFromPixels(org.y);
    auto at = [&](size_t i) { return POINTFIX{pts[i].x - dx, pts[i].y - dy}; };
    for (size_t i = 0; i < pts.size(); ++i) {
        const BYTE t = types[i] & static_cast<BYTE>(~kPathClose);
        if (t == kPathMoveTo) {
            b.MoveTo(at(i));
        } else if (t == kPathBezierTo && i + 2 < pts.size()) {
            b.BezierTo(at(i), at(i + 1), at(i + 2));
            i += 2;
        } else {
            b.LineTo(at(i));
        }
        if (types[i] & kPathClose) b.CloseFigure();
    }
    return GdiCreatePath(b);
}

GdiLineAttrs LineAttrsOf(const Pen& pen) {
    if (pen.width <= 1 && pen.dash.empty()) return GdiCosmeticLineAttrs();
    return GdiGeometricLineAttrs(std::max(pen.width, 1.0f), pen.join, pen.endCap, pen.dash, pen.miterLimit);
}

}  // namespace

// --- page objects -----------------------------------------------------------------

PageObjects::Source* HostDC::Impl::SourceFor(const BitmapPtr& bmp, bool withXlate, PageObjects& objs) {
    auto it = objs.sources.find(bmp.get());
    if (it != objs.sources.end()) {
        if (withXlate && !it->second.xlate) it->second.xlate = GdiCreateXlateForSurfaces(it->second.so, pso);
        return &it->second;
    }
    PageObjects::Source s;
    if (bmp->bits.size() < static_cast<size_t>(bmp->stride) * static_cast<size_t>(bmp->height)) return nullptr;
    s.hbm = EngCreateBitmap(SIZEL{bmp->width, bmp->height}, bmp->stride, bmp->format, BMF_TOPDOWN,
                            bmp->bits.data());
    if (!s.hbm) return nullptr;
    if (!bmp->palette.empty() && (bmp->format == BMF_1BPP || bmp->format == BMF_8BPP)) {
        std::vector<ULONG> colors(bmp->palette.begin(), bmp->palette.end());
        s.hpal = EngCreatePalette(PAL_INDEXED, static_cast<ULONG>(colors.size()), colors.data(), 0, 0, 0);
        if (s.hpal) GdiSetSurfacePalette(reinterpret_cast<HSURF>(s.hbm), s.hpal);
    }
    s.so = EngLockSurface(reinterpret_cast<HSURF>(s.hbm));
    if (!s.so) {
        EngDeleteSurface(reinterpret_cast<HSURF>(s.hbm));
        if (s.hpal) EngDeletePalette(s.hpal);
        return nullptr;
    }
    if (withXlate) s.xlate = GdiCreateXlateForSurfaces(s.so, pso);
    return &(objs.sources[bmp.get()] = s);
}

BRUSHOBJ* HostDC::Impl::BrushFor(const Brush& brush, PageObjects& objs) {
    if (brush.kind == BrushKind::Null) return nullptr;
    auto it = objs.brushes.find(brush);
    if (it != objs.brushes.end()) return it->second;
    BRUSHOBJ* pbo = nullptr;
    switch (brush.kind) {
    case BrushKind::Solid: {
        // GDI asks a driver that dithers how to draw each solid colour.
        ULONG how = DCR_SOLID;
        auto dither = Fn<PFN_DrvDitherColor>(INDEX_DrvDitherColor);
        if (dither && (dev.flGraphicsCaps & (GCAPS_COLOR_DITHER | GCAPS_MONO_DITHER))) {
            auto d = objs.dither.find(brush.color);
            if (d != objs.dither.end()) {
                how = d->second;
            } else {
                const size_t cells = std::max<size_t>(64, static_cast<size_t>(dev.cxDither) * dev.cyDither);
                std::vector<ULONG> pul(cells, 0);
                Count(INDEX_DrvDitherColor);
                how = dither(dhpdev, DM_DEFAULT | (sinfo.iFormat == BMF_1BPP ? DM_MONOCHROME : 0), brush.color,
                             pul.data());
                objs.dither[brush.color] = how;
            }
        }
        pbo = how == DCR_HALFTONE ? GdiCreateHalftoneBrush(brush.color, pso) : GdiCreateSolidBrush(brush.color, pso);
        break;
    }
    case BrushKind::Hatch:
        pbo = GdiCreateHatchBrush(brush.hatch, brush.color, brush.background, pso);
        break;
    case BrushKind::Pattern: {
        HBITMAP hbm = EngCreateBitmap(SIZEL{8, 8}, 4, BMF_1BPP, BMF_TOPDOWN, nullptr);
        if (!hbm) return nullptr;
        SURFOBJ* ps = EngLockSurface(reinterpret_cast<HSURF>(hbm));
        if (ps) {
            for (int y = 0; y < 8; ++y) static_cast<BYTE*>(ps->pvScan0)[y * ps->lDelta] = brush.pattern[y];
            // Index 0 (a 0 bit) is the background, index 1 the pattern colour.
            const COLORREF colors[2] = {brush.background, brush.color};
            XLATEOBJ* xlo = GdiCreateXlateFromColors(colors, 2, pso);
            pbo = GdiCreatePatternBrush(ps, xlo, pso);
            if (xlo) GdiDeleteXlate(xlo);
            EngUnlockSurface(ps);
        }
        EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
        break;
    }
    case BrushKind::Null:
        break;
    }
    if (pbo) objs.brushes[brush] = pbo;
    return pbo;
}

FONTOBJ* HostDC::Impl::FontFor(const GlyphRun& run, PageObjects& objs) {
    auto it = objs.fonts.find(run.fontUniq);
    if (it != objs.fonts.end()) return it->second;
    GdiFontInfo info;
    info.iFace = run.fontUniq;
    info.flFontType = FO_TYPE_TRUETYPE;
    info.sizLogResPpi = SIZE{run.dpi, run.dpi};
    info.ulStyleSize = run.dpi > 0 ? static_cast<ULONG>((run.emHeight * 72 + run.dpi / 2) / run.dpi) : 0;
    FONTOBJ* pfo = GdiCreateFont(info);
    if (!pfo) return nullptr;
    // GDI asks once per font how the driver wants its glyphs; this host
    // always has bitmaps.
    if (auto mode = Fn<PFN_DrvGetGlyphMode>(INDEX_DrvGetGlyphMode)) {
        Count(INDEX_DrvGetGlyphMode);
        mode(dhpdev, pfo);
    }
    objs.fonts[run.fontUniq] = pfo;
    return pfo;
}

void HostDC::Impl::ReleasePageObjects(PageObjects& objs) {
    for (auto& [bmp, s] : objs.sources) {
        if (s.xlate) GdiDeleteXlate(s.xlate);
        if (s.so) EngUnlockSurface(s.so);
        if (s.hbm) EngDeleteSurface(reinterpret_cast<HSURF>(s.hbm));
        if (s.hpal) EngDeletePalette(s.hpal);
    }
    objs.sources.clear();
    objs.keep.clear();
    for (auto& [key, pbo] : objs.brushes) {
        const ULONG n = GdiGetRealizeCount(pbo);
        stats.realizedBrushes += n;
        if (n) stats.calls[INDEX_DrvRealizeBrush] += n;
        GdiDeleteBrush(pbo);
    }
    objs.brushes.clear();
    for (auto& [key, pfo] : objs.fonts) GdiDeleteFont(pfo);
    objs.fonts.clear();
    if (objs.rgbXlate) GdiDeleteXlate(objs.rgbXlate);
    objs.rgbXlate = nullptr;
    if (objs.xform) GdiDeleteXform(objs.xform);
    objs.xform = nullptr;
}

// --- the band loop -------------------------------------------------------------------

bool HostDC::Impl::ReplayPage() {
    PageObjects objs;
    objs.xform = GdiCreateXform(XFORML{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f});
    std::string firstFailure;
    bool ok = true;
    const SIZEL surf = sinfo.sizl;
    if (!pso) {
        ok = Fail("the device context has no surface");
    } else if (sinfo.bBanding) {
        auto start = Fn<PFN_DrvStartBanding>(INDEX_DrvStartBanding);
        auto next = Fn<PFN_DrvNextBand>(INDEX_DrvNextBand);
        auto query = Fn<PFN_DrvQueryPerBandInfo>(INDEX_DrvQueryPerBandInfo);
        POINTL org{0, 0};
        SetLastError(0);
        bool started = false;
        if (!start || !next) {
            ok = Fail("the surface is banded but the driver has no DrvStartBanding or DrvNextBand");
        } else {
            Count(INDEX_DrvStartBanding);
            started = start(pso, &org) != FALSE;
            if (!started) ok = Fail("DrvStartBanding failed");
        }
        if (started) {
            // A driver that never ends the page must not hang the host.
            const ULONG limit = 1u << 16;
            ULONG bands = 0;
            while (!(org.x == -1 && org.y == -1)) {
                if (++bands > limit) {
                    SetLastError(0);
                    ok = Fail("the driver handed out more than 65536 bands for one page");
                    break;
                }
                for (int pass = 0;; ++pass) {
                    SIZEL band = surf;
                    BOOL repeat = FALSE;
                    if (query) {
                        PERBANDINFO pbi{};
                        Count(INDEX_DrvQueryPerBandInfo);
                        if (query(pso, &pbi)) {
                            band = pbi.szlBand;
                            repeat = pbi.bRepeatThisBand;
                        }
                    }
                    ReplayBand(org, band, objs, &firstFailure);
                    if (!repeat || pass >= 15) break;
                }
                Count(INDEX_DrvNextBand);
                SetLastError(0);
                if (!next(pso, &org)) {
                    ok = Fail("DrvNextBand failed at the band origin (" + std::to_string(org.x) + ", " +
                              std::to_string(org.y) + ")");
                    break;
                }
            }
        }
    } else {
        ReplayBand(POINTL{0, 0}, surf, objs, &firstFailure);
        if (auto send = Fn<PFN_DrvSendPage>(INDEX_DrvSendPage)) {
            Count(INDEX_DrvSendPage);
            SetLastError(0);
            if (!send(pso)) ok = Fail("DrvSendPage failed");
        }
    }
    ReleasePageObjects(objs);
    if (ok && !firstFailure.empty()) {
        error = firstFailure;
        ok = false;
    }
    return ok;
}

void HostDC::Impl::ReplayBand(POINTL org, SIZEL band, PageObjects& objs, std::string* firstFailure) {
    if (observer) observer(org, band);
    ++stats.bands;
    const RECTL bandRect{0, 0, std::max<LONG>(band.cx, 0), std::max<LONG>(band.cy, 0)};
    for (size_t i = 0; i < page.ops.size(); ++i) {
        const DrawOp& op = page.ops[i];
        const RECTL shifted = RectOffset(op.bounds, -org.x, -org.y);
        if (RectEmpty(RectIntersect(shifted, bandRect))) {
            ++stats.opsSkipped;
            continue;
        }
        CLIPOBJ* pco = nullptr;
        if (op.clipped) {
            std::vector<RECTL> rects;
            for (const RECTL& r : op.clip) {
                const RECTL t = RectIntersect(RectOffset(r, -org.x, -org.y), bandRect);
                if (!RectEmpty(t)) rects.push_back(t);
            }
            if (rects.empty()) {
                ++stats.opsSkipped;
                continue;
            }
            pco = GdiCreateRegionClip(rects.data(), static_cast<ULONG>(rects.size()));
        } else if (RectContains(bandRect, shifted)) {
            pco = GdiCreateTrivialClip(bandRect);
        } else {
            pco = GdiCreateRectClip(bandRect);
        }
        std::string why;
        ++stats.opsDrawn;
        SetLastError(0);
        const bool drawn = pco ? DrawOne(op, org, pco, objs, &why) : (why = "the engine could not make a clip", false);
        if (pco) GdiDeleteClip(pco);
        if (!drawn) {
            ++stats.opsFailed;
            if (firstFailure->empty()) {
                *firstFailure = "operation " + std::to_string(i + 1) + " (" + HookName(op.hook) +
                                (op.line ? ", script line " + std::to_string(op.line) : std::string()) +
                                ") failed in the band at (" + std::to_string(org.x) + ", " + std::to_string(org.y) +
                                "): " + why;
            }
        }
    }
}

// --- one operation ---------------------------------------------------------------------

bool HostDC::Impl::DrawOne(const DrawOp& op, POINTL org, CLIPOBJ* pco, PageObjects& objs, std::string* why) {
    const bool engineSurface = pso->iType == STYPE_BITMAP && pso->pvBits != nullptr;
    auto shift = [&](const RECTL& r) { return RectOffset(r, -org.x, -org.y); };
    POINTL brushOrg = op.brushOrg;
    auto result = [&](BOOL ok, const char* name) {
        if (!ok) *why = std::string(name) + " returned FALSE" + LastErrorText();
        return ok != FALSE;
    };
    auto notHooked = [&](Hook h) {
        *why = std::string(HookName(h)) + " is not hooked by the device surface";
        return false;
    };
    auto source = [&](const BitmapPtr& b, bool xl, PageObjects::Source** out) {
        *out = b ? SourceFor(b, xl, objs) : nullptr;
        if (b && !*out) *why = "the engine could not make a source bitmap" + LastErrorText();
        return !b || *out;
    };

    // The calls, each to the driver when hooked, else to the engine on an
    // engine bitmap.
    auto bitBlt = [&](SURFOBJ* src, SURFOBJ* msk, XLATEOBJ* xlo, RECTL trg, POINTL* sp, POINTL* mp, BRUSHOBJ* pbo,
                      ROP4 rop) {
        if (Hooked(Hook::BitBlt)) {
            Count(INDEX_DrvBitBlt);
            return result(Fn<PFN_DrvBitBlt>(INDEX_DrvBitBlt)(pso, src, msk, pco, xlo, &trg, sp, mp, pbo, &brushOrg, rop),
                          "DrvBitBlt");
        }
        if (engineSurface) return result(EngBitBlt(pso, src, msk, pco, xlo, &trg, sp, mp, pbo, &brushOrg, rop), "EngBitBlt");
        return notHooked(Hook::BitBlt);
    };
    auto strokePath = [&](PATHOBJ* ppo, BRUSHOBJ* pbo, LINEATTRS* la, MIX mix) {
        if (Hooked(Hook::StrokePath)) {
            Count(INDEX_DrvStrokePath);
            return result(Fn<PFN_DrvStrokePath>(INDEX_DrvStrokePath)(pso, ppo, pco, objs.xform, pbo, &brushOrg, la, mix),
                          "DrvStrokePath");
        }
        if (engineSurface)
            return result(EngStrokePath(pso, ppo, pco, objs.xform, pbo, &brushOrg, la, mix), "EngStrokePath");
        return notHooked(Hook::StrokePath);
    };
    auto fillPath = [&](PATHOBJ* ppo, BRUSHOBJ* pbo, MIX mix, FLONG fl) {
        if (Hooked(Hook::FillPath)) {
            Count(INDEX_DrvFillPath);
            return result(Fn<PFN_DrvFillPath>(INDEX_DrvFillPath)(pso, ppo, pco, pbo, &brushOrg, mix, fl), "DrvFillPath");
        }
        if (engineSurface) return result(EngFillPath(pso, ppo, pco, pbo, &brushOrg, mix, fl), "EngFillPath");
        return notHooked(Hook::FillPath);
    };

    switch (op.hook) {
    case Hook::BitBlt: {
        PageObjects::Source *s = nullptr, *m = nullptr;
        if (!source(op.source, true, &s) || !source(op.mask, false, &m)) return false;
        BRUSHOBJ* pbo = BrushFor(op.brush, objs);
        POINTL sp = op.srcPt, mp = op.maskPt;
        return bitBlt(s ? s->so : nullptr, m ? m->so : nullptr, s ? s->xlate : nullptr, shift(op.dst), s ? &sp : nullptr,
                      m ? &mp : nullptr, pbo, op.rop4);
    }

    case Hook::CopyBits: {
        PageObjects::Source* s = nullptr;
        if (!source(op.source, true, &s) || !s) return false;
        RECTL dst = shift(op.dst);
        POINTL sp = op.srcPt;
        if (Hooked(Hook::CopyBits)) {
            Count(INDEX_DrvCopyBits);
            return result(Fn<PFN_DrvCopyBits>(INDEX_DrvCopyBits)(pso, s->so, pco, s->xlate, &dst, &sp), "DrvCopyBits");
        }
        if (engineSurface) return result(EngCopyBits(pso, s->so, pco, s->xlate, &dst, &sp), "EngCopyBits");
        return bitBlt(s->so, nullptr, s->xlate, dst, &sp, nullptr, nullptr, 0xCCCC);
    }

    case Hook::StretchBlt: {
        PageObjects::Source* s = nullptr;
        if (!source(op.source, true, &s) || !s) return false;
        RECTL dst = shift(op.dst), src = op.src;
        if (Hooked(Hook::StretchBlt)) {
            Count(INDEX_DrvStretchBlt);
            return result(Fn<PFN_DrvStretchBlt>(INDEX_DrvStretchBlt)(pso, s->so, nullptr, pco, s->xlate, nullptr,
                                                                     &brushOrg, &dst, &src, nullptr, op.mode),
                          "DrvStretchBlt");
        }
        if (engineSurface)
            return result(EngStretchBlt(pso, s->so, nullptr, pco, s->xlate, nullptr, &brushOrg, &dst, &src, nullptr,
                                        op.mode),
                          "EngStretchBlt");
        // Stretched here, then blitted 1:1.
        BitmapPtr stretched = StretchBitmap(*op.source, dst.right - dst.left, dst.bottom - dst.top);
        if (src.left != 0 || src.top != 0 || src.right != op.source->width || src.bottom != op.source->height) {
            // Only the source rectangle is stretched.
            BitmapPtr cut = CreateBitmap(src.right - src.left, src.bottom - src.top, BMF_24BPP);
            if (!cut) return (*why = "the stretch source is too large", false);
            for (LONG y = 0; y < cut->height; ++y)
                for (LONG x = 0; x < cut->width; ++x) {
                    const COLORREF c = op.source->Pixel(src.left + x, src.top + y);
                    BYTE* p = cut->Line(y) + 3 * x;
                    p[0] = GetBValue(c);
                    p[1] = GetGValue(c);
                    p[2] = GetRValue(c);
                }
            stretched = StretchBitmap(*cut, dst.right - dst.left, dst.bottom - dst.top);
        }
        if (!stretched) return (*why = "the stretched bitmap is too large", false);
        PageObjects::Source* t = SourceFor(stretched, true, objs);
        if (!t) return (*why = "the engine could not make a source bitmap" + LastErrorText(), false);
        objs.keep.push_back(stretched);
        POINTL zero{0, 0};
        return bitBlt(t->so, nullptr, t->xlate, dst, &zero, nullptr, nullptr, 0xCCCC);
    }

    case Hook::PlgBlt: {
        PageObjects::Source* s = nullptr;
        if (!source(op.source, true, &s) || !s) return false;
        POINTFIX pts[3];
        for (int i = 0; i < 3; ++i)
            pts[i] = POINTFIX{op.plg[i].x - GdiFixFromPixels(org.x), op.plg[i].y - GdiFixFromPixels(org.y)};
        RECTL src = op.src;
        if (Hooked(Hook::PlgBlt)) {
            Count(INDEX_DrvPlgBlt);
            return result(Fn<PFN_DrvPlgBlt>(INDEX_DrvPlgBlt)(pso, s->so, nullptr, pco, s->xlate, nullptr, &brushOrg, pts,
                                                             &src, nullptr, op.mode),
                          "DrvPlgBlt");
        }
        if (engineSurface)
            return result(EngPlgBlt(pso, s->so, nullptr, pco, s->xlate, nullptr, &brushOrg, pts, &src, nullptr, op.mode),
                          "EngPlgBlt");
        return notHooked(Hook::PlgBlt);
    }

    case Hook::AlphaBlend: {
        PageObjects::Source* s = nullptr;
        if (!source(op.source, true, &s) || !s) return false;
        RECTL dst = shift(op.dst), src = op.src;
        BLENDOBJ blend{op.blend};
        if (Hooked(Hook::AlphaBlend)) {
            Count(INDEX_DrvAlphaBlend);
            return result(Fn<PFN_DrvAlphaBlend>(INDEX_DrvAlphaBlend)(pso, s->so, pco, s->xlate, &dst, &src, &blend),
                          "DrvAlphaBlend");
        }
        if (engineSurface) return result(EngAlphaBlend(pso, s->so, pco, s->xlate, &dst, &src, &blend), "EngAlphaBlend");
        return notHooked(Hook::AlphaBlend);
    }

    case Hook::TransparentBlt: {
        PageObjects::Source* s = nullptr;
        if (!source(op.source, true, &s) || !s) return false;
        RECTL dst = shift(op.dst), src = op.src;
        if (Hooked(Hook::TransparentBlt)) {
            Count(INDEX_DrvTransparentBlt);
            return result(Fn<PFN_DrvTransparentBlt>(INDEX_DrvTransparentBlt)(pso, s->so, pco, s->xlate, &dst, &src,
                                                                             op.transColor, 0),
                          "DrvTransparentBlt");
        }
        if (engineSurface)
            return result(EngTransparentBlt(pso, s->so, pco, s->xlate, &dst, &src, op.transColor, 0),
                          "EngTransparentBlt");
        return notHooked(Hook::TransparentBlt);
    }

    case Hook::GradientFill: {
        if (!objs.rgbXlate) objs.rgbXlate = GdiCreateXlate(BMF_24BPP, nullptr, sinfo.iFormat, nullptr);
        std::vector<TRIVERTEX> v = op.vertices;
        for (TRIVERTEX& t : v) {
            t.x -= org.x;
            t.y -= org.y;
        }
        std::vector<ULONG> mesh = op.mesh;
        const ULONG per = op.mode == GRADIENT_FILL_TRIANGLE ? 3 : 2;
        RECTL ext = shift(op.dst);
        if (Hooked(Hook::GradientFill)) {
            Count(INDEX_DrvGradientFill);
            return result(Fn<PFN_DrvGradientFill>(INDEX_DrvGradientFill)(
                              pso, pco, objs.rgbXlate, v.data(), static_cast<ULONG>(v.size()), mesh.data(),
                              static_cast<ULONG>(mesh.size() / per), &ext, &brushOrg, op.mode),
                          "DrvGradientFill");
        }
        if (engineSurface)
            return result(EngGradientFill(pso, pco, objs.rgbXlate, v.data(), static_cast<ULONG>(v.size()), mesh.data(),
                                          static_cast<ULONG>(mesh.size() / per), &ext, &brushOrg, op.mode),
                          "EngGradientFill");
        return notHooked(Hook::GradientFill);
    }

    case Hook::Paint: {
        BRUSHOBJ* pbo = BrushFor(op.brush, objs);
        if (!pbo) return (*why = "the engine could not make the brush" + LastErrorText(), false);
        if (Hooked(Hook::Paint)) {
            Count(INDEX_DrvPaint);
            return result(Fn<PFN_DrvPaint>(INDEX_DrvPaint)(pso, pco, pbo, &brushOrg, op.mix), "DrvPaint");
        }
        if (engineSurface) return result(EngPaint(pso, pco, pbo, &brushOrg, op.mix), "EngPaint");
        return bitBlt(nullptr, nullptr, nullptr, pco->rclBounds, nullptr, nullptr, pbo, MixToRop4(op.mix));
    }

    case Hook::LineTo: {
        BRUSHOBJ* pbo = BrushFor(op.brush, objs);
        if (!pbo) return (*why = "the engine could not make the brush" + LastErrorText(), false);
        const LONG x1 = op.x1 - org.x, y1 = op.y1 - org.y, x2 = op.x2 - org.x, y2 = op.y2 - org.y;
        RECTL bounds{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1, std::max(y1, y2) + 1};
        if (Hooked(Hook::LineTo)) {
            Count(INDEX_DrvLineTo);
            return result(Fn<PFN_DrvLineTo>(INDEX_DrvLineTo)(pso, pco, pbo, x1, y1, x2, y2, &bounds, op.mix),
                          "DrvLineTo");
        }
        if (engineSurface) return result(EngLineTo(pso, pco, pbo, x1, y1, x2, y2, &bounds, op.mix), "EngLineTo");
        const POINTL pts[2] = {{x1, y1}, {x2, y2}};
        PATHOBJ* ppo = GdiCreatePolygonPath(pts, 2, FALSE);
        if (!ppo) return (*why = "the engine could not make a path", false);
        GdiLineAttrs la = GdiCosmeticLineAttrs();
        const bool ok = strokePath(ppo, pbo, la.Get(), op.mix);
        GdiDeletePath(ppo);
        return ok;
    }

    case Hook::StrokePath:
    case Hook::FillPath:
    case Hook::StrokeAndFillPath: {
        PATHOBJ* ppo = MakePath(op.path, org);
        if (!ppo) return (*why = "the engine could not make the path", false);
        BRUSHOBJ* pbo = BrushFor(op.brush, objs);
        BRUSHOBJ* fill = op.hook == Hook::StrokeAndFillPath ? BrushFor(op.brush2, objs) : nullptr;
        GdiLineAttrs la = LineAttrsOf(op.pen);
        bool ok = false;
        if (!pbo || (op.hook == Hook::StrokeAndFillPath && !fill)) {
            *why = "the engine could not make the brush" + LastErrorText();
        } else if (op.hook == Hook::StrokePath) {
            ok = strokePath(ppo, pbo, la.Get(), op.mix);
        } else if (op.hook == Hook::FillPath) {
            ok = fillPath(ppo, pbo, op.mix, op.fillMode);
        } else if (Hooked(Hook::StrokeAndFillPath)) {
            Count(INDEX_DrvStrokeAndFillPath);
            ok = result(Fn<PFN_DrvStrokeAndFillPath>(INDEX_DrvStrokeAndFillPath)(
                            pso, ppo, pco, objs.xform, pbo, la.Get(), fill, &brushOrg, op.mix, op.fillMode),
                        "DrvStrokeAndFillPath");
        } else if (engineSurface) {
            ok = result(EngStrokeAndFillPath(pso, ppo, pco, objs.xform, pbo, la.Get(), fill, &brushOrg, op.mix,
                                             op.fillMode),
                        "EngStrokeAndFillPath");
        } else {
            ok = fillPath(ppo, fill, op.mix, op.fillMode);
            if (ok) {
                // The enumeration starts afresh for the second call.
                GdiDeletePath(ppo);
                ppo = MakePath(op.path, org);
                ok = ppo && strokePath(ppo, pbo, la.Get(), op.mix);
            }
        }
        if (ppo) GdiDeletePath(ppo);
        return ok;
    }

    case Hook::TextOut: {
        if (!op.text) return (*why = "no glyphs", false);
        FONTOBJ* pfo = FontFor(*op.text, objs);
        if (!pfo) return (*why = "the engine could not make the font" + LastErrorText(), false);
        std::vector<GdiGlyph> glyphs;
        glyphs.reserve(op.text->glyphs.size());
        for (const GlyphImage& g : op.text->glyphs) {
            GdiGlyph gg;
            gg.hg = g.hg;
            gg.ptl = POINTL{g.pos.x - org.x, g.pos.y - org.y};
            gg.ptlOrigin = g.origin;
            gg.sizl = g.size;
            gg.bits = g.rows;
            glyphs.push_back(std::move(gg));
        }
        BRUSHOBJ* fore = BrushFor(op.brush, objs);
        BRUSHOBJ* back = op.opaque ? BrushFor(op.brush2, objs) : nullptr;
        if (!fore || (op.opaque && !back)) return (*why = "the engine could not make the brush" + LastErrorText(), false);
        STROBJ* pstro = GdiCreateString(pfo, glyphs, op.text->text, 0, SO_FLAG_DEFAULT_PLACEMENT | SO_HORIZONTAL);
        if (!pstro) return (*why = "the engine could not make the string" + LastErrorText(), false);
        RECTL opaque = shift(op.dst);
        bool ok;
        if (Hooked(Hook::TextOut)) {
            Count(INDEX_DrvTextOut);
            ok = result(Fn<PFN_DrvTextOut>(INDEX_DrvTextOut)(pso, pstro, pfo, pco, nullptr, op.opaque ? &opaque : nullptr,
                                                             fore, back, &brushOrg, op.mix),
                        "DrvTextOut");
        } else if (engineSurface) {
            ok = result(EngTextOut(pso, pstro, pfo, pco, nullptr, op.opaque ? &opaque : nullptr, fore, back, &brushOrg,
                                   op.mix),
                        "EngTextOut");
        } else {
            ok = notHooked(Hook::TextOut);
        }
        GdiDeleteString(pstro);
        return ok;
    }
    }
    *why = "unknown operation";
    return false;
}

}  // namespace zplat::gdihost
