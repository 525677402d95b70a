// The verb "jobs": the jobs of the printers, or the finished ones.
#include "cli.h"

#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "zplat/spooler.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zcli {

namespace {

const char kJobsHelp[] =
    "usage: zep7k1 jobs [--completed] [PRINTER]\n"
    "\n"
    "Lists the jobs of every printer, or of PRINTER: identifier, printer,\n"
    "document, status, pages and size in bytes. With --completed, the finished\n"
    "jobs instead (printed, failed or cancelled) with their pages and the time\n"
    "they ended; the spooler keeps them for 7 days.\n";

std::string Narrow(LPCWSTR s) { return s ? Utf16ToUtf8(s) : std::string(); }

// Opens a printer by its UTF-8 name; null when there is none.
HANDLE Open(const std::string& name) {
    std::u16string w = Utf8ToUtf16(name);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    return OpenPrinterW(w.data(), &h, &defaults) ? h : nullptr;
}

bool PrinterNames(std::vector<std::string>* names) {
    DWORD needed = 0, count = 0;
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    if (EnumPrintersW(flags, nullptr, 1, nullptr, 0, &needed, &count)) return true;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<BYTE> buf(needed);
    if (!EnumPrintersW(flags, nullptr, 1, buf.data(), needed, &needed, &count)) return false;
    const auto* p = reinterpret_cast<const PRINTER_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) names->push_back(Narrow(p[i].pName));
    return true;
}

bool AddJobRows(HANDLE h, std::vector<std::vector<std::string>>* rows) {
    DWORD needed = 0, count = 0;
    if (EnumJobsW(h, 0, 0xFFFFFFFFu, 2, nullptr, 0, &needed, &count)) return true;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<BYTE> buf(needed);
    if (!EnumJobsW(h, 0, 0xFFFFFFFFu, 2, buf.data(), needed, &needed, &count)) return false;
    const auto* j = reinterpret_cast<const JOB_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        rows->push_back({std::to_string(j[i].JobId), Narrow(j[i].pPrinterName), Narrow(j[i].pDocument),
                         JobStatusWords(j[i].Status), std::to_string(j[i].TotalPages), std::to_string(j[i].Size)});
    }
    return true;
}

// The spooler's history, oldest first.
int ListFinished(const std::string& printer) {
    // A printer removed since still has its finished jobs: no check that it exists.
    const auto jobs = zplat::FinishedJobs(Utf8ToUtf16(printer));
    if (jobs.empty()) {
        std::printf("no finished jobs%s\n", printer.empty() ? "" : (" on printer '" + Shown(printer) + "'").c_str());
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows = {{"ID", "PRINTER", "DOCUMENT", "OUTCOME", "PAGES", "SIZE", "ENDED (UTC)"}};
    for (const auto& j : jobs) {
        std::string how = j.end == zplat::JobEnd::Printed     ? "completed"
                          : j.end == zplat::JobEnd::Cancelled ? "cancelled"
                          : j.end == zplat::JobEnd::Failed    ? "failed"
                                                              : "unknown";
        if (!j.why.empty()) how += ": " + Narrow(j.why.c_str());
        const std::string pages = j.end == zplat::JobEnd::Printed
                                      ? std::to_string(j.pages)
                                      : std::to_string(j.pagesPrinted) + "/" + std::to_string(j.pages);
        char when[48];
        std::snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u", j.ended.wYear, j.ended.wMonth, j.ended.wDay,
                      j.ended.wHour, j.ended.wMinute, j.ended.wSecond);
        rows.push_back({std::to_string(j.jobId), j.printer.empty() ? "(removed)" : Narrow(j.printer.c_str()),
                        Narrow(j.document.c_str()), how, pages, std::to_string(j.size), when});
    }
    PrintTable(rows);
    return kExitOk;
}

}  // namespace

int CmdJobs(const std::vector<std::string>& argv) {
    const char* verb = "jobs";
    Args a;
    std::string error;
    if (!ParseArgs(argv, {}, {"--completed"}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kJobsHelp, stdout);
        return kExitOk;
    }
    if (a.positional.size() > 1) return UsageError(verb, "unexpected argument '" + a.positional[1] + "'");
    if (a.flags.count("--completed")) return ListFinished(a.positional.empty() ? std::string() : a.positional[0]);
    std::vector<std::string> printers;
    if (a.positional.empty()) {
        if (!PrinterNames(&printers)) return Failure(verb, "could not list the printers: " + ErrorText(GetLastError()));
    } else {
        printers.push_back(a.positional[0]);
    }
    std::vector<std::vector<std::string>> rows = {{"ID", "PRINTER", "DOCUMENT", "STATUS", "PAGES", "SIZE"}};
    for (const auto& name : printers) {
        HANDLE h = Open(name);
        if (!h) {
            if (!a.positional.empty()) return Failure(verb, "no printer named '" + name + "'");
            continue;  // removed meanwhile
        }
        const bool ok = AddJobRows(h, &rows);
        const DWORD rc = GetLastError();
        ClosePrinter(h);
        if (!ok) return Failure(verb, "could not list the jobs of '" + name + "': " + ErrorText(rc));
    }
    if (rows.size() == 1) {
        std::printf("no jobs\n");
    } else {
        PrintTable(rows);
    }
    return kExitOk;
}

}  // namespace zcli
