// The job stream cutter and unit writer. The spooler's bytes collect in the
// job buffer; the cutter finds the next whole unit at its front (the job
// header, a page block, the job trailer, a capability command), the status
// check decides whether it may go, and the writer sends it to the port in
// packets of at most 4096 bytes, 20 ms apart, so that the printer keeps up.
// Sent bytes leave the buffer, so the next unit always starts at offset 0.
//
// Every search is bounded by the fill count; a page block is recognised only
// at the front of the buffer (its payload may hold any bytes, "GDI" too). A
// port that fails or takes nothing backs off and is given up on after
// "EOJTimeout" milliseconds without progress; the unit keeps its state until
// its last byte is out, so no status query is ever put inside a unit.
#include "lm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/spooler.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const char kUel[] = "\x1B%-12345X";  // universal exit, 9 bytes
constexpr DWORD kUelLen = 9;
const char kHeaderEnd[] = "@PJL ENTER LANGUAGE=ZODID\r\n";  // last line of the job header, 27 bytes
constexpr DWORD kHeaderEndLen = 27;
const char kEoj[] = "@PJL EOJ";
constexpr DWORD kEojLen = 8;
// The capability command, 42 bytes.
const char kCapCmd[] = "\x1B%-12345X@PJL\r\n@PJL INFO CONFIG\r\n\x1B%-12345X";
constexpr DWORD kCapCmdLen = 42;
// The start of a page header: reset and "GDI".
const BYTE kPageMark[5] = {0x1B, 'E', 'G', 'D', 'I'};
constexpr DWORD kPageHeaderLen = 34;

constexpr DWORD kPacketPauseMs = 20;
constexpr DWORD kBackoffMinMs = LM_BACKOFF_MIN_MS;
constexpr DWORD kBackoffMaxMs = 1000;

DWORD Le32(const BYTE* p) { return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24; }

// Where the capability command ends a unit: anywhere before the job header
// (everything in front of it goes with it), only at the front after it (a
// page payload may hold the same bytes).
long CapabilityAt(const LM_JOBDATA& job, const BYTE* b, DWORD fill, DWORD from) {
    if (!(job.JobFlags & LM_JF_HEADER)) {
        const long at = LM_FindBytes(b + from, fill - from, kCapCmd, kCapCmdLen);
        return at >= 0 ? at + static_cast<long>(from) : -1;
    }
    return fill >= kCapCmdLen && std::memcmp(b, kCapCmd, kCapCmdLen) == 0 ? 0 : -1;
}

bool PageAtFront(const BYTE* b, DWORD fill) { return fill >= 5 && b[2] == 'G' && b[3] == 'D' && b[4] == 'I'; }

// A write that could not go out: shown once per episode as code 117; the
// status check's next reply replaces it (the remembered list holds it).
void ShowWriteError(LM_JOBDATA& job) {
    if (job.WriteErrShown) return;
    job.WriteErrShown = 1;
    WCHAR list[MISC_STATUS_MAX + 1];
    LM_CodeList(117, list, MISC_STATUS_MAX + 1);
    StringCchCopyW(job.StatusList, MISC_STATUS_MAX + 1, list);
    LM_CallSM(WM_SM_PSTATUS, list);
}

void FailJob(LM_JOBDATA& job, DWORD error, LPCWSTR why) {
    Dbg_Error(WSTR("LM_ParseAndWrite"), WSTR("job failed: %s"), why);
    job.JobFailed = 1;
    job.JobError = error;
    ShowWriteError(job);
}

// Notes a write that took nothing; fails the job when the port has taken
// nothing for "EOJTimeout" milliseconds. Waits before the next attempt.
void Stalled(LM_JOBDATA& job, bool failed, DWORD err) {
    const DWORD now = GetTickCount();
    if (job.StallSince == 0) job.StallSince = now ? now : 1;
    if (now - job.StallSince >= g_EOJTimeout) {
        FailJob(job, failed && err ? err : static_cast<DWORD>(ERROR_TIMEOUT),
                failed ? WSTR("the port keeps failing") : WSTR("the port takes nothing"));
        return;
    }
    if (failed) {
        Sleep(job.Backoff);
        job.Backoff = std::min(job.Backoff * 2, kBackoffMaxMs);
    } else {
        Sleep(kBackoffMinMs);
    }
}

// The port takes bytes again: a later failure is a new episode, shown anew.
void Progressed(LM_JOBDATA& job) {
    job.StallSince = 0;
    job.Backoff = kBackoffMinMs;
    job.WriteErrShown = 0;
}

// Sends up to max bytes from the front of the buffer; returns what went out.
// Stops at the first write that takes nothing (after its back-off).
DWORD SendPackets(LM_PORT* port, BYTE* buffer, DWORD max) {
    LM_JOBDATA& job = port->job;
    DWORD sent = 0;
    while (sent < max && !job.JobFailed) {
        DWORD packet = max - sent;
        if (job.PageDataLen != 0 && packet > job.PageDataLen) packet = job.PageDataLen;
        if (packet > LM_PACKET_MAX) packet = LM_PACKET_MAX;
        Dbg_Print(2, WSTR("dwPacketLen = %d"), static_cast<int>(packet));
        DWORD w = 0;
        SetLastError(0);
        const BOOL ok = port->mon.pfnWritePort ? port->mon.pfnWritePort(port->hPort, buffer + sent, packet, &w) : FALSE;
        const DWORD err = ok ? 0 : GetLastError();
        if (w > packet) w = packet;  // never believe more than was offered
        if (ok && w > 0) {
            sent += w;
            Progressed(job);
            if (job.PageDataLen != 0) {
                job.PageDataLen -= std::min(w, job.PageDataLen);
                Dbg_Print(2, WSTR("g_PageDataLen = %d"), static_cast<int>(job.PageDataLen));
                if (job.PageDataLen == 0) break;
            }
            // The printer is paced: a pause between the packets of a unit.
            if (sent < max) Sleep(kPacketPauseMs);
            continue;
        }
        if (!ok) {
            // What a failing call still reports as taken did go out.
            if (w > 0) {
                sent += w;
                if (job.PageDataLen != 0) job.PageDataLen -= std::min(w, job.PageDataLen);
            }
            Dbg_Error(WSTR("LM_ParseAndWrite"), WSTR("write error, cancel job!!"));
            port->flags |= LM_PORT_WRITEERR;
            ShowWriteError(job);
            // A port that has no connection any more (the printer closed or
            // reset it, and the port monitor gave it up) has lost the rest of
            // this document: nothing can mend the unit, so the job fails now
            // instead of after "EOJTimeout".
            if (err == ERROR_NOT_READY) {
                FailJob(job, err, WSTR("the printer closed the connection"));
                break;
            }
        }
        // The rest is tried again after the cancel check.
        Stalled(job, !ok, err);
        break;
    }
    return sent;
}

// Takes n sent bytes off the front of the job buffer.
void Consume(LM_PORT* port, BYTE* buffer, DWORD n) {
    LM_JOBDATA& job = port->job;
    LM_CaptureBytes(port, buffer, n);
    Dbg_Print(2, WSTR("%d bytes in temp buffer"), static_cast<int>(job.cpbIndex));
    std::memmove(buffer, buffer + n, job.cpbIndex - n);
    job.ScanFrom = 0;
    job.pIndex -= std::min(n, job.pIndex);
    job.cpbIndex -= n;
    job.UnitSent += n;
    job.TotalSent += n;
    Dbg_Print(2, WSTR("%d bytes in temp buffer"), static_cast<int>(job.cpbIndex));
    Dbg_Print(2, WSTR("%d bytes in write buffer"), static_cast<int>(job.pIndex));
    Dbg_Print(2, WSTR("%d bytes write out"), static_cast<int>(n));
}

// Writes bytes that are not job-buffer units (the closing line, the end of
// job sequences) in one port call; a short write is a failure.
bool WriteOnce(LM_PORT* port, const void* bytes, DWORD n) {
    DWORD w = 0;
    const BOOL ok = port->mon.pfnWritePort &&
                    port->mon.pfnWritePort(port->hPort, static_cast<LPBYTE>(const_cast<void*>(bytes)), n, &w);
    if (ok) LM_CaptureBytes(port, static_cast<const BYTE*>(bytes), std::min(w, n));
    return ok && w >= n;
}

}  // namespace

long LM_FindBytes(const BYTE* data, DWORD length, const void* pattern, DWORD patternLength) {
    if (!data || patternLength == 0 || length < patternLength) return -1;
    const BYTE* p = static_cast<const BYTE*>(pattern);
    const BYTE* end = data + (length - patternLength) + 1;
    for (const BYTE* at = data; at < end; ++at) {
        at = static_cast<const BYTE*>(std::memchr(at, p[0], static_cast<size_t>(end - at)));
        if (!at) return -1;
        if (std::memcmp(at, p, patternLength) == 0) return static_cast<long>(at - data);
    }
    return -1;
}

int LM_DecodeJobName(const BYTE* bytes, DWORD length, bool cut, LPWSTR out, int capacity) {
    if (!out || capacity <= 0) return 0;
    out[0] = 0;
    if (!bytes || length == 0) return 0;
    const char* text = reinterpret_cast<const char*>(bytes);
    int chars = 0;
    // A cut inside a character: the bytes of that last character go.
    DWORD n = length;
    DWORD lead = cut ? n : 0;
    while (lead > 0 && (bytes[lead - 1] & 0xC0) == 0x80 && n - lead < 3) --lead;
    if (lead > 0 && bytes[lead - 1] >= 0xC0) {
        const BYTE b = bytes[lead - 1];
        const DWORD need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (n - (lead - 1) < need) n = lead - 1;
    }
    if (n > 0) chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(n), out, capacity - 1);
    if (chars <= 0 && n > 0) {
        // Not UTF-8 (or too long for out): the ANSI code page, byte by byte.
        chars = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), out, capacity - 1);
    }
    out[chars > 0 ? chars : 0] = 0;
    return chars > 0 ? chars : 0;
}

void LM_ParsePJL(LM_PORT* port, const BYTE* text, DWORD length) {
    DbgScope scope(WSTR("LM_ParsePJL"));
    LM_JOBDATA& job = port->job;
    auto has = [&](const char* s) { return LM_FindBytes(text, length, s, static_cast<DWORD>(std::strlen(s))) >= 0; };
    if (has("DUPLEX=ON")) {
        job.IsDuplexJob = 1;
        Dbg_Print(1, WSTR("is duplex job"));
    }
    if (has("@PJL SET AUTOSELECT=ON")) {
        job.AutoSelect = 1;
        Dbg_Print(1, WSTR("Auto select tray on"));
    }
    if (has("TYPE=STOREPRN")) {
        job.SecureJob = 1;
        Dbg_Print(1, WSTR("security job on"));
    }
    const long at = LM_FindBytes(text, length, "JOBNAME=", 8);
    if (at < 0) return;
    DWORD from = static_cast<DWORD>(at) + 8;
    char stop = '\r';
    if (from < length && text[from] == '"') {
        stop = '"';
        ++from;
    }
    DWORD to = from;
    while (to < length && text[to] != stop && to - from < LM_JOBNAME_CHARS - 1) ++to;
    LM_DecodeJobName(text + from, to - from, to < length && text[to] != stop, job.JobName, LM_JOBNAME_CHARS);
    if (job.JobName[0]) Dbg_Print(1, WSTR("job name is %s"), job.JobName);
}

int LM_ParseCommandEx(LM_PORT* port, BYTE* buffer, DWORD fill) {
    DbgScope scope(WSTR("LM_ParseCommandEx"));
    LM_JOBDATA& job = port->job;
    Dbg_Print(1, fill ? WSTR("cbBuf = %d") : WSTR("cbBuf = %d!"), static_cast<int>(fill));
    job.pIndex = 0;
    int rc = 0;
    // Before the header, bytes searched by an earlier call are not searched
    // again (the searches restart one pattern length back).
    const DWORD from = job.ScanFrom < fill ? job.ScanFrom : 0;
    if (!(job.JobFlags & LM_JF_HEADER)) job.ScanFrom = fill > kCapCmdLen ? fill - kCapCmdLen + 1 : 0;
    if (job.RawJob) {
        // A job without our header goes through as it comes.
        if (fill) {
            job.pIndex = fill;
            job.PageDataLen = 0;
            job.State = RASTER_IMAGE_DATA_CMD;
            rc = 1;
        }
    } else if (long cap = CapabilityAt(job, buffer, fill, from); cap >= 0) {
        Dbg_Print(1, WSTR("Capability_CMD got"));
        job.State = CAPABILITY_CMD;
        job.pIndex = static_cast<DWORD>(cap) + kCapCmdLen;
        job.PageDataLen = 0;
        rc = 1;
    } else if (!(job.JobFlags & LM_JF_HEADER)) {
        long h = LM_FindBytes(buffer + from, fill - from, kHeaderEnd, kHeaderEndLen);
        if (h >= 0) h += static_cast<long>(from);
        if (h >= 0) {
            Dbg_Print(1, WSTR("PJL header got"));
            job.JobFlags |= LM_JF_HEADER;
            job.State = START_JOB_CMD;
            job.pIndex = static_cast<DWORD>(h) + kHeaderEndLen;
            LM_ParsePJL(port, buffer, job.pIndex);
            job.PageDataLen = 0;
            rc = 1;
        }
    } else if (PageAtFront(buffer, fill)) {
        if (fill >= kPageHeaderLen) {
            const ULONGLONG e = kPageHeaderLen + static_cast<ULONGLONG>(Le32(buffer + 18));
            if (e > job.cbJobBuf) {
                // The buffer could never hold it: the job can't be cut.
                Dbg_Error(WSTR("LM_ParseCommandEx"), WSTR("page block of %lld bytes is larger than the job buffer"),
                          static_cast<LONGLONG>(e));
                FailJob(job, ERROR_INVALID_DATA, WSTR("page block too large"));
            } else if (fill >= e) {
                Dbg_Print(1, WSTR("GDI header and whole page data got"));
                job.JobFlags |= LM_JF_PAGE;
                job.State = RASTER_IMAGE_CMD;
                job.PageDataLen = static_cast<DWORD>(e);
                job.pIndex = static_cast<DWORD>(e);
                job.PaperId = buffer[26];
                if (job.PageCount == 0) job.CurTray = buffer[28];
                ++job.PageCount;
                Dbg_Print(1, WSTR("g_PageDataLen = %d"), static_cast<int>(job.PageDataLen));
                Dbg_Print(1, WSTR("g_PaperId = %d"), job.PaperId);
                Dbg_Print(1, WSTR("g_CurTray = %d"), job.CurTray);
                rc = 1;
            } else {
                Dbg_Print(1, WSTR("GDI page data lenght deficient! current=%d need=%d"), static_cast<int>(fill),
                          static_cast<int>(e));
            }
        }
    } else {
        // Not a page: the trailer, or bytes in front of the next page.
        const long mark = LM_FindBytes(buffer, fill, kPageMark, sizeof kPageMark);
        const DWORD limit = mark >= 0 ? static_cast<DWORD>(mark) : fill;
        const long eoj = LM_FindBytes(buffer, limit, kEoj, kEojLen);
        long uel = -1;
        if (eoj >= 0) {
            const DWORD from = static_cast<DWORD>(eoj) + kEojLen;
            const long rel = LM_FindBytes(buffer + from, limit - from, kUel, kUelLen);
            if (rel >= 0) uel = static_cast<long>(from) + rel;
        }
        if (uel >= 0) {
            Dbg_Print(1, WSTR("END_JOB_CMD got"));
            job.JobFlags |= LM_JF_TRAILER;
            job.State = END_JOB_CMD;
            job.pIndex = static_cast<DWORD>(uel) + kUelLen;
            job.PageDataLen = 0;
            rc = 1;
        } else if (mark > 0) {
            Dbg_Print(1, WSTR("%d bytes before the page header passed on"), static_cast<int>(mark));
            job.State = RASTER_IMAGE_DATA_CMD;
            job.pIndex = static_cast<DWORD>(mark);
            job.PageDataLen = 0;
            rc = 1;
        }
    }
    Dbg_Print(1, WSTR("g_pIndex = %d wait write buffer."), static_cast<int>(job.pIndex));
    // Nothing whole yet: a call that brought new bytes returns at once for
    // the next ones; only a call that could add nothing (the buffer full, or
    // no bytes offered) waits, so that its caller does not spin.
    if (!rc && !job.JobFailed && job.BytesTaken == 0) Sleep(50);
    Dbg_Print(1, WSTR("rc = %d"), rc);
    return rc;
}

int LM_WritePortNoAlignment(LM_PORT* port, const BYTE* bytes, DWORD count, DWORD* written) {
    DbgScope scope(WSTR("LM_WritePortNoAlignment"), 2);
    Dbg_Print(2, WSTR("cbBuf = %d"), static_cast<int>(count));
    *written = 0;
    if (count == 0) return 1;
    if (!port || !port->mon.pfnWritePort) return 0;
    port->mon.pfnWritePort(port->hPort, const_cast<LPBYTE>(bytes), count, written);
    if (*written > count) *written = count;
    return *written >= count ? 1 : 0;
}

int LM_WriteExtraInfo(LM_PORT* port) {
    DbgScope scope(WSTR("LM_WriteExtraInfo"));
    HANDLE h = nullptr;
    if (!OpenPrinterW(port->job.szPrinterName, &h, nullptr)) return 1;
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    if (needed >= sizeof(PRINTER_INFO_2W) && GetPrinterW(h, 2, buf.data(), needed, &needed)) {
        PRINTER_INFO_2W info;
        std::memcpy(&info, buf.data(), sizeof info);
        // The queue counts this job too.
        const int others = info.cJobs > 0 ? static_cast<int>(info.cJobs) - 1 : 0;
        char line[64];
        const int n = std::snprintf(line, sizeof line, "@PJL SET SPOOLERJOB = %03d\r\n", others);
        if (!WriteOnce(port, kUel, kUelLen) || !WriteOnce(port, line, static_cast<DWORD>(n)) ||
            !WriteOnce(port, kUel, kUelLen)) {
            Dbg_Error(WSTR("LM_WriteExtraInfo"), WSTR("write err 3"));
        }
    }
    ClosePrinter(h);
    return 1;
}

int LM_ParseAndWrite(LM_PORT* port, BYTE* buffer, DWORD fill, DWORD* total) {
    (void)fill;  // the job's cpbIndex is the fill count
    *total = 0;
    DbgScope scope(WSTR("LM_ParseAndWrite"));
    LM_JOBDATA& job = port->job;
    int result = 0;
    while (job.cpbIndex > 0 && !job.JobFailed && !job.JobStopped) {
        Dbg_Print(2, WSTR("=================================================="));
        Dbg_Print(2, WSTR("g_cpbIndex = %d"), static_cast<int>(job.cpbIndex));
        Dbg_Print(2, WSTR("g_PageCount = %d"), job.PageCount);
        LM_TouchBusy();
        if (LM_IsJobCancel(port) || LM_IsJobRestart(port)) {
            job.JobStopped = 1;
            break;
        }
        if (job.pIndex == 0 && !LM_ParseCommandEx(port, buffer, job.cpbIndex)) {
            if (job.JobFailed) break;
            if (job.cpbIndex >= job.cbJobBuf) {
                // A full buffer that holds no unit.
                if (!(job.JobFlags & LM_JF_HEADER)) {
                    Dbg_Print(1, WSTR("no job header in a full buffer: the job goes through as it is"));
                    job.RawJob = 1;
                    continue;
                }
                FailJob(job, ERROR_INVALID_DATA, WSTR("the job buffer is full and holds no unit"));
                break;
            }
            result = 1;  // wait for more bytes
            break;
        }
        // The status check runs between units only, never inside one.
        if (!job.UnitChecked) {
            if (!LM_StatusCheck(port)) {
                Dbg_Print(1, WSTR("status error!"));
                result = 1;
                continue;
            }
            job.UnitChecked = 1;
            // The check may have waited for the printer a long time: a
            // cancel that came meanwhile keeps the unit back.
            if (LM_IsJobCancel(port) || LM_IsJobRestart(port)) {
                job.JobStopped = 1;
                break;
            }
        }
        const DWORD sent = SendPackets(port, buffer, job.pIndex);
        if (sent > 0) {
            result = 1;
            *total += sent;
            Consume(port, buffer, sent);
        }
        if (job.pIndex == 0) {
            // The whole unit is out.
            job.UnitSent = 0;
            job.UnitChecked = 0;
            job.PageDataLen = 0;
            if (job.State == RASTER_IMAGE_CMD) job.State = RASTER_IMAGE_DATA_CMD;
            else if (job.State == END_JOB_CMD) job.State = DONE_JOB_CMD;
        }
    }
    if (job.State == DONE_JOB_CMD && !job.JobDone && !job.JobFailed) {
        LM_WriteExtraInfo(port);
        job.JobDone = 1;
        while (!LM_StatusCheck(port)) {
            if (LM_IsJobCancel(port) || LM_IsJobRestart(port)) break;
            Dbg_Print(1, WSTR("Wait Ready"));
            Sleep(200);
            LM_TouchBusy();
        }
    }
    Dbg_Print(1, WSTR("rc = %d"), result);
    return result;
}

int LM_FlushRaw(LM_PORT* port) {
    DbgScope scope(WSTR("LM_FlushRaw"));
    LM_JOBDATA& job = port->job;
    Dbg_Print(1, WSTR("%d bytes passed on as they are"), static_cast<int>(job.cpbIndex));
    job.PageDataLen = 0;
    while (job.cpbIndex > 0 && job.pJobBuf && !job.JobFailed) {
        if (LM_IsJobCancel(port) || LM_IsJobRestart(port)) {
            job.JobStopped = 1;
            break;
        }
        job.pIndex = job.cpbIndex;
        const DWORD sent = SendPackets(port, job.pJobBuf, job.pIndex);
        if (sent) Consume(port, job.pJobBuf, sent);
    }
    job.pIndex = 0;
    job.UnitSent = 0;
    return job.cpbIndex == 0 ? 1 : 0;
}
