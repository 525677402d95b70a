#include "testroot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace zt {

namespace {
std::map<std::string, ChildFn>& Children() {
    static std::map<std::string, ChildFn> children;
    return children;
}
}  // namespace

TempRoot::TempRoot() {
    const char* env = std::getenv("ZEP7K1_ROOT");
    previous_ = env ? env : "";
    std::string tmpl = (std::filesystem::temp_directory_path() / "zep7k1-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    zplat::SetRootDir(dir_);
    InstallImagingLibrary();
}

bool InstallImagingLibrary() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path built = fs::read_symlink("/proc/self/exe", ec).parent_path() / "libZep7k1img.so";
    if (ec || !fs::is_regular_file(built, ec)) return false;
    const fs::path installed = ImagingLibraryPath();
    fs::create_directories(installed.parent_path(), ec);
    fs::remove(installed, ec);
    fs::create_symlink(built, installed, ec);
    return !ec;
}

std::string ImagingLibraryPath() {
    return zplat::MapPath(u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\Zep7k1img.dll");
}

TempRoot::~TempRoot() {
    if (!previous_.empty()) {
        zplat::SetRootDir(previous_);
    } else {
        unsetenv("ZEP7K1_ROOT");
    }
    if (!std::getenv("ZEP7K1_KEEP_TEST_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool RegisterChild(const char* name, ChildFn fn) {
    Children()[name] = fn;
    return true;
}

int SpawnSelf(const std::string& child, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/proc/self/exe", "--zt-child", child};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv("/proc/self/exe", cargv.data());
        _exit(127);
    }
    return pid;
}

int WaitChild(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& realPath) {
    std::ifstream in(realPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& realPath, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(realPath).parent_path());
    std::ofstream out(realPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zt

namespace {

// CTest runs a test declared as a unit test with ZT_TEST_KIND=unit: such a
// test must not start threads, else ThreadSanitizer, which runs only the
// threaded tests, would never see them. A test that does fails the run.
class NoThreadsInUnitTests : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { before_ = zplat::ThreadsStarted(); }
    void OnTestEnd(const testing::TestInfo& info) override {
        const uint64_t started = zplat::ThreadsStarted() - before_;
        if (started == 0) return;
        std::fprintf(stderr,
                     "%s.%s started %llu thread(s) but is declared a unit test: declare its program with "
                     "zep7k1_threads_test so that it runs under ThreadSanitizer\n",
                     info.test_suite_name(), info.name(), static_cast<unsigned long long>(started));
        failed = true;
    }
    bool failed = false;

private:
    uint64_t before_ = 0;
};

}  // namespace

// Test programs run their tests, or one registered child function when
// started as "--zt-child NAME ARGS...".
int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--zt-child") {
        auto it = zt::Children().find(argv[2]);
        if (it == zt::Children().end()) return 126;
        return it->second(std::vector<std::string>(argv + 3, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    NoThreadsInUnitTests* check = nullptr;
    const char* kind = std::getenv("ZT_TEST_KIND");
    if (kind && std::string(kind) == "unit") {
        check = new NoThreadsInUnitTests;  // owned by the listener list
        testing::UnitTest::GetInstance()->listeners().Append(check);
    }
    const int result = RUN_ALL_TESTS();
    if (check && check->failed) return 1;
    return result;
}
