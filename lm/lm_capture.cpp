// The capture of a job's stream (see lm.h): a developer's copy of every byte
// the monitor sends to the port.
//
// The monitor runs in the spooler, with more rights than the users whose
// jobs it carries, and a job's stream is that user's document. So the copy
// is made only while the monitor's trace is on, in the temporary folder of
// the account the monitor runs as (not the shared data folder that every
// user may write to), as a file that is created, never opened: a file or
// link planted under its name is removed or fails the capture, and never
// takes the bytes. The file is open to its owner only and is removed at the end
// of the job unless the trace switch "LM" asks to keep it (2 or more, as
// the render library keeps its page files at "Drv" 2 or more).
//
// The capture is the job's (LM_JOBDATA of the port record): only the thread
// inside the port's current job call touches it.
#include "lm.h"
#include "common/dbg.h"
#include "common/misc.h"

int LM_OpenCapture(LM_PORT* port) {
    LM_CloseCapture(port);
    const int level = Dbg_IsOn();
    if (!level) return 0;
    WCHAR path[MAX_PATH] = {};
    if (!MISC_GetPathName(path, MAX_PATH, MISC_BASE_USERTEMP | MISC_PATH_TEMP_SPL)) {
        Dbg_Error(WSTR("PL_StartDocPort"), WSTR("no name for the job data"));
        return 0;
    }
    Dbg_Print(1, WSTR("save job data to %s"), path);
    // The name builder reserved the name with an ordinary empty file; the
    // capture is a new private file in its place (whatever took the place
    // meanwhile, a link included, is removed, never written through).
    DeleteFileW(path);
    HANDLE h = MISC_OpenPrivateFile(path, GENERIC_WRITE, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) {
        Dbg_Error(WSTR("PL_StartDocPort"), WSTR("can't create %s, job data not saved (%d)"), path,
                  static_cast<int>(GetLastError()));
        return 0;
    }
    LM_CAPTURE& capture = port->job.capture;
    capture.file = h;
    StringCchCopyW(capture.path, MAX_PATH, path);
    capture.keep = level >= 2;
    return 1;
}

void LM_CaptureBytes(LM_PORT* port, const BYTE* bytes, DWORD count) {
    if (!count || !bytes || !Dbg_IsOn()) return;
    const LM_CAPTURE& capture = port->job.capture;
    if (capture.file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    if (!WriteFile(capture.file, bytes, count, &written, nullptr)) {
        Dbg_Error(WSTR("LM_CaptureBytes"), WSTR("write job data fail"));
    }
}

void LM_CloseCapture(LM_PORT* port) {
    LM_CAPTURE& capture = port->job.capture;
    if (capture.file == INVALID_HANDLE_VALUE) return;
    CloseHandle(capture.file);
    capture.file = INVALID_HANDLE_VALUE;
    if (capture.keep) {
        Dbg_Print(1, WSTR("job data kept in %s"), capture.path);
    } else if (!DeleteFileW(capture.path)) {
        Dbg_Error(WSTR("LM_CloseCapture"), WSTR("remove %s fail!"), capture.path);
    }
    capture.path[0] = 0;
}
