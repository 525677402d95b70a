// The pipeline's built-in steps: the image processing chain run on a page
// slot, and the stream module's encode and send steps
// (pipeline_stream.cpp). The chain works on an IMGPROC_PAGE view; each step fills the view
// from the slot, runs, and copies the image and its results back. The later
// stages the chain calls with the slot (N-up cell placement, watermark) go
// through the pipeline's step table.
#include "common/dbg.h"
#include "pdev.h"
#include "overlay/wmlist.h"
#include "pipeline/imageproc.h"
#include "pipeline/nup.h"
#include "pipeline/slot.h"

namespace {

void SlotToView(PAGESLOT* s, IMGPROC_PAGE* v);
void ViewToSlot(const IMGPROC_PAGE* v, PAGESLOT* s);

// The later stages take the slot: the view's image goes to the slot first
// and comes back afterwards.
int NupPlaceHook(IMGPROC_PAGE* v, void* owner) {
    auto* s = static_cast<PAGESLOT*>(owner);
    ViewToSlot(v, s);
    const int rc = Page_PipelineOps().nupPlace(s);
    SlotToView(s, v);
    return rc;
}

int WatermarkHook(IMGPROC_PAGE* v, void* owner) {
    auto* s = static_cast<PAGESLOT*>(owner);
    ViewToSlot(v, s);
    const int rc = Page_PipelineOps().applyWatermark(s);
    SlotToView(s, v);
    return rc;
}

void SlotToView(PAGESLOT* s, IMGPROC_PAGE* v) {
    v->fmBits = s->fmBits;
    v->fmWidth = s->fmWidth;
    v->fmHeight = s->fmHeight;
    v->fmWidthBytes = s->fmWidthBytes;
    v->size = s->size;
    v->bitsPerPixel = s->bitsPerPixel ? s->bitsPerPixel : 1;
    v->planes = s->planes ? s->planes : 1;
    v->epType = s->epType;
    v->colorMode = s->colorMode;
    v->plane = s->plane;
    v->twinColor = s->twinColor;
    v->outXPhys = s->outXPhys;
    v->outYPhys = s->outYPhys;
    v->XPhys = s->XPhys;
    v->YPhys = s->YPhys;
    v->imgScale = s->imgScale;
    v->scaleOption = s->ScaleOption;
    v->NUP = s->NUP;
    v->orientation = s->orientation;
    v->dmOrientation = s->dmOrientation;
    v->feeding = s->feeding;
    v->centerImage = s->CenterImage;
    v->rotate180 = s->rotate180;
    v->paperCode = s->paperCode;
    v->paperWidth = s->paperWidth;
    v->paperLength = s->paperLength;
    v->PageMargin = s->PageMargin;
    v->resolution = s->resolution;
    v->density = s->density;
    v->negative = s->negative;
    v->wmKind = s->wmKind;
    v->SaveBmp = s->SaveBmp;
    v->epPageIndex = s->epPageIndex;
    v->flag = Slot_Flag(s);
    v->settingsFile = s->settingsFile;
    v->spoolFolder = s->spoolFolder;
    v->twinBits = s->twinBits;
    v->twinWidthBytes = s->twinWidthBytes;
    v->twinLines = s->twinLines;
    v->whiteLinesImage = s->whiteLinesImage;
    v->whiteLinesHeight = s->whiteLinesHeight;
    v->whiteLinesStride = s->whiteLinesStride;
    v->ContinueProc = s->dataReady;
    v->blackDots = s->blackDots;
    v->blackDotsImage = s->blackDotsImage;
    v->blackDotsBytes = s->blackDotsBytes;
    v->owner = s;
    v->nupPlace = Page_PipelineOps().nupPlace ? &NupPlaceHook : nullptr;
    v->applyWatermark = Page_PipelineOps().applyWatermark ? &WatermarkHook : nullptr;
}

void ViewToSlot(const IMGPROC_PAGE* v, PAGESLOT* s) {
    s->fmBits = v->fmBits;
    s->fmWidth = v->fmWidth;
    s->fmHeight = v->fmHeight;
    s->fmWidthBytes = v->fmWidthBytes;
    s->size = v->size;
    s->bitsPerPixel = v->bitsPerPixel;
    s->planes = v->planes;
    s->dataReady = v->ContinueProc;
    s->blackDots = v->blackDots;
    s->blackDotsImage = v->blackDotsImage;
    s->blackDotsBytes = v->blackDotsBytes;
    s->whiteLinesImage = v->whiteLinesImage;
    s->whiteLinesHeight = v->whiteLinesHeight;
    s->whiteLinesStride = v->whiteLinesStride;
}

int SlotPrintOneBandProc(PAGESLOT* s) {
    IMGPROC_PAGE v{};
    SlotToView(s, &v);
    const int rc = Band_PrintOneBandProc(&v);
    ViewToSlot(&v, s);
    return rc;
}

int SlotEnhanceProc(PAGESLOT* s) {
    IMGPROC_PAGE v{};
    SlotToView(s, &v);
    const int rc = Band_EnhanceProc(&v);
    ViewToSlot(&v, s);
    return rc;
}

int SlotWholePageAdjust(PAGESLOT* s) {
    IMGPROC_PAGE v{};
    SlotToView(s, &v);
    const int rc = Band_WholePageAdjust(&v);
    ViewToSlot(&v, s);
    return rc;
}

int SlotSavePage(PAGESLOT* s) {
    IMGPROC_PAGE v{};
    SlotToView(s, &v);
    return Band_SavePage(&v);
}

}  // namespace

PIPELINE_OPS Page_DefaultPipelineOps() {
    PIPELINE_OPS ops{};
    ops.printOneBandProc = &SlotPrintOneBandProc;
    ops.enhanceProc = &SlotEnhanceProc;
    ops.wholePageAdjust = &SlotWholePageAdjust;
    ops.savePage = &SlotSavePage;
    ops.writeOneBandData = &Page_SlotWriteOneBandData;
    ops.flushPage = &Page_SlotFlushPage;
    ops.spFlushFile = &SP_FlushFile;
    ops.nupPlace = &NUP_PrintOneBand;
    ops.applyWatermark = &WM_ApplyImageWaterMark;
    return ops;
}
