// Error codes and the printer's state in words (words.h).
#include "words.h"

#include "common/misc.h"
#include "common/records.h"

#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/spooler.h"
#include "win32/strings.h"
#include "win32/winsplp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zcli {

namespace {

// Folds just A to Z and leaves the other bytes of a UTF-8 name untouched, whatever the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    // substr stops at the end of a shorter string, so "IP" is compared whole with "IP_" and simply
    // differs.
    return Lower(s.substr(0, std::strlen(prefix))) == Lower(prefix);
}

// The host and port number a TCP/IP port is configured with; false for
// another kind of port.
bool TcpTarget(const std::string& port, std::string* host, DWORD* number) {
    // The port's name decides the result. The host starts as the name without its prefix and the
    // number as 0, so "IP_office" still yields "office" when the port's settings can't be read.
    if (!StartsWithNoCase(port, "IP_")) return false;
    *host = port.substr(3);
    *number = 0;
    std::u16string xcv = u",XcvPort " + Utf8ToUtf16(port);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    HANDLE h = nullptr;
    // Still true: it is a TCP/IP port, and the caller can use the host taken from the name.
    if (!OpenPrinterW(xcv.data(), &h, &defaults)) return true;
    CONFIG_INFO_DATA_1 in{};
    in.dwVersion = 1;
    PORT_DATA_1 out{};
    DWORD needed = 0, status = 0;
    // Two results have to be good: the return value says whether the request got through, status
    // what the port monitor made of it.
    if (XcvDataW(h, u"GetConfigInfo", reinterpret_cast<PBYTE>(&in), sizeof in, reinterpret_cast<PBYTE>(&out),
                 sizeof out, &needed, &status) &&
        status == ERROR_SUCCESS) {
        // An empty address in the settings leaves the host taken from the name.
        if (out.sztHostAddress[0]) *host = Utf16ToUtf8(out.sztHostAddress);
        *number = out.dwPortNumber;
    }
    ClosePrinter(h);
    return true;
}

bool IsUsbPort(const std::string& port) { return StartsWithNoCase(port, "USB"); }

std::string WithNumber(const std::string& sentence, DWORD code) {
    return sentence + " (error " + std::to_string(code) + ")";
}

}  // namespace

// The order of the tests matters, since whatever is not recognised as a TCP/IP, USB, NUL or empty
// port is described as a file.
std::string PortWords(const std::string& port) {
    std::string host;
    DWORD number = 0;
    if (TcpTarget(port, &host, &number)) {
        // Number 0 means the settings gave none, so the port number is left out of the words.
        return number ? "the printer at " + host + " port " + std::to_string(number) : "the printer at " + host;
    }
    if (IsUsbPort(port)) return "the printer on " + port;
    if (Lower(port) == "nul") return "the port NUL";
    if (port.empty()) return "the printer's port";
    return "the file " + port;
}

// The code picks the sentence, and the port call and the kind of port refine it. The number is
// added in all cases, so the exact error can still be looked up.
std::string ErrorSentence(DWORD code, const std::string& call, const ErrorPlace& where) {
    // The port is the most exact name for the target, then the printer's name. With neither, the
    // sentences speak of "the printer".
    const std::string target = !where.port.empty() ? PortWords(where.port)
                               : !where.printer.empty() ? "the printer '" + where.printer + "'"
                                                        : "the printer";
    // The same code means different things before and after the connection stands: a timeout here
    // says nobody answers, while in WritePort the printer had already taken the job.
    const bool connecting = call == "OpenPort" || call == "StartDocPort";
    const bool usb = IsUsbPort(where.port);
    const std::string file = where.file.empty() ? std::string() : "'" + where.file + "'";
    switch (code) {
        case ERROR_CONNECTION_REFUSED: return WithNumber(target + " refused the connection", code);
        case ERROR_NOT_READY:
            // An empty call means the failing step is not known; for a USB port that is worded
            // like a failed connection.
            if (usb && (connecting || call.empty())) return WithNumber("no printer answers on " + where.port, code);
            if (call == "WritePort" || call == "EndDocPort") return WithNumber("the connection to " + target + " was lost", code);
            return WithNumber(target + " is not connected", code);
        case ERROR_TIMEOUT:
            if (connecting) {
                if (usb) return WithNumber("no printer answers on " + where.port, code);
                std::string host;
                DWORD number = 0;
                // A TCP/IP port is named by host and port number here, since a wrong address is
                // something the user can check.
                if (TcpTarget(where.port, &host, &number))
                    return WithNumber("no printer answers at " + host + (number ? " port " + std::to_string(number) : ""),
                                      code);
                return WithNumber(target + " does not answer", code);
            }
            if (call == "WritePort") return WithNumber(target + " stopped taking the job's data", code);
            if (call == "EndDocPort") return WithNumber(target + " did not confirm the end of the job", code);
            return WithNumber(target + " did not answer in time", code);
        case ERROR_CONNECTION_ABORTED:
            if (connecting) return WithNumber(target + " closed the connection at once", code);
            return WithNumber(target + " broke off the connection", code);
        case ERROR_BAD_NET_NAME: {
            std::string host;
            DWORD number = 0;
            if (TcpTarget(where.port, &host, &number)) return WithNumber("the network does not reach " + host, code);
            return WithNumber("the network does not reach " + target, code);
        }
        case ERROR_UNKNOWN_PORT:
            return WithNumber("the port " + (where.port.empty() ? std::string("of the printer") : where.port) +
                                  " is not set up (add it with 'zep7k1 printer add')",
                              code);
        case ERROR_NOT_SUPPORTED:
            if (StartsWithNoCase(where.port, "IP_"))
                return WithNumber("the port " + where.port + " is not set for raw printing", code);
            return WithNumber(target + " does not support this", code);
        case ERROR_BUSY: return WithNumber(target + " is busy with another job", code);
        case ERROR_ACCESS_DENIED:
            return WithNumber(file.empty() ? "no permission to use " + target : "no permission to use " + file, code);
        case ERROR_FILE_NOT_FOUND:
            return WithNumber(file.empty() ? target + " is missing" : "there is no file " + file, code);
        case ERROR_PATH_NOT_FOUND:
            return WithNumber(file.empty() ? "the folder of " + target + " does not exist"
                                           : "the folder of " + file + " does not exist",
                              code);
        case ERROR_DISK_FULL:
            return WithNumber("the disk is full" + (file.empty() ? std::string() : " (writing " + file + ")"), code);
        case ERROR_WRITE_FAULT:
            return WithNumber(call.empty() ? "the spooler's files could not be written"
                                           : "writing to " + target + " failed",
                              code);
        case ERROR_INVALID_PRINTER_NAME:
            return WithNumber(where.printer.empty() ? "no such printer" : "no printer named '" + where.printer + "'",
                              code);
        case ERROR_MOD_NOT_FOUND:
            return WithNumber("the driver's files are missing (they are installed by 'zep7k1 printer add')", code);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return WithNumber("there is not enough memory", code);
        default: break;
    }
    // Codes without a sentence of their own end here: the failed call is named if it is known,
    // otherwise a general sentence is used.
    if (!call.empty()) return WithNumber(target + " failed (" + call + ")", code);
    return WithNumber("the system reports a failure", code);
}

// Turns the spooler's record into a sentence: "WritePort failed (1460)" gives the call "WritePort"
// and the code 1460, ERROR_TIMEOUT, which ErrorSentence words as a printer that stopped taking
// data. Text in another form is returned unchanged.
std::string JobFailureWords(const std::string& recorded, const ErrorPlace& where) {
    // "<Call> failed (<code>)", as the spooler records a port call's failure.
    static const char kFailed[] = " failed (";
    const size_t at = recorded.find(kFailed);
    // back() needs a string that isn't empty, which the successful find above ensures.
    if (at == std::string::npos || at == 0 || recorded.back() != ')') return recorded;
    const std::string call = recorded.substr(0, at);
    // A call's name has no blanks, so a message that merely contains the same phrase is left as it
    // is.
    if (call.find(' ') != std::string::npos) return recorded;
    // What lies between the brackets. For "WritePort failed (1460)" that is 23 characters less 9
    // for the call, 9 for the phrase and 1 for the bracket, so 4 digits.
    const std::string digits = recorded.substr(at + std::strlen(kFailed), recorded.size() - at - std::strlen(kFailed) - 1);
    // Ten digits are enough for the largest 32-bit number, 4294967295.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return recorded;
    return ErrorSentence(static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 10)), call, where);
}

// Judges by the first bytes and not by the file's name. Each test checks n first, so a short or
// empty buffer is not read past its end; an unknown start gives an empty string.
std::string FileKind(const unsigned char* h, size_t n) {
    if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return "PNG";
    if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return "JPEG";
    if (n >= 2 && h[0] == 'B' && h[1] == 'M') return "BMP";
    // P1 to P6 are the whole family of portable bitmap, grey and colour files; all six go by one
    // name here.
    if (n >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6') return "PBM";
    if (n >= 5 && std::memcmp(h, "%PDF-", 5) == 0) return "PDF";
    return {};
}

namespace {

uint32_t Be32(const unsigned char* p) {
    // The bytes are widened before the shift: a byte of 0x80 or more, shifted by 24 as a signed
    // int, would reach the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whether a file's bytes end where its format says they end.
bool EndsEarly(const std::vector<unsigned char>& b, const std::string& kind) {
    if (kind == "PNG") {
        // Chunks (length, type, data, CRC) up to IEND.
        size_t at = 8;
        // Twelve bytes are a chunk's length, type and CRC without its data. A first chunk with 13
        // data bytes moves the position from 8 to 33. A length that leads past the end stops the
        // loop, and the file counts as cut short.
        while (at + 12 <= b.size()) {
            const uint64_t len = Be32(&b[at]);
            if (std::memcmp(&b[at + 4], "IEND", 4) == 0) return false;
            at += 12 + len;
        }
        return true;
    }
    if (kind == "JPEG") {
        // The end-of-image marker closes it (trailing padding allowed).
        size_t end = b.size();
        while (end > 0 && (b[end - 1] == 0 || b[end - 1] == 0x0A)) --end;
        // FF D9 is the end marker; fewer than four bytes can't hold both it and the start marker.
        return end < 4 || b[end - 2] != 0xFF || b[end - 1] != 0xD9;
    }
    if (kind == "BMP") {
        // The file header of 14 bytes and the usual information header of 40 have to be there
        // before the fields below are read.
        if (b.size() < 54) return true;
        const uint32_t size = b[2] | (uint32_t{b[3]} << 8) | (uint32_t{b[4]} << 16) | (uint32_t{b[5]} << 24);
        const uint32_t bits = b[10] | (uint32_t{b[11]} << 8) | (uint32_t{b[12]} << 16) | (uint32_t{b[13]} << 24);
        // A stated size of 0 is taken as not given. The pixels must also start before the end of
        // the file, so one that stops right after its headers counts as cut short.
        return (size != 0 && b.size() < size) || b.size() <= bits;
    }
    if (kind == "PDF") {
        // "%%EOF" within the last kilobyte.
        const size_t from = b.size() > 1024 ? b.size() - 1024 : 0;
        // A file of up to 1024 bytes is searched whole. The marker may be followed by line ends or
        // other bytes, so it need not be the very last thing.
        const std::string tail(b.begin() + static_cast<long>(from), b.end());
        return tail.find("%%EOF") == std::string::npos;
    }
    // For other kinds there is no test, so they are not said to end early.
    return false;
}

}  // namespace

std::string DamagedFileWords(const std::string& path, const std::string& kind) {
    std::vector<unsigned char> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[65536];
        size_t n = 0;
        // Enough to judge every picture a page can hold.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (512u << 20))
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    } else {
        // An empty result tells the caller that the file could not be opened, so there is nothing
        // to say about its contents.
        return {};
    }
    const std::string what = kind.empty() ? "a damaged file" : "a damaged " + kind;
    if (EndsEarly(bytes, kind)) return "the file ends early: " + what;
    return what;
}

namespace {

// One row covers the codes from first to last, both included. The advice has three meanings: a
// text to show, an empty text when the printer waits but there is nothing to suggest, and null
// when it does not wait.
struct CodeWords {
    int first, last;
    const char* words;
    const char* advice;  // what the user can do; null: nothing, the printer does not wait
};
// The codes of the status list a person is told about, most pressing first
// within the order of the list.
const CodeWords kCodeWords[] = {
    {260, 260, "paper jam at the front cover", "clear it"},
    {261, 261, "paper jam at the rear cover", "clear it"},
    {262, 262, "paper jam in the duplex guide", "clear it"},
    {263, 263, "paper jam at the duplex rear", "clear it"},
    {264, 264, "paper jam under the duplex unit", "clear it"},
    {283, 283, "paper jam under the duplex unit", "clear it"},
    {5, 5, "cover open (front)", "close it"},
    {265, 265, "cover open (rear)", "close it"},
    {266, 266, "cover open (duplex rear)", "close it"},
    {267, 267, "manual tray open", "close it"},
    {268, 268, "main tray open", "close it"},
    {278, 278, "second tray open", "close it"},
    {269, 269, "out of paper in the manual tray", "load paper"},
    {270, 270, "out of paper in the main tray", "load paper"},
    {279, 279, "out of paper in the second tray", "load paper"},
    {35, 35, "paper mismatch: the tray holds another paper", "load the job's paper"},
    {282, 282, "paper mismatch", "load the job's paper"},
    {6, 6, "no toner cartridge", "put one in"},
    {259, 259, "no fuser", "call for service"},
    {112, 112, "busy with another job", ""},
    {117, 117, "the job was cut off", nullptr},
    {256, 258, "printer error", "switch it off and on"},
    {272, 274, "printer error", "call for service"},
    {275, 277, "job store problem", ""},
    {284, 285, "printer error", "call for service"},
};

std::string Read(const std::u16string& ini, LPCWSTR section, LPCWSTR key) {
    // Room for 299 characters and the terminator; a longer value arrives cut.
    WCHAR buf[300] = {};
    GetPrivateProfileStringW(section, key, WSTR(""), buf, 300, reinterpret_cast<LPCWSTR>(ini.c_str()));
    return Utf16ToUtf8(buf);
}

}  // namespace

// Takes codes separated by bars. "270|5" gives "out of paper in the main tray, cover open
// (front)", the advice "load paper" and a problem. The words follow the order of the list, not
// that of the table.
std::string StatusListWords(const std::string& list, std::string* advice, bool* problem) {
    std::string words;
    advice->clear();
    *problem = false;
    size_t i = 0;
    while (i < list.size()) {
        const size_t bar = list.find('|', i);
        const std::string item = list.substr(i, bar == std::string::npos ? std::string::npos : bar - i);
        i = bar == std::string::npos ? list.size() : bar + 1;
        if (item.rfind("StoreName", 0) == 0) {
            // "StoreName|name|": the stored job's name follows.
            const size_t next = list.find('|', i);
            // The name is skipped together with its label, because a stored job called "270" would
            // otherwise be read as a code.
            i = next == std::string::npos ? list.size() : next + 1;
            continue;
        }
        // Drops leading blanks. An item of nothing but blanks has no first character to find, and
        // substr would throw on that position, so the item's size is used and gives an empty
        // string.
        const std::string digits = item.substr(item.find_first_not_of(' ') == std::string::npos
                                                   ? item.size()
                                                   : item.find_first_not_of(' '));
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const int code = std::atoi(digits.c_str());
        const char* w = nullptr;
        const char* a = "";
        // Stays true for a code that is not in the table: an unknown problem is reported by its
        // number and treated as one the printer waits on.
        bool waits = true;
        for (const CodeWords& c : kCodeWords)
            if (code >= c.first && code <= c.last) {
                w = c.words;
                a = c.advice ? c.advice : "";
                waits = c.advice != nullptr;  // a job cut off waits for nobody
                break;
            }
        std::string text = w ? w : "printer problem " + std::to_string(code);
        // Different codes can share their words, as 256 and 272 do, and the text is to appear
        // once. The test is for contained text, so 282 after 35 adds nothing either.
        if (words.find(text) != std::string::npos) continue;
        words += (words.empty() ? "" : ", ") + text;
        // The first advice that isn't empty stays: for "112|270" the busy printer has none to
        // give, so "load paper" is taken from the second code.
        if (advice->empty()) *advice = a;
        // One item that waits is enough; a later one that does not wait can't take it back.
        if (waits) *problem = true;
    }
    return words;
}

// Each unit starts at two of its kind, so no singular is needed: 119 gives "119 s ago", 120 "2 min
// ago", 7200 "2 h ago" and 172800 "2 days ago". A negative age is unknown and gives nothing.
std::string AgeWords(long long seconds) {
    if (seconds < 0) return "";
    if (seconds < 120) return std::to_string(seconds) + " s ago";
    if (seconds < 7200) return std::to_string(seconds / 60) + " min ago";
    if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h ago";
    return std::to_string(seconds / 86400) + " days ago";
}

PrinterState ReadPrinterState() {
    PrinterState s;
    // The path is found once (its first use may create the file); later
    // reads, also from a watching thread, only read.
    static const std::u16string ini = [] {
        WCHAR path[MAX_PATH] = {};
        if (!MISC_GetPathName(path, MAX_PATH, MISC_REQ_SETTINGS)) return std::u16string();
        return std::u16string(reinterpret_cast<const char16_t*>(path));
    }();
    // Without a settings file the state is returned as it was created, with known not set here.
    if (ini.empty()) return s;
    const std::string message = Read(ini, kSecPrinterInfo, WSTR("Message"));
    const std::string status = Read(ini, kSecPrinterInfo, WSTR("Status"));
    const std::string last = Read(ini, kSecPrinterInfo, WSTR("LastMsg"));
    const std::string running = Read(ini, kSecJobInfo, kKeyLMRun);
    const std::string job = Read(ini, kSecJobInfo, WSTR("JobID"));
    // All three empty means the monitor has left nothing to report, which is different from a
    // printer that is ready.
    if (message.empty() && status.empty() && running.empty()) return s;
    s.known = true;
    s.jobId = static_cast<DWORD>(std::strtoul(job.c_str(), nullptr, 10));
    const DWORD lastTick = static_cast<DWORD>(std::strtoul(last.c_str(), nullptr, 10));
    // The tick count wraps at 32 bits, and the unsigned difference stays right across that: from
    // 4294967000 to 704 is 1000 ms, so 1 second. A tick of 0 means no message time, and the age
    // stays unset.
    if (lastTick != 0) s.ageSeconds = static_cast<long long>(static_cast<DWORD>(GetTickCount() - lastTick) / 1000);
    // "0" stands for no problem; passed on, it would come out as "printer problem 0".
    std::string list = status == "0" ? std::string() : status;
    s.words = StatusListWords(list, &s.advice, &s.problem);
    // With no problem to name, the monitor's running mark decides between the two words.
    if (s.words.empty()) s.words = running == "1" ? "printing" : "ready";
    return s;
}

std::string PrinterStateText(const std::string& printerName) {
    std::u16string name = Utf8ToUtf16(printerName);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, &defaults)) return "unknown";
    std::vector<uint64_t> buf;
    DWORD needed = 0, count = 0;
    // The first call has no buffer and just asks for the size. With no jobs it succeeds, so the
    // else branch serves the empty queue as well as other failures.
    if (!EnumJobsW(h, 0, 0xFFFFFFFFu, 2, nullptr, 0, &needed, &count) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        // 64-bit elements give the job records, which hold pointers, the alignment they need. The
        // size is rounded up: 20 bytes take 3 elements.
        buf.resize((needed + 7) / 8);
        // A queue that grew since the first call makes this one fail, and it is then treated as
        // empty.
        if (!EnumJobsW(h, 0, 0xFFFFFFFFu, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count)) count = 0;
    } else {
        count = 0;
    }
    ClosePrinter(h);
    const PrinterState state = ReadPrinterState();
    // The records' text pointers lead into the same buffer, so it must not be resized or freed
    // before the loop is done; the printer handle is no longer needed.
    const auto* jobs = reinterpret_cast<const JOB_INFO_2W*>(buf.data());
    bool current = false, unreachable = false;
    for (DWORD i = 0; i < count; ++i) {
        // The job the monitor is sending, unless it has failed since (a
        // monitor killed mid-job leaves its values behind).
        if (state.known && state.jobId != 0 && jobs[i].JobId == state.jobId && !(jobs[i].Status & JOB_STATUS_ERROR))
            current = true;
        if (jobs[i].Status & JOB_STATUS_ERROR) {
            // The last job that could not reach the printer says it is off.
            const std::string why = jobs[i].pStatus ? Utf16ToUtf8(jobs[i].pStatus) : std::string();
            // Assigned, not accumulated: a later failed job with another reason clears the mark
            // again, and jobs without an error leave it alone.
            unreachable = why.rfind("OpenPort failed", 0) == 0 || why.rfind("StartDocPort failed", 0) == 0;
        }
    }
    const std::string age = state.ageSeconds >= 0 ? " (" + AgeWords(state.ageSeconds) + ")" : std::string();
    // The monitor's words describe the job it last handled, so they are used just when that job is
    // in this printer's queue. A job under way also outranks an older one that could not connect.
    if (current) return state.words + age;
    if (unreachable) return "offline";
    if (!state.known) return "ready";
    return "ready" + age;
}

}  // namespace zcli
