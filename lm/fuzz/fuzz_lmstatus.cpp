// Fuzz target: the printer status reply decoder and its filters. Four
// control bytes set the job's phase, the auto-select and page flags, the
// tray and the paper in use; the rest is the reply, decoded twice (the store
// name and rename state carry over between replies). The status list must
// stay terminated inside its buffer and every code counted must be in it.
#include "fuzz_env.h"

#include "common/misc.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    lmfuzz::Setup();
    static const int kStates[] = {LM_STATE_NONE,  RASTER_IMAGE_CMD, RASTER_IMAGE_DATA_CMD, START_JOB_CMD,
                                  END_JOB_CMD,    CAPABILITY_CMD,   DONE_JOB_CMD};
    // A fresh port record for every input: nothing carries over from the last.
    LM_PORT port{};
    port.signature = LM_PORT_SIGNATURE;
    LM_ResetJobState(&port);
    LM_JOBDATA& job = port.job;
    job.State = kStates[data[0] % 7];
    job.AutoSelect = data[1] & 1;
    job.JobFlags = (data[1] & 2) ? LM_JF_HEADER | LM_JF_PAGE : LM_JF_HEADER;
    if (data[1] & 4) job.FwCancel = 1;
    port.FwTray = (data[1] & 8) ? data[2] % 4 : 255;
    job.CurTray = data[2];
    job.PaperId = data[3];
    // The reply in a buffer of exactly its size, so that any read past it is seen.
    const std::vector<BYTE> reply(data + 4, data + size);
    for (int pass = 0; pass < 2; ++pass) {
        WCHAR list[MISC_STATUS_MAX + 1];
        const int n = LM_ParseStatus(&port, reply.empty() ? nullptr : reply.data(), static_cast<DWORD>(reply.size()), list,
                                     MISC_STATUS_MAX + 1);
        int len = 0;
        while (len <= MISC_STATUS_MAX && list[len]) ++len;
        if (len > MISC_STATUS_MAX) std::abort();  // not terminated
        int items = 0;
        for (int i = 0; i < len; ++i) items += list[i] == u'|';
        if (n < 0 || n > items) std::abort();
        if (job.TrayCount < 0 || job.TrayCount > LM_MAX_TRAYS) std::abort();
    }
    return 0;
}
