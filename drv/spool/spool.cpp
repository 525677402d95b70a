// The page spool's output: stored pages sent in the order that copies,
// collation, reverse order, hardware duplex, manual duplex and job build
// need, each with its page header built anew from its record and the job's
// settings.
//
// Order rules:
// - simplex: every copy set forward (or, with reverse order, backward);
// - hardware duplex: each sheet's second page first; the job-build series
//   pairs pages anew, giving a page whose neighbour has another paper (or
//   no data) a blank side of its own;
// - manual duplex: the back sides in the first feed, then a job trailer,
//   the flag "ManulDuplex" = "1" for the status monitor, a new job header
//   and the front sides in the second feed.
// Copy sets are told apart by the page header's collate marker, 51 and 52
// alternating from set to set, when the job collates and its device mode
// asks for markers.
//
// A sheet side never goes missing silently: a duplex side that can't be
// sent is replaced by a blank side of its size, so the later sheets keep
// their pairing; when even that fails, the flush fails and the document end
// reports the job as failed.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/paper.h"
#include "common/records.h"
#include "spool/spool.h"
#include "stream/stream.h"
#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/strings.h"

#include <cstring>
#include <new>
#include <string>

namespace {

constexpr DWORD kManualFlagWaitMs = 5000;
constexpr DWORD kManualFlagPollMs = 50;
constexpr DWORD kFlagChars = 260;

bool IsJobBuild(const PDEV* pdev) { return pdev->JobBuildEnable != 0; }
bool IsFlushDocument(const PDEV* pdev) { return pdev->JobBuildEnable && pdev->FlushJobBuildData; }
bool Quick(const PDEV* pdev) { return (pdev->dwFlags & PDEV_QUICK2PAGE_ONECOPY) != 0; }

bool Cancelled(PDEV* pdev) {
    if (Pdev_ExitAllThread(pdev)) return true;
    if (!Page_IsJobCancel(pdev->hPrinter, pdev->JobId, pdev->SettingsFile)) return false;
    Pdev_SetExitAllThread(pdev, 1);
    return true;
}

// The record header of stored page n (no payload).
bool ReadRecordHeader(PDEV* pdev, DWORD n, SP_PAGEHEADER* rec) {
    if (IsJobBuild(pdev)) return MISC_SP_GetPageData(pdev->SpoolFileName, n, rec, nullptr, 0) == 1;
    return SP_ReadPageFile(pdev->SavePath, n, rec, nullptr, 0) == 1;
}

// The copy-set marker of the pages that follow (page header byte 29).
void SetCopyMarker(PDEV* pdev) {
    const WORD devType = Env_GetWord(pdev->dm.pdm.CollateType);
    Dbg_Print(1, WSTR("CollateType = %d"), static_cast<int>(devType));
    Dbg_Print(1, WSTR("dmCollate = %d"), pdev->dm.dm.dmCollate);
    Dbg_Print(1, WSTR("Collate = %d"), static_cast<int>(pdev->epPageCollate));
    if (pdev->epPageCollate && devType == 1) {
        Dbg_Print(1, WSTR("cCopies = %d"), static_cast<int>(pdev->cCopies));
        Dbg_Print(1, WSTR("dmCopies = %d"), pdev->dm.dm.dmCopies);
        // Alternates from copy set to copy set, in simplex as in duplex.
        pdev->CollateType = (pdev->cCopiesIndex % 2 == 0) ? 51 : 52;
        Dbg_Print(1, WSTR("lpDevice->CollateType = %d"), static_cast<int>(pdev->CollateType));
    } else {
        pdev->CollateType = devType;
    }
}

// The page header values of a stored (or blank) side.
PJL_PAGEINFO HeaderFor(const PDEV* pdev, const SP_PAGEHEADER& rec, DWORD payloadLength, DWORD blackDots) {
    PJL_PAGEINFO h{};
    h.width = rec.width;
    h.height = rec.height;
    h.imageSize = rec.height * ((rec.width + 7) / 8);
    h.compressedSize = payloadLength;
    h.blackDots = blackDots;
    h.paperCode = static_cast<BYTE>(rec.paperCode);
    h.mediaCode = static_cast<BYTE>(pdev->mediaCode);
    h.trayCode = PJL_HeaderTrayCode(pdev->trayCode);
    h.collateType = PJL_HeaderCollateType(static_cast<int>(pdev->CollateType));
    h.bitsPerSample = 1;
    h.planes = static_cast<BYTE>(pdev->ImageNumOfPage == 2 ? 2 : 1);
    h.monoType = static_cast<BYTE>(pdev->monoType);
    h.compressMode = static_cast<BYTE>(pdev->compressMode);
    return h;
}

// Page header and payload (payload already at buffer + 34) into the stream.
int SendBlock(PDEV* pdev, const PJL_PAGEINFO& info, std::vector<BYTE>& buffer, LPCWSTR fn) {
    if (!Prnt_StartPage(pdev)) {
        Dbg_Error(fn, WSTR("Prnt_StartPage fail"));
        return 0;
    }
    DWORD headerLen = 0, endLen = 0;
    if (!PJL_WritePageHeaderType2(&info, buffer.data(), PJL_PAGE_HEADER_BYTES, &headerLen) ||
        !Prnt_EndPage(&info, buffer.data() + buffer.size(), &endLen)) {
        Dbg_Error(fn, WSTR("Prnt_EndPage fail"));
        return 0;
    }
    if (!Prnt_WritePortNoAlignment(pdev, buffer.data(), static_cast<DWORD>(buffer.size()))) {
        Dbg_Error(fn, WSTR("write JBIG data fail"));
        return 0;
    }
    Dbg_Print(1, WSTR("bufsize = %d"), static_cast<int>(buffer.size()));
    Dbg_Print(1, WSTR("JobSize = %d"), static_cast<int>(pdev->JobSize));
    return 1;
}

// A side that failed is replaced by a blank side of its size. False when
// the job was cancelled or the blank can't be sent either.
bool ReplaceFailedSide(PDEV* pdev, DWORD n) {
    if (Cancelled(pdev)) return false;
    Dbg_Error(WSTR("SP_FlushFile"), WSTR("page %d can't be sent, a blank side takes its place"), static_cast<int>(n));
    return SP_AddBlankPage(pdev, n) == 1;
}

// The sides one pass of a manual duplex sends (blank back sides included).
DWORD ManualPassSides(DWORD total, int pass, bool reverse) {
    if (total == 0) return 0;
    const DWORD last = (total + 1) / 2 * 2 - 1;
    const bool backSides = (pass == 1) != reverse;
    return backSides ? (last + 1) / 2 : last / 2 + 1;
}

}  // namespace

// --- opening and closing ---

int SP_OpenFile(PDEV* pdev) {
    DbgScope scope(WSTR("SP_OpenFile"));
    if (IsJobBuild(pdev)) {
        GetPrivateProfileStringW(kSecPrinterInfo, kKeyJobBuild, WSTR(""), pdev->SpoolFileName, PDEV_TEXT_CHARS,
                                 pdev->SettingsFile);
        Dbg_Print(1, WSTR("SP_OpenFile SpoolFile = %s"), pdev->SpoolFileName);
        // The file is the driver's own: a name elsewhere is never written to
        // (nor read). Without an acceptable name the series uses the
        // driver's default file, so its pages are kept all the same.
        if (pdev->SpoolFileName[0] && !SP_JobBuildPathAllowed(pdev->SpoolFileName)) {
            Dbg_Error(WSTR("SP_OpenFile"), WSTR("Job Build file %s refused: not in the driver's data folder"),
                      pdev->SpoolFileName);
            pdev->SpoolFileName[0] = 0;
        }
        if (!pdev->SpoolFileName[0]) {
            if (!SP_DefaultJobBuildFile(pdev->SpoolFileName, PDEV_TEXT_CHARS)) {
                Dbg_Error(WSTR("SP_OpenFile"), WSTR("GetTemp Name for Spooler fail"));
                return 0;
            }
            Dbg_Print(1, WSTR("SP_OpenFile SpoolFile = %s"), pdev->SpoolFileName);
        }
        return SP_UseOwnersJobBuildFile(pdev);
    }
    if (!MISC_GetPathName(pdev->SpoolFileName, PDEV_TEXT_CHARS, MISC_REQ_TEMP_SPL)) {
        Dbg_Error(WSTR("SP_OpenFile"), WSTR("GetTemp Name for Spooler fail"));
        pdev->SpoolFileName[0] = 0;
        return 0;
    }
    Dbg_Print(1, WSTR("SP_OpenFile SpoolFile = %s"), pdev->SpoolFileName);
    return 1;
}

int SP_CloseFile(PDEV* pdev) {
    DbgScope scope(WSTR("SP_CloseFile"));
    if (IsJobBuild(pdev)) {
        Dbg_Print(1, WSTR("JobBuildEnable = %d"), 1);
        return 1;
    }
    const int level = Dbg_IsOn();
    Dbg_Print(1, WSTR("GetDebugLevel %d"), level);
    if (level >= 2) return 1;
    const DWORD pages = Pdev_TotalPages(pdev);
    if (pdev->SavePath[0]) {
        std::u16string folder(pdev->SavePath);
        if (folder.back() != u'\\') folder.push_back(u'\\');
        for (DWORD n = 0; n < pages; ++n) {
            WCHAR name[16];
            StringCchPrintfW(name, 16, WSTR("%08d"), static_cast<int>(n));
            const std::u16string path = folder + name;
            if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
                Dbg_Print(1, WSTR("remove spool fail"));
                WCHAR line[PDEV_TEXT_CHARS + 32];
                StringCchPrintfW(line, PDEV_TEXT_CHARS + 32, WSTR("remove %s fail!"), path.c_str());
                OutputDebugStringW(line);
            }
        }
        folder.pop_back();
        if (!RemoveDirectoryW(folder.c_str()))
            Dbg_Print(1, WSTR("remove dir %s fail!"), folder.c_str());
        else
            pdev->SavePath[0] = 0;
    }
    if (pdev->SpoolFileName[0] && MISC_FileExists(pdev->SpoolFileName)) MISC_Remove(pdev->SpoolFileName);
    return 1;
}

// --- storing ---

int SP_StorePage(const PAGESLOT* s, DWORD pageNumber, const BYTE* payload, DWORD payloadLength) {
    SP_PAGEHEADER rec{};
    rec.width = s->fmWidth;
    rec.height = s->fmHeight;
    rec.blackDots = s->blackDots;
    rec.dataLen = payloadLength;
    rec.paperCode = s->paperType;
    const int rc = s->JobBuildEnable ? MISC_SP_WritePageData(s->spoolFileName, &rec, payload)
                                     : SP_WritePageFile(s->spoolFolder, pageNumber, &rec, payload);
    if (!rc) Dbg_Error(WSTR("Prnt_WriteOneBandData"), WSTR("write spool fail"));
    return rc;
}

// --- blank sides ---

std::vector<BYTE> SP_BlankPayload(DWORD compressMode, DWORD width, DWORD height, SHORT jbigOrder, SHORT jbigOptions) {
    std::vector<BYTE> out;
    if (PJL_ModeDropsBih(compressMode)) {
        // An empty stripe; the checksum of a white page is 0.
        BYTE blank[6];
        const DWORD n = PJL_BlankPayload(compressMode, blank);
        out.assign(blank, blank + n);
        return out;
    }
    // The raw image, or a JBIG entity with its own header: a white page
    // really encoded, so the printer finds what the mode promises.
    const DWORD lineBytes = (width + 7) / 8;
    const SIZE_T bytes = SIZE_T{lineBytes} * height;
    if (bytes == 0) return out;
    std::vector<BYTE> white;
    try {
        white.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return out;
    }
    PRNT_PAGE page{};
    page.bits = white.data();
    page.width = width;
    page.height = height;
    page.widthBytes = lineBytes;
    page.compressMode = compressMode;
    page.jbigOrder = jbigOrder;
    page.jbigOptions = jbigOptions;
    page.planes = 1;
    PRNT_BLOCK block{};
    if (!Prnt_EncodePage(&page, &block, nullptr, nullptr, nullptr)) return out;
    out.assign(block.data + PJL_PAGE_HEADER_BYTES, block.data + PJL_PAGE_HEADER_BYTES + block.payloadLength);
    Prnt_FreeBlock(&block);
    return out;
}

int SP_AddBlankPage(PDEV* pdev, DWORD n) {
    DbgScope scope(WSTR("SP_AddBlankPage"));
    SP_PAGEHEADER rec{};
    if (!ReadRecordHeader(pdev, n, &rec) || rec.width == 0 || rec.height == 0) {
        // The page's record is gone: the side gets the job's paper.
        Dbg_Error(WSTR("SP_AddBlankPage"), WSTR("ReadOnePage fail!"));
        rec = SP_PAGEHEADER{};
        rec.width = static_cast<DWORD>(pdev->curPaper.xPhy);
        rec.height = static_cast<DWORD>(pdev->curPaper.yPhy) * (pdev->ImageNumOfPage == 2 ? 2u : 1u);
        rec.paperCode = static_cast<DWORD>(Lres_LocatePaperType(pdev->WorkPaperSize));
        if (rec.width == 0 || rec.height == 0) {
            Dbg_Error(WSTR("SP_AddBlankPage"), WSTR("buffer size error!"));
            return 0;
        }
    }
    Dbg_Print(1, WSTR("lpPageHeader.width = %d"), static_cast<int>(rec.width));
    Dbg_Print(1, WSTR("lpPageHeader.height = %d"), static_cast<int>(rec.height));
    const std::vector<BYTE> payload =
        SP_BlankPayload(pdev->compressMode, rec.width, rec.height, pdev->JBig_order, pdev->JBig_options);
    if (payload.empty()) {
        Dbg_Error(WSTR("SP_AddBlankPage"), WSTR("buffer size error!"));
        return 0;
    }
    Dbg_Print(1, WSTR("lpJob->CurPageDataLen = %d"), static_cast<int>(payload.size()));
    std::vector<BYTE> buffer;
    try {
        buffer.assign(PJL_PAGE_HEADER_BYTES + payload.size(), 0);
    } catch (const std::bad_alloc&) {
        Dbg_Error(WSTR("SP_AddBlankPage"), WSTR("buffer size error!"));
        return 0;
    }
    std::memcpy(buffer.data() + PJL_PAGE_HEADER_BYTES, payload.data(), payload.size());
    const PJL_PAGEINFO info = HeaderFor(pdev, rec, static_cast<DWORD>(payload.size()), 0);
    Dbg_Print(1, WSTR("write JBIG data and header %d bytes"), static_cast<int>(buffer.size()));
    const int rc = SendBlock(pdev, info, buffer, WSTR("SP_AddBlankPage"));
    if (rc) Dbg_Print(1, WSTR("Prnt_StartPage done"));
    Dbg_Print(1, WSTR("out ret = %d"), rc);
    return rc;
}

// --- one stored page ---

int SP_OutputOnePage(PDEV* pdev, DWORD n) {
    DbgScope scope(WSTR("SP_OutputOnePage"));
    Dbg_Print(1, WSTR("=================================================="));
    Prnt_OpenJob(pdev);
    SetCopyMarker(pdev);
    if (Cancelled(pdev)) {
        Dbg_Print(1, WSTR("Job cancel!"));
        return 0;
    }
    SP_PAGEHEADER rec{};
    DWORD length = 0;
    if (IsJobBuild(pdev)) {
        DWORD paper = 0;
        length = MISC_SP_GetPageDataSize(pdev->SpoolFileName, n, &paper);
    } else if (SP_ReadPageFile(pdev->SavePath, n, &rec, nullptr, 0)) {
        length = rec.dataLen;
    }
    Dbg_Print(1, WSTR("index = %d"), static_cast<int>(n));
    if (length == 0) {
        Dbg_Print(1, WSTR("SpoolFile = %s"), IsJobBuild(pdev) ? pdev->SpoolFileName : pdev->SavePath);
        Dbg_Error(WSTR("SP_OutputOnePage"), WSTR("buffer size error!"));
        return 0;
    }
    Dbg_Print(1, WSTR("get need buffer size %d bytes done"), static_cast<int>(length));
    std::vector<BYTE> buffer;
    try {
        buffer.assign(PJL_PAGE_HEADER_BYTES + SIZE_T{length}, 0);
    } catch (const std::bad_alloc&) {
        Dbg_Error(WSTR("SP_OutputOnePage"), WSTR("buffer size error!"));
        return 0;
    }
    BYTE* payload = buffer.data() + PJL_PAGE_HEADER_BYTES;
    const int read = IsJobBuild(pdev) ? MISC_SP_GetPageData(pdev->SpoolFileName, n, &rec, payload, length)
                                      : SP_ReadPageFile(pdev->SavePath, n, &rec, payload, length);
    // The record may have changed between the two reads; only what was read counts.
    if (!read || rec.dataLen != length) {
        Dbg_Error(WSTR("SP_OutputOnePage"), WSTR("ReadOnePage fail!"));
        return 0;
    }
    Dbg_Print(1, WSTR("Write compressed data %d bytes done"), static_cast<int>(length));
    Dbg_Print(1, WSTR("lpPageHeader.width = %d"), static_cast<int>(rec.width));
    Dbg_Print(1, WSTR("lpPageHeader.height = %d"), static_cast<int>(rec.height));
    Dbg_Print(1, WSTR("lpPageHeader.dataLen = %d"), static_cast<int>(rec.dataLen));
    Dbg_Print(1, WSTR("lpPageHeader.BlackDotCount = %d"), static_cast<int>(rec.blackDots));
    // A page without a black dot is a blank page: the series' flush without
    // duplex leaves it out, whatever compression mode it was stored in.
    if (IsFlushDocument(pdev) && !pdev->DuplexEnable && rec.blackDots == 0) {
        Dbg_Print(1, WSTR("Remove blank page"));
        Dbg_Print(1, WSTR("Remove blank page"));
        Dbg_Print(1, WSTR("remove blank page"));
        return 1;
    }
    const PJL_PAGEINFO info = HeaderFor(pdev, rec, rec.dataLen, rec.blackDots);
    Dbg_Print(1, WSTR("write JBIG data"));
    return SendBlock(pdev, info, buffer, WSTR("SP_OutputOnePage"));
}

// --- order ---

DWORD SP_BuildOutputTable(PDEV* pdev, std::vector<SP_OUTENTRY>* table, DWORD total) {
    DbgScope scope(WSTR("SP_BuildOutputTable"));
    table->clear();
    table->reserve(SIZE_T{total} * 2);
    const DWORD i0 = (Quick(pdev) && total >= 2) ? total - 2 : 0;
    pdev->dwFlags |= PDEV_QUICK2PAGE_DONE_ONE;
    Dbg_Print(1, WSTR("i = %d"), static_cast<int>(i0));
    Dbg_Print(1, WSTR("epPageReverse = %d"), static_cast<int>(pdev->epPageReverse));
    if (!IsJobBuild(pdev)) {
        for (DWORD i = i0; i < total; ++i) {
            DWORD j;
            if (!pdev->epPageReverse)
                j = (i % 2 == 0) ? i + 1 : i - 1;
            else
                j = (i % 2 == 0) ? total - 2 - i : total - i;
            table->push_back({j, 0});
            Dbg_Print(1, WSTR("tbl[%d]=%d"), static_cast<int>(table->size() - 1), static_cast<int>(j));
            Dbg_Print(1, WSTR("i = %d, j = %d"), static_cast<int>(i), static_cast<int>(j));
        }
        return static_cast<DWORD>(table->size());
    }
    // Job build: documents of different papers meet in one file.
    for (DWORD i = i0; i < total;) {
        DWORD paper1 = 0, paper2 = 0;
        const DWORD len1 = MISC_SP_GetPageDataSize(pdev->SpoolFileName, i, &paper1);
        const DWORD len2 = i + 1 < total ? MISC_SP_GetPageDataSize(pdev->SpoolFileName, i + 1, &paper2) : 0;
        Dbg_Print(1, WSTR("datalen1 = %d"), static_cast<int>(len1));
        Dbg_Print(1, WSTR("datalen2 = %d"), static_cast<int>(len2));
        DWORD adj;
        if (len1 == 0 || len2 == 0 || paper1 != paper2) {
            table->push_back({i, 1});
            table->push_back({i, 0});
            adj = 1;
        } else {
            table->push_back({i + 1, 0});
            table->push_back({i, 0});
            adj = 2;
        }
        Dbg_Print(1, WSTR("tbl[%d]=%d"), static_cast<int>(table->size() - 2), static_cast<int>((*table)[table->size() - 2].index));
        Dbg_Print(1, WSTR("tbl[%d]=%d"), static_cast<int>(table->size() - 1), static_cast<int>(table->back().index));
        Dbg_Print(1, WSTR("i = %d, adj = %d"), static_cast<int>(i), static_cast<int>(adj));
        i += adj;
    }
    return static_cast<DWORD>(table->size());
}

int SP_HardwareDuplexOut(PDEV* pdev, DWORD /*copies*/, DWORD total) {
    DbgScope scope(WSTR("SP_HardwareDuplexOut"));
    Dbg_Print(1, WSTR("print out totalPages = %d"), static_cast<int>(total));
    if (pdev->epPageReverse && Quick(pdev)) {
        Dbg_Print(1, WSTR("need to wait all page done, then start send procedure!"));
        return 1;
    }
    std::vector<SP_OUTENTRY> table;
    const DWORD entries = SP_BuildOutputTable(pdev, &table, total);
    Dbg_Print(1, WSTR("total page %d output"), static_cast<int>(entries));
    const DWORD jobCopies = pdev->cCopies;
    DWORD sets = 0;
    int rc = 1;
    while (rc && pdev->cCopies != 0) {
        pdev->cCopiesIndex = pdev->CopySetsDone + sets;
        Dbg_Print(1, WSTR("print out copy %d"), static_cast<int>(pdev->cCopies));
        for (DWORD k = 0; k < entries && rc; ++k) {
            const SP_OUTENTRY& e = table[k];
            Dbg_Print(1, WSTR("[%d].index = %d"), static_cast<int>(k), static_cast<int>(e.index));
            Dbg_Print(1, WSTR("[%d].blank = %d"), static_cast<int>(k), static_cast<int>(e.blank));
            int ok;
            if (e.blank) {
                ok = SP_AddBlankPage(pdev, e.index);
            } else {
                Dbg_Print(1, WSTR("normal output"));
                ok = SP_OutputOnePage(pdev, e.index);
            }
            Dbg_Print(1, WSTR("output %s page %d output"), e.blank ? WSTR("blank") : WSTR("file"),
                      static_cast<int>(e.index));
            // The sheet keeps both its sides, or the job fails: a missing
            // side would put every later page on the wrong sheet side.
            if (!ok && !ReplaceFailedSide(pdev, e.index)) rc = 0;
        }
        ++sets;
        if (Quick(pdev)) break;
        --pdev->cCopies;
    }
    Dbg_Print(1, WSTR("cCopies %d"), static_cast<int>(pdev->cCopies));
    Dbg_Print(1, WSTR("out"));
    if (!Quick(pdev)) {
        pdev->CopySetsDone += sets;
        pdev->cCopies = jobCopies;  // the job's count stays for a later flush or document
    }
    return rc;
}

int SP_CloseJobCounting(PDEV* pdev, DWORD sides) {
    const DWORD pages = pdev->epPageCount;
    pdev->epPageCount = sides * (pdev->NUP ? pdev->NUP : 1);
    const int rc = Prnt_CloseJob(pdev);
    pdev->epPageCount = pages;
    return rc;
}

int SP_ManualDuplexOutputType2(PDEV* pdev, DWORD total, int pass) {
    DbgScope scope(WSTR("SP_ManualDuplexOutputType2"));
    if (total == 0) return 1;
    const DWORD last = (total + 1) / 2 * 2 - 1;
    const bool reverse = pdev->epPageReverse != 0;
    // Back sides (odd numbers) from the last down, or front sides (even) up.
    const bool backSides = (pass == 1) != reverse;
    std::vector<DWORD> pages;
    if (backSides)
        for (LONG p = static_cast<LONG>(last); p >= 1; p -= 2) pages.push_back(static_cast<DWORD>(p));
    else
        for (DWORD p = 0; p <= last; p += 2) pages.push_back(p);
    for (DWORD p : pages) {
        Dbg_Print(1, reverse ? WSTR("reverse dwLastPageNumber %d") : WSTR("dwLastPageNumber %d"), static_cast<int>(p));
        int ok;
        if (p >= total) {
            // An odd page count: the last page's back side is blank.
            Dbg_Print(1, WSTR("blank back side of page %d"), static_cast<int>(total - 1));
            ok = SP_AddBlankPage(pdev, total - 1);
        } else {
            ok = SP_OutputOnePage(pdev, p);
            if (!ok && ReplaceFailedSide(pdev, p)) ok = 1;
        }
        if (!ok) {
            Dbg_Error(WSTR("SP_ManualDuplexOutputType2"), WSTR("SP_OutputOnePage fail!"));
            return 0;
        }
    }
    return 1;
}

int SP_ManualDuplexOut(PDEV* pdev, DWORD copies, DWORD total) {
    DbgScope scope(WSTR("SP_ManualDuplexOut"));
    Dbg_Print(1, WSTR("print out even totalPages = %d"), static_cast<int>(total));
    if (Quick(pdev)) {
        Dbg_Print(1, WSTR("need to wait all page done, then start send procedure!"));
        return 0;
    }
    MISC_WriteProfileString(pdev->SettingsFile, kSecPrinterInfo, kKeyManulDuplex, WSTR("0"));
    Dbg_Print(1, WSTR("reset ManulDuplex flag"));
    for (DWORD k = 0; k < copies; ++k) {
        pdev->cCopiesIndex = pdev->CopySetsDone + k;
        Dbg_Print(1, WSTR("print out even %d"), static_cast<int>(copies - k));
        if (!SP_ManualDuplexOutputType2(pdev, total, 1)) {
            Dbg_Error(WSTR("SP_ManualDuplexOut"), WSTR("ManulDuplex odd page fail!"));
            return 0;
        }
    }
    const DWORD firstSides = copies * ManualPassSides(total, 1, pdev->epPageReverse != 0);
    if (!SP_CloseJobCounting(pdev, firstSides)) {
        Dbg_Error(WSTR("SP_ManualDuplexOut"), WSTR("Prnt_CloseJob fail!"));
        return 0;
    }
    Dbg_Print(1, WSTR("Write Manual Duplex flag to ini"));
    MISC_WriteProfileString(pdev->SettingsFile, kSecPrinterInfo, kKeyManulDuplex, WSTR("1"));
    Dbg_Print(1, WSTR("set ManulDuplex to %s"), WSTR("1"));
    const DWORD t0 = GetTickCount();
    for (;;) {
        WCHAR value[kFlagChars] = {};
        GetPrivateProfileStringW(kSecPrinterInfo, kKeyManulDuplex, WSTR("0"), value, kFlagChars, pdev->SettingsFile);
        if (lstrcmpW(value, WSTR("1")) == 0) break;
        Dbg_Print(1, WSTR("wait ManulDuplex sign write finish"));
        if (GetTickCount() - t0 >= kManualFlagWaitMs) break;
        Sleep(kManualFlagPollMs);
    }
    Prnt_OpenJob(pdev);
    for (DWORD k = 0; k < copies; ++k) {
        pdev->cCopiesIndex = pdev->CopySetsDone + k;
        Dbg_Print(1, WSTR("print out odd %d"), static_cast<int>(copies - k));
        if (!SP_ManualDuplexOutputType2(pdev, total, 0)) {
            Dbg_Error(WSTR("SP_ManualDuplexOut"), WSTR("ManulDuplex even page fail!"));
            return 0;
        }
    }
    pdev->CopySetsDone += copies;
    // The second job's trailer (at the document's end) counts its own pass.
    pdev->TrailerSides = copies * ManualPassSides(total, 0, pdev->epPageReverse != 0);
    return 1;
}

// --- the flush ---

int SP_FlushFile(PDEV* pdev, DWORD startPage) {
    DbgScope scope(WSTR("SP_FlushFile"));
    pdev->m_SUSPEND = 0;
    if (pdev->cCopies == 0) {
        Dbg_Print(1, WSTR("lpDevice->cCopies is zero!"));
        return 0;
    }
    Dbg_Print(1, WSTR("cCopies = %d"), static_cast<int>(pdev->cCopies));
    const bool jobBuild = IsJobBuild(pdev);
    LONGLONG total;
    if (pdev->DuplexEnable && Quick(pdev)) {
        total = LONGLONG{startPage} + 2;
    } else {
        DWORD pages = jobBuild ? MISC_SP_GetPageCount(pdev->SpoolFileName) : Pdev_TotalPages(pdev);
        Dbg_Print(1, WSTR("lpDevice->fMySpool = %d"), static_cast<int>(pdev->fMySpool));
        Dbg_Print(1, WSTR("lpDevice->DuplexEnable = %d"), pdev->DuplexEnable);
        // Stored pages are sheet sides (a twin-colour page is one side of
        // two planes): an odd count gets one blank side.
        if (pdev->DuplexEnable && !jobBuild && pages % 2 != 0) {
            Dbg_Print(1, WSTR("Add blank page"));
            const int planes = pdev->ImageNumOfPage > 0 ? pdev->ImageNumOfPage : 1;
            for (int plane = 0; plane < planes; ++plane) Page_SendBlankPage(pdev, plane);
            Page_TerminateThread(pdev);
            pages = Pdev_TotalPages(pdev);
        }
        total = Quick(pdev) ? LONGLONG{startPage} + 1 : LONGLONG{pages};
    }
    Dbg_Print(1, WSTR("totalPages = %d"), static_cast<int>(total));
    Dbg_Print(1, WSTR("StartPage = %d"), static_cast<int>(startPage));
    if (jobBuild && !pdev->FlushJobBuildData) {
        Dbg_Print(1, WSTR("JobBuildEnable = %d, exit"), 1);
        return 1;
    }
    if (total <= 0) {
        Dbg_Print(1, WSTR("no data to send!!!"));
        return 1;
    }
    const DWORD count = static_cast<DWORD>(total);
    int rc = 1;
    if (pdev->DuplexEnable && (count >= 2 || (IsFlushDocument(pdev) && count >= 1))) {
        Dbg_Print(1, WSTR("DuplexOut"));
        rc = pdev->DuplexMode == DMDUP_MANUAL ? SP_ManualDuplexOut(pdev, pdev->cCopies, count)
                                              : SP_HardwareDuplexOut(pdev, pdev->cCopies, count);
    } else {
        const DWORD copies = pdev->cCopies;
        DWORD sets = 0;
        for (DWORD k = 0; k < copies && rc; ++k) {
            pdev->cCopiesIndex = pdev->CopySetsDone + k;
            Dbg_Print(1, WSTR("print out copies %d, lpDevice->cCopiesIndex = %d"), static_cast<int>(copies - k),
                      static_cast<int>(pdev->cCopiesIndex));
            if (pdev->epPageReverse) {
                for (DWORD p = count; p-- > 0 && rc;) {
                    Dbg_Print(1, WSTR("print out reverse %d"), static_cast<int>(p));
                    if (!SP_OutputOnePage(pdev, p)) rc = 0;
                }
            } else {
                for (DWORD p = startPage; p < count && rc; ++p) {
                    Dbg_Print(1, WSTR("print out forward page %d"), static_cast<int>(p));
                    if (!SP_OutputOnePage(pdev, p)) rc = 0;
                }
            }
            if (!rc) Dbg_Error(WSTR("SP_FlushFile"), WSTR("SP_OutputOnePage fail!"));
            ++sets;
            if (Quick(pdev)) break;
        }
        if (!Quick(pdev)) pdev->CopySetsDone += sets;
    }
    if (!rc) {
        pdev->SpoolFailed = 1;
    } else if (IsFlushDocument(pdev) && !MISC_SP_EmptyFile(pdev->SpoolFileName)) {
        Dbg_Error(WSTR("SP_FlushFile"), WSTR("job build file %s not emptied"), pdev->SpoolFileName);
    }
    return rc;
}
