// The terminal view of the status: the dialog's message and its choices as
// text, for machines without a display. Keys: d = Delete, c = Continue
// (when offered), q = end the status monitor.
#include "sm.h"

#include "common/dbg.h"
#include "win32/strings.h"
#include "zplat/console.h"

#include <string>

namespace {

struct TtyState {
    bool started = false;
};
TtyState g_tty;

void Start() {
    if (g_tty.started) return;
    g_tty.started = true;
    zplat::ConsoleKeyMode();
    zplat::ConsoleWrite("MFP Status Monitor: watching the printer (q quits)\n");
}

void TtyShow(void*, const SM_DIALOG* d) {
    Start();
    std::string text = "\n== " + Utf16ToUtf8(d->title) + " ==\n";
    text += Utf16ToUtf8(d->group) + ": " + Utf16ToUtf8(d->message) + "\n";
    text += "  [d] " + Utf16ToUtf8(d->btnDelete);
    if (d->showContinue) text += "   [c] " + Utf16ToUtf8(d->btnContinue) + " (focused)";
    text += "\n";
    zplat::ConsoleWrite(text);
}

void TtyHide(void*) { zplat::ConsoleWrite("== status cleared ==\n"); }

int TtyPoll(void*, SM_APP* app) {
    Start();
    for (int key = zplat::ConsoleReadKey(); key >= 0; key = zplat::ConsoleReadKey()) {
        if (key == 'q' || key == 'Q') {
            zplat::ConsoleWrite("status monitor ends\n");
            return 0;
        }
        if (!app->dialogShown) continue;
        if (key == 'd' || key == 'D') {
            zplat::ConsoleWrite("Delete: cancelling the job\n");
            SM_OnDelete(app);
        } else if ((key == 'c' || key == 'C') && app->dialog.showContinue) {
            zplat::ConsoleWrite("Continue: printing goes on\n");
            SM_OnContinue(app);
        }
    }
    return 1;
}

constexpr SM_VIEW kTtyView = {nullptr, TtyShow, TtyHide, TtyPoll, nullptr};

}  // namespace

const SM_VIEW* SM_TtyView() { return &kTtyView; }
