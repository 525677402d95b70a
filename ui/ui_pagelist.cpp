// The pages of the sheets, their order and titles, and the step every page
// takes on Apply or OK.
#include "ui_pages.h"

#include "common/dbg.h"

std::vector<int> UI_PageTemplates(DWORD sheetFlags) {
    if (sheetFlags & UIDATA_DEVICE) return {IDD_DEVICE};
    return {IDD_BASIC, IDD_PAPER, IDD_LAYOUT, IDD_WATERMARK, IDD_DUPLEX, IDD_MORE};
}

// The title's text number is the template's.
int UI_PageTitle(int templateId) { return templateId; }

int qvApplyOrOKProc(UIDATA* ui) {
    OutputDebugStringW(WSTR("qvApplyOrOKProc 01"));
    if (!PSUI_ValidUiData(ui) || !ui->pfnSave) return 0;
    return ui->pfnSave(ui);
}
