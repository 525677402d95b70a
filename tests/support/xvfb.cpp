/*
 * Forks an X server, reads the display number it picked from a pipe and exports it as DISPLAY, so
 * a toolkit must open its display only after Start has returned true.
 */
#include "xvfb.h"

#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zt {

bool VirtualDisplay::Start(const char* program) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp(program, "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's own write end closed, read returns 0 once the child exits without writing,
    // as after _exit(127), so Start fails instead of waiting forever.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return false;
    }
    // Xvfb writes its display number and a newline once it takes clients.
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) return false;
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    return true;
}

void VirtualDisplay::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

VirtualDisplay::~VirtualDisplay() { Stop(); }

}  // namespace zt
