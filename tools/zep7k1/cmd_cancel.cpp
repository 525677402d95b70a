// The verb "cancel": one job by its identifier (the printer found from the
// job, or named before it), or every job of one printer or of all.
#include "cli.h"

#include "win32/kernel.h"
#include "win32/spooler.h"
#include "win32/strings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zcli {

namespace {

const char kCancelHelp[] =
    "usage: zep7k1 cancel JOBID\n"
    "       zep7k1 cancel PRINTER JOBID\n"
    "       zep7k1 cancel --all [PRINTER]\n"
    "\n"
    "Cancels the job JOBID (of whichever printer has it, or of PRINTER), or\n"
    "with --all every job of PRINTER, or of every printer. A job that is still\n"
    "being written ends at its next write; a waiting job is removed at once.\n";

std::string Narrow(LPCWSTR s) { return s ? Utf16ToUtf8(s) : std::string(); }

// Any failure to open gives null, whatever the reason. The caller owns the handle and has to close
// it, which the functions below do by putting it straight into a Closer.
HANDLE Open(const std::string& name) {
    std::u16string w = Utf8ToUtf16(name);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    return OpenPrinterW(w.data(), &h, &defaults) ? h : nullptr;
}

// Closes the handle on every return path and accepts null, so the result of Open can be stored
// before it is tested. It must not be copied, as both copies would close the same handle.
struct Closer {
    HANDLE h;
    ~Closer() {
        if (h) ClosePrinter(h);
    }
};

bool PrinterNames(std::vector<std::string>* names) {
    DWORD needed = 0, count = 0;
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    // The call without a buffer asks for the size. If it succeeds there is nothing to list, and
    // *names stays as it was.
    if (EnumPrintersW(flags, nullptr, 1, nullptr, 0, &needed, &count)) return true;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<BYTE> buf(needed);
    if (!EnumPrintersW(flags, nullptr, 1, buf.data(), needed, &needed, &count)) return false;
    const auto* p = reinterpret_cast<const PRINTER_INFO_1W*>(buf.data());
    // The name pointers lead into buf, so the text has to be converted before the buffer goes
    // away.
    for (DWORD i = 0; i < count; ++i) names->push_back(Narrow(p[i].pName));
    return true;
}

// The identifiers of a printer's jobs; false when they can't be listed.
bool JobIds(HANDLE h, std::vector<DWORD>* ids) {
    DWORD needed = 0, count = 0;
    if (EnumJobsW(h, 0, 0xFFFFFFFFu, 1, nullptr, 0, &needed, &count)) return true;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    // 64-bit elements keep the buffer aligned for the structures read from it. The size is rounded
    // up: 20 bytes needed give 3 elements, or 24 bytes.
    std::vector<uint64_t> buf((needed + 7) / 8);
    if (!EnumJobsW(h, 0, 0xFFFFFFFFu, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count)) return false;
    const auto* j = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) ids->push_back(j[i].JobId);
    return true;
}

std::optional<DWORD> JobId(const std::string& text) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long long id = std::strtoull(text.c_str(), &end, 10);
    // The first character must be a digit because strtoull itself accepts leading blanks and
    // signs, and would turn "-1" into a huge value. "12x" fails on the leftover text, and 0 is not
    // accepted as an identifier.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != 0 || errno == ERANGE || id == 0 ||
        id > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<DWORD>(id);
}

// Cancels one job of an open printer: 1 done, 0 no such job, -1 failed.
int CancelOn(HANDLE h, DWORD id, DWORD* rc) {
    if (SetJobW(h, id, 0, nullptr, JOB_CONTROL_DELETE)) return 1;
    *rc = GetLastError();
    // An invalid parameter is taken to mean that this printer has no such job, which lets callers
    // go on to the next one. *rc is written only when SetJobW fails.
    return *rc == ERROR_INVALID_PARAMETER ? 0 : -1;
}

// `named` tells whether the user chose the printer. If so, failing to open it is an error; in a
// list from PrinterNames it is just skipped.
int CancelAll(const char* verb, const std::vector<std::string>& printers, bool named) {
    size_t cancelled = 0;
    for (const auto& name : printers) {
        Closer h{Open(name)};
        if (!h.h) {
            if (named) return Failure(verb, "no printer named '" + name + "'");
            continue;  // removed meanwhile
        }
        std::vector<DWORD> ids;
        // All identifiers are collected before the first cancel, so removing jobs can't disturb
        // the listing.
        if (!JobIds(h.h, &ids)) return Failure(verb, "could not list the jobs of '" + name + "': " + ErrorText(GetLastError()));
        for (DWORD id : ids) {
            DWORD rc = 0;
            const int r = CancelOn(h.h, id, &rc);
            // Stops at the first real failure; jobs cancelled before it stay cancelled and have
            // been reported. A result of 0, a job that ended since the listing, is passed over
            // without a message or a count.
            if (r < 0) return Failure(verb, "could not cancel job " + std::to_string(id) + ": " + ErrorText(rc));
            if (r > 0) {
                std::printf("cancelled job %lu on printer '%s'\n", static_cast<unsigned long>(id), Shown(name).c_str());
                ++cancelled;
            }
        }
    }
    // Having nothing to cancel still counts as success.
    if (cancelled == 0) std::printf("no jobs to cancel\n");
    return kExitOk;
}

}  // namespace

int CmdCancel(const std::vector<std::string>& argv) {
    const char* verb = "cancel";
    Args a;
    std::string error;
    if (!ParseArgs(argv, {}, {"--all"}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(kCancelHelp, stdout);
        return kExitOk;
    }
    if (a.flags.count("--all")) {
        // With --all the only positional argument is a printer name, so "cancel --all 12" refers
        // to a printer called "12".
        if (a.positional.size() > 1) return UsageError(verb, "unexpected argument '" + a.positional[1] + "'");
        std::vector<std::string> printers;
        if (!a.positional.empty()) {
            printers.push_back(a.positional[0]);
        } else if (!PrinterNames(&printers)) {
            return Failure(verb, "could not list the printers: " + ErrorText(GetLastError()));
        }
        return CancelAll(verb, printers, !a.positional.empty());
    }
    if (a.positional.empty()) return UsageError(verb, "missing job id (or --all)");
    if (a.positional.size() > 2) return UsageError(verb, "unexpected argument '" + a.positional[2] + "'");
    // The identifier is the last argument in both forms, "JOBID" and "PRINTER JOBID".
    const std::string& idText = a.positional.back();
    const auto id = JobId(idText);
    if (!id) return UsageError(verb, "bad job id '" + idText + "'");
    DWORD rc = 0;
    if (a.positional.size() == 2) {
        const std::string& name = a.positional[0];
        Closer h{Open(name)};
        if (!h.h) return Failure(verb, "no printer named '" + name + "'");
        const int r = CancelOn(h.h, *id, &rc);
        if (r == 0) return Failure(verb, "no job " + idText + " on printer '" + name + "'");
        if (r < 0) return Failure(verb, "could not cancel job " + idText + ": " + ErrorText(rc));
        std::printf("cancelled job %s on printer '%s'\n", Shown(idText).c_str(), Shown(name).c_str());
        return kExitOk;
    }
    // The printer that holds the job.
    std::vector<std::string> printers;
    if (!PrinterNames(&printers)) return Failure(verb, "could not list the printers: " + ErrorText(GetLastError()));
    // Tries the identifier on one printer after another and stops at the first that accepts it.
    // Printers that can't be opened or don't have the job are passed over, but any other error
    // ends the search.
    for (const auto& name : printers) {
        Closer h{Open(name)};
        if (!h.h) continue;
        const int r = CancelOn(h.h, *id, &rc);
        if (r < 0) return Failure(verb, "could not cancel job " + idText + ": " + ErrorText(rc));
        if (r > 0) {
            std::printf("cancelled job %s on printer '%s'\n", Shown(idText).c_str(), Shown(name).c_str());
            return kExitOk;
        }
    }
    // Also reached when there are no printers at all.
    return Failure(verb, "no job " + idText + " in any printer's queue");
}

}  // namespace zcli
