// The PJL text of the printer data stream: the job header with its names,
// the job trailer, and the choice of the compression mode from the
// printer's features.
//
// Every name that ends up in the header (document, user, machine, device,
// port, host, job name, accounting) comes from outside the driver, so it is
// made harmless before it is put between PJL words: control characters and
// double quotes become '_', and texts are cut before a character, never
// inside one, whatever the ANSI code page is.
#include "stream/stream.h"

#include "common/dbg.h"
#include "common/devmode.h"
#include "common/paper.h"
#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kNameBytes = 512;       // document, user, machine, device names
constexpr size_t kPortBytes = 64;
constexpr size_t kHostBytes = 49;
constexpr size_t kAccountBytes = 260;
constexpr size_t kCommentWhole = 64;     // a document name this long stays whole
constexpr size_t kCommentCut = 63;       // ... a longer one is cut to this
constexpr size_t kJobUserBytes = 14;
constexpr size_t kJobNameBytes = 63;
constexpr DWORD kUtf8Capacity = 256;     // 63 ANSI bytes are at most 189 UTF-8 bytes

bool IsControlOrQuote(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == u'"'; }

// The same rule on bytes that are already text (ASCII control bytes only,
// so UTF-8 sequences pass untouched).
std::string CleanBytes(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || b == '"') c = '_';
    }
    return out;
}

void Appendf(std::string& s, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) s.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

void AppendUel(std::string& s) { s.append(PJL_UEL, PJL_UEL_BYTES); }

// Logs the last 16 bytes of a text that went out, in hex.
void LogTail(const std::string& text) {
    const size_t from = text.size() > 16 ? text.size() - 16 : 0;
    WCHAR hex[16 * 3 + 1] = {};
    size_t at = 0;
    for (size_t i = from; i < text.size(); ++i, at += 3)
        StringCchPrintfW(hex + at, 4, WSTR("%02X "), static_cast<unsigned>(static_cast<unsigned char>(text[i])));
    Dbg_Print(1, WSTR("%s"), hex);
}

// A wide text field of fixed size, up to its terminator.
std::u16string Bounded(const WCHAR* field, size_t chars) {
    size_t n = 0;
    while (n < chars && field[n]) ++n;
    return std::u16string(field, n);
}

// --- the document name kept from the header for the trailer ---
// The PDEV has no field for it; it is kept per printer handle and job, which
// a context reset carries over, until the trailer has been written.
struct KeptDocument {
    HANDLE printer;
    DWORD jobId;
    std::string document;
};
std::mutex g_keptMutex;
// A plain static, so that unloading the library frees it (a leaked
// singleton would outlive the library's code).
std::vector<KeptDocument>& Kept() {
    static std::vector<KeptDocument> kept;
    return kept;
}
constexpr size_t kKeptMax = 64;

void KeepDocument(const PDEV* pdev, const std::string& document) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    auto& kept = Kept();
    for (auto& k : kept) {
        if (k.printer == pdev->hPrinter && k.jobId == pdev->JobId) {
            k.document = document;
            return;
        }
    }
    if (kept.size() >= kKeptMax) kept.erase(kept.begin());
    kept.push_back({pdev->hPrinter, pdev->JobId, document});
}

bool RecallDocument(const PDEV* pdev, std::string* document) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    for (const auto& k : Kept()) {
        if (k.printer == pdev->hPrinter && k.jobId == pdev->JobId) {
            *document = k.document;
            return true;
        }
    }
    return false;
}

void ForgetDocument(const PDEV* pdev) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    auto& kept = Kept();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->printer == pdev->hPrinter && it->jobId == pdev->JobId) {
            kept.erase(it);
            return;
        }
    }
}

// The spooler's record of the job (level 1), in storage that outlives the
// call; nullptr when it can't be read.
JOB_INFO_1W* ReadJob(const PDEV* pdev, std::vector<uint64_t>& storage) {
    if (!pdev->hPrinter || !pdev->JobId) return nullptr;
    DWORD needed = 0;
    GetJobW(pdev->hPrinter, pdev->JobId, 1, nullptr, 0, &needed);
    if (needed < sizeof(JOB_INFO_1W)) return nullptr;
    storage.assign((needed + 7) / 8, 0);
    if (!GetJobW(pdev->hPrinter, pdev->JobId, 1, reinterpret_cast<LPBYTE>(storage.data()), needed, &needed))
        return nullptr;
    return reinterpret_cast<JOB_INFO_1W*>(storage.data());
}

DWORD ReadPrinterAttributes(HANDLE hPrinter, bool* ok) {
    *ok = false;
    if (!hPrinter) return 0;
    DWORD needed = 0;
    GetPrinterW(hPrinter, 2, nullptr, 0, &needed);
    if (needed < sizeof(PRINTER_INFO_2W)) return 0;
    std::vector<uint64_t> storage((needed + 7) / 8, 0);
    if (!GetPrinterW(hPrinter, 2, reinterpret_cast<LPBYTE>(storage.data()), needed, &needed)) return 0;
    *ok = true;
    return reinterpret_cast<PRINTER_INFO_2W*>(storage.data())->Attributes;
}

// The document name to use when the header's is not kept: the spooler's
// job, else the name the document was started with.
std::string DocumentOf(const PDEV* pdev) {
    std::vector<uint64_t> storage;
    const JOB_INFO_1W* job = ReadJob(pdev, storage);
    if (job && job->pDocument) return PJL_DocumentComment(job->pDocument);
    const std::u16string started = Bounded(pdev->pwDocName, PDEV_DOCNAME_CHARS);
    return PJL_DocumentComment(started.c_str());
}

}  // namespace

std::string PJL_AnsiText(const std::u16string& text, size_t maxBytes) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        char16_t unit[2] = {text[i], 0};
        int units = 1;
        if (unit[0] >= 0xD800 && unit[0] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            unit[1] = text[i + 1];
            units = 2;
        }
        char bytes[8];
        int n;
        if (IsControlOrQuote(unit[0])) {
            bytes[0] = '_';
            n = 1;
        } else {
            n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, unit, units, bytes, sizeof bytes, nullptr, nullptr);
            if (n <= 0) {
                bytes[0] = '?';
                n = 1;
            }
        }
        if (out.size() + static_cast<size_t>(n) > maxBytes) break;
        out.append(bytes, static_cast<size_t>(n));
        i += static_cast<size_t>(units);
    }
    return out;
}

std::u16string PJL_DocumentBaseName(LPCWSTR document) {
    std::u16string name = document ? document : WSTR("");
    const size_t slash = name.rfind(u'\\');
    // Nothing after the last backslash: the name stays whole.
    if (slash != std::u16string::npos && slash + 1 < name.size()) name.erase(0, slash + 1);
    const size_t vendor = name.find(u"Microsoft");
    if (vendor != std::u16string::npos) {
        const size_t dash = name.find(u" - ", vendor + 9);
        if (dash != std::u16string::npos && dash + 3 < name.size()) name.erase(0, dash + 3);
    }
    return name;
}

std::string PJL_DocumentComment(LPCWSTR document) {
    const std::u16string base = PJL_DocumentBaseName(document);
    std::string text = PJL_AnsiText(base, kNameBytes);
    if (text.size() > kCommentWhole) text = PJL_AnsiText(base, kCommentCut);
    return text;
}

std::string PJL_JobName(LPCWSTR user, LPCWSTR document) {
    const std::string userPart = PJL_AnsiText(user, kJobUserBytes);
    const std::u16string base = PJL_DocumentBaseName(document);
    const size_t docBytes = std::min(PJL_DocumentComment(document).size(), kJobNameBytes - 1 - userPart.size());
    std::string name = userPart + ":" + PJL_AnsiText(base, docBytes);
    char utf8[kUtf8Capacity];
    if (MISC_AsciiToUTF8(name.c_str(), utf8, sizeof utf8)) name = utf8;
    return name;
}

int MISC_AsciiToUTF8(LPCSTR source, LPSTR destination, DWORD capacity) {
    DbgScope scope(WSTR("MISC_AsciiToUTF8"), 2);
    int rc = 0;
    if (source && destination && capacity > 0 && source[0]) {
        const int wideChars = MultiByteToWideChar(CP_ACP, 0, source, -1, nullptr, 0);
        Dbg_Print(2, WSTR("string len = %d"), wideChars);
        if (wideChars > 0) {
            std::u16string wide(static_cast<size_t>(wideChars), u'\0');
            if (MultiByteToWideChar(CP_ACP, 0, source, -1, wide.data(), wideChars) == wideChars) {
                const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
                Dbg_Print(2, WSTR("string len = %d"), bytes);
                if (bytes > 1 && static_cast<DWORD>(bytes) <= capacity) {
                    std::string utf8(static_cast<size_t>(bytes), '\0');
                    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, utf8.data(), bytes, nullptr, nullptr) ==
                        bytes) {
                        std::memcpy(destination, utf8.data(), static_cast<size_t>(bytes));  // terminator included
                        rc = 1;
                    }
                }
            }
        }
    }
    Dbg_Print(2, WSTR("rc = %d"), rc);
    return rc;
}

DWORD PJL_CompressModeFromFeatures(DWORD featureMask, SHORT* feature7) {
    featureMask &= 0x7F;
    DWORD mode = COMPRESS_MODE_JBIG_NOBIH;
    if (featureMask & 0x10) mode = COMPRESS_MODE_JBIG_NOBIH_SUM;
    if (featureMask & 0x40) mode = COMPRESS_MODE_NONE;
    if (feature7) *feature7 = (featureMask & 0x20) ? 1 : 0;
    return mode;
}

std::string PJL_BuildJobHeader(const PJL_JOBHEADER& job) {
    std::string s;
    // Reset, cancel whatever the printer still holds, enter PJL twice.
    s += "\x1B" "E";
    AppendUel(s);
    s += "@PJL CANCEL\r\n@PJL EOJ\r\n";
    AppendUel(s);
    AppendUel(s);
    // The job's name and time-out, then the comments that say who printed what, when.
    s += "@PJL\r\n@PJL JOB NAME=\"" + CleanBytes(job.jobStamp) + "\"\r\n";
    Appendf(s, "@PJL SET TIMEOUT=%d\r\n", job.waitTimeout);
    s += "@PJL COMMENT 1, 0, 0, 10\r\n";
    for (const std::string* comment : {&job.document, &job.user, &job.machine, &job.device, &job.port, &job.host})
        s += "@PJL COMMENT " + CleanBytes(*comment) + "\r\n";
    Appendf(s, "@PJL COMMENT %04d/%02d/%02d\r\n", job.localTime.wYear, job.localTime.wMonth, job.localTime.wDay);
    Appendf(s, "@PJL COMMENT %02d:%02d:%02d:%02d\r\n", job.localTime.wHour, job.localTime.wMinute,
            job.localTime.wSecond, job.localTime.wMilliseconds);
    Appendf(s, "@PJL COMMENT JBIG,%02d,%02d\r\n", job.jbigOrder, job.jbigOptions);
    // The name the printer shows, and the account when accounting is on.
    s += "@PJL SET JOBNAME=\"" + CleanBytes(job.jobName) + "\"\r\n";
    if (job.accounting) {
        s += "@PJL SET USERNAME=\"" + CleanBytes(job.accountName) + "\"\r\n";
        s += "@PJL SET ACCTPASS=\"" + CleanBytes(job.accountPassword) + "\"\r\n";
    }
    // Toner, density, paper source and duplex.
    Appendf(s, "@PJL SET ECONOMODE=%s\r\n", job.tonerSaving ? "ON" : "OFF");
    Appendf(s, "@PJL SET DENSITY=%d\r\n", job.density);
    Appendf(s, "@PJL SET AUTOSELECT=%s\r\n", job.paperSource == PJL_SOURCE_AUTO ? "ON" : "OFF");
    Appendf(s, "@PJL SET DUPLEX=%s\r\n", job.duplexEnable && job.duplexMode != DMDUP_MANUAL ? "ON" : "OFF");
    if (job.duplexMode == DMDUP_DUPLEX_BOOKLET) s += "@PJL SET DUPLEXTYPE=BOOKLET\r\n";
    if (job.duplexMode == DMDUP_DUPLEX_CALENDER) s += "@PJL SET DUPLEXTYPE=CALENDAR\r\n";
    if (job.xResolution == 600) {
        Appendf(s, "@PJL SET RESOLUTION=%d\r\n", job.yResolution);
    } else {
        Appendf(s, "@PJL SET XRESOLUTION=%d\r\n", job.xResolution);
        Appendf(s, "@PJL SET YRESOLUTION=%d\r\n", job.yResolution);
    }
    // Copies, the layout switches and the orientation of the first page.
    Appendf(s, "@PJL SET COPIES=%d\r\n", job.copies);
    s += "@PJL SET MEDIASOURCE=TRAY1\r\n";
    s += "@PJL SET JUSTIFIED=LEFT\r\n";
    s += "@PJL SET MIRROR=OFF\r\n";
    s += "@PJL SET MARGINS=NORMAL\r\n";
    if (job.feature7) s += "@PJL SET IMPR=1\r\n";
    Appendf(s, "@PJL SET BIDICOMM=%s\r\n", job.bidi ? "ON" : "OFF");
    int orientation = job.firstPageOrientation;
    if (job.nup == 2) orientation = orientation == 1 ? 2 : (orientation == 2 ? 1 : orientation);
    const bool portrait = !job.feature7 || orientation == 1;
    Appendf(s, "@PJL SET ORIENTATION=%s\r\n", portrait ? "PORTRAIT" : "LANDSCAPE");
    s += "@PJL ENTER LANGUAGE=ZODID\r\n";
    return s;
}

std::string PJL_BuildJobTrailer(const std::string& document, DWORD pages, DWORD nup) {
    if (nup == 0) nup = 1;
    const DWORD sheets = pages / nup + (pages % nup ? 1 : 0);
    std::string s = "\x1B" "E";
    AppendUel(s);
    s += "@PJL\r\n";
    s += "@PJL COMMENT " + CleanBytes(document) + "\r\n";
    Appendf(s, "@PJL COMMENT TOTAL,%u,PAGES\r\n", static_cast<unsigned>(sheets));
    Appendf(s, "@PJL SET TIMEOUT=%d\r\n", 5);
    s += "@PJL EOJ\r\n";
    AppendUel(s);
    return s;
}

int PJL_GatherJobHeader(PDEV* pdev, PJL_JOBHEADER* job) {
    DbgScope scope(WSTR("PJL_GatherJobHeader"), 2);
    if (!pdev || !job) return 0;
    *job = PJL_JOBHEADER{};
    job->jobStamp.assign(pdev->JobStamp, strnlen(pdev->JobStamp, PDEV_JOBSTAMP_CHARS));
    job->waitTimeout = Env_GetWord(pdev->dm.pdm.WaitTimeout);

    std::vector<uint64_t> storage;
    const JOB_INFO_1W* info = ReadJob(pdev, storage);
    std::u16string document, user, machine;
    if (info) {
        document = info->pDocument ? info->pDocument : WSTR("");
        user = info->pUserName ? info->pUserName : WSTR("");
        machine = info->pMachineName ? info->pMachineName : WSTR("");
    } else {
        Dbg_Print(1, WSTR("no spooler job record, document from the start of the document"));
        document = Bounded(pdev->pwDocName, PDEV_DOCNAME_CHARS);
    }
    Dbg_Print(1, WSTR("pDocument = %s"), document.c_str());
    Dbg_Print(1, WSTR("pUserName = %s"), user.c_str());
    Dbg_Print(1, WSTR("pMachineName = %s"), machine.c_str());
    job->document = PJL_DocumentComment(document.c_str());
    job->user = PJL_AnsiText(user, kNameBytes);
    job->machine = PJL_AnsiText(machine, kNameBytes);
    job->device = PJL_AnsiText(Bounded(pdev->dm.dm.dmDeviceName, CCHDEVICENAME), kNameBytes);
    job->port = PJL_AnsiText(Bounded(pdev->PortName, PDEV_PORTNAME_CHARS), kPortBytes);
    job->host = PJL_AnsiText(Bounded(pdev->PrinterAddr, PDEV_ADDRESS_CHARS), kHostBytes);
    GetLocalTime(&job->localTime);
    job->jbigOrder = pdev->JBig_order;
    job->jbigOptions = pdev->JBig_options;
    job->jobName = PJL_JobName(user.c_str(), document.c_str());

    job->accounting = pdev->accountingEnable != 0;
    if (job->accounting) {
        job->accountName = PJL_AnsiText(Bounded(pdev->ActName, PDEV_TEXT_CHARS), kAccountBytes);
        job->accountPassword = PJL_AnsiText(Bounded(pdev->ActPWD, PDEV_TEXT_CHARS), kAccountBytes);
        if (job->accountName.empty() || job->accountPassword.empty()) {
            Dbg_Error(WSTR("PJL_GatherJobHeader"), WSTR("accounting name or password missing"));
            return 0;
        }
    }
    job->tonerSaving = pdev->tonerSaving != 0;
    job->density = static_cast<int>(pdev->density);
    job->paperSource = pdev->trayCode;
    job->duplexEnable = pdev->DuplexEnable != 0;
    job->duplexMode = pdev->DuplexMode;
    job->xResolution = static_cast<int>(pdev->resolution);
    job->yResolution = Lib_GetResolutionTable()[LocateResTblInx(static_cast<int>(pdev->resolution))].YDpi;
    job->copies = pdev->epPageCollate ? 1 : pdev->dm.dm.dmCopies;
    job->feature7 = pdev->Feature7 != 0;
    bool attributesRead = false;
    const DWORD attributes = ReadPrinterAttributes(pdev->hPrinter, &attributesRead);
    job->bidi = attributesRead && (attributes & PRINTER_ATTRIBUTE_ENABLE_BIDI);
    job->firstPageOrientation = pdev->FirstPageOri;
    job->nup = static_cast<int>(pdev->NUP);
    Dbg_Print(1, WSTR("FirstPageOri = %d"), static_cast<int>(pdev->FirstPageOri));
    return 1;
}

int PJL_WriteStartJobCmdType2(PDEV* pdev) {
    DbgScope scope(WSTR("PJL_WriteStartJobCmdType2"));
    if (!pdev) return 0;
    PJL_JOBHEADER job;
    if (!PJL_GatherJobHeader(pdev, &job)) return 0;
    const std::string text = PJL_BuildJobHeader(job);
    KeepDocument(pdev, job.document);
    Dbg_Print(1, WSTR("WriteLen = %d"), static_cast<int>(text.size()));
    if (text.empty() ||
        !Prnt_WritePortNoAlignment(pdev, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()))) {
        Dbg_Error(WSTR("PJL_WriteStartJobCmdType2"), WSTR("write start job pjl error!"));
        return 0;
    }
    LogTail(text);
    Dbg_Print(1, WSTR("JobSize = %d"), static_cast<int>(pdev->JobSize));
    return 1;
}

int PJL_WriteCloseJobCmdType2(PDEV* pdev) {
    DbgScope scope(WSTR("PJL_WriteCloseJobCmdType2"));
    if (!pdev) return 0;
    if (pdev->EcoSleep) Sleep(pdev->EcoSleep);
    std::string document;
    if (!RecallDocument(pdev, &document)) document = DocumentOf(pdev);
    const std::string text = PJL_BuildJobTrailer(document, pdev->epPageCount, pdev->NUP);
    Dbg_Print(1, WSTR("WriteLen = %d"), static_cast<int>(text.size()));
    if (text.empty() ||
        !Prnt_WritePortNoAlignment(pdev, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()))) {
        Dbg_Error(WSTR("PJL_WriteCloseJobCmdType2"), WSTR("write close job pjl error!"));
        return 0;
    }
    ForgetDocument(pdev);
    LogTail(text);
    Dbg_Print(1, WSTR("JobSize = %d"), static_cast<int>(pdev->JobSize));
    return 1;
}
