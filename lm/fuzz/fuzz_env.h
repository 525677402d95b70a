// What the monitor's fuzz targets share: a machine root of their own in a
// temporary folder (removed at exit), a fake clock so that the monitor's
// waits cost nothing, and a port monitor that takes every byte.
#pragma once

#include "lm.h"

#include "win32/kernel.h"
#include "win32/strings.h"
#include "zplat/hooks.h"
#include "zplat/root.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace lmfuzz {

struct Sink {
    size_t bytes = 0;
};
inline Sink g_sink;

inline BOOL SinkOpen(LPWSTR, PHANDLE h) {
    *h = &g_sink;
    return TRUE;
}
inline BOOL SinkStartDoc(HANDLE, LPWSTR, DWORD, DWORD, LPBYTE) { return TRUE; }
inline BOOL SinkWrite(HANDLE, LPBYTE, DWORD n, LPDWORD written) {
    g_sink.bytes += n;
    *written = n;
    return TRUE;
}
inline BOOL SinkRead(HANDLE, LPBYTE, DWORD, LPDWORD read) {
    *read = 0;
    return TRUE;
}
inline BOOL SinkEndDoc(HANDLE) { return TRUE; }
inline BOOL SinkClose(HANDLE) { return TRUE; }

inline MONITOR SinkTable() {
    MONITOR m{};
    m.pfnOpenPort = SinkOpen;
    m.pfnStartDocPort = SinkStartDoc;
    m.pfnWritePort = SinkWrite;
    m.pfnReadPort = SinkRead;
    m.pfnEndDocPort = SinkEndDoc;
    m.pfnClosePort = SinkClose;
    return m;
}

// Once per process.
inline void Setup() {
    static const bool done = [] {
        static std::string dir = (std::filesystem::temp_directory_path() / "zep7k1-lmfuzz-XXXXXX").string();
        if (!mkdtemp(dir.data())) std::abort();
        zplat::SetRootDir(dir);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        static zplat::FakeClock clock;
        zplat::SetClock(&clock);
        LM_Initialize();
        return true;
    }();
    (void)done;
}

}  // namespace lmfuzz
