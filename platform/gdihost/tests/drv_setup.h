// Shared by the end-to-end tests of the GDI host on the real render
// library: where the built library lies, and a spooler printer that uses it.
#pragma once

#include "drvfixture.h"
#include "win32/spooler.h"
#include "zplat/root.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace drvsetup {

// The folder of the running test program; the build puts the render
// library beside it.
inline std::string ExeDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

inline bool FileExists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline std::string RenderLibrary() { return ExeDir() + "/libZep7k1drv.so"; }

// Installs the driver (the library file copied into the driver folder when
// a real path is given, else a bare name) and a printer on port "NUL".
inline bool AddPrinter(const std::u16string& printer, const std::string& libraryRealPath) {
    HANDLE h = zt::AddDriverPrinter(printer, u"NUL",
                                    libraryRealPath.empty() ? u"Zep7k1drv.dll" : zplat::UnmapPath(libraryRealPath));
    if (!h) return false;
    ClosePrinter(h);
    return true;
}

// Where test pictures for a person to look at go: $ZEP7K1_ARTIFACT_DIR, else
// "artifacts" in the working folder.
inline std::string ArtifactDir() {
    const char* env = std::getenv("ZEP7K1_ARTIFACT_DIR");
    std::string dir = env && *env ? env : "artifacts";
    mkdir(dir.c_str(), 0755);
    return dir;
}

}  // namespace drvsetup
