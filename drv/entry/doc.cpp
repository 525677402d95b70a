// Document and page control: the set-up and release of a job (spool folder,
// status monitor actions, command buffer, page pipeline, outside image
// libraries), the per-page decisions, the blank pages that keep a duplex
// sheet or an N-up sheet whole when paper or orientation changes inside a
// job, and the job's end in the printer data stream. DrvEscape answers the
// application's escapes.
//
// Order at the end of a document: the pipeline is drained (every page
// handed on is encoded and sent) before it is told to stop, so no page in
// flight is dropped; then the job trailer closes the job in the stream.
// A cancelled or aborted document skips the blank pages, the flushing and
// the trailer.
#include "common/dbg.h"
#include "common/misc.h"
#include "common/paper.h"
#include "common/records.h"
#include "pdev.h"
#include "overlay/wmcreate.h"
#include "pipeline/nup.h"
#include "pipeline/slot.h"
#include "spool/spool.h"
#include "stream/stream.h"
#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/shell.h"
#include "win32/spooler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr ULONG kEscOverlay = 6001;  // the UI library's document events: save the DC for an overlay
constexpr DWORD kMaxCopies = 99;
constexpr SIZE_T kCmdBufBytes = 18000000;
// A run of failures lasts long: each attempt sleeps 36 × 10 ms while it draws the name, then 2000
// ms after the failure, so ten attempts hold the job start for more than 23 seconds.
constexpr int kSpoolDirAttempts = 10;
constexpr DWORD kSpoolDirRetryMs = 2000;
constexpr DWORD kUuidDrawMs = 10;
// The status monitor's actions are waited for, but not for ever: a program
// that never ends must not hold the job start.
constexpr DWORD kStatusMonitorWaitMs = 60000;
// Page_InformStatusMonitor starts with a buffer of this many characters and grows it by the same
// step. The test against kQueryMaxChars follows the read, so the largest buffer tried is 253 × 260
// = 65780 characters.
constexpr DWORD kQueryChunk = 260;
constexpr DWORD kQueryMaxChars = 65536;

void DocLine() { Dbg_Print(1, WSTR("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@")); }

void SetExit(PDEV* pdev) { Pdev_SetExitAllThread(pdev, 1); }

// The device name of the job's device mode (the record is packed: copied out).
std::u16string DeviceName(const PDEV* pdev) {
    // The name field may fill all CCHDEVICENAME characters without a terminator, so the buffer has
    // one more and is ended by hand.
    WCHAR name[CCHDEVICENAME + 1] = {};
    std::memcpy(name, pdev->dm.dm.dmDeviceName, sizeof(WCHAR) * CCHDEVICENAME);
    name[CCHDEVICENAME] = 0;
    return std::u16string(name);
}

bool EndsWithBackslash(LPCWSTR s) {
    const int n = lstrlenW(s);
    return n > 0 && s[n - 1] == u'\\';
}

// Clears the setting in the job's device mode as well as the working flag. DrvStartPage and
// DrvEndDoc assign the working flag again from Page_DuplexEnableCheck, so a caller that needs
// duplex off must call this after that check.
void DuplexOff(PDEV* pdev) {
    pdev->dm.pdm.DuplexEnable = 0;
    pdev->DuplexEnable = 0;
}

// Compares with the name DrvStartDoc stored, from which the path up to the last backslash is
// already cut. The match is case-sensitive and needs the whole name.
bool IsJobBuildDocument(const PDEV* pdev) { return lstrcmpW(pdev->pwDocName, WSTR("Job Build")) == 0; }

// The page spool's output (own spooling for copies, collation, reverse
// order, duplex and job build) through the pipeline's spool step. A flush
// that could not send every page marks the job as failed.
void SpFlushFile(PDEV* pdev, DWORD sheet) {
    // The step is looked up at each call and may be absent. A missing step counts as a failed
    // flush, because DrvEndDoc must not close a job whose pages stayed in the spool.
    auto fn = Page_PipelineOps().spFlushFile;
    if (!fn) {
        Dbg_Error(WSTR("DrvEndDoc"), WSTR("no page spool output, spooled pages not sent"));
        pdev->SpoolFailed = 1;
        return;
    }
    if (!fn(pdev, sheet)) {
        Dbg_Error(WSTR("DrvEndDoc"), WSTR("SP_FlushFile fail!"));
        pdev->SpoolFailed = 1;
    }
}

// Joins two signals: the context's own exit flag and the cancel state of the print job. Since the
// exit flag counts as a cancel, DrvEndDoc has to ask before it raises that flag itself.
bool Cancelled(PDEV* pdev) {
    return Pdev_ExitAllThread(pdev) != 0 || Page_IsJobCancel(pdev->hPrinter, pdev->JobId, pdev->SettingsFile);
}

// Removes the job's spool folder and what it holds (spool pages, debug
// images). The folder name ends with a backslash.
void RemoveSpoolFolder(PDEV* pdev) {
    // An empty path must stop here: with the backslash added below, the search pattern would
    // become "\*", the root of the current drive.
    if (!pdev->SavePath[0]) return;
    std::u16string folder(pdev->SavePath);
    if (folder.empty() || folder.back() != u'\\') folder.push_back(u'\\');
    WIN32_FIND_DATAW fd{};
    const std::u16string pattern = folder + u"*";
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::u16string name(fd.cFileName);
            if (name == u"." || name == u"..") continue;
            const std::u16string path = folder + name;
            // RemoveDirectoryW removes empty folders only, so a subfolder that holds files stays,
            // and the removal of the spool folder itself then fails and is logged.
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(path.c_str());
            } else if (!MISC_Remove(path.c_str())) {
                Dbg_Print(1, WSTR("remove %s fail!"), path.c_str());
            }
        } while (FindNextFileW(h, &fd));
        // The search handle keeps the folder in use, so it is closed before the folder is removed.
        FindClose(h);
    }
    folder.pop_back();
    if (!RemoveDirectoryW(folder.c_str()))
        Dbg_Print(1, WSTR("remove spool folder %s fail!"), folder.c_str());
    else
        Dbg_Print(1, WSTR("remove spool folder %s"), folder.c_str());
    // The path is cleared even when something could not be removed, so a second call returns at
    // once and does not touch the folder again.
    pdev->SavePath[0] = 0;
}

// Drops the two optional DLLs loaded by Page_GetConvetFuncAddr. The function pointers point into
// the modules' code, so they are cleared together with the handle; a pointer left behind would
// lead into unmapped memory.
void UnloadLibraries(PDEV* pdev) {
    if (pdev->hQualPipe) {
        FreeLibrary(pdev->hQualPipe);
        pdev->hQualPipe = nullptr;
        pdev->m_CopyRun_V3 = nullptr;
        Dbg_Print(1, WSTR("release copy process library DLL"));
    }
    if (pdev->hAutoTone) {
        FreeLibrary(pdev->hAutoTone);
        pdev->hAutoTone = nullptr;
        pdev->m_InitializeLib = pdev->m_TerminateLib = pdev->m_lThreshold = nullptr;
        Dbg_Print(1, WSTR("release dynamic threshold library DLL"));
    }
}

void NUP_ResourceFree(PDEV* pdev) {
    for (PAGEBUFFER& e : pdev->NUPBuf) {
        if (e.pBits) GlobalFree(e.pBits);
        e = PAGEBUFFER{};
    }
    for (PAGEBUFFER& e : pdev->NUPTwinBuf) {
        if (e.pBits) GlobalFree(e.pBits);
        e = PAGEBUFFER{};
    }
    Dbg_Print(1, WSTR("free NUP memory"));
}

// The job's watermark overlay (text through the status monitor, a picture
// through the bitmap chain), sized for the page or the N-up cell.
void StepWatermark(PDEV* pdev) { WM_MakeJobOverlay(pdev); }

// The folder that takes the job's spool folder.
void ChooseSavePath(PDEV* pdev) {
    // Takes the shared folder if a file can really be created there, otherwise the temp folder,
    // which is not probed. If neither can be had, SavePath is left empty and DrvStartDoc goes on
    // without a spool folder.
    WCHAR probe[MAX_PATH] = {};
    bool ok = MISC_GetPathName(pdev->SavePath, PDEV_TEXT_CHARS, MISC_REQ_SHARED_FOLDER) &&
              GetTempFileNameW(pdev->SavePath, WSTR("p"), 0, probe) != 0;
    // With 0 as its unique number GetTempFileNameW creates the file it names. That creation is the
    // write test, and the empty file has to be removed again.
    if (ok) DeleteFileW(probe);
    if (!ok) {
        ok = MISC_GetPathName(pdev->SavePath, PDEV_TEXT_CHARS, MISC_REQ_TEMP_FOLDER) != 0;
        if (!ok) {
            Dbg_Print(1, WSTR("Create Debug BMP folder fail!"));
            pdev->SavePath[0] = 0;
            return;
        }
    }
    // CreateTempSpoolDir appends the folder name directly to this path, so the separator must
    // already be there.
    if (!EndsWithBackslash(pdev->SavePath)) StringCchCatW(pdev->SavePath, PDEV_TEXT_CHARS, WSTR("\\"));
}

// Looks in the system location first, then in the driver's. An empty SMExePath afterwards means
// "no status monitor", which Page_ExecutePreheat and Page_ExecuteActDlg test before they start the
// program.
void FindStatusMonitor(PDEV* pdev) {
    if (MISC_GetPathName(pdev->SMExePath, PDEV_TEXT_CHARS, MISC_REQ_SMEXE_SYSTEM) && MISC_FileExists(pdev->SMExePath)) {
        Dbg_Print(1, WSTR("SMExePath = %s"), pdev->SMExePath);
        return;
    }
    Dbg_Print(1, WSTR("SMExePath = %s"), pdev->SMExePath);
    if (MISC_GetPathName(pdev->SMExePath, PDEV_TEXT_CHARS, MISC_REQ_SMEXE_DRIVER) && MISC_FileExists(pdev->SMExePath)) {
        Dbg_Print(1, WSTR("SMExePath = %s"), pdev->SMExePath);
        return;
    }
    pdev->SMExePath[0] = 0;
    Dbg_Print(1, WSTR("SMExePath = %s"), pdev->SMExePath);
}

// Everything a failed job start made, released again.
void UndoFailedStart(PDEV* pdev) {
    // Page_ResourceFree would not free this buffer here: it returns early until PDEV_JOB_STARTED
    // is set, and DrvStartDoc sets that flag after its last failure exit.
    if (pdev->outCmdBuf) {
        GlobalFree(pdev->outCmdBuf);
        pdev->outCmdBuf = nullptr;
    }
    RemoveSpoolFolder(pdev);
}

}  // namespace

// --- the status monitor program ---

int MISC_ShellExecute(DWORD timeoutMs, LPCWSTR program, LPCWSTR parameters) {
    DbgScope scope(WSTR("MISC_ShellExecute"));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS makes the shell hand back the process handle that the wait below
    // needs, and which must then be closed here. SEE_MASK_FLAG_NO_UI keeps error boxes from
    // appearing.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = WSTR("open");
    info.lpFile = program;
    info.lpParameters = parameters;
    info.nShow = SW_HIDE;
    const BOOL started = ShellExecuteExW(&info);
    if (!started) Dbg_Print(1, WSTR("ShellExecuteEx error!"));
    Dbg_Print(1, WSTR("app = %s"), program ? program : WSTR(""));
    Dbg_Print(1, WSTR("param = %s"), parameters ? parameters : WSTR(""));
    int rc = 1;
    // The shell can succeed without giving a process handle, for instance when a running program
    // takes the request. There is nothing to wait for then.
    if (started && info.hProcess) {
        if (WaitForSingleObject(info.hProcess, timeoutMs) != WAIT_OBJECT_0) rc = 0;
        CloseHandle(info.hProcess);
    }
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

// Runs the status monitor with the parameters PREHEAT "device name"; the quotes keep a name with
// spaces in one argument. A missing monitor counts as success. A monitor still running after
// kStatusMonitorWaitMs gives 0, and DrvStartDoc then refuses the document.
int Page_ExecutePreheat(PDEV* pdev) {
    DbgScope scope(WSTR("Page_ExecutePreheat"));
    const std::u16string device = DeviceName(pdev);
    WCHAR params[PDEV_TEXT_CHARS] = {};
    StringCchPrintfW(params, PDEV_TEXT_CHARS, WSTR("%s \"%s\""), WSTR("PREHEAT"), device.c_str());
    Dbg_Print(1, WSTR("dmDeviceName %s"), device.c_str());
    int rc = 1;
    if (!pdev->SMExePath[0]) {
        Dbg_Print(1, WSTR("no status monitor, pre-heat skipped"));
    } else if (!MISC_ShellExecute(kStatusMonitorWaitMs, pdev->SMExePath, params)) {
        Dbg_Print(1, WSTR("MISC_ShellExecute fail!"));
        rc = 0;
    }
    Dbg_Print(1, WSTR("Out, rc = %d"), rc);
    return rc;
}

// Empties the security fields so that no value of an earlier document carries over. It returns 1
// on its single path.
int Page_ExecuteSecDlg(PDEV* pdev) {
    DbgScope scope(WSTR("Page_ExecuteSecDlg"));
    // The security level of this design is 0: nothing to ask.
    pdev->SecID[0] = 0;
    pdev->SecPassWord[0] = 0;
    pdev->SecRemoveFile = 0;
    Dbg_Print(1, WSTR("Out, rc = %d"), 1);
    return 1;
}

// Settles the accounting name and password. With accounting off both are emptied. With accounting
// on, values already present are kept; if one is missing, the status monitor is run and the answer
// is read from the settings file. Each path returns 1, so missing accounting data does not stop
// the job here.
int Page_ExecuteActDlg(PDEV* pdev) {
    DbgScope scope(WSTR("Page_ExecuteActDlg"));
    if (!pdev->accountingEnable) {
        pdev->ActName[0] = 0;
        pdev->ActPWD[0] = 0;
        Dbg_Print(1, WSTR("Out, rc = %d"), 1);
        return 1;
    }
    if (pdev->SMExePath[0] && (!pdev->ActName[0] || !pdev->ActPWD[0])) {
        // A wait that timed out gives 0, and both fields then keep what they held before.
        if (MISC_ShellExecute(kStatusMonitorWaitMs, pdev->SMExePath, WSTR("accounting")) == 1) {
            GetPrivateProfileStringW(kSecPrinterInfo, kKeyActName, WSTR(""), pdev->ActName, PDEV_TEXT_CHARS,
                                     pdev->SettingsFile);
            GetPrivateProfileStringW(kSecPrinterInfo, kKeyActPWD, WSTR(""), pdev->ActPWD, PDEV_TEXT_CHARS,
                                     pdev->SettingsFile);
            // The password does not stay in the file.
            WritePrivateProfileStringW(kSecPrinterInfo, kKeyActPWD, WSTR(""), pdev->SettingsFile);
        }
    } else if (!pdev->SMExePath[0]) {
        Dbg_Print(1, WSTR("no status monitor, accounting not asked"));
    }
    Dbg_Print(1, WSTR("ActName = %s"), pdev->ActName);
    Dbg_Print(1, WSTR("Out, rc = %d"), 1);
    return 1;
}

// Adds this device to the list of printers in the query file, a string in which each name is
// followed by '|'. With "A|" stored and device "B" the result is "A|B|". If the file name or the
// memory cannot be had, the list stays as it was.
void Page_InformStatusMonitor(PDEV* pdev) {
    DbgScope scope(WSTR("Page_InformStatusMonitor"));
    WCHAR file[MAX_PATH] = {};
    if (!MISC_GetPathName(file, MAX_PATH, MISC_REQ_QUERYPRINTERS)) return;
    std::vector<WCHAR> buf;
    DWORD capacity = kQueryChunk;
    for (;;) {
        // The allocation error is caught here so that no C++ exception leaves the driver call.
        try {
            buf.assign(capacity, 0);
        } catch (const std::bad_alloc&) {
            return;
        }
        const DWORD got =
            GetPrivateProfileStringW(kSecSetting, kKeyQueryPrinters, WSTR(""), buf.data(), capacity, file);
        // GetPrivateProfileStringW reports a cut value by returning the capacity less one. With
        // 260 characters, a result of 259 may be cut, so the buffer grows to 520 and the value is
        // read again; 258 or fewer is known to be whole.
        if (got + 1 < capacity || capacity >= kQueryMaxChars) break;
        capacity += kQueryChunk;
        Dbg_Print(1, WSTR("inc buffer %d"), static_cast<int>(capacity));
    }
    std::u16string list(buf.data());
    const std::u16string device = DeviceName(pdev);
    // A text without any separator, the empty one included, is not taken as a list and is replaced
    // by this one device.
    if (list.find(u'|') == std::u16string::npos) {
        list = device + u"|";
    } else if (list.find(device) == std::u16string::npos) {
        list += device + u"|";
        Dbg_Print(1, WSTR("add %s"), device.c_str());
    }
    WritePrivateProfileStringW(kSecSetting, kKeyQueryPrinters, list.c_str(), file);
}

// Loads two image libraries from the x64 printer driver folder and stores their entry points. Both
// are optional: a missing DLL is logged, its handle and pointers are not set, and the result is
// still 1. Each entry point may also be null by itself when the DLL does not export it.
// UnloadLibraries is the counterpart at the document's end.
int Page_GetConvetFuncAddr(PDEV* pdev) {
    DbgScope scope(WSTR("Page_GetConvetFuncAddr"));
    WCHAR folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    StringCchCatW(folder, MAX_PATH, WSTR("\\spool\\drivers\\x64\\3\\"));
    std::u16string path = std::u16string(folder) + u"QualPipe.dll";
    if (HMODULE h = LoadLibraryW(path.c_str())) {
        pdev->hQualPipe = h;
        pdev->m_CopyRun_V3 = GetProcAddress(h, "CopyRun_V3");
        // The library's own initialisation runs once after the load, and only if it is exported.
        if (FARPROC init = GetProcAddress(h, "CopyRun_Initial")) reinterpret_cast<void (*)()>(init)();
        Dbg_Print(1, WSTR("CopyRun initialize succ"));
    } else {
        Dbg_Print(1, WSTR("no %s"), path.c_str());
    }
    path = std::u16string(folder) + u"AutoTone.dll";
    if (HMODULE h = LoadLibraryW(path.c_str())) {
        pdev->hAutoTone = h;
        pdev->m_InitializeLib = GetProcAddress(h, "InitializeLib");
        pdev->m_TerminateLib = GetProcAddress(h, "TerminateLib");
        pdev->m_lThreshold = GetProcAddress(h, "lThreshold");
        // These traces show the lower 32 bits of each address; their main use is to tell a found
        // entry point from a null one.
        Dbg_Print(1, WSTR("lpDevice->m_InitializeLib = %x"),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(pdev->m_InitializeLib)));
        Dbg_Print(1, WSTR("lpDevice->m_TerminateLib = %x"),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(pdev->m_TerminateLib)));
        Dbg_Print(1, WSTR("lpDevice->m_lThreshold = %x"),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(pdev->m_lThreshold)));
        Dbg_Print(1, WSTR("dynamic threshold initialize succ"));
    } else {
        Dbg_Print(1, WSTR("no %s"), path.c_str());
    }
    Dbg_Print(1, WSTR("out"));
    return 1;
}

// A random upper-case version-4 UUID folder in SavePath, up to 10 attempts.
int CreateTempSpoolDir(PDEV* pdev) {
    DbgScope scope(WSTR("CreateTempSpoolDir"));
    static constexpr char kTemplate[] = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr char kY[] = "89AB";
    WCHAR base[PDEV_TEXT_CHARS];
    StringCchCopyW(base, PDEV_TEXT_CHARS, pdev->SavePath);
    // Seeded once per thread from the system's entropy: attempts that follow
    // each other closely (or jobs of two threads) never draw the same names.
    thread_local std::mt19937 rng{std::random_device{}()};
    int i = 0;
    bool made = false;
    for (; i < kSpoolDirAttempts && !made; ++i) {
        // Each attempt starts again from the saved parent; otherwise the names of failed attempts
        // would pile up in the path.
        StringCchCopyW(pdev->SavePath, PDEV_TEXT_CHARS, base);
        WCHAR name[sizeof kTemplate] = {};
        // The bound leaves out the template's terminator. The name array has the same length and
        // starts zeroed, so the 36 characters written stay terminated.
        for (size_t k = 0; k + 1 < sizeof kTemplate; ++k) {
            const unsigned r = rng();
            const char c = kTemplate[k];
            // An 'x' takes any hex digit, 'y' one of 8, 9, A and B, and the dashes and the version
            // digit 4 are copied. A draw of 27 gives kHex[27 % 16] = kHex[11] = 'B' for an 'x' and
            // kY[27 % 4] = kY[3] = 'B' for a 'y'.
            name[k] = static_cast<WCHAR>(c == 'x' ? kHex[r % 16] : c == 'y' ? kY[r % 4] : c);
            Sleep(kUuidDrawMs);
        }
        StringCchCatW(pdev->SavePath, PDEV_TEXT_CHARS, name);
        StringCchCatW(pdev->SavePath, PDEV_TEXT_CHARS, WSTR("\\"));
        // CreateDirectoryW fails when the folder exists, so success also proves that the folder is
        // new and belongs to this job alone. That matters because RemoveSpoolFolder later deletes
        // the files in it.
        made = CreateDirectoryW(pdev->SavePath, nullptr) != 0;
        if (!made) {
            Dbg_Print(1, WSTR("Create directory for software spool, fail!, error code = %d"),
                      static_cast<int>(GetLastError()));
            Dbg_Print(1, WSTR("lpDevice->SavePath = %s"), pdev->SavePath);
            Sleep(kSpoolDirRetryMs);
        }
    }
    Dbg_Print(1, WSTR("i = %d"), i);
    if (!made) StringCchCopyW(pdev->SavePath, PDEV_TEXT_CHARS, base);
    return made ? 1 : 0;
}

// Begins a new output side, not a new application page: with 4-up DrvStartPage calls it once for
// four pages. PageStartCount therefore counts sides. With own spooling nothing is sent to the
// printer stream here and the result is 1.
int Page_PostPageStart(PDEV* pdev) {
    DbgScope scope(WSTR("Page_PostPageStart"));
    ++pdev->PageStartCount;
    if (pdev->NUP > 1) NUP_Init(pdev);
    const int rc = pdev->fMySpool ? 1 : Prnt_StartPage(pdev);
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

// Releases what belongs to a started job and then takes the started flag down. Without that flag
// it does nothing, so a second call does no harm.
int Page_ResourceFree(PDEV* pdev) {
    DbgScope scope(WSTR("Page_ResourceFree"));
    if (!(pdev->dwFlags & PDEV_JOB_STARTED)) {
        Dbg_Print(1, WSTR(" job not start!"));
        return 1;
    }
    WM_FreeOverlays(pdev);
    // With debugging on, the watermark file is kept for inspection; its name is forgotten either
    // way.
    if (pdev->wmFileName[0] && !Dbg_IsOn()) {
        if (!MISC_Remove(pdev->wmFileName)) Dbg_Print(1, WSTR("remove %s fail!"), pdev->wmFileName);
    }
    pdev->wmFileName[0] = 0;
    if (pdev->pClipRects) {
        LocalFree(pdev->pClipRects);
        pdev->pClipRects = nullptr;
        pdev->ClipCount = 0;
        pdev->ClipUniq = 0;
    }
    if (pdev->outCmdBuf) {
        GlobalFree(pdev->outCmdBuf);
        pdev->outCmdBuf = nullptr;
    }
    Dbg_Print(1, WSTR("free command buffer"));
    // DrvStartDoc returns early while this flag is up, so the next document on this context can
    // only be set up once it is cleared.
    pdev->dwFlags &= ~PDEV_JOB_STARTED;
    return 1;
}

namespace {

// Pages drawn so far, each counted once: the page count counts every plane
// of a twin-colour page.
DWORD PagesDrawn(const PDEV* pdev) {
    const DWORD planes = pdev->ImageNumOfPage > 0 ? static_cast<DWORD>(pdev->ImageNumOfPage) : 1;
    return pdev->epPageCount / planes;
}

}  // namespace

// Before a page that is not the first: blank N-up cells and blank duplex
// backs so that the new paper or orientation starts on a sheet of its own.
void Page_CheckAndAddBlankPage(PDEV* pdev) {
    DbgScope scope(WSTR("Page_CheckAndAddBlankPage"));
    const DWORD nup = pdev->NUP ? pdev->NUP : 1;
    const bool paperDiff = pdev->dm.dm.dmPaperSize != pdev->Last_dmPaperSize;
    const bool oriDiff = pdev->orientation != pdev->Last_orientation;
    const bool fillNup = nup != 1 && pdev->epPageCount % nup != 0;
    const bool fixedSize = pdev->FixedPaperSize || pdev->dm.pdm.ScaleOption == 1;
    Dbg_Print(1, WSTR("PaperDiff = %d"), paperDiff ? 1 : 0);
    Dbg_Print(1, WSTR("OriDiff = %d"), oriDiff ? 1 : 0);
    Dbg_Print(1, WSTR("FillNUPBlank = %d"), fillNup ? 1 : 0);
    Dbg_Print(1, WSTR("FixedSize = %d"), fixedSize ? 1 : 0);
    if (!oriDiff && !(paperDiff && !fixedSize)) return;

    // Blank pages get the previous page's geometry.
    const SHORT newOri = pdev->orientation;
    const SHORT newPaper = pdev->dm.dm.dmPaperSize;
    const PAPERFORMAT newCur = pdev->curPaper;
    const SHORT newFeeding = pdev->feeding;
    const SHORT newWork = pdev->WorkPaperSize;
    pdev->orientation = pdev->Last_orientation;
    pdev->dm.dm.dmPaperSize = pdev->Last_dmPaperSize;
    pdev->curPaper = pdev->Last_curPaper;
    pdev->feeding = pdev->Last_feeding;
    if (!fixedSize) pdev->WorkPaperSize = pdev->Last_dmPaperSize;
    Dbg_Print(1, WSTR("Last_curPaper.XPhys = %d"), static_cast<int>(pdev->Last_curPaper.XPhys));
    Dbg_Print(1, WSTR("Last_curPaper.YPhys = %d"), static_cast<int>(pdev->Last_curPaper.YPhys));
    Page_TerminateThread(pdev);
    Dbg_Print(1, WSTR("Page_TerminateThread finish"));

    bool added = false;
    // Complete the open N-up sheet.
    if (fillNup) {
        const DWORD addPages = nup - pdev->epPageCount % nup;
        Dbg_Print(1, WSTR("start epPageCount = %d"), static_cast<int>(pdev->epPageCount));
        Dbg_Print(1, WSTR("add addPages = %d"), static_cast<int>(addPages));
        for (DWORD i = 0; i < addPages && !Pdev_ExitAllThread(pdev); ++i) Page_AddBlankNUP(pdev);
        Dbg_Print(1, WSTR("epPageCount = %d"), static_cast<int>(pdev->epPageCount));
        Page_TerminateThread(pdev);
        added = true;
    }
    // With duplex a new paper starts on a front side.
    if (pdev->DuplexEnable && paperDiff && !pdev->FixedPaperSize && pdev->dm.pdm.ScaleOption != 1) {
        if (nup != 1 && pdev->epPageCount % (2 * nup) != 0) {
            for (DWORD i = 0; i < nup && !Pdev_ExitAllThread(pdev); ++i) {
                if (pdev->epPageCount % nup == 0) {
                    pdev->nupIndex = (pdev->nupIndex + 1) % PDEV_NUP_BUFFERS;
                    NUP_Init(pdev);
                }
                Page_AddBlankNUP(pdev);
            }
            Dbg_Print(1, WSTR("duplex add blank page, epPageCount = %d"), static_cast<int>(pdev->epPageCount));
            added = true;
        } else if (nup == 1 && PagesDrawn(pdev) % 2 != 0) {
            // An odd number of sheet sides: the last sheet's back is blank.
            Dbg_Print(1, WSTR("1 up"));
            const int planes = pdev->ImageNumOfPage > 0 ? pdev->ImageNumOfPage : 1;
            for (int plane = 0; plane < planes; ++plane) Page_SendBlankPage(pdev, plane);
        }
    }
    // The new page's values again.
    pdev->orientation = newOri;
    pdev->dm.dm.dmPaperSize = newPaper;
    pdev->curPaper = newCur;
    pdev->feeding = newFeeding;
    pdev->WorkPaperSize = newWork;
    Page_TerminateThread(pdev);
    if (added) {
        pdev->nupIndex = (pdev->nupIndex + 1) % PDEV_NUP_BUFFERS;
        if (nup > 1) NUP_Init(pdev);
    }
    Dbg_Print(1, WSTR("Out"));
}

BOOL DrvStartDoc(SURFOBJ* pso, LPWSTR pwszDocName, DWORD dwJobId) {
    DbgScope scope(WSTR("DrvStartDoc"));
    DocLine();
    Dbg_Print(1, WSTR("JobId is %d"), static_cast<int>(dwJobId));
    PDEV* pdev = ValidatePDEVFromSurfObj(pso);
    if (!pdev) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("ValidatePDEVFromSurfObj fail!"));
        return FALSE;
    }
    Dbg_Print(1, WSTR("CurrentID = %d"), static_cast<int>(pdev->CurrentID));
    Dbg_Print(1, WSTR("pwDocName is %s"), pwszDocName ? pwszDocName : WSTR(""));
    // Without a document name and a job there is nothing to print.
    if (!pwszDocName && dwJobId == 0) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("pwDocName is NULL, job is start!"));
        return TRUE;
    }
    // 8 (before anything is touched). A started job (a second DrvStartDoc,
    // or one carried over by DrvResetPDEV) keeps its spool folder, name and
    // stamp.
    if (pdev->dwFlags & PDEV_JOB_STARTED) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("job flags got, job is start!"));
        return TRUE;
    }
    // The job's stamp and its document name.
    StringCchPrintfA(pdev->JobStamp, PDEV_JOBSTAMP_CHARS, "%u", static_cast<unsigned>(GetTickCount()));
    pdev->pwDocName[0] = 0;
    if (pwszDocName) {
        LPCWSTR name = pwszDocName;
        for (LPCWSTR p = pwszDocName; *p; ++p)
            if (*p == u'\\') name = p + 1;
        if (!*name) name = pwszDocName;  // nothing after the last backslash: the whole name
        // A longer name is cut before a character, never inside one.
        if (StringCchCopyW(pdev->pwDocName, PDEV_DOCNAME_CHARS, name) == STRSAFE_E_INSUFFICIENT_BUFFER &&
            pdev->pwDocName[PDEV_DOCNAME_CHARS - 2] >= 0xD800 && pdev->pwDocName[PDEV_DOCNAME_CHARS - 2] <= 0xDBFF)
            pdev->pwDocName[PDEV_DOCNAME_CHARS - 2] = 0;
    }
    Dbg_Print(1, WSTR("lpDevice->pwDocName is %s"), pdev->pwDocName);
    // Where the job's spool folder goes.
    ChooseSavePath(pdev);
    if (pdev->SavePath[0]) {
        Dbg_Print(1, WSTR("fMySpool = %d"), static_cast<int>(pdev->fMySpool));
        if (!CreateTempSpoolDir(pdev)) {
            Dbg_Error(WSTR("DrvStartDoc"), WSTR("Create spool folder fail!"));
            pdev->SavePath[0] = 0;
            return FALSE;
        }
    }
    Dbg_Print(1, WSTR("lpDevice->SavePath = %s"), pdev->SavePath);
    Dbg_Print(1, WSTR("dmPaperSize = %d"), pdev->dm.dm.dmPaperSize);
    Dbg_Print(1, WSTR("dmCopies = %d"), pdev->dm.dm.dmCopies);
    // Job build: whether this document sends the collected ones.
    if (pdev->JobBuildEnable) {
        if (IsJobBuildDocument(pdev))
            pdev->FlushJobBuildData = 1;
        else
            DuplexOff(pdev);
        Dbg_Print(1, WSTR("lpDevice->FlushJobBuildData = %d"), pdev->FlushJobBuildData);
    }
    if (pdev->dm.pdm.SecuryEnable) {
        Dbg_Print(1, WSTR("Disable DUPLEX process"));
        DuplexOff(pdev);
    }
    Dbg_Print(1, WSTR("save dmPaperSize = %d"), pdev->dm.dm.dmPaperSize);
    pdev->jobStartTick = GetTickCount();
    // The status monitor program, and the printer warmed up for the job.
    FindStatusMonitor(pdev);
    if (!Page_ExecutePreheat(pdev)) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("Page_ExecutePreheat fail!"));
        UndoFailedStart(pdev);
        return FALSE;
    }
    if (!Page_ExecuteSecDlg(pdev)) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("Page_ExecuteSecDlg fail!"));
        UndoFailedStart(pdev);
        return FALSE;
    }
    if (!Page_ExecuteActDlg(pdev)) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("Page_ExecuteActDlg fail!"));
        UndoFailedStart(pdev);
        return FALSE;
    }
    StepWatermark(pdev);
    // The command buffer of the page headers.
    if (pdev->outCmdBuf) GlobalFree(pdev->outCmdBuf);
    pdev->outCmdBuf = static_cast<LPBYTE>(GlobalAlloc(GMEM_FIXED, kCmdBufBytes));
    if (!pdev->outCmdBuf) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("OUTOFMEMORY for outCmdBuf"));
        UndoFailedStart(pdev);
        return FALSE;
    }
    // The job's own page spool.
    pdev->JobId = dwJobId;  // job build takes the file of the job's owner
    if (!SP_OpenFile(pdev)) {
        Dbg_Error(WSTR("DrvStartDoc"), WSTR("SP_OpenFile fail!"));
        UndoFailedStart(pdev);
        return FALSE;
    }
    pdev->dwFlags |= PDEV_JOB_STARTED;
    pdev->dwFlags &= ~(PDEV_JOB_OPENED | PDEV_PAGE_OPENED);
    pdev->JobId = dwJobId;
    pdev->epPageCount = 0;
    pdev->PageCountBak = 0;
    pdev->PageStartCount = 0;
    pdev->JobSize = 0;
    pdev->JobChecksum = 0;
    pdev->LastDuplexOut = 0;
    pdev->cCopiesIndex = 0;
    pdev->CopySetsDone = 0;
    pdev->SpoolFailed = 0;
    std::atomic_ref<DWORD>(pdev->PagesFailed).store(0, std::memory_order_release);
    pdev->TrailerSides = 0;
    pdev->CollateType = 0;
    pdev->dwFlags &= ~PDEV_QUICK2PAGE_DONE_ONE;
    MISC_WriteProfileString(pdev->SettingsFile, kSecPrinterInfo, kKeyManulDuplex, WSTR("0"));
    pdev->compressTime = pdev->imageProcTime = pdev->drawTime = 0;
    Dbg_Print(1, WSTR("001"));
    pdev->m_JobData = PDEV_JOBDATA{};
    pdev->totalPages = 0;
    Pdev_SetExitAllThread(pdev, 0);
    pdev->m_SUSPEND = 0;
    std::memset(pdev->Slots, 0, sizeof pdev->Slots);
    pdev->threadSlotCount = pdev->ThreadJBIGMax;
    Dbg_Print(1, WSTR("ThreadJBIGMax = %d"), static_cast<int>(pdev->ThreadJBIGMax));
    Page_CreateProcThread(pdev);
    // Empty N-up sheet and second-plane buffers.
    Dbg_Print(1, WSTR("Initialize NUP buffer size %d x %d"), 24, static_cast<int>(pdev->ThreadJBIGMax));
    const DWORD entries = std::min<DWORD>(Pdev_SlotCount(pdev), PDEV_NUP_BUFFERS);
    for (DWORD i = 0; i < entries; ++i) {
        if (pdev->NUPBuf[i].pBits) GlobalFree(pdev->NUPBuf[i].pBits);
        if (pdev->TwinBuf[i].pBits) GlobalFree(pdev->TwinBuf[i].pBits);
        if (pdev->NUPTwinBuf[i].pBits) GlobalFree(pdev->NUPTwinBuf[i].pBits);
        pdev->NUPBuf[i] = PAGEBUFFER{};
        pdev->TwinBuf[i] = PAGEBUFFER{};
        pdev->NUPTwinBuf[i] = PAGEBUFFER{};
    }
    pdev->nupIndex = -1;
    pdev->TwinBufIdx = 0;
    Page_GetConvetFuncAddr(pdev);
    Page_InformStatusMonitor(pdev);
    Dbg_Print(1, WSTR("out, ret = %d"), 1);
    return TRUE;
}

// Prepares one application page. The paper, duplex and spooling decisions are taken anew for each
// page, as the steps below depend on them. An output side is begun only when the page falls on the
// first N-up cell. FALSE means an invalid context, a side or band that could not be started, or no
// bitmap objects.
BOOL DrvStartPage(SURFOBJ* pso) {
    DbgScope scope(WSTR("DrvStartPage"));
    DocLine();
    PDEV* pdev = ValidatePDEVFromSurfObj(pso);
    if (!pdev) {
        Dbg_Print(1, WSTR("rc = %d"), 0);
        return FALSE;
    }
    Page_CreateProcThread(pdev);
    Dbg_Print(1, WSTR("ThreadJBIGMax = %d"), static_cast<int>(pdev->ThreadJBIGMax));
    Dbg_Print(1, WSTR("PageCount = %d"), static_cast<int>(pdev->m_JobData.PageCount));
    Dbg_Print(1, WSTR("m_CurPage = %d"), static_cast<int>(pdev->m_JobData.m_CurPage));
    Dbg_Print(1, WSTR("ExitAllThread = %d"), static_cast<int>(Pdev_ExitAllThread(pdev)));
    Dbg_Print(1, WSTR("m_SUSPEND = %d"), static_cast<int>(pdev->m_SUSPEND));
    Dbg_Print(1, WSTR("CurrentID = %d"), static_cast<int>(pdev->CurrentID));
    // The page's paper decides duplex and who spools the job.
    pdev->WorkPaperSize = Page_PaperSizeCheck(pdev);
    pdev->DuplexEnable = Page_DuplexEnableCheck(pdev);
    // Must be settled before the job is opened and the side begun below: both go to the printer
    // stream only when fMySpool is 0.
    pdev->fMySpool = Enable_SaveToFileCheck(pdev);
    Dbg_Print(1, WSTR("NUP = %d"), static_cast<int>(pdev->NUP));
    Dbg_Print(1, WSTR("last epPageCount = %d"), static_cast<int>(pdev->epPageCount));
    Dbg_Print(1, WSTR("dmCopies = %d"), pdev->dm.dm.dmCopies);
    Dbg_Print(1, WSTR("dmCollate = %d"), pdev->dm.dm.dmCollate);
    Dbg_Print(1, WSTR("lpDevice->cCopies = %d"), static_cast<int>(pdev->cCopies));
    Dbg_Print(1, WSTR("lpDevice->m_JobData.PageCount = %d"), static_cast<int>(pdev->m_JobData.PageCount));
    Dbg_Print(1, WSTR("lpDevice->DuplexEnable = %d"), pdev->DuplexEnable);
    Dbg_Print(1, WSTR("lpDevice->dm.dmOrientation = %d"), pdev->dm.dm.dmOrientation);
    Dbg_Print(1, WSTR("lpDevice->Last_orientation = %d"), pdev->Last_orientation);
    // 4.
    if (pdev->epPageCount == 0) {
        pdev->FirstPageOri = pdev->dm.dm.dmOrientation;
        Dbg_Print(1, WSTR("FirstPageOri = %d"), pdev->FirstPageOri);
    }
    // The job header goes out with the first page unless the driver spools the job.
    if (!pdev->fMySpool) Prnt_OpenJob(pdev);
    // The page starts at its first line.
    pdev->linePos = 0;
    pdev->twinLinePos = 0;
    pdev->scaleTime = 0;
    pdev->pageStartTick = GetTickCount();
    if (!Pdev_Is1Bit(pdev)) Dbg_Print(1, WSTR("not 1 bpp"));
    // A new N-up sheet with the first page of each sheet.
    const DWORD nup = pdev->NUP ? pdev->NUP : 1;
    // With 4-up the counts 0, 4 and 8 begin a side, while 1 to 3 go into the cells of the one
    // already open. The buffer index runs round the ring of PDEV_NUP_BUFFERS entries.
    if (nup == 1 || pdev->epPageCount % nup == 0) {
        pdev->nupIndex = (pdev->nupIndex + 1) % PDEV_NUP_BUFFERS;
        if (!Page_PostPageStart(pdev)) {
            Dbg_Print(1, WSTR("rc = %d"), 0);
            return FALSE;
        }
        Dbg_Print(1, WSTR("new page %d"), static_cast<int>(pdev->PageStartCount));
        Dbg_Print(1, WSTR("NUPWidth %d"), static_cast<int>(pdev->NUPWidth));
        Dbg_Print(1, WSTR("NUPHeight %d"), static_cast<int>(pdev->NUPHeight));
    }
    // Without banding the whole page is one band.
    if (pdev->NoBanding) {
        POINTL origin{};
        if (!DrvStartBanding(pso, &origin)) {
            Dbg_Print(1, WSTR("rc = %d"), 0);
            return FALSE;
        }
    }
    // New page bitmap objects for this page's planes.
    if (pdev->GraphSurf) {
        Dbg_Print(1, WSTR("delete lpDevice->GraphSurf"));
        iBitmap_Free(pdev->GraphSurf);
        pdev->GraphSurf = nullptr;
    }
    Dbg_Print(1, WSTR("create lpDevice->GraphSurf"));
    pdev->GraphSurf = iBitmap_Create();
    if (pdev->GraphSurf_Twin) {
        iBitmap_Free(pdev->GraphSurf_Twin);
        pdev->GraphSurf_Twin = nullptr;
    }
    pdev->GraphSurf_Twin = iBitmap_Create();
    // If just one of the two could be made, it stays in the context and is freed by the next
    // DrvStartPage or by DrvEndDoc.
    if (!pdev->GraphSurf || !pdev->GraphSurf_Twin) {
        Dbg_Print(1, WSTR("rc = %d"), 0);
        return FALSE;
    }
    // Debug page counter.
    if (Dbg_IsOn() && GetPrivateProfileIntW(WSTR("debug"), WSTR("CunterEnable"), 0, pdev->SettingsFile)) {
        const UINT n = GetPrivateProfileIntW(kSecDebug, WSTR("PageCounter"), 0, pdev->SettingsFile);
        WCHAR text[16];
        StringCchPrintfW(text, 16, WSTR("%d"), static_cast<int>(n + 1));
        MISC_WriteProfileString(pdev->SettingsFile, kSecDebug, WSTR("PageCounter"), text);
    }
    Dbg_Print(1, WSTR("rc = %d"), 1);
    return TRUE;
}

BOOL DrvEndDoc(SURFOBJ* pso, FLONG fl) {
    DbgScope scope(WSTR("DrvEndDoc"));
    PDEV* pdev = pso ? reinterpret_cast<PDEV*>(pso->dhpdev) : nullptr;
    if (!Pdev_IsValid(pdev)) {
        Dbg_Print(1, WSTR("out, ret = %d"), 0);
        return FALSE;
    }
    pdev->m_SUSPEND = 0;
    DocLine();
    Dbg_Print(1, WSTR("%s %d"), WSTR("20190219"), static_cast<int>(pdev->CurrentID));
    Dbg_Print(1, WSTR("lpDevice->epPageCount = %d"), static_cast<int>(pdev->epPageCount));
    Dbg_Print(1, WSTR("lpDevice->PageCountBak = %d"), static_cast<int>(pdev->PageCountBak));
    Dbg_Print(1, WSTR("dmCopies = %d"), pdev->dm.dm.dmCopies);
    Dbg_Print(1, WSTR("dmCollate = %d"), pdev->dm.dm.dmCollate);
    // The last page's paper decides duplex for the end of the job.
    pdev->WorkPaperSize = Page_PaperSizeCheck(pdev);
    pdev->DuplexEnable = Page_DuplexEnableCheck(pdev);
    Dbg_Print(1, WSTR("BookletMode = %d"), pdev->BookletMode);
    Dbg_Print(1, WSTR("FixedPaperSize = %d"), static_cast<int>(pdev->FixedPaperSize));
    Dbg_Print(1, WSTR("FitToPage = %d"), static_cast<int>(pdev->FitToPage));
    Dbg_Print(1, WSTR("ScaleToPage = %d"), pdev->dm.pdm.ScaleOption);
    Dbg_Print(1, WSTR("m_PaperID = %d"), pdev->m_PaperID);
    Dbg_Print(1, WSTR("WorkPaperSize = %d"), pdev->WorkPaperSize);
    Dbg_Print(1, WSTR("DuplexEnable = %d"), pdev->DuplexEnable);
    Dbg_Print(1, WSTR("DuplexMode = %d"), pdev->DuplexMode);
    if (pdev->JobBuildEnable && !IsJobBuildDocument(pdev)) DuplexOff(pdev);

    // Cancelled or aborted: straight to the clean-up.
    const bool aborted = (fl & ED_ABORTDOC) || EngCheckAbort(pso) || Cancelled(pdev);
    if (aborted) {
        Dbg_Print(1, WSTR("job cancel!"));
        SetExit(pdev);
    } else if (!(pdev->dwFlags & PDEV_JOB_STARTED)) {
        // A job that never started has nothing to finish.
        Dbg_Print(1, WSTR(" job not start!"));
        return TRUE;
    } else {
        // Finish the job: every page handed on goes out first.
        const DWORD nup = pdev->NUP ? pdev->NUP : 1;
        const DWORD planes = pdev->ImageNumOfPage > 0 ? static_cast<DWORD>(pdev->ImageNumOfPage) : 1;
        Page_CreateProcThread(pdev);
        Page_TerminateThread(pdev);
        // Sides drawn: with N-up the page count counts cells (the planes of
        // a page are one cell), else every plane.
        const DWORD perSide = nup > 1 ? nup : planes;
        if (nup > 1 && pdev->epPageCount % nup != 0) {
            const DWORD add = nup - pdev->epPageCount % nup;
            for (DWORD i = 0; i < add && !Pdev_ExitAllThread(pdev); ++i) Page_AddBlankNUP(pdev);
        }
        Page_TerminateThread(pdev);
        Dbg_Print(1, WSTR("lpDevice->fMySpool = %d"), static_cast<int>(pdev->fMySpool));
        Dbg_Print(1, WSTR("lpDevice->DuplexEnable = %d"), pdev->DuplexEnable);
        Dbg_Print(1, WSTR("PDEV_QUICK2PAGE_ONECOPY, %d"), (pdev->dwFlags & PDEV_QUICK2PAGE_ONECOPY) ? 1 : 0);
        Dbg_Print(1, WSTR("PDEV_QUICK2PAGE_DONE_ONE, %d"), (pdev->dwFlags & PDEV_QUICK2PAGE_DONE_ONE) ? 1 : 0);
        if (pdev->DuplexEnable && pdev->fMySpool && pdev->epPageCount % (perSide * 2) != 0) {
            Dbg_Print(1, WSTR("ImageNumOfPage = %d"), static_cast<int>(planes));
            for (DWORD plane = 0; plane < planes; ++plane) Page_SendBlankPage(pdev, static_cast<int>(plane));
        }
        Dbg_Print(1, WSTR("CurrentPage = %d"),
                  static_cast<int>(pdev->epPageCount % std::max<DWORD>(Pdev_SlotCount(pdev), 1)));
        Page_TerminateThread(pdev);
        if (pdev->fMySpool) {
            if (pdev->DuplexEnable && (pdev->dwFlags & PDEV_QUICK2PAGE_ONECOPY)) {
                // Duplex sheets not yet out, two sides at a time; a single
                // side left over goes out on its own, so the loop ends.
                const DWORD jobCopies = pdev->cCopies;
                for (;;) {
                    const DWORD total = Pdev_TotalPages(pdev);
                    WCHAR line[64];
                    StringCchPrintfW(line, 64, WSTR("totalPages = %d"), static_cast<int>(total));
                    OutputDebugStringW(line);
                    Dbg_Print(1, WSTR("totalPages = %d"), static_cast<int>(total));
                    if (pdev->LastDuplexOut >= total || Pdev_ExitAllThread(pdev)) break;
                    SpFlushFile(pdev, pdev->LastDuplexOut);
                    pdev->LastDuplexOut += std::min<DWORD>(2, total - pdev->LastDuplexOut);
                    Dbg_Print(1, WSTR("LastDuplexOut = %d"), static_cast<int>(pdev->LastDuplexOut));
                }
                pdev->dwFlags &= ~PDEV_QUICK2PAGE_ONECOPY;
                if (pdev->dwFlags & PDEV_QUICK2PAGE_DONE_ONE) {
                    // The first copy set went out while the job was drawn.
                    if (pdev->cCopies > 0) --pdev->cCopies;
                    pdev->CopySetsDone = 1;
                }
                Dbg_Print(1, WSTR("006, lpDevice->cCopies = %d"), static_cast<int>(pdev->cCopies));
                if (pdev->cCopies && !Pdev_ExitAllThread(pdev)) {
                    Dbg_Print(1, WSTR("nom's flag! :: lpDevice->cCopies = %d"), static_cast<int>(pdev->cCopies));
                    SpFlushFile(pdev, 0);
                }
                pdev->dwFlags |= PDEV_QUICK2PAGE_ONECOPY;
                pdev->cCopies = jobCopies;  // the job's count, for a later document on this context
            } else {
                // Streaming without duplex: the first copy page by page
                // (stored pages are the sheets), then the other copies.
                const DWORD jobCopies = pdev->cCopies;
                if (!pdev->epPageReverse && !pdev->JobBuildEnable && (pdev->dwFlags & PDEV_QUICK2PAGE_ONECOPY)) {
                    const DWORD sheets = Pdev_TotalPages(pdev);
                    for (; pdev->LastDuplexOut < sheets && !Pdev_ExitAllThread(pdev); ++pdev->LastDuplexOut)
                        SpFlushFile(pdev, pdev->LastDuplexOut);
                    if (pdev->cCopies > 0) --pdev->cCopies;
                    pdev->CopySetsDone = 1;
                    pdev->dwFlags &= ~PDEV_QUICK2PAGE_ONECOPY;
                }
                if (pdev->cCopies && !Pdev_ExitAllThread(pdev)) SpFlushFile(pdev, 0);
                pdev->cCopies = jobCopies;
            }
        }
        // Nothing may still be on its way when the pipeline is told to stop.
        Page_TerminateThread(pdev);
    }

    // Clean-up.
    const bool cancelled = aborted || Cancelled(pdev);
    SetExit(pdev);
    Page_TerminateThread(pdev);
    pdev->m_PaperID = 0;
    NUP_ResourceFree(pdev);
    const bool started = (pdev->dwFlags & PDEV_JOB_STARTED) != 0;
    // A job whose spooled pages could not all be sent has failed: it gets no
    // trailer (the printer sees it cut short) and the document end says so.
    const DWORD lostPages = std::atomic_ref<DWORD>(pdev->PagesFailed).load(std::memory_order_acquire);
    const bool failed = !cancelled && (pdev->SpoolFailed != 0 || lostPages != 0);
    if (failed && pdev->SpoolFailed) Dbg_Error(WSTR("DrvEndDoc"), WSTR("spooled pages not sent, the job failed"));
    if (failed && lostPages)
        Dbg_Error(WSTR("DrvEndDoc"), WSTR("%d page(s) lost in processing, the job failed"), static_cast<int>(lostPages));
    if (!cancelled && !failed && started && (pdev->epPageCount || pdev->JobBuildEnable)) {
        const int closed = pdev->TrailerSides ? SP_CloseJobCounting(pdev, pdev->TrailerSides) : Prnt_CloseJob(pdev);
        if (!closed) Dbg_Error(WSTR("DrvEndDoc"), WSTR("Prnt_CloseJob fail!"));
    }
    // A cancelled job ends without a trailer; a later document on this
    // context opens its own job.
    pdev->dwFlags &= ~(PDEV_JOB_OPENED | PDEV_PAGE_OPENED);
    // The page files, the spool folder and the spool name made at the start.
    if (started) SP_CloseFile(pdev);
    Page_ResourceFree(pdev);
    Page_FreeSpareImages();
    if (!Dbg_IsOn()) RemoveSpoolFolder(pdev);
    if (pdev->GraphSurf) iBitmap_Free(pdev->GraphSurf);
    if (pdev->GraphSurf_Twin) iBitmap_Free(pdev->GraphSurf_Twin);
    pdev->GraphSurf = pdev->GraphSurf_Twin = nullptr;

    // Timing summary.
    if (started) {
        const DWORD elapsedMs = GetTickCount() - pdev->jobStartTick;
        const double seconds = elapsedMs / 1000.0;
        Dbg_Print(1, WSTR("job using %f seconds"), seconds);
        WCHAR line[160];
        StringCchPrintfW(line, 160, WSTR("total job %d pages, using %f seconds, 20131126"),
                         static_cast<int>(pdev->epPageCount), seconds);
        OutputDebugStringW(line);
        if (pdev->epPageCount && elapsedMs) {
            StringCchPrintfW(line, 160, WSTR("%f PPM"), 60.0 / (elapsedMs / static_cast<double>(pdev->epPageCount) / 1000.0));
            OutputDebugStringW(line);
        }
        StringCchPrintfW(line, 160, WSTR("jbig compress using %f seconds"), static_cast<double>(pdev->compressTime));
        OutputDebugStringW(line);
        StringCchPrintfW(line, 160, WSTR("image create using %f seconds"), static_cast<double>(pdev->drawTime));
        OutputDebugStringW(line);
        StringCchPrintfW(line, 160, WSTR("image process using %f second"), static_cast<double>(pdev->imageProcTime));
        OutputDebugStringW(line);
        StringCchPrintfW(line, 160, WSTR("%d - JobSize %d"), static_cast<int>(pdev->CurrentID),
                         static_cast<int>(pdev->JobSize));
        OutputDebugStringW(line);
        StringCchPrintfW(line, 160, WSTR("%d - JobChecksum %d"), static_cast<int>(pdev->CurrentID),
                         static_cast<int>(pdev->JobChecksum));
        OutputDebugStringW(line);
        Dbg_Print(1, WSTR("%d - JobSize %d"), static_cast<int>(pdev->CurrentID), static_cast<int>(pdev->JobSize));
        Dbg_Print(1, WSTR("%d - JobChecksum %d"), static_cast<int>(pdev->CurrentID),
                  static_cast<int>(pdev->JobChecksum));
        Dbg_Print(1, WSTR("lpDevice->pwDocName is %s"), pdev->pwDocName);
    }
    UnloadLibraries(pdev);
    pdev->FirstPaperID = 0;
    Dbg_Print(1, WSTR("out, ret = %d"), failed ? 0 : 1);
    return failed ? FALSE : TRUE;
}

// Answers escapes with 0 for "not supported" or "failed" and a positive number for success. An
// invalid context is answered with 0 before any code is looked at.
ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
    DbgScope scope(WSTR("DrvEscape"));
    PDEV* pdev = pso ? reinterpret_cast<PDEV*>(pso->dhpdev) : nullptr;
    if (!Pdev_IsValid(pdev)) return 0;
    // Copies the value out because the caller's buffer need not be aligned for a DWORD. A null or
    // too short buffer gives false and leaves the target unchanged.
    auto readDword = [&](DWORD* v) {
        if (!pvIn || cjIn < sizeof(DWORD)) return false;
        std::memcpy(v, pvIn, sizeof *v);
        return true;
    };
    switch (iEsc) {
    case QUERYESCSUPPORT: {
        DWORD code = 0;
        if (cjIn != sizeof(DWORD) || !readDword(&code)) return 0;
        // The overlay code is left out, so an application that asks for it is told that it is not
        // supported.
        return (code == QUERYESCSUPPORT || code == SETCOPYCOUNT || code == PASSTHROUGH) ? 1 : 0;
    }
    case SETCOPYCOUNT: {
        DWORD copies = 0;
        if (!readDword(&copies) || copies == 0) return 0;
        // A request for 250 copies is stored as 99, and -1, read as 0xFFFFFFFF, becomes 99 as
        // well. Zero was refused above.
        pdev->cCopies = copies > kMaxCopies ? kMaxCopies : copies;  // negative counts, read unsigned, too
        // Reports the count really accepted, cut to the caller's buffer if that is shorter than a
        // DWORD.
        if (pvOut && cjOut) std::memcpy(pvOut, &pdev->cCopies, std::min<ULONG>(cjOut, sizeof(DWORD)));
        return 1;
    }
    case PASSTHROUGH: {
        if (EngCheckAbort(pso)) {
            Dbg_Print(1, WSTR("(PASSTHROUGH): Job Canceled"));
            return 0;
        }
        // The input is a two-byte length followed by the data, so at least three bytes are needed.
        // This test also keeps cjIn - 2 below from wrapping.
        if (!pvIn || cjIn <= 2) {
            SetLastError(ERROR_INVALID_PARAMETER);
            Dbg_Print(1, WSTR("(PASSTHROUGH): cjIn <= 2 or pvIn=NULL, nothing to output"));
            return 0;
        }
        const auto* in = static_cast<const BYTE*>(pvIn);
        // The length is stored low byte first: 05 00 announces 5 data bytes and needs cjIn of at
        // least 7. Bytes beyond the announced length are ignored.
        const WORD count = static_cast<WORD>(in[0] | (in[1] << 8));
        if (count == 0 || count > cjIn - 2) {
            Dbg_Print(1, WSTR("(PASSTHROUGH): cjIn to small OR wCount is zero/too big"));
            SetLastError(ERROR_INVALID_DATA);
            return 0;
        }
        DWORD written = 0;
        // The data goes straight to the spooler, not through the page pipeline. A partial write
        // counts as a failure. On success the result is the number of data bytes without the
        // two-byte prefix.
        if (!WritePrinter(pdev->hPrinter, const_cast<BYTE*>(in + 2), count, &written) || written != count) {
            Dbg_Print(1, WSTR("(PASSTHROUGH): WritePrinter() FAILED, cbWritten=%ld bytes"), static_cast<LONG>(written));
            return 0;
        }
        return count;
    }
    // Logged and answered with 0, but unlike an unknown code it does not set the last error.
    case kEscOverlay:
        Dbg_Print(1, WSTR("save HDC for overlay or watermark"));
        return 0;
    default:
        Dbg_Print(1, WSTR("Unsupported Escape Code : %d"), static_cast<int>(iEsc));
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
}
