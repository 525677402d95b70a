// Test helpers: a fresh machine root per test, a fake clock, and running this
// test program again as a child process.
#pragma once

#include "zplat/hooks.h"
#include "zplat/root.h"

#include <string>
#include <vector>

namespace zt {

// A new, empty machine root in a temporary folder for the life of the
// object; the previous root is restored and the folder removed afterwards
// (kept when ZEP7K1_KEEP_TEST_ROOT is set).
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& Dir() const { return dir_; }
    // A real path inside the root.
    std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

private:
    std::string dir_;
    std::string previous_;
};

// The imaging library in the root's driver folder, where the BMP toolkit
// and the GDI host load it: every TempRoot gets it (a link to the built
// library beside the test program); a test removes it to see the path
// taken without it. False when there is no built library to link.
bool InstallImagingLibrary();
std::string ImagingLibraryPath();

// Installs a FakeClock for the life of the object.
class FakeClockScope {
public:
    FakeClockScope() { zplat::SetClock(&clock); }
    ~FakeClockScope() { zplat::SetClock(nullptr); }
    zplat::FakeClock clock;
};

// Child modes: a test program can run itself again as a child process that
// executes one registered function instead of the tests:
//   ZT_CHILD(writer) { ... return 0; }      // argv: the arguments given
//   int pid = zt::SpawnSelf("writer", {"a", "b"});
//   EXPECT_EQ(zt::WaitChild(pid), 0);
// The child shares the parent's machine root (ZEP7K1_ROOT).
using ChildFn = int (*)(const std::vector<std::string>& args);
bool RegisterChild(const char* name, ChildFn fn);
int SpawnSelf(const std::string& child, const std::vector<std::string>& args);
// Exit code of the child; -1 when it died of a signal.
int WaitChild(int pid);
#define ZT_CHILD(name)                                                          \
    static int zt_child_##name(const std::vector<std::string>& args);          \
    static const bool zt_child_reg_##name = ::zt::RegisterChild(#name, zt_child_##name); \
    static int zt_child_##name([[maybe_unused]] const std::vector<std::string>& args)

// Reads/writes a whole real file.
std::string ReadFile(const std::string& realPath);
void WriteFile(const std::string& realPath, const std::string& bytes);

}  // namespace zt
