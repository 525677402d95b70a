// The verb "version".
#include "cli.h"

#include "zplat/root.h"

#include <cstdio>
#include <filesystem>

namespace zcli {

namespace {

const char kVersionHelp[] =
    "usage: zep7k1 version\n"
    "\n"
    "Shows the version of the package and the real folder of the machine root.\n";

// Checks that a verb without arguments got none; -1 when it may go on.
int NoArguments(const char* verb, const char* help, const std::vector<std::string>& args) {
    Args a;
    std::string error;
    if (!ParseArgs(args, {}, {}, &a, &error)) return UsageError(verb, error);
    if (a.flags.count("--help")) {
        std::fputs(help, stdout);
        return kExitOk;
    }
    if (!a.positional.empty()) return UsageError(verb, "unexpected argument '" + a.positional[0] + "'");
    return -1;
}

void PrintVersion() {
    std::error_code ec;
    const std::string root = zplat::RootDir();
    const std::filesystem::path real = std::filesystem::canonical(root, ec);
    std::printf("zep7k1 %s\n", ZEP7K1_VERSION);
    std::printf("machine root: %s\n", ec ? root.c_str() : real.string().c_str());
}

}  // namespace

int CmdVersion(const std::vector<std::string>& args) {
    if (int rc = NoArguments("version", kVersionHelp, args); rc >= 0) return rc;
    PrintVersion();
    return kExitOk;
}

}  // namespace zcli
