// The developer trace log, the same in every deliverable.
//
// Entry and exit lines with nesting, information and error lines, to the
// debugger output and, when switched on, appended to the shared log file
// "Zep7k1.log" in the shared data folder. Off unless section "Debug" of the
// switch file "QovPrinter.ini" or of the caller's settings file turns it on
// for this module. Each deliverable that links this library has its own
// trace state.
#pragma once

#include "win32/windows.h"

// Module identities.
enum {
    DBG_MODULE_LM = 1,
    DBG_MODULE_SM = 2,
    DBG_MODULE_UI = 3,
    DBG_MODULE_DRV = 4,
    DBG_MODULE_DLL32 = 5,
};

#define DBG_ERROR_MARKER WSTR("-------------------------------------->ERROR")

void Dbg_Init(int identity, LPCWSTR settingsFile);
// 0 when the trace is off; else the value of this module's own switch.
int Dbg_IsOn();
void Dbg_In(int level, LPCWSTR name);
void Dbg_Out(int level);
void Dbg_Print(int level, LPCWSTR format, ...);
void Dbg_Info(LPCWSTR source, LPCWSTR format, ...);
void Dbg_Error(LPCWSTR source, LPCWSTR format, ...);

// Opens a Dbg_In bracket for the scope and closes it on every exit path.
class DbgScope {
public:
    explicit DbgScope(LPCWSTR name, int level = 1) : level_(level) { Dbg_In(level_, name); }
    ~DbgScope() { Dbg_Out(level_); }
    DbgScope(const DbgScope&) = delete;
    DbgScope& operator=(const DbgScope&) = delete;

private:
    int level_;
};
