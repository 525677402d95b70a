// Where the CUPS programs run and how they start `zep7k1` (host.h).
#include "tools/cups/host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::atomic<pid_t> g_child{0};
std::atomic<bool> g_terminated{false};

// The flag is set before the pid is read, while CupsHost_Run stores the pid before it reads the
// flag. Whichever side comes second sees the other's value, so a signal around the fork still
// reaches the child.
void OnTerm(int) {
    g_terminated = true;
    const pid_t pid = g_child.load();
    if (pid > 0) ::kill(pid, SIGTERM);
}

bool Executable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string CupsHost_ProgramDir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

std::string CupsHost_Command() {
    const fs::path dir = CupsHost_ProgramDir();
    if (dir.empty()) return {};
    const fs::path p = dir / "zep7k1";
    return Executable(p) ? p.string() : std::string();
}

std::string CupsHost_ConfFile() {
    const fs::path dir = CupsHost_ProgramDir();
    return dir.empty() ? std::string() : (dir / "cups.conf").string();
}

std::string CupsHost_Root() {
    if (const char* env = std::getenv("ZEP7K1_ROOT"); env && *env) return env;
    std::ifstream f(CupsHost_ConfFile());
    std::string line;
    while (std::getline(f, line)) {
        // The rest of the line is the path as it stands, spaces included, and the first such line
        // wins.
        if (line.rfind("Root ", 0) == 0 && line.size() > 5) return line.substr(5);
    }
    return {};
}

int CupsHost_Run(const std::vector<std::string>& args, std::string* output, bool* terminated) {
    output->clear();
    const std::string command = CupsHost_Command();
    if (command.empty()) {
        *output = "the program zep7k1 is not installed beside " + CupsHost_ProgramDir();
        return -1;
    }
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    // Without SA_RESTART a SIGTERM can interrupt read and waitpid, so both loops below go on after
    // EINTR.
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ::sigaction(SIGTERM, &sa, &old);
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, which must stay unchanged until the exec.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::dup2(pipefd[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::signal(SIGTERM, SIG_DFL);
        ::execv(cargv[0], cargv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", cargv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    if (pid < 0) {
        ::close(pipefd[0]);
        ::sigaction(SIGTERM, &old, nullptr);
        return -1;
    }
    g_child = pid;
    // A SIGTERM that came before the child was known.
    if (g_terminated) ::kill(pid, SIGTERM);
    char buf[4096];
    // The pipe is drained before waitpid: a child blocked on a full pipe would not exit.
    for (;;) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n > 0) output->append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    ::sigaction(SIGTERM, &old, nullptr);
    if (terminated) *terminated = g_terminated.load();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void CupsHost_Lines(const char* prefix, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) std::fprintf(stderr, "%s: %.*s\n", prefix, static_cast<int>(end - start), text.data() + start);
        start = end + 1;
    }
    std::fflush(stderr);
}
