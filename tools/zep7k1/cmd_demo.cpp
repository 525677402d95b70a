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
#include <atomic>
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
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <vector>

namespace zcli {

namespace {

namespace fs = std::filesystem;

const char kDemoHelp[] =
    "usage: zep7k1 demo [--root DIR] [--out DIR] [--pdf FILE] [--status]\n"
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
    "               specification that Debian ships)\n"
    "  --status     instead: the status monitor's scenario. The status monitor\n"
    "               (Zep7k1sm, its terminal view) watches while the printer\n"
    "               has a paper jam, which is cleared at the printer so that\n"
    "               the job resumes, then a paper mismatch, for which the\n"
    "               demo presses Continue; every page prints once\n";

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

// Starts a program with its arguments without waiting; its process id.
// With `realClock` the child runs on the real clock even when the demo was
// given a faster one.
pid_t Spawn(const std::vector<std::string>& argv, bool realClock = false) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (realClock) unsetenv("ZEP7K1_CLOCK_SCALE");
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// Waits for a child of Spawn at most `seconds`; its exit status, or -1
// (the child is then killed).
int WaitChild(pid_t pid, int seconds) {
    if (pid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The resident status monitor in its terminal view, on a pseudo terminal of
// the demo's own: the demo reads what it shows and presses its keys, as the
// person at the screen would.
class StatusMonitor {
public:
    bool Start(const fs::path& program) {
        std::fflush(stdout);
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = 100;
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            const std::string p = program.string();
            execl(p.c_str(), p.c_str(), "--tty", static_cast<char*>(nullptr));
            _exit(127);
        }
        reader_ = std::thread([this] { Read(); });
        return true;
    }
    // Waits until the screen shows `text` after what was already taken by
    // an earlier Wait; the whole line it is on, or "" after `seconds`.
    std::string Wait(const std::string& text, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mu_);
                const size_t at = screen_.find(text, taken_);
                if (at != std::string::npos) {
                    size_t from = screen_.rfind('\n', at);
                    from = from == std::string::npos ? 0 : from + 1;
                    size_t to = screen_.find_first_of("\r\n", at);
                    if (to == std::string::npos) to = screen_.size();
                    taken_ = to;
                    return screen_.substr(from, to - from);
                }
            }
            if (std::chrono::steady_clock::now() > end) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string Screen() {
        std::lock_guard<std::mutex> g(mu_);
        return screen_;
    }
    bool Key(char key) { return master_ >= 0 && ::write(master_, &key, 1) == 1; }
    ~StatusMonitor() {
        if (pid_ > 0) {
            Key('q');
            WaitChild(pid_, 5);  // ends it by force when it does not quit
        }
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) ::close(master_);
    }

private:
    void Read() {
        char buf[512];
        while (!done_) {
            pollfd pf{master_, POLLIN, 0};
            if (::poll(&pf, 1, 100) <= 0) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;  // the monitor ended
            std::lock_guard<std::mutex> g(mu_);
            if (screen_.size() < (1u << 20)) screen_.append(buf, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::string screen_;
    size_t taken_ = 0;
};

// The trimmed line the status monitor showed, for the demo's own output.
std::string Trimmed(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t start = line.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : line.substr(start);
}

// The pages the printer decoded in one job folder (one PNG each).
int JobPages(const fs::path& jobDir) {
    std::error_code ec;
    int n = 0;
    for (const auto& e : fs::directory_iterator(jobDir, ec))
        if (e.path().extension() == ".png") ++n;
    return n;
}

// The status monitor's scenario: a paper jam cleared at the printer, then a
// paper mismatch taken with Continue.
int DemoStatus(const fs::path& root, const fs::path& outDir, const std::string& self, const fs::path& printerProgram,
               const std::string& pdf) {
    std::string error;
    const fs::path sm = SelfDir() / "Zep7k1sm";
    std::error_code ec;
    if (!fs::exists(sm, ec)) return Failure("demo", "the status monitor '" + sm.string() + "' is missing");
    // Line by line, so that what this program says and what its children
    // print come out in the order they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("machine root: %s\n", root.string().c_str());
    std::printf("[1/6] starting the simulated printer on USB001, with paper jammed at the front\n");
    const fs::path scenario = root / "demo-printer.ini", control = root / "demo-printer.ctl";
    if (FILE* f = std::fopen(scenario.string().c_str(), "w")) {
        std::fputs("[status]\njam = front\n", f);
        std::fclose(f);
    }
    Printer printer;
    if (!printer.Start(printerProgram, outDir, scenario, control, &error)) return Failure("demo", error);

    std::printf("[2/6] adding the printer 'Demo' on USB001\n");
    if (Run({self, "printer", "add", "Demo", "--port", "USB001", "--default"}) != 0)
        return Failure("demo", "adding the printer failed");

    std::printf("[3/6] starting the status monitor (Zep7k1sm --tty, its terminal view)\n");
    StatusMonitor monitor;
    if (!monitor.Start(sm) || monitor.Wait("watching the printer", 20).empty())
        return Failure("demo", "the status monitor did not start");

    std::printf("[4/6] printing pages 1-2 of %s while the paper is jammed\n", pdf.c_str());
    pid_t job = Spawn({self, "print", "--printer", "Demo", "--twin-colour", "off", "--pages", "1-2", pdf});
    std::string line = monitor.Wait("Paper jam.", 60);
    if (line.empty()) {
        WaitChild(job, 1);
        return Failure("demo", "the status monitor did not show the paper jam:\n" + monitor.Screen());
    }
    std::printf("      status monitor shows: %s\n", Trimmed(line).c_str());
    std::printf("      (at the printer: the jammed paper is taken out)\n");
    Control(control, "set status.jam none");
    if (WaitChild(job, 60) != 0) return Failure("demo", "the job did not resume after the jam was cleared");
    if (monitor.Wait("status cleared", 20).empty()) return Failure("demo", "the status monitor did not clear the jam");
    std::printf("      the job resumed and ended; the status monitor cleared the status\n");

    std::printf("[5/6] printing pages 1-2 again on Letter while the main tray holds A4\n");
    // A4 paper (the printer's paper code 2) in the main tray.
    for (const char* c : {"set status.trays 15", "set tray14.paper 2", "set tray14.quantity 100"})
        if (Control(control, c).rfind("ok", 0) != 0) return Failure("demo", std::string("the simulated printer refused '") + c + "'");
    // On the real clock: the language monitor lets a mismatch go by itself
    // only after 30 s, so a job that goes on sooner went on by Continue.
    job = Spawn({self, "print", "--printer", "Demo", "--twin-colour", "off", "--paper", "Letter", "--pages", "1-2", pdf},
                true);
    line = monitor.Wait("Paper Mismatch.", 60);
    const bool offered = !line.empty() && !monitor.Wait("[c]", 10).empty();
    if (!offered) {
        WaitChild(job, 1);
        return Failure("demo", "the status monitor did not offer Continue for the paper mismatch:\n" + monitor.Screen());
    }
    std::printf("      status monitor shows: %s\n", Trimmed(line).c_str());
    std::printf("      (at the screen: Continue pressed in the status monitor)\n");
    monitor.Key('c');
    line = monitor.Wait("Continue:", 20);
    if (line.empty()) return Failure("demo", "the status monitor did not take Continue");
    std::printf("      status monitor: %s\n", Trimmed(line).c_str());
    if (WaitChild(job, 20) != 0) return Failure("demo", "the job did not go on within 20 s of Continue");
    std::printf("      the job went on and ended\n");

    std::printf("[6/6] what the printer received\n");
    if (!WaitForJobs(outDir, 2, 60)) return Failure("demo", "the simulated printer did not finish the jobs within 60 s");
    for (int j = 1; j <= 2; ++j) {
        char name[32];
        std::snprintf(name, sizeof name, "job-%04d", j);
        const int pages = JobPages(outDir / name);
        std::printf("  job %d: %d pages (%s)\n", j, pages, (outDir / name / "report.json").string().c_str());
        if (pages != 2) return Failure("demo", "job " + std::to_string(j) + ": expected 2 pages, the printer decoded " +
                                               std::to_string(pages));
    }
    std::printf("Every page printed once: the jam and the mismatch held the jobs, and neither lost or repeated a page.\n");
    return kExitOk;
}

}  // namespace

int CmdDemo(const std::vector<std::string>& argv) {
    Args args;
    std::string error;
    if (!ParseArgs(argv, {"--root", "--out", "--pdf"}, {"--status"}, &args, &error)) return UsageError("demo", error);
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

    if (args.flags.count("--status")) return DemoStatus(root, outDir, self, printerProgram, pdf);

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
