// Fuzz target: the job stream cutter and unit writer. The input after two
// control bytes is a job stream, offered to the monitor's write entry in
// pieces (their sizes from the first byte) as the spooler offers it, again
// where fewer bytes were taken; the second byte picks a small or a full-size
// job buffer. Every byte taken must either have gone to the port or still be
// in the job buffer, and the buffer counts must stay inside the buffer.
#include "fuzz_env.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    lmfuzz::Setup();
    const unsigned pieceSeed = data[0];
    const unsigned flags = data[1];
    std::vector<BYTE> stream(data + 2, data + size);

    // A fresh port record for every input: nothing carries over from the last.
    LM_PORT port{};
    port.signature = LM_PORT_SIGNATURE;
    StringCchCopyW(port.szPortName, MAX_PATH, WSTR("NUL"));
    port.mon = lmfuzz::SinkTable();
    port.hPort = &lmfuzz::g_sink;
    port.PortType = (flags & 2) ? LM_PORT_IP : LM_PORT_NUL;
    LM_ResetJobState(&port);
    const LM_JOBDATA& job = port.job;
    if (!LM_AllocJobBuffer(&port, (flags & 1) ? 4096 : LM_JOBBUF_SIZE)) return 0;
    port.flags |= LM_PORT_JOB;
    if (!LM_TryAcquireBusy(&port)) std::abort();
    lmfuzz::g_sink.bytes = 0;

    size_t at = 0, taken = 0;
    int idle = 0;
    unsigned step = 0;
    while (at < stream.size()) {
        // Piece sizes 1 .. 4096, varying as the seed says.
        const size_t want = 1 + ((pieceSeed * 131u + step++ * 977u) % (pieceSeed < 128 ? 64u : 4096u));
        const DWORD n = static_cast<DWORD>(std::min(want, stream.size() - at));
        DWORD w = 0;
        // A write that fails the job may still have taken bytes.
        const BOOL ok = PL_WritePort(&port, stream.data() + at, n, &w);
        if (w > n) std::abort();
        at += w;
        if (!job.JobStopped) taken += w;
        if (!ok) break;
        if (job.cpbIndex > job.cbJobBuf || job.pIndex > job.cpbIndex) std::abort();
        idle = w ? 0 : idle + 1;
        if (idle > 8) break;  // a full buffer that can't be emptied
    }
    // Nothing lost, nothing made up (a stopped job drops what it is offered).
    if (!job.JobStopped && lmfuzz::g_sink.bytes + job.cpbIndex != taken) std::abort();
    LM_ReleaseBusy(&port);
    LM_FreeJobBuffer(&port);
    return 0;
}
