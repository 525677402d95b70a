// What the CUPS filter and backend share about where they run: the machine
// root the package keeps for CUPS, the `zep7k1` program they print and send
// with, and running it as a child whose output becomes CUPS message lines.
//
// Layout of an installation (`zep7k1 cups install --prefix DIR`):
//   DIR/lib/zep7k1/                          the programs (zep7k1, the filter
//                                            and backend) and the driver's
//                                            files, side by side as built
//   DIR/lib/zep7k1/cups.conf                 "Root PATH": the machine root;
//                                            "Network HOST[:PORT]" lines: the
//                                            printers the backend looks for
//   DIR/lib/cups/filter/zep7k1-cups-filter   link to the filter
//   DIR/lib/cups/backend/zep7k1              link to the backend
//   DIR/share/ppd/zep7k1/Zep7k1.ppd          the PPD
//   /var/lib/zep7k1 (prefix /usr), else DIR/var/lib/zep7k1
//                                            the machine root, owned by lp
// The machine root holds the driver's files, the filter's printer record
// and one record per device the backend sends to. ZEP7K1_ROOT in the
// environment (cupsd passes it when cups-files.conf sets it) overrides
// cups.conf. In the build tree the programs sit beside `zep7k1` as well.
#pragma once

#include <string>
#include <vector>

// The real folder of the running program (symbolic links resolved).
std::string CupsHost_ProgramDir();
// The `zep7k1` program beside this one (links resolved). Empty when there
// is none.
std::string CupsHost_Command();
// The machine root: ZEP7K1_ROOT, else the installation's cups.conf. Empty
// when neither names one.
std::string CupsHost_Root();
// The installation's cups.conf, beside the program.
std::string CupsHost_ConfFile();

// Runs `zep7k1 ARGS` (the root in ZEP7K1_ROOT) and waits; its standard
// output and error go to *output. A SIGTERM to this process is passed on to
// the child (CUPS cancels a job so), and *terminated says whether one came.
// Returns the exit status (128 + signal when it was killed), -1 when it
// could not be started.
int CupsHost_Run(const std::vector<std::string>& args, std::string* output, bool* terminated);

// Writes each line of text to standard error as "PREFIX: line".
void CupsHost_Lines(const char* prefix, const std::string& text);
