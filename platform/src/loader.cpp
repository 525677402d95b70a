// Modules: LoadLibraryW and friends over dlopen.
//
// A module handle is a kernel object of its own type (so it can't be taken
// for a file or an event, and CloseHandle refuses it); it wraps the dlopen
// handle and counts loads as Windows does: loading the same file again gives
// the same HMODULE, and it goes away with the last FreeLibrary. Modules load
// with RTLD_LOCAL, so every deliverable keeps its own copy of the shared
// library's state, like a DLL. System modules ("spoolss.dll", ...) are parts
// of the platform library registered by name (handles.h).
#include "handles.h"
#include "names.h"
#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/root.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zplat {

namespace {

struct ModuleObject : KObject {
    ModuleObject() : KObject(KType::Module) {}
    bool Close() override { return closing; }  // only FreeLibrary ends a module

    void* dl = nullptr;                      // null for a system module
    std::string realPath;                    // the file (system modules: the platform library)
    std::u16string winName;                  // last component of the name it was loaded by
    std::map<std::string, FARPROC>* exports = nullptr;  // system module
    int refs = 0;
    bool permanent = false;                  // the program itself, system modules
    bool closing = false;
    HMODULE handle = nullptr;
};

std::mutex g_loaderMutex;
std::map<void*, ModuleObject*>& ByDl() {
    static auto* m = new std::map<void*, ModuleObject*>();
    return *m;
}
std::map<std::u16string, ModuleObject*>& SystemModules() {
    static auto* m = new std::map<std::u16string, ModuleObject*>();
    return *m;
}

std::mutex& ExportMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::map<std::u16string, std::map<std::string, FARPROC>>& Exports() {
    static auto* m = new std::map<std::u16string, std::map<std::string, FARPROC>>();
    return *m;
}

// "SpoolSS.DLL" and "spoolss" name the same system module.
std::u16string ModuleKey(const std::u16string& name) {
    std::u16string k = zplat::FoldCase(name);
    if (zplat::EndsWithNoCase(k, u".dll")) k.resize(k.size() - 4);
    return k;
}

bool HasSeparator(const std::u16string& s) { return s.find_first_of(u"\\/:") != std::u16string::npos; }

std::string RealPathOf(const std::string& p) {
    if (char* r = realpath(p.c_str(), nullptr)) {
        std::string s = r;
        free(r);
        return s;
    }
    return p;
}

std::string ExePath() { return RealPathOf("/proc/self/exe"); }

std::string PlatformLibraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PlatformLibraryPath), &info) && info.dli_fname) {
        return RealPathOf(info.dli_fname);
    }
    return ExePath();
}

bool IsFile(const std::string& real) {
    struct stat st;
    return !real.empty() && stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::u16string LastComponent(const std::u16string& s) {
    size_t cut = s.find_last_of(u"\\/");
    return cut == std::u16string::npos ? s : s.substr(cut + 1);
}

// The real file for a module path. A "Name.dll" that isn't there may be the
// ELF library it stands for: "libName.so" or "Name.so" in the same folder.
std::string FindModuleFile(const std::u16string& winPath) {
    std::string real = MapPath(winPath);
    if (IsFile(real)) return real;
    std::u16string last = LastComponent(winPath);
    std::u16string dir = winPath.substr(0, winPath.size() - last.size());
    if (zplat::EndsWithNoCase(last, u".dll")) {
        std::u16string stem = last.substr(0, last.size() - 4);
        for (const std::u16string& alt : {dir + u"lib" + stem + u".so", dir + stem + u".so"}) {
            std::string r = MapPath(alt);
            if (IsFile(r)) return r;
        }
    } else if (last.find(u'.') == std::u16string::npos) {
        std::string r = MapPath(winPath + u".dll");
        if (IsFile(r)) return r;
    }
    return {};
}

// A bare module name is looked for beside the program, in the system and
// Windows folders and in the current folder, never on the host's library
// path (a name like "QualPipe.dll" must not pick up some unrelated library).
std::string SearchModule(const std::u16string& name) {
    std::string exeDir = ExePath();
    exeDir.resize(exeDir.find_last_of('/') + 1);
    const std::u16string dirs[] = {UnmapPath(exeDir) + u"\\", u"C:\\Windows\\System32\\", u"C:\\Windows\\",
                                   u".\\"};
    for (const auto& d : dirs) {
        std::string r = FindModuleFile(d + name);
        if (!r.empty()) return r;
    }
    return {};
}

HMODULE Register(ModuleObject* m) {
    HANDLE h = RegisterHandle(m);
    m->handle = reinterpret_cast<HMODULE>(h);
    return m->handle;
}

ModuleObject* LookupModule(HMODULE module) {
    return LookupHandleAs<ModuleObject>(reinterpret_cast<HANDLE>(module), KType::Module);
}

ModuleObject* MainModule() {
    static ModuleObject* main = [] {
        auto* m = new ModuleObject();
        m->dl = dlopen(nullptr, RTLD_NOW);
        m->realPath = ExePath();
        m->winName = LastComponent(UnmapPath(m->realPath));
        m->permanent = true;
        Register(m);
        return m;
    }();
    return main;
}

// The system module of that name, or null when nothing is registered for it.
HMODULE SystemModule(const std::u16string& name) {
    const std::u16string key = ModuleKey(name);
    std::map<std::string, FARPROC>* exports;
    {
        std::lock_guard<std::mutex> lock(ExportMutex());
        auto it = Exports().find(key);
        if (it == Exports().end()) return nullptr;
        exports = &it->second;
    }
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    auto& mods = SystemModules();
    auto it = mods.find(key);
    if (it != mods.end()) return it->second->handle;
    auto* m = new ModuleObject();
    m->exports = exports;
    m->realPath = PlatformLibraryPath();
    m->winName = name;
    m->permanent = true;
    mods[key] = m;
    return Register(m);
}

}  // namespace

bool RegisterSystemExport(const char16_t* module, const char* name, FARPROC fn) {
    if (!module || !name || !fn) return false;
    std::lock_guard<std::mutex> lock(ExportMutex());
    Exports()[ModuleKey(module)][name] = fn;
    return true;
}

std::string ModuleRealPath(HMODULE module) {
    if (!module) return ExePath();
    ModuleObject* m = LookupModule(module);
    return m ? m->realPath : std::string();
}

}  // namespace zplat

using namespace zplat;

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE reserved, DWORD /*flags*/) {
    // LOAD_WITH_ALTERED_SEARCH_PATH needs nothing extra: dlopen resolves a
    // library's own dependencies by its run path.
    if (!path || !*path || reserved) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string name = path;
    std::string real;
    if (!HasSeparator(name)) {
        if (HMODULE sys = SystemModule(name)) return sys;
        real = SearchModule(name);
    } else {
        real = FindModuleFile(name);
    }
    if (real.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Not under the loader lock: the library's initializers may load others.
    void* dl = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        if (const char* why = dlerror()) {
            OutputDebugStringA((std::string("LoadLibrary: ") + why + "\n").c_str());
        }
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    auto& byDl = ByDl();
    auto it = byDl.find(dl);
    if (it != byDl.end()) {
        ++it->second->refs;  // balanced by one dlclose per FreeLibrary
        return it->second->handle;
    }
    auto* m = new ModuleObject();
    m->dl = dl;
    m->realPath = RealPathOf(real);
    m->winName = LastComponent(name);
    m->refs = 1;
    byDl[dl] = m;
    HMODULE h = Register(m);
    if (!h) {
        byDl.erase(dl);
        dlclose(dl);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

HMODULE LoadLibraryW(LPCWSTR path) { return LoadLibraryExW(path, nullptr, 0); }

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    ModuleObject* m = LookupModule(module);
    if (!m) return nullptr;
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);  // ordinals don't exist for ELF
        return nullptr;
    }
    FARPROC fn = nullptr;
    if (m->exports) {
        std::lock_guard<std::mutex> lock(ExportMutex());
        auto it = m->exports->find(name);
        if (it != m->exports->end()) fn = it->second;
    } else if (m->dl) {
        dlerror();
        fn = reinterpret_cast<FARPROC>(dlsym(m->dl, name));
    }
    if (!fn) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return fn;
}

BOOL FreeLibrary(HMODULE module) {
    ModuleObject* m = LookupModule(module);
    if (!m) return FALSE;
    void* dl;
    bool last;
    {
        std::lock_guard<std::mutex> lock(g_loaderMutex);
        if (m->permanent) return TRUE;
        if (m->refs <= 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        dl = m->dl;
        last = --m->refs == 0;
        if (last) {
            ByDl().erase(dl);
            m->closing = true;
        }
    }
    if (last) CloseHandle(reinterpret_cast<HANDLE>(module));
    dlclose(dl);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD capacity) {
    std::string real;
    if (!module) {
        real = ExePath();
    } else {
        ModuleObject* m = LookupModule(module);
        if (!m) return 0;
        real = m->realPath;
    }
    const std::u16string win = UnmapPath(real);
    if (!path || capacity == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (win.size() >= capacity) {
        // Cut and terminated, as Windows does.
        std::copy(win.begin(), win.begin() + (capacity - 1), path);
        path[capacity - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return capacity;
    }
    std::copy(win.begin(), win.end(), path);
    path[win.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(win.size());
}

HMODULE GetModuleHandleW(LPCWSTR name) {
    if (!name) return MainModule()->handle;
    const std::u16string n = name;
    if (!HasSeparator(n)) {
        if (HMODULE sys = SystemModule(n)) return sys;
    }
    const std::string real = HasSeparator(n) ? RealPathOf(FindModuleFile(n)) : std::string();
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    for (auto& [dl, m] : ByDl()) {
        (void)dl;
        if (!real.empty() ? m->realPath == real : ModuleKey(m->winName) == ModuleKey(n)) return m->handle;
    }
    if (!HasSeparator(n) && ModuleKey(MainModule()->winName) == ModuleKey(n)) return MainModule()->handle;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}
