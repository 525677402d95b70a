// The job's watermark overlay: the record taken from the watermark list by
// the device mode's name and text, the overlay bitmap made for the page
// size at job start (and again after a page-size change), the image
// watermark's chain of BMP file steps, and the overlay's lifetime.
//
// Lifetime: the PDEV's overlay (pWMBits) is read by every page slot that
// carries it (PAGESLOT::wmBits) on the page's image thread. An overlay that
// is replaced while slots of its PDEV still refer to it is retired rather
// than freed: it stays valid until those slots are let go and is freed by
// the next WM_ReleaseRetiredOverlays or, at the latest, by WM_FreeOverlays
// once the pipeline has drained. DrvResetPDEV moves the overlay and the
// retired ones to the new context (WM_MoveOverlays).
#pragma once

#include "pdev.h"
#include "win32/windows.h"

// MISC_CreateOverlayWM flags.
inline constexpr DWORD WM_FLAG_DENSITY = 0x02;    // apply the density curve
inline constexpr DWORD WM_FLAG_HALFTONE = 0x08;   // screen with the halftone table
inline constexpr DWORD WM_FLAG_LINEART = 0x10;    // threshold (when no halftone)
// MISC_CreateOverlayWM results besides those of the BMP steps.
inline constexpr int WM_OVL_NO_OBJECT = -1;
inline constexpr int WM_OVL_NO_FILE = -4;
inline constexpr int WM_OVL_BAD_ARG = -7;
inline constexpr int WM_OVL_NO_TEMP = -99;

// Part of the job settings: the list item named by the device mode
// (wmName, wmString, kind by WMBGEnable) becomes the PDEV's record and sets
// PDEV_TEXT_WATERMARK or PDEV_IMAGE_WATERMARK (an image record's placement
// becomes 100). The device mode's texts are taken only up to their record
// limits (63 and 259 characters). Without a match, or in test-host mode,
// both flags are clear and the name is empty. 1 when the job has a
// watermark, else 0.
int WM_SetJobWatermark(PDEV* pdev);

// The picture chain: picture -> BMP -> gray -> density -> size (fit or
// tiled) -> 1 bit (halftone or threshold), written to target. 1 when the
// target holds the result; a negative code (the failing step's, or the
// WM_OVL_* above) otherwise, and the target is not written.
int MISC_CreateOverlayWM(LPCWSTR picture, LPCWSTR target, int width, int height, int dstScale, int pageDensity,
                         const BYTE* table, int tableW, int tableH, int densityIndex, int sizeRule, int scaleMethod,
                         DWORD flags);

// Makes the PDEV's overlay bitmap for a width x height page from its
// record: the text through the status monitor's "CreateTextBMP" (text set),
// the picture through MISC_CreateOverlayWM. The overlay held before is
// retired (see above). The overlay file is deleted after loading unless the
// trace is on. 1 with pdev->pWMBits set, 0 with no overlay.
int WM_CreateWMFile(LPCWSTR overlayPath, int width, int height, PDEV* pdev, BOOL text);

// The overlay size of the job: the page (XPhys x YPhys), or with N-up or
// fit to page the scaled page, turned for landscape.
void WM_JobOverlaySize(const PDEV* pdev, LONG* width, LONG* height);
// The job-start step: when the job carries a watermark and no job build
// data is being flushed, a new temporary overlay name in wmFileName and
// WM_CreateWMFile for the job's overlay size. 1 when an overlay was made.
int WM_MakeJobOverlay(PDEV* pdev);

// --- lifetime ---

// Retires the PDEV's overlay: freed now when no slot of the PDEV refers to
// it, else kept until WM_ReleaseRetiredOverlays finds it unused.
void WM_RetireOverlay(PDEV* pdev);
// Frees the retired overlays of the PDEV that no slot refers to any more;
// returns how many are still kept.
int WM_ReleaseRetiredOverlays(PDEV* pdev);
// Overlays (held and retired) of the PDEV; for the job end, after the
// pipeline has drained: frees them all ("free WM memory").
void WM_FreeOverlays(PDEV* pdev);
// DrvResetPDEV: the overlay and the retired overlays pass to the new
// context (an overlay the new context held is retired first).
void WM_MoveOverlays(PDEV* from, PDEV* to);
// Retired overlays still kept for the PDEV.
int WM_RetiredCount(const PDEV* pdev);
