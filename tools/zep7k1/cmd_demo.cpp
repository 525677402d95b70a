// The verb "demo": the whole chain on one machine. A simulated printer on
// the simulated USB port USB001, a printer of the package on that port, the
// built-in test page and a real PDF printed through the render library, the
// spooler, the language monitor and the USB port monitor; the printer's
// decoded pages are shown at the end.
//
// Each step runs this same program (or the simulated printer beside it) as a
// child process, exactly as a user would type it, so the demonstration
// exercises what users run.
#include "cli.h"

#include "zplat/root.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zcli {

namespace {

namespace fs = std::filesystem;

const char kDemoHelp[] =
    "usage: zep7k1 demo [--root DIR] [--out DIR] [--pdf FILE]\n"
    "\n"
    "Starts the simulated printer on the simulated USB port USB001, adds the\n"
    "printer 'Demo' on it, prints the built-in test page and the first pages\n"
    "of a real PDF through the whole driver package, then four pages on both\n"
    "sides by hand (manual duplex: the printer waits while the stack is turned),\n"
    "and shows where the printer put the pages it decoded (one PNG per page,\n"
    "and a report per job).\n"
    "\n"
    "  --root DIR   machine root to use (default: a new temporary one)\n"
    "  --out DIR    where the printer writes its job folders\n"
    "               (default: 'received' in the machine root)\n"
    "  --pdf FILE   the PDF to print (default: the shared-mime-info\n"
    "               specification that Debian ships)\n";

const char kDefaultPdf[] = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

fs::path SelfDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(".") : exe.parent_path();
}

// Runs a program with its arguments and waits; returns its exit status.
int Run(const std::vector<std::string>& argv) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The simulated printer, started in the background; stopped on destruction.
class Printer {
public:
    bool Start(const fs::path& program, const fs::path& outDir, const fs::path& scenario, const fs::path& control,
               std::string* error) {
        int out[2];
        if (pipe(out) != 0) {
            *error = "cannot create a pipe";
            return false;
        }
        pid_ = fork();
        if (pid_ < 0) {
            *error = "cannot start the simulated printer";
            return false;
        }
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const std::string p = program.string(), o = outDir.string(), s = scenario.string(), c = control.string();
            execl(p.c_str(), p.c_str(), "--usb", "USB001", "--out", o.c_str(), "--scenario", s.c_str(), "--control",
                  c.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The printer says "ready" once its port listens.
        std::string seen;
        char buf[256];
        for (;;) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
            if (seen.find("ready\n") != std::string::npos) break;
        }
        close(out[0]);
        if (seen.find("ready\n") == std::string::npos) {
            *error = "the simulated printer did not start";
            return false;
        }
        return true;
    }
    ~Printer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// Waits until the printer has finished `jobs` job folders (report.json is
// written last), at most `seconds`.
bool WaitForJobs(const fs::path& outDir, int jobs, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int done = 0;
        std::error_code ec;
        for (int i = 1; i <= jobs; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "job-%04d", i);
            if (fs::exists(outDir / name / "report.json", ec)) ++done;
        }
        if (done >= jobs) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// One command on the simulated printer's control socket; its reply line.
std::string Control(const fs::path& socketPath, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.size() >= sizeof a.sun_path) {
        ::close(fd);
        return {};
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string line = command + "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buf[128];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) reply.assign(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// The user at the printer during a manual duplex job: once the job has
// reached the printer and the first pass is out, the stack is turned and
// Continue pressed (the control socket's "continue").
void TurnTheStack(const fs::path& control) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Control(control, "stats").find("waiting=1") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::printf("      (at the printer: the stack is turned over and Continue pressed)\n");
    std::fflush(stdout);
    Control(control, "continue");
}

}  // namespace

int CmdDemo(const std::vector<std::string>& argv) {
    Args args;
    std::string error;
    if (!ParseArgs(argv, {"--root", "--out", "--pdf"}, {}, &args, &error)) return UsageError("demo", error);
    if (args.flags.count("--help")) {
        std::fputs(kDemoHelp, stdout);
        return kExitOk;
    }
    if (!args.positional.empty()) return UsageError("demo", "unexpected argument '" + args.positional[0] + "'");

    std::error_code ec;
    fs::path root;
    if (args.values.count("--root")) {
        root = fs::absolute(args.values["--root"], ec);
        fs::create_directories(root, ec);
        if (ec) return Failure("demo", "cannot create the machine root '" + root.string() + "': " + ec.message());
    } else {
        std::string tmpl = (fs::temp_directory_path() / "zep7k1-demo-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return Failure("demo", "cannot create a temporary machine root");
        root = tmpl;
    }
    zplat::SetRootDir(root.string());  // also ZEP7K1_ROOT for the children
    const fs::path outDir = args.values.count("--out") ? fs::absolute(args.values["--out"], ec) : root / "received";
    fs::create_directories(outDir, ec);
    if (ec) return Failure("demo", "cannot create '" + outDir.string() + "': " + ec.message());
    const std::string pdf = args.values.count("--pdf") ? args.values["--pdf"] : kDefaultPdf;
    if (!fs::is_regular_file(pdf, ec))
        return Failure("demo", "cannot read the PDF '" + pdf + "' (install Debian's shared-mime-info, or give --pdf FILE)");

    const fs::path dir = SelfDir();
    const std::string self = (dir / "zep7k1").string();
    const fs::path printerProgram = dir / "zep7k1-printer";
    if (!fs::exists(printerProgram, ec)) return Failure("demo", "the simulated printer '" + printerProgram.string() + "' is missing");

    std::printf("machine root: %s\n", root.string().c_str());
    std::printf("[1/5] starting the simulated printer on USB001\n");
    // The printer waits for the turned stack of a manual duplex job until it
    // is told to go on.
    const fs::path scenario = root / "demo-printer.ini", control = root / "demo-printer.ctl";
    if (FILE* f = std::fopen(scenario.string().c_str(), "w")) {
        std::fputs("[duplex]\nwait_for_continue = 1\n", f);
        std::fclose(f);
    }
    Printer printer;
    if (!printer.Start(printerProgram, outDir, scenario, control, &error)) return Failure("demo", error);

    std::printf("[2/5] adding the printer 'Demo' on USB001\n");
    if (Run({self, "printer", "add", "Demo", "--port", "USB001", "--default"}) != 0)
        return Failure("demo", "adding the printer failed");

    std::printf("[3/5] printing the built-in test page\n");
    if (Run({self, "print", "--printer", "Demo", "--test-page"}) != 0) return Failure("demo", "printing the test page failed");

    std::printf("[4/5] printing pages 1-3 of %s\n", pdf.c_str());
    if (Run({self, "print", "--printer", "Demo", "--twin-colour", "off", "--pages", "1-3", pdf}) != 0)
        return Failure("demo", "printing the PDF failed");

    std::printf("[5/5] printing pages 1-4 of it on both sides by hand (manual duplex)\n");
    {
        std::thread user(TurnTheStack, control);
        const int rc = Run({self, "print", "--printer", "Demo", "--twin-colour", "off", "--pages", "1-4", "--duplex",
                            "manual", pdf});
        user.join();
        if (rc != 0) return Failure("demo", "printing on both sides by hand failed");
    }

    if (!WaitForJobs(outDir, 3, 60)) return Failure("demo", "the simulated printer did not finish the jobs within 60 s");

    std::printf("\nThe printer decoded these pages:\n");
    int pages = 0;
    for (int job = 1; job <= 3; ++job) {
        char name[32];
        std::snprintf(name, sizeof name, "job-%04d", job);
        std::vector<fs::path> pngs;
        for (const auto& e : fs::directory_iterator(outDir / name, ec))
            if (e.path().extension() == ".png") pngs.push_back(e.path());
        std::sort(pngs.begin(), pngs.end());
        for (const auto& p : pngs) std::printf("  %s\n", p.string().c_str());
        pages += static_cast<int>(pngs.size());
        std::printf("  %s (the printer's report of job %d)\n", (outDir / name / "report.json").string().c_str(), job);
    }
    if (pages < 8) return Failure("demo", "expected 8 pages, the printer decoded " + std::to_string(pages));
    std::printf("%d pages printed through the driver package and decoded by the simulated printer.\n", pages);
    return kExitOk;
}

}  // namespace zcli
