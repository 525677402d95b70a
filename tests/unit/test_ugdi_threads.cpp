// The user-mode GDI and its text engine from several threads at once: each
// thread draws into its own context with its own fonts, and every picture is
// the one a single thread draws.
#include "win32/windows.h"
#include "win32/wingdi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

// Text at an escapement into a fresh 1-bit bitmap; its bits, top-down.
std::vector<BYTE> Picture(LONG height, LONG escapement, const std::u16string& text) {
    struct {
        BITMAPINFOHEADER h;
        RGBQUAD c[2];
    } info{};
    info.h.biSize = sizeof info.h;
    info.h.biWidth = 400;
    info.h.biHeight = -400;
    info.h.biPlanes = 1;
    info.h.biBitCount = 1;
    info.c[1] = RGBQUAD{255, 255, 255, 0};
    HDC dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    HBITMAP bm = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ oldBm = SelectObject(dc, bm);
    PatBlt(dc, 0, 0, 400, 400, WHITENESS);
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfEscapement = escapement;
    const std::u16string face = u"Arial";
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    HFONT f = CreateFontIndirectW(&lf);
    HGDIOBJ oldFont = SelectObject(dc, f);
    SetBkMode(dc, TRANSPARENT);
    // The same line several times: the repeated-line runs are used too.
    for (int i = 0; i < 4; ++i) {
        ExtTextOutW(dc, 60 + 20 * i, 300 - 40 * i, 0, nullptr, text.data(), static_cast<UINT>(text.size()), nullptr);
    }
    std::vector<BYTE> out(static_cast<const BYTE*>(bits), static_cast<const BYTE*>(bits) + 52 * 400);
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBm);
    DeleteObject(f);
    DeleteObject(bm);
    DeleteDC(dc);
    return out;
}

TEST(UgdiThreads, ThreadsDrawTheSamePicturesAsOne) {
    struct Job {
        LONG height, escapement;
        std::u16string text;
    };
    const std::vector<Job> jobs = {{30, 0, u"first"}, {44, 450, u"second"}, {26, 900, u"third"}, {36, 2700, u"fourth"}};
    std::vector<std::vector<BYTE>> alone;
    for (const Job& j : jobs) {
        alone.push_back(Picture(j.height, j.escapement, j.text));
        EXPECT_NE(std::count(alone.back().begin(), alone.back().end(), BYTE{0xFF}),
                  static_cast<long>(alone.back().size()));  // text was drawn
    }
    std::vector<std::vector<BYTE>> together(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                together[i] = Picture(jobs[i].height, jobs[i].escapement, jobs[i].text);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(together[i], alone[i]) << i;
}

}  // namespace
