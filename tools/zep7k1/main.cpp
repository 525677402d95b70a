// zep7k1: the command a user runs to set up printers and follow their jobs.
//
//   zep7k1 [--root DIR] VERB [ARGUMENTS]
//
// Exit status 0 on success, 1 when the work could not be done, 2 for a
// wrong command line.
#include "cli.h"

#include "zplat/root.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char kHelp[] =
    "usage: zep7k1 [--root DIR] VERB [ARGUMENTS]\n"
    "\n"
    "Sets up printers of the package, prints to them and follows their jobs.\n"
    "\n"
    "verbs:\n"
    "  version                 show the version and the machine root\n"
    "  demo                    run the demonstration\n"
    "  printer add NAME --port PORT [--driver DRIVER] [--default]\n"
    "                          add a printer (and its port and driver)\n"
    "  printer list            list the printers\n"
    "  printer remove NAME     remove a printer and its jobs\n"
    "  printer set NAME --OPTION VALUE ...\n"
    "                          store your default settings of a printer\n"
    "  printer show NAME       show them\n"
    "  jobs [--completed] [PRINTER]\n"
    "                          list the jobs (or the finished ones) of all printers\n"
    "                          or of one\n"
    "  cancel [PRINTER] JOBID | --all [PRINTER]\n"
    "                          cancel a job, or every job\n"
    "  print [--printer NAME] [--out PATH] [OPTIONS] FILE... | - | --test-page\n"
    "                          print documents, standard input or the test page\n"
    "  decode STREAM --out DIR check a printer data stream, write its pages as PNG\n"
    "  caps [--printer NAME] [--refresh]\n"
    "                          the printer's papers, media, trays and features\n"
    "  cups install|uninstall [--prefix DIR] [--queue NAME --device-uri URI]\n"
    "                          the CUPS filter, backend and PPD, and a CUPS queue\n"
    "  properties [--printer NAME]\n"
    "                          the printer's document settings in a window\n"
    "\n"
    "options:\n"
    "  --root DIR              use DIR as the machine root (default: ZEP7K1_ROOT,\n"
    "                          else the per-user data folder)\n"
    "  -h, --help              show this help ('zep7k1 VERB --help' for a verb)\n";

struct Verb {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

const Verb kVerbs[] = {
    {"version", zcli::CmdVersion}, {"demo", zcli::CmdDemo},     {"printer", zcli::CmdPrinter},
    {"jobs", zcli::CmdJobs},       {"cancel", zcli::CmdCancel},   {"decode", zcli::CmdDecode},
    {"print", zcli::CmdPrint},
    {"caps", zcli::CmdCaps},
    {"cups", zcli::CmdCups},
    {"properties", zcli::CmdProperties},
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // Global options come before the verb.
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
        const std::string& a = args[i];
        if (zcli::IsHelp(a)) {
            std::fputs(kHelp, stdout);
            return zcli::kExitOk;
        }
        std::string root;
        if (a == "--root") {
            if (i + 1 >= args.size()) return zcli::UsageError("", "option '--root' needs a folder");
            root = args[i + 1];
            i += 2;
        } else if (a.rfind("--root=", 0) == 0) {
            root = a.substr(7);
            i += 1;
        } else {
            return zcli::UsageError("", "unknown option '" + a + "'");
        }
        if (root.empty()) return zcli::UsageError("", "option '--root' needs a folder");
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(root, ec);
        zplat::SetRootDir(ec ? root : abs.lexically_normal().string());
    }
    if (i >= args.size()) return zcli::UsageError("", "missing verb");
    const std::string verb = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    for (const auto& v : kVerbs) {
        if (verb == v.name) return v.run(rest);
    }
    return zcli::UsageError("", "unknown verb '" + verb + "'");
}
