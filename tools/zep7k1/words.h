// The one place where a failing call's error code becomes a sentence for a
// person: the code with what was being done to which printer, port or file,
// the number in brackets after it for support ("the printer at 127.0.0.1
// port 9101 refused the connection (error 1225)"). Also the printer's state
// as the language monitor last handed it over, in words.
#pragma once

#include "win32/types.h"

#include <string>

namespace zcli {

// Where a failure happened. Any part may be empty.
struct ErrorPlace {
    std::string printer;  // the printer's name
    std::string port;     // its port name ("USB003", "IP_127.0.0.1", "NUL", a path)
    std::string file;     // a file being read or written
};

// How the port is reached, for a sentence: "the printer at 127.0.0.1 port
// 9101", "the printer on USB003", "the file C:\out.prn", "the port NUL".
std::string PortWords(const std::string& port);

// What the call that failed with `code` did, in words, at `where`. `call`
// is the port operation as the spooler names it ("OpenPort",
// "StartDocPort", "WritePort", "EndDocPort") or empty for another call.
std::string ErrorSentence(DWORD code, const std::string& call, const ErrorPlace& where);

// A job's failure as the spooler recorded it ("StartDocPort failed (21)")
// turned into words at `where`; a text that names no call is kept as it is.
std::string JobFailureWords(const std::string& recorded, const ErrorPlace& where);

// What is wrong with a file that failed to load as `kind` ("PNG", "JPEG",
// "BMP", "PBM", "PDF"), judged from its bytes: "the file ends early: a
// damaged PNG", "a damaged PNG". Empty when the bytes look whole.
std::string DamagedFileWords(const std::string& path, const std::string& kind);
// The kind of picture or document a file's first bytes name, "" for none.
std::string FileKind(const unsigned char* head, size_t n);

// The printer's state from the status hand-over of the language monitor.
struct PrinterState {
    bool known = false;      // a hand-over was found
    std::string words;       // "ready", "printing", "paper jam in the main tray", ...
    std::string advice;      // what the user can do ("clear it"), empty when nothing
    bool problem = false;    // the printer waits for the user
    long long ageSeconds = -1;  // how long ago it was handed over, -1 unknown
    DWORD jobId = 0;         // the job the monitor was sending, 0 none
};
// Reads the hand-over (the package's settings file in the machine root).
PrinterState ReadPrinterState();
// The words of one status list ("260|  35|"), the first problem first.
std::string StatusListWords(const std::string& list, std::string* advice, bool* problem);
// The state of one printer for the lists, with its age: "paper jam at the
// front cover (3 s ago)", "printing (1 s ago)", "ready (2 min ago)", or
// "offline" when its last job found no printer on the port.
std::string PrinterStateText(const std::string& printerName);
// "3 s ago", "2 min ago", "1 h ago".
std::string AgeWords(long long seconds);

}  // namespace zcli
