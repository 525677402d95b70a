// The command words of the status monitor program.
#include "sm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "textbmp.h"
#include "win32/strings.h"

namespace {

constexpr int kMaxWordChars = MAX_PATH - 1;

bool Is(LPCWSTR a, LPCWSTR b) { return lstrcmpW(a, b) == 0; }

// The registry words: a number (or, for "wmFile", a text) stored in the
// model's key.
struct SettingWord {
    LPCWSTR word;
    int index;     // MISC_REG_ value, -1 for the string value
    LPCWSTR line;  // trace line of the argument
};
constexpr SettingWord kSettingWords[] = {
    {kCmdSetATM, MISC_REG_ATMMODE, WSTR("OnOff = %s")},   {kCmdCharset, MISC_REG_LANGUAGE, WSTR("LanID = %s")},
    {kCmdWmEnable, MISC_REG_WMENABLE, WSTR("str = %s")},  {kCmdWmPos, MISC_REG_WMPOS, WSTR("str = %s")},
    {kCmdWmDensity, MISC_REG_WMDENSITY, WSTR("str = %s")}, {kCmdWmFile, -1, WSTR("str = %s")},
};

const SM_VIEW* g_residentView = nullptr;

int ResidentStart(SM_APP* app, const SM_VIEW* view) {
    DbgScope scope(WSTR("SM_ResidentStart"));
    app->resident = TRUE;
    if (!SM_AcquireInstance()) {
        Dbg_Print(1, WSTR("SM executed"));
        return 0;
    }
    Dbg_Print(1, WSTR("not found SM"));
    Sleep(200);
    Dbg_Print(1, WSTR("HIDE window"));
    SM_ResetStatus(app);
    app->view = view;
    SM_RunResident(app, 0);
    // The end of the instance clears the printer status it set.
    if (app->dialogShown) SM_CloseSM(app, 0, FALSE);
    if (app->spoolerStatus > 0) SM_SetSpoolerStatus(app, 0);
    SM_ReleaseInstance();
    return 0;
}

}  // namespace

void SM_SetResidentView(const SM_VIEW* view) { g_residentView = view; }

int SM_Dispatch(SM_APP* app, LPWSTR* args, int count) {
    if (count <= 0 || Is(args[0], kCmdResident)) return ResidentStart(app, g_residentView);
    // The first argument after the command word, or null.
    LPCWSTR arg = count >= 2 && args[1][0] ? args[1] : nullptr;
    if (lstrlenW(args[0]) > kMaxWordChars) {
        Dbg_Print(4, WSTR("command word too long"));
        return 0;
    }
    LPCWSTR word = args[0];
    if (Is(word, WSTR("--tty"))) return ResidentStart(app, SM_TtyView());
    if (Is(word, kCmdCreateTextBMP)) {
        if (!arg) {
            Dbg_Print(4, WSTR("CreateTextBMP: no parameter file"));
            return 0;
        }
        const int rc = SM_CreateTextBMPUsingIni_New(arg);
        Dbg_Print(1, WSTR("CreateTextBMP rc = %d"), rc);
        return rc & 0xFF;
    }
    if (Is(word, kCmdPreheat)) {
        if (!arg) return 0;
        Dbg_Print(1, WSTR("PrintName = %s"), arg);
        SM_PreHeat(arg, g_PreHeatJob, SM_PREHEAT_LENGTH);
        return 0;
    }
    if (Is(word, kCmdPrn)) {
        if (!arg) return 0;
        Dbg_Print(1, WSTR("filename = %s"), arg);
        SM_RedirectPRN(app->settingsFile, arg);
        return 0;
    }
    if (Is(word, kCmdUninstall)) {
        if (SM_IsResidentRunning()) SM_PostQuit();
        SM_RemoveStartupEntry();
        return 0;
    }
    if (Is(word, kCmdInstall)) {
        SM_WriteStartupEntry();
        return ResidentStart(app, g_residentView);
    }
    for (const SettingWord& s : kSettingWords) {
        if (!Is(word, s.word)) continue;
        if (!arg) return 0;
        Dbg_Print(1, s.line, arg);
        if (s.index < 0) MISC_SetRegString(MISC_REGSTR_WMFILE, arg, kModelName);
        else MISC_SetRegValue(s.index, static_cast<DWORD>(_wtoi(arg)), kModelName);
        return 0;
    }
    // Any other word ("accounting", "security %d", ...) does nothing.
    Dbg_Print(1, WSTR("unknown command %s"), word);
    return 0;
}
