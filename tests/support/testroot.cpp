#include "testroot.h"

#include <gtest/gtest.h>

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

// Test programs run their tests, or one registered child function when
// started as "--zt-child NAME ARGS...".
int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--zt-child") {
        auto it = zt::Children().find(argv[2]);
        if (it == zt::Children().end()) return 126;
        return it->second(std::vector<std::string>(argv + 3, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
