// The verb "cups": puts the package's CUPS filter, backend and PPD where a
// CUPS server looks for them, with the machine root they print in, and adds
// or removes a queue through lpadmin. The layout is tools/cups/host.h's.
#include "cli.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace zcli {

namespace {

namespace fs = std::filesystem;

const char kCupsHelp[] =
    "usage: zep7k1 cups install [--prefix DIR] [--queue NAME --device-uri URI]\n"
    "       zep7k1 cups uninstall [--prefix DIR] [--queue NAME]\n"
    "\n"
    "install puts the CUPS filter (DIR/lib/cups/filter/zep7k1-cups-filter), the\n"
    "backend (DIR/lib/cups/backend/zep7k1) and the PPD (DIR/share/ppd/zep7k1/\n"
    "Zep7k1.ppd) where a CUPS server with that prefix looks for them; the\n"
    "programs and the driver's files go into DIR/lib/zep7k1, and the machine\n"
    "root they print in is made (/var/lib/zep7k1 for the prefix /usr, else\n"
    "DIR/var/lib/zep7k1), owned by the user CUPS runs them as (lp). With\n"
    "--queue and --device-uri it also adds the queue (lpadmin; CUPS_SERVER\n"
    "names another server). uninstall removes the queue given and the files.\n"
    "\n"
    "device URIs: zep7k1:/usb/USB001 (a simulated USB port of the root),\n"
    "             zep7k1://HOST:9101 (the printer's raw TCP port)\n"
    "\n"
    "options:\n"
    "  --prefix DIR           the CUPS prefix (default /usr)\n"
    "  --queue NAME           the CUPS queue to add or remove\n"
    "  --device-uri URI       the queue's device\n";

// The built files the CUPS programs need beside them, and the names the
// filter and backend are installed under.
const char* const kProgramFiles[] = {"zep7k1",          "zep7k1-cups-filter", "zep7k1-cups-backend",
                                     "libzep7k1plat.so", "libZep7k1drv.so",    "libZep7k1img.so",
                                     "libZep7k1ui.so",   "libZep7k1lm.so",     "Zep7k1sm",
                                     "Zep7k1.ppd"};
const char kFilterName[] = "zep7k1-cups-filter";
const char kBackendName[] = "zep7k1";
// The printer record the filter prints on (tools/cups/filter.cpp).
const char kFilterPrinter[] = "zep7k1-cups";

// Each path is derived from the prefix, so Install and Uninstall agree on what belongs to the
// package without keeping a list of installed files. Uninstall must therefore be given the same
// --prefix that Install had.
struct Layout {
    fs::path prefix, programs, filter, backend, ppdDir, ppd, root, conf;
};

// Only computes paths and touches no disk. The callers pass an absolute, normalised prefix, so
// /opt/x/../cups arrives here as /opt/cups.
Layout LayoutOf(const fs::path& prefix) {
    Layout l;
    l.prefix = prefix;
    l.programs = prefix / "lib" / "zep7k1";
    l.filter = prefix / "lib" / "cups" / "filter" / kFilterName;
    l.backend = prefix / "lib" / "cups" / "backend" / kBackendName;
    l.ppdDir = prefix / "share" / "ppd" / "zep7k1";
    l.ppd = l.ppdDir / "Zep7k1.ppd";
    // The prefix /usr keeps its changing data outside itself, in /var/lib/zep7k1. Another prefix
    // holds everything below it: /opt/cups gives /opt/cups/var/lib/zep7k1.
    l.root = prefix == "/usr" ? fs::path("/var/lib/zep7k1") : prefix / "var" / "lib" / "zep7k1";
    l.conf = l.programs / "cups.conf";
    return l;
}

// Runs a program (found on PATH) with the root in ZEP7K1_ROOT when given;
// its output goes to *output. The exit status, or -1.
int Run(const std::vector<std::string>& args, const std::string& root, std::string* output) {
    int fds[2];
    // O_CLOEXEC closes both original ends when the child execs. The copies dup2 makes on stdout
    // and stderr do not carry the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // execvp takes pointers to writable characters, so the arguments are copied. argv points into
    // the strings of this copy, which must not change or go away before the exec.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        // Set in the child only, so the root does not leak into this process or into a later
        // lpadmin run.
        if (!root.empty()) ::setenv("ZEP7K1_ROOT", root.c_str(), 1);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails. stderr is already the pipe, so this text lands in
        // *output and the caller can show it next to the exit status 127.
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The write end is closed by now on both paths. The parent must not keep it open, or the read
    // loop below would never see the end of the output.
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    // A read interrupted by a signal is tried again; 0 means that the last writer has closed the
    // pipe.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) output->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and counts as -1, which the callers treat like
    // any other nonzero result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the line ends off a child's output so that it can close a one-line error message.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Gives a folder tree to the user CUPS runs filters and backends as.
void GiveToCupsUser(const fs::path& dir) {
    // Only root may hand files to another user. An install by an ordinary user under a private
    // prefix, or on a system with no lp account, leaves the ownership as it is and still succeeds.
    if (::geteuid() != 0) return;
    const struct passwd* pw = ::getpwnam("lp");
    if (!pw) return;
    std::error_code ec;
    if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (::lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
}

// Writes the copy beside the target as NAME.new and renames it into place. The target name thus
// holds either the old file or the complete new one, and a program that is running from the old
// file, even this one, can be replaced.
bool CopyFile(const fs::path& from, const fs::path& to, std::string* error) {
    std::error_code ec;
    fs::path tmp = to;
    tmp += ".new";
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    // The mode goes on before the rename, so a program is already executable when it appears under
    // its final name.
    if (!ec) fs::permissions(tmp, fs::status(from, ec).permissions(), ec);
    if (!ec) fs::rename(tmp, to, ec);
    if (ec) {
        fs::remove(tmp, ec);
        *error = "cannot install '" + to.string() + "': " + ec.message();
        return false;
    }
    return true;
}

bool Link(const fs::path& target, const fs::path& at, std::string* error) {
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    // create_symlink fails when the name exists, so a link from an earlier install goes first.
    // Removing a name that is not there is no error.
    fs::remove(at, ec);
    fs::create_symlink(target, at, ec);
    if (ec) *error = "cannot make '" + at.string() + "': " + ec.message();
    return !ec;
}

// Works from the inside out: program files, cups.conf, links and PPD, the machine root, and the
// queue last, because lpadmin needs the PPD in place. A failure returns at once and leaves the
// earlier steps done; running the install again repeats them over what is there.
int Install(const Args& a) {
    const char* verb = "cups install";
    const auto value = [&](const char* k) {
        auto it = a.values.find(k);
        return it == a.values.end() ? std::string() : it->second;
    };
    const std::string queue = value("--queue"), uri = value("--device-uri");
    // True when exactly one of the two is empty. Both together add a queue, and neither installs
    // the files alone.
    if (queue.empty() != uri.empty()) return UsageError("cups", "--queue and --device-uri go together");
    std::error_code ec;
    const fs::path prefix = fs::absolute(value("--prefix").empty() ? "/usr" : value("--prefix"), ec);
    const Layout l = LayoutOf(prefix.lexically_normal());
    // The files to install are taken from the folder of the running executable, not from the
    // current directory.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Failure(verb, "cannot find the program's folder: " + ec.message());
    const fs::path from = self.parent_path();

    std::string error;
    fs::create_directories(l.programs, ec);
    if (ec) return Failure(verb, "cannot make '" + l.programs.string() + "': " + ec.message());
    for (const char* f : kProgramFiles) {
        if (!fs::is_regular_file(from / f, ec)) return Failure(verb, "'" + (from / f).string() + "' is missing (build the package first)");
        if (!CopyFile(from / f, l.programs / f, &error)) return Failure(verb, error);
    }
    {
        // The printers the backend looks for on the network stay as the
        // administrator wrote them.
        std::string network, line;
        // Only lines that start with "Network " are carried over; the rest of the file is written
        // afresh. The old file must be read before the stream below opens it, since trunc empties
        // it.
        for (std::ifstream old(l.conf); std::getline(old, line);)
            if (line.rfind("Network ", 0) == 0) network += line + "\n";
        std::ofstream conf(l.conf, std::ios::trunc);
        conf << "# The machine root the CUPS filter and backend print in.\nRoot " << l.root.string() << "\n"
             << "# Printers the backend lists: Network HOST[:PORT] (the raw port 9101 when none is given).\n"
             << network;
        if (!conf.flush()) return Failure(verb, "cannot write '" + l.conf.string() + "'");
    }
    // The links lead to the installed copies, so the filter and backend stay in the folder with
    // the libraries copied beside them.
    if (!Link(l.programs / "zep7k1-cups-filter", l.filter, &error) ||
        !Link(l.programs / "zep7k1-cups-backend", l.backend, &error))
        return Failure(verb, error);
    fs::create_directories(l.ppdDir, ec);
    if (ec || !CopyFile(l.programs / "Zep7k1.ppd", l.ppd, &error))
        return Failure(verb, error.empty() ? "cannot make '" + l.ppdDir.string() + "'" : error);

    // The root, with the driver's files and the filter's printer record.
    fs::create_directories(l.root, ec);
    if (ec) return Failure(verb, "cannot make the machine root '" + l.root.string() + "': " + ec.message());
    std::string output;
    // Runs the copy just installed, with the new root in its environment, to create the filter's
    // printer record there.
    const int rc = Run({(l.programs / "zep7k1").string(), "printer", "add", kFilterPrinter, "--port", "NUL"},
                       l.root.string(), &output);
    // On a repeated install the record is already present. The command then fails with "exists
    // already", which is accepted here, so this match depends on the wording of that message.
    if (rc != 0 && output.find("exists already") == std::string::npos)
        return Failure(verb, "cannot set up the machine root: " + Trimmed(output));
    // Must follow the command above, since the files it creates belong to the user running the
    // install.
    GiveToCupsUser(l.root);
    std::printf("installed the CUPS filter, backend and PPD under %s (machine root %s)\n", l.prefix.c_str(),
                l.root.c_str());

    if (!queue.empty()) {
        output.clear();
        if (Run({"lpadmin", "-p", queue, "-E", "-v", uri, "-P", l.ppd.string()}, "", &output) != 0)
            return Failure(verb, "lpadmin could not add the queue '" + queue + "': " + Trimmed(output));
        std::printf("added the queue %s (%s)\n", queue.c_str(), uri.c_str());
    }
    return kExitOk;
}

int Uninstall(const Args& a) {
    const char* verb = "cups uninstall";
    const auto value = [&](const char* k) {
        auto it = a.values.find(k);
        return it == a.values.end() ? std::string() : it->second;
    };
    std::error_code ec;
    const fs::path prefix = fs::absolute(value("--prefix").empty() ? "/usr" : value("--prefix"), ec);
    const Layout l = LayoutOf(prefix.lexically_normal());
    // The queue goes first: if lpadmin fails, the files stay, and the remaining queue still has
    // its filter and backend.
    if (const std::string queue = value("--queue"); !queue.empty()) {
        std::string output;
        if (Run({"lpadmin", "-x", queue}, "", &output) != 0)
            return Failure(verb, "lpadmin could not remove the queue '" + queue + "': " + Trimmed(output));
        std::printf("removed the queue %s\n", queue.c_str());
    }
    for (const fs::path& p : {l.filter, l.backend, l.ppd}) fs::remove(p, ec);
    // Removes the folder only when it is empty, so another PPD placed there is kept.
    fs::remove(l.ppdDir, ec);
    fs::remove_all(l.programs, ec);
    // This deletes the whole machine root, including whatever was added to it after the install.
    fs::remove_all(l.root, ec);
    if (ec) return Failure(verb, "cannot remove the files: " + ec.message());
    std::printf("removed the CUPS filter, backend and PPD under %s\n", l.prefix.c_str());
    return kExitOk;
}

}  // namespace

int CmdCups(const std::vector<std::string>& argv) {
    if (argv.empty()) return UsageError("cups", "missing install or uninstall");
    if (IsHelp(argv[0])) {
        std::fputs(kCupsHelp, stdout);
        return kExitOk;
    }
    Args a;
    std::string error;
    // The first word is the action, so only what follows it is parsed as options. The action
    // itself is checked last, after the options and stray arguments.
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    if (!ParseArgs(rest, {"--prefix", "--queue", "--device-uri"}, {}, &a, &error)) return UsageError("cups", error);
    if (a.flags.count("--help")) {
        std::fputs(kCupsHelp, stdout);
        return kExitOk;
    }
    if (!a.positional.empty()) return UsageError("cups", "unexpected '" + a.positional[0] + "'");
    if (argv[0] == "install") return Install(a);
    if (argv[0] == "uninstall") return Uninstall(a);
    return UsageError("cups", "unknown '" + argv[0] + "' (install or uninstall)");
}

}  // namespace zcli
