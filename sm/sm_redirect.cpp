// Two one-shot jobs the status monitor puts into a printer's queue: the
// pre-heat job that wakes a USB printer, and the redirect of a stored print
// file (a whole job in the printer's stream) to a printer of this driver,
// chosen in rotation among those online, an A3 printer when the job's paper
// needs one.
//
// The redirect keeps the print file until a printer has accepted the job
// (a job that could not be printed stays for another try), aborts a job
// whose write failed instead of letting a cut one print, names its record
// file only with characters a file name can hold, and waits a bounded time
// for another redirect to finish.
#include "sm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/winddiui.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define UEL "\x1B%-12345X"
namespace {
constexpr char kPreHeatText[] = "\x1B" "E" UEL "@PJL WAKEUP\r\n" "@PJL PREHEAT\r\n" "@PJL SET TIMEOUT=5\r\n"
                                "@PJL EOJ\r\n" UEL;
static_assert(sizeof kPreHeatText - 1 == SM_PREHEAT_LENGTH);
}  // namespace
const BYTE g_PreHeatJob[SM_PREHEAT_LENGTH] = {
#define B(i) static_cast<BYTE>(kPreHeatText[i])
#define B8(i) B(i), B(i + 1), B(i + 2), B(i + 3), B(i + 4), B(i + 5), B(i + 6), B(i + 7)
    B8(0), B8(8), B8(16), B8(24), B8(32), B8(40), B8(48), B8(56), B8(64), B(72), B(73), B(74), B(75), B(76)};
#undef B8
#undef B
#undef UEL

namespace {

constexpr int kMaxPrinters = 64;
constexpr DWORD kDevmodePublic = 220;
constexpr DWORD kDevmodePrivate = 1081;
constexpr DWORD kPrivSignature = 0x56495250;  // "PRIV"
// The lock of another redirect is waited for at most this many steps of
// 300 ms (a minute); then the file stays for a later try.
constexpr int kLockTries = 200;
constexpr WCHAR kRecordFolder[] = WSTR("c:\\temp");

struct PrinterEntry {
    WCHAR name[MAX_PATH];
    DWORD attributes;
    DWORD status;
    int a3;
};

struct PrinterCloser {
    void operator()(HANDLE h) const {
        if (h) ClosePrinter(h);
    }
};
using PrinterHandle = std::unique_ptr<void, PrinterCloser>;

PrinterHandle Open(LPCWSTR name) {
    WCHAR buf[MAX_PATH];
    StringCchCopyW(buf, MAX_PATH, name);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    if (!OpenPrinterW(buf, &h, &defaults)) return PrinterHandle();
    return PrinterHandle(h);
}

bool ContainsNoCase(LPCWSTR text, LPCWSTR part) {
    const int n = lstrlenW(text), m = lstrlenW(part);
    for (int i = 0; i + m <= n; ++i)
        if (_wcsnicmp(text + i, part, static_cast<size_t>(m)) == 0) return true;
    return false;
}

bool Write(HANDLE printer, const BYTE* data, DWORD n) {
    DWORD written = 0;
    return WritePrinter(printer, const_cast<BYTE*>(data), n, &written) && written == n;
}

bool IsOurDevmode(const DEVMODEW* dm) {
    if (!dm || dm->dmDriverExtra != kDevmodePrivate || dm->dmSize != kDevmodePublic) return false;
    DWORD sig = 0;
    std::memcpy(&sig, reinterpret_cast<const BYTE*>(dm) + kDevmodePublic, sizeof sig);
    return sig == kPrivSignature;
}

// The printer's device mode: the one stored with it, else its driver's
// default, which the spooler asks the driver for.
bool HasOurDevmode(const PRINTER_INFO_2W& pi) {
    if (pi.pDevMode) return IsOurDevmode(pi.pDevMode);
    PrinterHandle printer = Open(pi.pPrinterName);
    if (!printer) return false;
    WCHAR name[MAX_PATH];
    StringCchCopyW(name, MAX_PATH, pi.pPrinterName);
    const LONG size = DocumentPropertiesW(nullptr, printer.get(), name, nullptr, nullptr, 0);
    if (size < static_cast<LONG>(kDevmodePublic + sizeof(DWORD)) || size > 65536) return false;
    std::vector<BYTE> dm(static_cast<size_t>(size), 0);
    if (DocumentPropertiesW(nullptr, printer.get(), name, reinterpret_cast<DEVMODEW*>(dm.data()), nullptr,
                            DM_OUT_BUFFER) != IDOK)
        return false;
    return IsOurDevmode(reinterpret_cast<const DEVMODEW*>(dm.data()));
}

// The document name from the stream: behind the second "COMMENT ", up to
// the line end; without comments, the JOBNAME's quoted text.
void DocumentName(const BYTE* data, DWORD n, char* out, size_t capacity) {
    static const BYTE kComment[] = "COMMENT ";
    static const BYTE kJobName[] = "JOBNAME=";
    const BYTE* first = SM_FindBytes(data, n, kComment, 8);
    const BYTE* from = nullptr;
    BYTE stop = '\r';
    if (first) {
        const BYTE* second = SM_FindBytes(first + 8, n - static_cast<size_t>(first + 8 - data), kComment, 8);
        if (second) from = second + 8;
    } else if (const BYTE* job = SM_FindBytes(data, n, kJobName, 8)) {
        from = job + 8;
        if (from < data + n && *from == '"') ++from;
        stop = '"';
    }
    if (!from) return;
    size_t len = 0;
    while (from + len < data + n && len < 259 && len + 1 < capacity && from[len] != stop && from[len] != '\n' &&
           from[len] != 0)
        ++len;
    std::memcpy(out, from, len);
    out[len] = 0;
}

}  // namespace

const BYTE* SM_FindBytes(const BYTE* data, size_t dataLength, const BYTE* pattern, size_t patternLength) {
    if (!data || !pattern || patternLength == 0 || dataLength < patternLength) return nullptr;
    for (size_t i = 0; i + patternLength <= dataLength; ++i)
        if (std::memcmp(data + i, pattern, patternLength) == 0) return data + i;
    return nullptr;
}

BYTE* SM_LoadPRNfile(LPCWSTR printFile, DWORD* length) {
    *length = 0;
    HANDLE f = CreateFileW(printFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return nullptr;
    const DWORD size = GetFileSize(f, nullptr);
    if (size == INVALID_FILE_SIZE) {
        CloseHandle(f);
        return nullptr;
    }
    BYTE* buf = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 1));
    DWORD got = 0;
    if (!buf || !ReadFile(f, buf, size, &got, nullptr) || got != size) {
        if (buf) HeapFree(GetProcessHeap(), 0, buf);
        CloseHandle(f);
        return nullptr;
    }
    CloseHandle(f);
    *length = size;
    return buf;
}

int SM_NeedA3Printer(LPCWSTR printFile) {
    DWORD n = 0;
    BYTE* data = SM_LoadPRNfile(printFile, &n);
    if (!data) return 0;
    int rc = 0;
    static const BYTE kLang[] = "LANGUAGE=ZODID";
    static const BYTE kEgdi[] = "EGDI";
    const BYTE* lang = SM_FindBytes(data, n, kLang, 14);
    const BYTE* egdi = lang ? SM_FindBytes(lang, n - static_cast<size_t>(lang - data), kEgdi, 4) : nullptr;
    if (egdi && egdi + 25 < data + n) {
        const int paper = egdi[25];
        static const int kSmall[] = {2, 3, 4, 12, 13, 15, 130, 131, 132, 140, 141, 143};
        rc = 1;
        for (int p : kSmall)
            if (p == paper) rc = 0;
    }
    HeapFree(GetProcessHeap(), 0, data);
    Dbg_Print(1, WSTR("NeedA3Printer = %d"), rc);
    return rc;
}

int CheckA3Support(LPCWSTR printerName) {
    Dbg_Print(1, WSTR("check paper support, %s"), printerName);
    const int n = DeviceCapabilitiesW(printerName, nullptr, DC_PAPERNAMES, nullptr, nullptr);
    Dbg_Print(1, WSTR("nItems %d"), n);
    int rc = 0;
    if (n > 0) {
        std::vector<WCHAR> names(static_cast<size_t>(n) * 64 + 1, 0);
        if (DeviceCapabilitiesW(printerName, nullptr, DC_PAPERNAMES, names.data(), nullptr) > 0) {
            for (int i = 0; i < n && !rc; ++i) {
                const WCHAR* p = names.data() + static_cast<size_t>(i) * 64;
                if ((p[0] == u'A' || p[0] == u'a') && p[1] == u'3') rc = 1;
            }
        }
    }
    Dbg_Print(1, WSTR("out %d"), rc);
    return rc;
}

int SM_RecordPath(LPCWSTR printerName, LPWSTR out, DWORD capacity) {
    WCHAR name[MAX_PATH];
    if (FAILED(StringCchCopyW(name, MAX_PATH, printerName))) return 0;
    // A printer name may hold any character but the backslash; the file
    // name takes none that would leave the folder or can't be in a name.
    for (WCHAR* p = name; *p; ++p) {
        for (WCHAR bad : std::u16string_view(u"\\/:*?\"<>|"))
            if (*p == bad) *p = u'_';
        if (*p < 0x20) *p = u'_';
    }
    if (name[0] == u'.') name[0] = u'_';
    return SUCCEEDED(StringCchPrintfW(out, capacity, WSTR("%s\\%s.txt"), kRecordFolder, name)) ? 1 : 0;
}

int SM_PreHeat(LPCWSTR printerName, const BYTE* job, DWORD length) {
    DbgScope scope(WSTR("SM_PreHeat"));
    if (!printerName || !printerName[0]) {
        Dbg_Info(WSTR("LoadStringForApp"), WSTR("PrinterName is null!"));
        return 0;
    }
    PrinterHandle printer = Open(printerName);
    if (!printer) {
        Dbg_Info(WSTR("LoadStringForApp"), WSTR("Open %s fail!"), printerName);
        return 0;
    }
    DWORD needed = 0;
    GetPrinterW(printer.get(), 2, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed ? needed : 1);
    if (!needed || !GetPrinterW(printer.get(), 2, buf.data(), needed, &needed)) {
        Dbg_Print(4, WSTR("GetPrinter fail! rc = %d"), static_cast<int>(GetLastError()));
        return 0;
    }
    const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    if (pi->Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) {
        Dbg_Print(1, WSTR("Printer is offline."));
        return 0;
    }
    // Port names are matched without regard to case, as the spooler does.
    if (!pi->pPortName || !ContainsNoCase(pi->pPortName, WSTR("USB"))) {
        Dbg_Print(1, WSTR("Printer is network."));
        return 0;
    }
    // Jobs on a port go out one after another: behind a job already in the
    // queue (the render library's own document, when it asks for the
    // pre-heat at its start) the pre-heat would reach the printer after
    // that job, when the fuser is warm anyway, and only add a job there.
    DWORD queuedBytes = 0, queued = 0;
    EnumJobsW(printer.get(), 0, 1, 1, nullptr, 0, &queuedBytes, &queued);
    if (queuedBytes > 0) {
        Dbg_Print(1, WSTR("Printer has a job queued, no pre-heat."));
        return 0;
    }
    char docName[] = "PreHeat";
    DOC_INFO_1A doc{docName, nullptr, nullptr};
    if (!StartDocPrinterA(printer.get(), 1, reinterpret_cast<LPBYTE>(&doc))) {
        Dbg_Info(WSTR("LoadStringForApp"), WSTR("StartDocPrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
        return 0;
    }
    if (!StartPagePrinter(printer.get())) {
        Dbg_Info(WSTR("LoadStringForApp"), WSTR("StartPagePrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
        AbortPrinter(printer.get());
        return 0;
    }
    static const BYTE kZeros[512] = {};
    if (!Write(printer.get(), job, length) || !Write(printer.get(), kZeros, sizeof kZeros) ||
        !Write(printer.get(), job, length)) {
        Dbg_Info(WSTR("LoadStringForApp"), WSTR("WritePrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
        AbortPrinter(printer.get());
        return 0;
    }
    if (!EndPagePrinter(printer.get())) {
        Dbg_Info(WSTR("LoadStringForApp"), WSTR("EndPagePrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
        AbortPrinter(printer.get());
        return 0;
    }
    if (!EndDocPrinter(printer.get())) {
        Dbg_Info(WSTR("LoadStringForApp"), WSTR("EndDocPrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
        return 0;
    }
    return 1;
}

namespace {

// Sends the file as one job cut into spooler pages at each page header
// start; 1 when the printer accepted the whole job.
int SendFile(LPCWSTR printerName, const char* docName, const BYTE* data, DWORD n) {
    constexpr LPCWSTR src = WSTR("SM_RedirectPRN");
    PrinterHandle printer = Open(printerName);
    if (!printer) {
        Dbg_Info(src, WSTR("Open %s fail!"), printerName);
        return 0;
    }
    char name[260];
    StringCchCopyA(name, 260, docName);
    DOC_INFO_1A doc{name, nullptr, nullptr};
    if (!StartDocPrinterA(printer.get(), 1, reinterpret_cast<LPBYTE>(&doc))) {
        Dbg_Info(src, WSTR("StartDocPrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
        return 0;
    }
    static const BYTE kMarker[] = {0x1B, 0x45, 0x47, 0x44, 0x49};
    DWORD pos = 0;
    for (;;) {
        const BYTE* hit = SM_FindBytes(data + pos, n - pos, kMarker, sizeof kMarker);
        if (!hit) break;
        const DWORD end = static_cast<DWORD>(hit - data) + sizeof kMarker;
        if (!StartPagePrinter(printer.get())) {
            Dbg_Info(src, WSTR("StartPagePrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
            AbortPrinter(printer.get());
            return 0;
        }
        if (!Write(printer.get(), data + pos, end - pos)) {
            // A cut job must not print: the whole job is dropped.
            Dbg_Info(src, WSTR("WritePrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
            AbortPrinter(printer.get());
            return 0;
        }
        if (!EndPagePrinter(printer.get())) {
            Dbg_Info(src, WSTR("EndPagePrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
            AbortPrinter(printer.get());
            return 0;
        }
        pos = end;
    }
    if (pos < n && !Write(printer.get(), data + pos, n - pos)) {
        Dbg_Info(src, WSTR("WritePrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
        AbortPrinter(printer.get());
        return 0;
    }
    if (!EndDocPrinter(printer.get())) {
        Dbg_Info(src, WSTR("EndDocPrinter error, code = %d!\n"), static_cast<int>(GetLastError()));
        return 0;
    }
    return 1;
}

void AppendRecord(LPCWSTR printerName, const char* docName) {
    constexpr LPCWSTR src = WSTR("SM_RedirectPRN");
    WCHAR path[MAX_PATH];
    if (!SM_RecordPath(printerName, path, MAX_PATH)) return;
    Dbg_Info(src, WSTR("filename %s "), path);
    CreateDirectoryW(kRecordFolder, nullptr);
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        Dbg_Error(src, WSTR("_tfopen error, code = %d!\n"), static_cast<int>(GetLastError()));
        return;
    }
    SetFilePointer(f, 0, nullptr, FILE_END);
    std::string line = docName;
    line += "\r\n";
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
}

}  // namespace

int SM_RedirectPRN(LPCWSTR settingsFile, LPCWSTR printFile) {
    DbgScope scope(WSTR("SM_RedirectPRN"));
    constexpr LPCWSTR src = WSTR("SM_RedirectPRN");
    Dbg_Info(src, WSTR("In 0920_02"));
    char docName[260] = "Dispatcher Job";

    HANDLE lock = nullptr;
    for (int tries = 0;; ++tries) {
        Dbg_Info(src, WSTR("CreateMutex"));
        lock = CreateMutexW(nullptr, FALSE, WSTR("RedirectPRN"));
        const DWORD err = GetLastError();
        if (lock && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) break;
        if (err == ERROR_ALREADY_EXISTS) Dbg_Info(src, WSTR("ERROR_ALREADY_EXISTS, %x"), lock);
        else Dbg_Info(src, WSTR("ERROR_ACCESS_DENIED %x"), lock);
        if (lock) CloseHandle(lock);
        lock = nullptr;
        if (tries + 1 >= kLockTries) {
            Dbg_Error(src, WSTR("another redirect holds the lock, the file stays"));
            return 1;
        }
        Dbg_Info(src, WSTR("Sleep 300"));
        Sleep(300);
    }

    bool accepted = false;
    bool chosen = false;
    PrinterEntry* pick = nullptr;
    std::vector<PrinterEntry> table;
    table.reserve(kMaxPrinters);
    DWORD needed = 0, returned = 0;
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    std::vector<BYTE> buf;
    bool enumerated = false;
    if (!EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &returned) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        Dbg_Error(src, WSTR("EnumPrinters Failed, Error Code %d"), static_cast<int>(GetLastError()));
    } else if (needed > 0) {
        Dbg_Info(src, WSTR("EnumPrinters needs size %d"), static_cast<int>(needed));
        buf.resize(needed);
        if (!EnumPrintersW(flags, nullptr, 2, buf.data(), needed, &needed, &returned))
            Dbg_Error(src, WSTR("EnumPrinters Failed, Error Code %d"), static_cast<int>(GetLastError()));
        else
            enumerated = true;
    }
    if (enumerated) {
        const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
        for (DWORD i = 0; i < returned; ++i) {
            if (!HasOurDevmode(pi[i])) continue;
            if (pi[i].Status & PRINTER_STATUS_OFFLINE) continue;
            if (pi[i].Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) continue;
            // The table holds 64 printers; further ones are not offered.
            if (table.size() >= static_cast<size_t>(kMaxPrinters)) break;
            Dbg_Info(src, WSTR("PI2[%d].pPrinterName = %s"), static_cast<int>(i), pi[i].pPrinterName);
            PrinterEntry e{};
            StringCchCopyW(e.name, MAX_PATH, pi[i].pPrinterName);
            e.attributes = pi[i].Attributes;
            e.status = pi[i].Status;
            e.a3 = CheckA3Support(e.name);
            if (e.a3) Dbg_Info(src, WSTR("Support A3 size"));
            table.push_back(e);
            Dbg_Info(src, WSTR("pInfo[%d].pPrinterName = %s"), static_cast<int>(table.size() - 1), e.name);
        }
        const int count = static_cast<int>(table.size());
        Dbg_Info(src, WSTR("Useful printer %d"), count);
        if (count > 0) {
            const int needA3 = SM_NeedA3Printer(printFile);
            WCHAR last[MAX_PATH] = {};
            GetPrivateProfileStringW(kSecJobInfo, kKeyLastPrinterName, WSTR(""), last, MAX_PATH, settingsFile);
            Dbg_Info(src, WSTR("LastPrinterName is %s"), last);
            int found = -1;
            for (int i = 0; last[0] && i < count && found < 0; ++i)
                if (lstrcmpW(table[static_cast<size_t>(i)].name, last) == 0) found = i;
            if (found >= 0) Dbg_Info(src, WSTR("found PrinterName %s"), last);
            Dbg_Info(src, WSTR("found printer addr %d"), found);
            const int s = found + 1;
            Dbg_Info(src, WSTR("use printer addr %d"), s);
            if (needA3) {
                for (int i = 0; i < count && !pick; ++i) {
                    PrinterEntry& e = table[static_cast<size_t>((s + i) % count)];
                    if (e.a3) pick = &e;
                }
            } else {
                pick = &table[static_cast<size_t>(s % count)];
            }
            if (pick) Dbg_Info(src, WSTR("Select PrinterName is %s"), pick->name);
        }
        chosen = pick != nullptr;
        if (chosen) {
            DWORD n = 0;
            BYTE* data = SM_LoadPRNfile(printFile, &n);
            if (!data) {
                Dbg_Info(src, WSTR("SM_LoadPRNfile error, buffer NULL\n"));
            } else {
                DocumentName(data, n, docName, sizeof docName);
                // The rotation moves on as soon as a printer is chosen.
                MISC_WriteProfileString(settingsFile, kSecJobInfo, kKeyLastPrinterName, pick->name);
                accepted = SendFile(pick->name, docName, data, n) == 1;
                HeapFree(GetProcessHeap(), 0, data);
                if (accepted) AppendRecord(pick->name, docName);
            }
        } else {
            if (count > 0) {
                // An A3 job without an A3 printer: its name is recorded.
                DWORD n = 0;
                if (BYTE* data = SM_LoadPRNfile(printFile, &n)) {
                    DocumentName(data, n, docName, sizeof docName);
                    HeapFree(GetProcessHeap(), 0, data);
                }
            }
            AppendRecord(WSTR("Fail"), docName);
        }
    }

    Dbg_Info(src, WSTR("ReleaseMutex"));
    if (lock) CloseHandle(lock);
    // The print file goes only once a printer has accepted its job; a job
    // that could not be printed stays for another try.
    if (accepted) MISC_Remove(printFile);
    Dbg_Info(src, WSTR("out"));
    return 1;
}
