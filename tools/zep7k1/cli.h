// The zep7k1 command's shared pieces: exit codes, the two kinds of failure
// message, a small argument parser and the verbs' entry points.
#pragma once

#include "win32/types.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zcli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the work could not be done (no such printer, ...)
constexpr int kExitUsage = 2;   // the command line is wrong

// "zep7k1: <verb>: <message>; try 'zep7k1 <verb> --help'" on stderr; returns kExitUsage.
int UsageError(const std::string& verb, const std::string& message);
// "zep7k1: <verb>: <message>" on stderr; returns kExitFailed.
int Failure(const std::string& verb, const std::string& message);

bool IsHelp(const std::string& arg);

// Text for the terminal: a name or message from a user, a file or a job
// with everything a terminal could act on written out as an escape. Control
// characters (C0, DEL) and bytes that are not UTF-8 become \xNN; C1 controls
// and the bidirectional overrides and isolates become \uNNNN. Everything
// else, UTF-8 letters included, stays as it is.
std::string Shown(const std::string& text);
// The columns a terminal gives the text: one per UTF-8 character.
size_t ShownWidth(const std::string& text);

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // "--port" -> "USB001"
    std::set<std::string> flags;                // "--default"
};
// Splits a verb's arguments: options with a value ("--port X" or
// "--port=X"), flags, and positional arguments ("--" ends the options).
// "--help"/"-h" set the flag "--help". False with *error set for an unknown
// option or a missing value.
bool ParseArgs(const std::vector<std::string>& argv, const std::set<std::string>& valued,
               const std::set<std::string>& flags, Args* out, std::string* error);

// The printer a verb works on: --printer's value, else the default printer.
// False with *error set (a sentence for the user) when neither is there.
bool TargetPrinter(const Args& a, std::string* name, std::string* error);

// A one-line description of a spooler error for a user.
std::string ErrorText(DWORD code);
// Status words ("paused, paper jam") of a printer or a job.
std::string PrinterStatusWords(DWORD status, DWORD attributes);
std::string JobStatusWords(DWORD status);
// Prints rows as left-aligned columns (the first row is the header).
void PrintTable(const std::vector<std::vector<std::string>>& rows);

// Verbs: each takes the arguments after its own name.
int CmdVersion(const std::vector<std::string>& args);
int CmdDemo(const std::vector<std::string>& args);
int CmdPrinter(const std::vector<std::string>& args);
int CmdJobs(const std::vector<std::string>& args);
int CmdCancel(const std::vector<std::string>& args);
int CmdDecode(const std::vector<std::string>& args);
int CmdPrint(const std::vector<std::string>& args);
int CmdCaps(const std::vector<std::string>& args);
int CmdCups(const std::vector<std::string>& args);
int CmdProperties(const std::vector<std::string>& args);

}  // namespace zcli
