// Kernel objects behind HANDLE values (internal to the platform layer).
//
// Every HANDLE the platform gives out (files, finds, threads, events,
// mutexes, processes, printers) points at a KObject. CloseHandle and
// WaitForSingleObject dispatch through it. A handle is checked against the
// set of live objects before use, so a stale or foreign value fails with
// ERROR_INVALID_HANDLE instead of being dereferenced.
#pragma once

#include "win32/kernel.h"

#include <cstdint>
#include <string>

namespace zplat {

enum class KType : uint32_t { File, Find, Thread, Event, Mutex, Process, Printer, Module, Other };

struct KObject {
    explicit KObject(KType t) : type(t) {}
    virtual ~KObject() = default;
    // WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED or WAIT_FAILED (last error set).
    virtual DWORD Wait(DWORD /*timeoutMs*/) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Called by CloseHandle before the object is deleted; false keeps it alive
    // (CloseHandle then fails).
    virtual bool Close() { return true; }
    const KType type;
};

// Registers a new object and returns its handle (the object is owned by the
// table until CloseHandle).
HANDLE RegisterHandle(KObject* object);
// The live object behind a handle, or nullptr (last error set) when the
// value is not a live handle of that type. The object stays valid while the
// caller uses it only if no other thread closes the handle meanwhile, as on
// Windows.
KObject* LookupHandle(HANDLE h);
template <typename T>
T* LookupHandleAs(HANDLE h, KType type) {
    KObject* o = LookupHandle(h);
    if (!o || o->type != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<T*>(o);
}

// Device paths ("\\.\NAME", or "\\?\" followed by a name that is not a
// drive path) are not files: CreateFileW hands them to the opener that the
// device layer installs (nullptr removes it); without one they fail with
// ERROR_FILE_NOT_FOUND. The opener returns a handle or INVALID_HANDLE_VALUE
// with the last error set.
using DeviceOpener = HANDLE (*)(const std::u16string& path, DWORD access, DWORD flagsAndAttributes);
void SetDeviceOpener(DeviceOpener opener);

// Modules of the system ("spoolss.dll", "compstui.dll", ...) are parts of the
// platform library, not files: each platform source registers the exports
// that LoadLibraryW(bare module name) followed by GetProcAddress should find,
// typically from a static initializer. Module names match without regard to
// case, with or without ".dll". Returns true (for use in initializers).
bool RegisterSystemExport(const char16_t* module, const char* name, FARPROC fn);

// The host file of a module (nullptr: the program), empty for a bad handle.
std::string ModuleRealPath(HMODULE module);

}  // namespace zplat
