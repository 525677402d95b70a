// The terminal of a program without a window.
#include "zplat/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace zplat {
namespace {

// Switches the terminal to reading single keys without echo or waiting for a line, and back again;
// g_mode guards the saved settings, and g_saved tells whether g_old holds settings still to be
// restored.
std::mutex g_mode;
bool g_saved = false;
termios g_old{};

void RestoreAtExit() { ConsoleRestoreMode(); }

}  // namespace

void ConsoleKeyMode() {
    std::lock_guard<std::mutex> lock(g_mode);
    // A second call must not save the changed settings over the original ones.
    if (g_saved || !isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &g_old) != 0) return;
    termios raw = g_old;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With VMIN and VTIME both 0, read returns at once even when no byte is there.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    g_saved = true;
    static bool registered = false;
    // One exit handler is enough, however often the mode is switched.
    if (!registered) {
        registered = true;
        std::atexit(RestoreAtExit);
    }
}

void ConsoleRestoreMode() {
    std::lock_guard<std::mutex> lock(g_mode);
    if (!g_saved) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_old);
    g_saved = false;
}

int ConsoleReadKey() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return -1;
    unsigned char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1) return -1;
    return c;
}

void ConsoleWrite(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace zplat
