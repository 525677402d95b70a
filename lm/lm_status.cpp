// The printer status check that runs before each unit of the job stream:
// the user's Continue signal from the shared settings, the status query on
// USB ports, the decoding of the printer's reply into status codes, the
// filters that drop codes that don't matter for the job's phase or tray, the
// paper-mismatch timer, and the hand-over of every change to the status
// monitor (lm_smlink.cpp). Also the checks of the spooler job's own state.
//
// The reply comes from the printer and is trusted for nothing: every field
// is read through bounds checks against the bytes actually received, counts
// and offsets that are negative or run off the end are ignored, and tray
// numbers outside the kept arrays are never used as indexes.
#include "lm.h"

#include "common/dbg.h"
#include "common/misc.h"
#include "common/records.h"
#include "win32/spooler.h"

#include <cstring>
#include <vector>

namespace {

constexpr DWORD kMismatchShowMs = 30000;

// The status query: 0B 05 31 00 BF and " LM 06/08/10".
constexpr BYTE kQueryCmd[17] = {0x0B, 0x05, 0x31, 0x00, 0xBF, ' ', 'L', 'M', ' ', '0', '6', '/', '0', '8', '/', '1', '0'};
constexpr WCHAR kStatusFile[] = WSTR("c:\\status.7k");

// Signed 16-bit little-endian field at off, when it lies inside the reply.
bool Rd16(const BYTE* p, DWORD length, LONGLONG off, int* out) {
    if (off < 0 || off + 2 > static_cast<LONGLONG>(length)) return false;
    *out = static_cast<int16_t>(static_cast<uint16_t>(p[off] | (p[off + 1] << 8)));
    return true;
}

void LogMismatchLine(int tray) {
    static const WCHAR* const kLines[3] = {WSTR("N_STATUS_PAPER_MISMATCH manual tray!"),
                                           WSTR("N_STATUS_PAPER_MISMATCH TRAY1!"),
                                           WSTR("N_STATUS_PAPER_MISMATCH TRAY2!")};
    if (tray >= 0 && tray < 3) Dbg_Print(1, kLines[tray]);
}

bool TrayKnown(const LM_JOBDATA& job, int t) { return t >= 0 && t < job.TrayCount && t < LM_MAX_TRAYS; }

// Store names come from the printer: the list separator and line breaks
// would let one inject items into the status list or lines into the
// settings file, so they are dropped.
void CleanStoreName(LPWSTR name) {
    WCHAR* out = name;
    for (const WCHAR* in = name; *in; ++in) {
        if (*in == u'|' || *in == u'\r' || *in == u'\n') continue;
        *out++ = *in;
    }
    *out = 0;
}

// Walks the items of a status list: calls f(offset, length) for each code
// item (store-name items, with their name, are skipped whole).
template <typename F>
void ForEachCodeItem(LPCWSTR list, F f) {
    const int kStoreLen = lstrlenW(kStoreNameItem);
    int i = 0;
    const int n = lstrlenW(list);
    while (i < n) {
        if (n - i > kStoreLen && _wcsnicmp(list + i, kStoreNameItem, kStoreLen) == 0 && list[i + kStoreLen] == u'|') {
            int j = i + kStoreLen + 1;
            while (j < n && list[j] != u'|') ++j;
            i = j < n ? j + 1 : n;
            continue;
        }
        int j = i;
        while (j < n && list[j] != u'|') ++j;
        const int len = j < n ? j - i + 1 : j - i;
        if (!f(i, len)) return;
        i += len;
    }
}

}  // namespace

void LM_CodeList(int code, LPWSTR list, size_t capacity) {
    if (!list || capacity == 0) return;
    list[0] = 0;
    MISC_StatusAddCode(list, capacity, code);
}

// --- codes in a list ---

int LM_FindErrCode(LPCWSTR list, int code) {
    DbgScope scope(WSTR("LM_FindErrCode"), 2);
    WCHAR item[16];
    StringCchPrintfW(item, 16, WSTR("%4d|"), code);
    const int itemLen = lstrlenW(item);
    Dbg_Print(2, WSTR("find code = %d"), code);
    int found = 0;
    ForEachCodeItem(list, [&](int off, int len) {
        if (len == itemLen && _wcsnicmp(list + off, item, itemLen) == 0) {
            Dbg_Print(2, WSTR("i = %d"), off);
            Dbg_Print(2, WSTR("code = %d found"), code);
            found = 1;
            return false;
        }
        return true;
    });
    return found;
}

int LM_RemoveErrCode(LPWSTR list, int count, int code) {
    DbgScope scope(WSTR("LM_RemoveErrCode"), 2);
    WCHAR item[16];
    StringCchPrintfW(item, 16, WSTR("%4d|"), code);
    const int itemLen = lstrlenW(item);
    Dbg_Print(2, WSTR("remove code = %d"), code);
    for (;;) {
        int at = -1;
        ForEachCodeItem(list, [&](int off, int len) {
            if (len == itemLen && _wcsnicmp(list + off, item, itemLen) == 0) {
                at = off;
                return false;
            }
            return true;
        });
        if (at < 0) break;
        const int total = lstrlenW(list);
        Dbg_Print(2, WSTR("i = %d"), at);
        Dbg_Print(2, WSTR("m_Tmp len = %d"), itemLen);
        Dbg_Print(2, WSTR("code = %d remove"), code);
        std::memmove(list + at, list + at + itemLen, sizeof(WCHAR) * (total - at - itemLen + 1));
        Dbg_Print(2, WSTR("TotalLen = %d, newlen = %d"), total, lstrlenW(list));
        if (count > 0) --count;
    }
    return count;
}

namespace {

int AddCode(LPWSTR list, size_t capacity, int count, int code) {
    return MISC_StatusAddCode(list, capacity, code) ? count + 1 : count;
}

}  // namespace

// --- decoding ---

LONGLONG GetStatusValue(const BYTE* reply, DWORD length, int type, int count, int data, int index, bool* ok) {
    *ok = true;
    const int size = (type == 1 || type == 2) ? 1 : type == 4 ? 4 : 2;
    if (static_cast<LONGLONG>(size) * count <= 2) return data;
    // Values outside the bytes received are not decoded.
    const LONGLONG off = static_cast<LONGLONG>(data) + static_cast<LONGLONG>(index) * size;
    if (data < 0 || index < 0 || off + size > static_cast<LONGLONG>(length)) {
        *ok = false;
        return 0;
    }
    LONGLONG v = 0;
    const BYTE* p = reply + off;
    if (type == 1) {
        v = p[0];
    } else if (type == 3) {
        v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    } else if (type == 4) {
        v = static_cast<LONGLONG>(DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24);
    }
    if (v != 0) Dbg_Print(2, WSTR("data of index %d = %d"), index, static_cast<int>(v));
    return v;
}

int ConvertStatus(LM_PORT* port, int tag, int index, LONGLONG value, int* code) {
    LM_JOBDATA& job = port->job;
    const int i = index;
    const LONGLONG v = value;
    int c = 0;
    const WCHAR* name = nullptr;
    const bool inTray = i >= 0 && i < LM_MAX_TRAYS;
    switch (tag) {
    // Per-tray state and firmware overrides: stored, no code.
    case 10:
        if (inTray) job.TrayOpen[i] = static_cast<int>(v);
        if (v != 0) {
            if (i == 0) Dbg_Print(1, WSTR("N_STATUS_MAMUAL_TRAY_OPEN!"));
            else if (i == 1) Dbg_Print(1, WSTR("N_STATUS_MAIN_TRAY_OPEN!"));
            else if (i == 2) Dbg_Print(1, WSTR("Tray 2 open!"));
        }
        return 0;
    case 11:
        if (inTray) {
            job.TrayPaper[i] = static_cast<int>(v);
            if (i + 1 > job.TrayCount) job.TrayCount = i + 1;
        }
        if (i == 0) Dbg_Print(1, WSTR("N_STATUS_PAPER_MISMATCH manual tray!, %d"), static_cast<int>(v));
        else if (i == 1) Dbg_Print(1, WSTR("N_STATUS_PAPER_MISMATCH TRAY1!, %d"), static_cast<int>(v));
        else if (i == 2) Dbg_Print(1, WSTR("N_STATUS_PAPER_MISMATCH TRAY2!, %d"), static_cast<int>(v));
        return 0;
    case 12:
        if (inTray) job.TrayQuantity[i] = static_cast<int>(v);
        if (v == 0) {
            if (i == 0) Dbg_Print(1, WSTR("N_STATUS_PAPER_EMPTY_MAMUAL_TRAY!"));
            else if (i == 1) Dbg_Print(1, WSTR("N_STATUS_PAPER_EMPTY_MAIN_TRAY 1!"));
            else if (i == 2) Dbg_Print(1, WSTR("N_STATUS_PAPER_EMPTY_MAIN_TRAY 2!"));
        }
        return 0;
    case 22:
        port->FwTray = static_cast<int>(v);
        return 0;
    case 23:
        port->FwPaper = static_cast<int>(v);
        return 0;
    case 20:
        if (v == 1) {
            c = 112, name = WSTR("N_STATUS_BUSY_CHANNEL!");
        } else if (v == 2) {
            c = 276, name = WSTR("N_STATUS_STORE_FAIL!");
        } else if (v == 3) {
            c = 275, name = WSTR("N_STATUS_STORE_FULL!");
        } else if (v == 4 && !job.RenameSeen) {
            job.RenameSeen = 1;
            job.RenameShown = 1;
            c = 277, name = WSTR("N_STATUS_STORE_RENAME!");
        } else if ((v == 4 || v <= 0) && job.RenameShown) {
            c = 277, name = WSTR("dummy N_STATUS_STORE_RENAME!");
        }
        break;
    case 24:
        if (v == 1) c = 257, name = WSTR("N_STATUS_DUPLEX_MODULE_ERROR!");
        else if (v == 2) c = 284, name = WSTR("N_STATUS_NO_SORTER!");
        else if (v == 3) c = 259, name = WSTR("N_STATUS_NO_FUSER!");
        else if (v == 4) c = 6, name = WSTR("N_STATUS_NO_CARTRIDGE!");
        else if (v == 5) c = 285, name = WSTR("N_STATUS_NO_COLLECTOR!");
        break;
    default:
        if (v == 0) return 0;
        switch (tag) {
        case 0: c = 256, name = WSTR("N_STATUS_MFP_ERROR!"); break;
        case 1: c = 257, name = WSTR("eFW_DUPLEX_MODULE_ERROR!"); break;
        case 2: c = 258, name = WSTR("N_STATUS_PRINTER_MODULE_ERROR!"); break;
        case 3: c = 257, name = WSTR("eFW_NO_DUPLEX!"); break;
        case 4: c = 6, name = WSTR("N_STATUS_NO_CARTRIDGE!"); break;
        case 5: c = 259, name = WSTR("N_STATUS_NO_FUSER!"); break;
        case 6: {
            static const int kJam[5] = {260, 261, 262, 263, 264};
            static const WCHAR* const kJamName[5] = {
                WSTR("N_STATUS_PAPER_JAM_FRONT_COVER!"), WSTR("N_STATUS_PAPER_JAM_REAR_COVER!"),
                WSTR("N_STATUS_PAPER_JAM_DUPLEX_GUIDE!"), WSTR("N_STATUS_PAPER_JAM_DUPLEX_REAR!"),
                WSTR("N_STATUS_PAPER_JAM_DUPLEX_UNDER!")};
            if (i >= 0 && i < 5) c = kJam[i], name = kJamName[i];
            else if (i == 9 || i == 11) c = 283, name = kJamName[4];
            break;
        }
        case 7: c = 65535, name = WSTR("eFW_UNKNOW_ERROR!"); break;
        case 8: c = 282, name = WSTR("N_STATUS_MFP_PAPER_MISMATCH!"); break;
        case 9:
            if (i == 0) c = 5, name = WSTR("N_STATUS_COVER_OPEN!");
            else if (i == 1) c = 265, name = WSTR("N_STATUS_REAR_COVER_OPEN!");
            else if (i == 2) c = 266, name = WSTR("N_STATUS_DUPLEX_REAR_COVER_OPEN!");
            break;
        case 13: Dbg_Print(1, WSTR("N_TONER_EMPTY!")); return 0;
        case 14: Dbg_Print(1, WSTR("N_PRINTER_TONER_LOW!")); return 0;
        case 15: Dbg_Print(1, WSTR("N_STATUS_FUSER_LOW!")); return 0;
        case 16:
            job.FwCancel = 1;
            c = 117, name = WSTR("N_STATUS_JOB_CANCELED!");
            break;
        case 17: c = 272, name = WSTR("N_STATUS_MAIN_UNIT!"); break;
        case 18: c = 273, name = WSTR("N_STATUS_TRANSFER_ROLLER!"); break;
        case 19: c = 274, name = WSTR("N_STATUS_FEED_ROLLER!"); break;
        case 21: Dbg_Print(1, WSTR("N_STATUS_STORE_RENAME!")); return 0;
        case 25: c = 292, name = WSTR("(tag 25)"); break;
        case 26: c = 293, name = WSTR("(tag 26)"); break;
        default: return 0;
        }
    }
    if (c == 0) return 0;
    Dbg_Print(1, name);
    Dbg_Print(1, WSTR("status = %d"), c);
    *code = c;
    return 1;
}

int LM_AutoSelectErrCheck(LM_PORT* port) {
    DbgScope scope(WSTR("LM_AutoSelectErrCheck"));
    LM_JOBDATA& job = port->job;
    const int n = job.TrayCount < LM_MAX_TRAYS ? job.TrayCount : LM_MAX_TRAYS;
    auto qualifies = [&job](int t) { return job.TrayQuantity[t] != 0 && !job.TrayOpen[t]; };
    int lastMet = -1;
    // First qualifying tray holding paper; every tray holding it is noted.
    auto firstWith = [&](int paper) {
        int found = -1;
        for (int t = 0; t < n; ++t) {
            if (job.TrayPaper[t] != paper) continue;
            lastMet = t;
            if (found < 0 && qualifies(t)) found = t;
        }
        return found;
    };
    auto choose = [&](int t) {
        job.CurTray = t;
        if (!(job.JobFlags & LM_JF_PAGE)) job.PaperId = job.TrayPaper[t];
    };
    static const int kSefPairs[][2] = {{130, 2}, {140, 12}, {131, 3}, {143, 15}, {156, 28}, {160, 32}};
    int t = -1;
    if (TrayKnown(job, job.CurTray) && job.TrayPaper[job.CurTray] == job.PaperId && qualifies(job.CurTray)) {
        Dbg_Print(1, WSTR("match current tray = %d"), job.CurTray);
    } else if (n > 0) {
        if (TrayKnown(job, job.CurTray) && job.TrayPaper[job.CurTray] == job.PaperId) lastMet = job.CurTray;
        if ((t = firstWith(job.PaperId)) >= 0) {
            choose(t);
            Dbg_Print(1, WSTR("match g_CurTray = %d"), job.CurTray);
        } else if (job.PaperId == 130 && (t = firstWith(143)) >= 0) {
            choose(t);
            Dbg_Print(1, WSTR("using LETTER LEF paper g_CurTray = %d"), job.CurTray);
        } else {
            for (const auto& pair : kSefPairs) {
                if (pair[0] != job.PaperId) continue;
                if ((t = firstWith(pair[1])) >= 0) {
                    choose(t);
                    Dbg_Print(1, WSTR("match for SEF g_CurTray = %d"), job.CurTray);
                }
                break;
            }
            if (t < 0 && job.PaperId == 2 && (t = firstWith(15)) >= 0) {
                choose(t);
                Dbg_Print(1, WSTR("using LETTER SEF paper g_CurTray = %d"), job.CurTray);
            }
            if (t < 0) job.CurTray = lastMet >= 0 ? lastMet : n - 1;
        }
    }
    if (port->FwTray != 255) {
        job.CurTray = port->FwTray;
        job.PaperId = port->FwPaper;
        Dbg_Print(1, WSTR("firmware control modify to tray %d, paper size to %d"), job.CurTray, job.PaperId);
    }
    Dbg_Print(1, WSTR("using tray %d"), job.CurTray);
    return 1;
}

int LM_ExceptionErrCheck(LM_PORT* port, LPWSTR list, size_t capacity, int count) {
    DbgScope scope(WSTR("LM_ExceptionErrCheck"));
    const LM_JOBDATA& job = port->job;
    const int t = job.CurTray;
    if (t == 2 && TrayKnown(job, 1) && job.TrayOpen[1]) {
        Dbg_Print(1, WSTR("N_STATUS_MAIN_TRAY_OPEN!"));
        count = AddCode(list, capacity, count, 268);
    }
    // A tray the printer did not report is not judged.
    if (!TrayKnown(job, t)) return count;
    if (job.TrayPaper[t] != job.PaperId) {
        count = LM_RemoveErrCode(list, count, 35);
        LogMismatchLine(t);
        count = AddCode(list, capacity, count, 35);
    }
    static const int kOpen[3] = {267, 268, 278};
    static const int kEmpty[3] = {269, 270, 279};
    static const WCHAR* const kOpenName[3] = {WSTR("N_STATUS_MAMUAL_TRAY_OPEN!"), WSTR("N_STATUS_MAIN_TRAY_OPEN!"),
                                              WSTR("N_STATUS_SECOND_TRAY_OPEN!")};
    static const WCHAR* const kEmptyName[3] = {WSTR("N_STATUS_PAPER_EMPTY_MAMUAL_TRAY!"),
                                               WSTR("N_STATUS_PAPER_EMPTY_MAIN_TRAY!"),
                                               WSTR("N_STATUS_PAPER_EMPTY_SECOND_TRAY!")};
    if (t < 3) {
        if (job.TrayOpen[t]) {
            Dbg_Print(1, kOpenName[t]);
            count = AddCode(list, capacity, count, kOpen[t]);
        } else if (job.TrayQuantity[t] == 0) {
            Dbg_Print(1, kEmptyName[t]);
            count = AddCode(list, capacity, count, kEmpty[t]);
        }
    }
    return count;
}

int LM_ErrConflictCheck(LM_PORT* port, LPWSTR list, int count) {
    DbgScope scope(WSTR("LM_ErrConflictCheck"));
    const LM_JOBDATA& job = port->job;
    const int t = job.CurTray;
    if (!TrayKnown(job, t)) return count;
    const int paper = job.TrayPaper[t];
    Dbg_Print(1, WSTR("tray paper = %d"), paper);
    Dbg_Print(1, WSTR("tray quantity = %d"), job.TrayQuantity[t]);
    Dbg_Print(1, WSTR("tray open = %d"), job.TrayOpen[t]);
    bool drop = false;
    if (paper != job.PaperId && (job.TrayQuantity[t] == 0 || job.TrayOpen[t])) drop = true;
    if ((paper == 143 || paper == 15) && (job.PaperId == 130 || job.PaperId == 2)) drop = true;
    static const int kPairs[][2] = {{130, 2}, {140, 6}, {131, 3}, {143, 15}, {156, 28}, {142, 14}, {160, 32}};
    for (const auto& pair : kPairs) {
        if (job.PaperId == pair[0] && paper == pair[1]) drop = true;
    }
    if (drop) count = LM_RemoveErrCode(list, count, 35);
    return count;
}

namespace {

int MismatchTickCount(LM_JOBDATA& job, LPWSTR list, int count) {
    DbgScope scope(WSTR("LM_MismatchTickCount"));
    if (count == 1 && LM_FindErrCode(list, 35)) {
        const DWORD now = GetTickCount();
        if (job.MismatchTick == 0) {
            job.MismatchTick = now ? now : 1;
            Dbg_Print(1, WSTR("start mismatch counter"));
        } else if (now - job.MismatchTick <= kMismatchShowMs) {
            Dbg_Print(1, WSTR("mismatch left %d / 30"), static_cast<int>((now - job.MismatchTick) / 1000));
        } else {
            // Shown long enough: this tray and paper are taken as they are,
            // so the following pages don't wait again.
            Dbg_Print(1, WSTR("reset mismatch counter"));
            count = LM_RemoveErrCode(list, count, 35);
            job.MismatchAcceptTray = job.CurTray;
            job.MismatchAcceptPaper = job.PaperId;
            job.MismatchTick = 0;
        }
    } else {
        job.MismatchTick = 0;
    }
    return count;
}

void LogList(LPCWSTR what, LPCWSTR list, int count) {
    Dbg_Print(1, WSTR("Apply %s status = %s"), what, list);
    Dbg_Print(1, WSTR("ErrCount = %x"), count);
}

}  // namespace

int LM_ParseStatus(LM_PORT* port, const BYTE* reply, DWORD length, LPWSTR list, size_t capacity) {
    DbgScope scope(WSTR("LM_ParseStatus"));
    LM_JOBDATA& job = port->job;
    Dbg_Print(1, WSTR("cbBuf = %d"), static_cast<int>(length));
    if (!list || capacity == 0) return 0;
    list[0] = 0;
    int count = 0;
    if (job.AutoSelect && job.TrayCount > 0) {
        std::memset(job.TrayPaper, 0, sizeof job.TrayPaper);
        std::memset(job.TrayQuantity, 0, sizeof job.TrayQuantity);
        std::memset(job.TrayOpen, 0, sizeof job.TrayOpen);
        job.TrayCount = 0;
    }
    int type = 0, entries = 0;
    const bool usable = reply && length > 6 && Rd16(reply, length, 2, &type) && type == 10 &&
                        Rd16(reply, length, 4, &entries) && entries >= 0 &&
                        6 + 8LL * entries <= static_cast<LONGLONG>(length);
    if (!usable) {
        Dbg_Print(1, WSTR("not a status reply"));
        entries = 0;
    }
    for (int e = 0; e < entries; ++e) {
        const LONGLONG at = 6 + 8LL * e;
        int tag = 0, etype = 0, n = 0, data = 0;
        Rd16(reply, length, at, &tag);
        Rd16(reply, length, at + 2, &etype);
        Rd16(reply, length, at + 4, &n);
        Rd16(reply, length, at + 6, &data);
        Dbg_Print(2, WSTR("tag = %d"), tag);
        Dbg_Print(2, WSTR("type = %d"), etype);
        Dbg_Print(2, WSTR("count = %d"), n);
        Dbg_Print(2, WSTR("data = %d"), data);
        if (etype == 2 && tag == 21) {
            Dbg_Print(1, WSTR("eFW_STORE_JOBNAME occur"));
            if (data == 0) {
                if (job.RenameShown) {
                    Dbg_Print(1, WSTR("g_Sec_JobName = %s"), job.Sec_JobName);
                    MISC_StatusAddStoreName(list, capacity, job.Sec_JobName);
                }
                continue;
            }
            // The text must start and end inside the reply.
            if (data < 0 || static_cast<DWORD>(data) >= length ||
                !std::memchr(reply + data, 0, length - static_cast<DWORD>(data))) {
                Dbg_Print(1, WSTR("store name outside the reply ignored"));
                continue;
            }
            Dbg_Print(1, WSTR("eFW_STORE_JOBNAME has name"));
            const char* text = reinterpret_cast<const char*>(reply + data);
            const int bytes = static_cast<int>(strnlen(text, LM_JOBNAME_CHARS - 1));
            WCHAR name[LM_JOBNAME_CHARS] = {};
            LM_DecodeJobName(reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(bytes), text[bytes] != 0, name,
                             LM_JOBNAME_CHARS);
            CleanStoreName(name);
            MISC_StatusAddStoreName(list, capacity, name);
            StringCchCopyW(job.Sec_JobName, LM_JOBNAME_CHARS, name);
            continue;
        }
        if (n < 0) continue;
        for (int i = 0; i < n; ++i) {
            bool ok = false;
            const LONGLONG v = GetStatusValue(reply, length, etype, n, data, i, &ok);
            if (!ok) break;  // the following values lie further out
            int code = 0;
            if (ConvertStatus(port, tag, i, v, &code)) count = AddCode(list, capacity, count, code);
        }
    }
    if (job.FwCancel) {
        Dbg_Print(1, WSTR("firmware return name is = %s"), job.Sec_JobName);
        Dbg_Print(1, WSTR("driver create name is %s!"), job.JobName);
        if (lstrcmpW(job.Sec_JobName, job.JobName) != 0) {
            job.FwCancel = 0;
            count = LM_RemoveErrCode(list, count, 117);
            Dbg_Error(WSTR("LM_ParseStatus"), WSTR("Cancel name incorrect!"));
        }
    }
    Dbg_Print(1, WSTR("error tag = %d"), entries);
    Dbg_Print(1, WSTR("raw status = %s"), list);

    if (job.State == RASTER_IMAGE_CMD || job.State == RASTER_IMAGE_DATA_CMD || job.State == END_JOB_CMD) {
        if (job.AutoSelect) {
            LM_AutoSelectErrCheck(port);
            LogList(WSTR("LM_AutoSelectErrCheck"), list, count);
        }
        count = LM_ExceptionErrCheck(port, list, capacity, count);
        LogList(WSTR("LM_ExceptionErrCheck"), list, count);
        count = LM_ErrConflictCheck(port, list, count);
        LogList(WSTR("LM_ErrConflictCheck"), list, count);
        // A mismatch the user (or the timer) accepted for this tray and
        // paper doesn't stop the job again.
        if (job.MismatchAcceptTray >= 0 && job.MismatchAcceptTray == job.CurTray && job.MismatchAcceptPaper == job.PaperId &&
            LM_FindErrCode(list, 35)) {
            Dbg_Print(1, WSTR("mismatch accepted for tray %d"), job.CurTray);
            count = LM_RemoveErrCode(list, count, 35);
        }
        count = MismatchTickCount(job, list, count);
        LogList(WSTR("LM_MismatchTickCount"), list, count);
    } else {
        static const int kPageOnly[] = {257, 258, 6,   259, 260, 261, 262, 263, 264, 35,  5,   265, 266,
                                        267, 268, 278, 269, 270, 279, 136, 135, 271, 272, 273, 274, 282};
        for (int code : kPageOnly) count = LM_RemoveErrCode(list, count, code);
    }
    if (job.State == END_JOB_CMD) {
        count = LM_RemoveErrCode(list, count, 35);
        count = LM_RemoveErrCode(list, count, 282);
    }
    Dbg_Print(1, WSTR("status = %s"), list);
    Dbg_Print(1, WSTR("ErrCount = %x"), count);
    return count;
}

// --- the query ---

int LM_QueryStatus(LM_PORT* port, BYTE* reply, DWORD capacity, DWORD* length, int* valid) {
    DbgScope scope(WSTR("LM_QueryStatus"));
    *length = 0;
    *valid = 0;
    if (!reply || capacity < 2) return 0;
    reply[0] = 0;
    if ((port ? port->PortType : LM_PORT_OTHER) != LM_PORT_USB && !g_LMSimulate) {
        Dbg_Print(1, WSTR("not usb port!"));
        return 1;
    }
    {
        // The text part of the command (the command itself has no terminator).
        char text[sizeof kQueryCmd - 4] = {};
        std::memcpy(text, kQueryCmd + 5, sizeof kQueryCmd - 5);
        Dbg_Print(1, WSTR("query str = %S"), text);
    }
    // One byte stays free for the terminator.
    const DWORD room = capacity - 1 < LM_REPLY_SIZE ? capacity - 1 : LM_REPLY_SIZE;
    if (g_LMSimulate) {
        Dbg_Print(1, WSTR("Simulate status read"));
        if (Dbg_IsOn()) {
            if (FILE* f = _wfopen(kStatusFile, WSTR("rb"))) {
                *length = static_cast<DWORD>(std::fread(reply, 1, room, f));
                std::fclose(f);
            }
        }
        reply[*length] = 0;
        *valid = 1;
        return 1;
    }
    if (!port) return 0;
    bool anyWrite = false, readFailed = false, accepted = false;
    DWORD got = 0;
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
        DWORD written = 0;
        if (!LM_WritePortNoAlignment(port, kQueryCmd, sizeof kQueryCmd, &written)) {
            Dbg_Error(WSTR("LM_QueryStatus"), WSTR("write query command err = %d"), static_cast<int>(GetLastError()));
            port->flags |= LM_PORT_WRITEERR;
            continue;
        }
        anyWrite = true;
        Sleep(250);
        got = 0;
        if (!port->mon.pfnReadPort || !port->mon.pfnReadPort(port->hPort, reply, room, &got)) {
            readFailed = true;
            got = 0;
            break;
        }
        if (got > room) got = room;  // a port monitor that reports more than it was given room for
        int type = 0;
        if (got >= 7 && Rd16(reply, got, 2, &type) && type == 10) {
            if (Dbg_IsOn()) {
                if (FILE* f = _wfopen(kStatusFile, WSTR("wb"))) {
                    std::fwrite(reply, 1, got, f);
                    std::fclose(f);
                }
            }
            port->flags &= ~LM_PORT_WRITEERR;
            accepted = true;
        } else {
            Dbg_Error(WSTR("LM_QueryStatus"), got >= 7 ? WSTR("not status info! retry!") : WSTR("error! no response!"));
        }
    }
    if (readFailed || !anyWrite) {
        Dbg_Error(WSTR("LM_QueryStatus"), WSTR("Status Err -  sz:%d; err:%d"), static_cast<int>(got),
                  static_cast<int>(GetLastError()));
        ++port->job.QueryFailures;
        Dbg_Print(1, WSTR("bRet = %d"), 0);
        return 0;
    }
    port->job.QueryFailures = 0;
    reply[got] = 0;
    *length = got;
    *valid = accepted ? 1 : 0;
    Dbg_Print(1, WSTR("got bytes = %d"), static_cast<int>(got));
    return 1;
}

// --- the status check ---

int LM_NeedContinueJob(LM_PORT* port) {
    DbgScope scope(WSTR("LM_NeedContinueJob"));
    int ret = 0;
    if (GetPrivateProfileIntW(kSecPrinterInfo, kKeyContinuePrint, 0, g_szIniFile) != 0) {
        Dbg_Print(1, WSTR("check ini ok, got continue"));
        MISC_WriteProfileString(g_szIniFile, kSecPrinterInfo, kKeyContinuePrint, WSTR("0"));
        port->job.ContinueSignal = 1;
        ret = 1;
    }
    Dbg_Print(1, WSTR("ret = %d"), ret);
    return ret;
}

int LM_UpdateDeviceStatus(LM_PORT* port) {
    DbgScope scope(WSTR("LM_UpdateDeviceStatus"));
    LM_JOBDATA& job = port->job;
    WCHAR list[MISC_STATUS_MAX + 1] = {};
    int count = 0;
    const int cont = job.ContinueSignal;
    job.ContinueSignal = 0;
    if (cont) {
        Dbg_Print(1, WSTR("got need continue signal"));
        job.RenameShown = 0;
    }
    bool queryState = false, ready = false, replied = false;
    job.LastCheckQueried = 0;
    auto query = [&] {
        queryState = true;
        job.LastCheckQueried = 1;
        BYTE reply[LM_REPLY_SIZE + 1];
        DWORD length = 0;
        int valid = 0;
        if (!LM_QueryStatus(port, reply, sizeof reply, &length, &valid)) return;  // no answer: go on
        if (!valid) return;  // nothing usable came: what is shown stays
        replied = true;
        count = LM_ParseStatus(port, reply, length, list, MISC_STATUS_MAX + 1);
    };
    switch (job.State) {
    case RASTER_IMAGE_CMD:
        Dbg_Print(1, WSTR("RASTER_IMAGE_CMD"));
        Dbg_Print(1, WSTR("g_PageCount = %d"), job.PageCount);
        Dbg_Print(1, WSTR("g_IsDuplexJob = %d"), job.IsDuplexJob);
        if (job.IsDuplexJob && !job.SecureJob && (job.PageCount % 2) == 1) {
            Dbg_Print(1, WSTR("PASS query status"));
            ready = true;
        } else {
            query();
        }
        break;
    case START_JOB_CMD:
        Dbg_Print(1, WSTR("START_JOB_CMD"));
        query();
        break;
    case END_JOB_CMD:
        Dbg_Print(1, WSTR("END_JOB_CMD"));
        query();
        break;
    case RASTER_IMAGE_DATA_CMD:
        Dbg_Print(1, WSTR("RASTER_IMAGE_DATA_CMD"));
        ready = true;
        break;
    case DONE_JOB_CMD:
        Dbg_Print(1, WSTR("DONE_JOB_CMD"));
        ready = true;
        break;
    case CAPABILITY_CMD:
        ready = true;
        break;
    default:
        break;
    }
    if (cont) {
        // The user takes the printer as it is: a paper mismatch on this tray
        // with this paper no longer holds the job.
        job.MismatchAcceptTray = job.CurTray;
        job.MismatchAcceptPaper = job.PaperId;
        job.MismatchTick = 0;
        list[0] = 0;
        job.StatusList[0] = 0;
        count = 0;
    }
    if (queryState) ready = count == 0;
    if (replied) {
        Dbg_Print(1, WSTR("status = %s"), job.StatusList);
        if (lstrcmpW(list, job.StatusList) != 0) {
            StringCchCopyW(job.StatusList, MISC_STATUS_MAX + 1, list);
            Dbg_Print(1, WSTR("update status"));
            if (count > 0) LM_CallSM(WM_SM_PSTATUS, list);
            else LM_CloseSM();
        }
    }
    return ready ? 1 : 0;
}

int LM_StatusCheck(LM_PORT* port) {
    LM_NeedContinueJob(port);
    const int ready = LM_UpdateDeviceStatus(port);
    // A not-ready result without a query would come back at once: pace it.
    if (!ready && !port->job.LastCheckQueried) Sleep(200);
    return ready;
}

// --- the spooler job ---

int LM_GetJobStatus(LM_PORT* port, DWORD* status) {
    DbgScope scope(WSTR("LM_GetJobStatus"), 2);
    LM_JOBDATA& job = port->job;
    *status = 0;
    HANDLE h = nullptr;
    if (!job.szPrinterName[0]) return 0;
    if (!OpenPrinterW(job.szPrinterName, &h, nullptr)) {
        // The printer was removed, and its jobs with it.
        if (GetLastError() == ERROR_INVALID_PRINTER_NAME) return -1;
        return 0;
    }
    DWORD needed = 0;
    int ok = 0;
    if (!GetJobW(h, job.JobId, 1, nullptr, 0, &needed) && GetLastError() == ERROR_INVALID_PARAMETER) ok = -1;  // gone
    if (needed >= sizeof(JOB_INFO_1W)) {
        std::vector<BYTE> buf(needed);
        if (GetJobW(h, job.JobId, 1, buf.data(), needed, &needed)) {
            JOB_INFO_1W info;
            std::memcpy(&info, buf.data(), sizeof info);
            *status = info.Status;
            ok = 1;
            Dbg_Print(2, WSTR("Status = %d"), static_cast<int>(info.Status));
        }
    }
    Dbg_Print(2, WSTR("cb = %d"), static_cast<int>(needed));
    ClosePrinter(h);
    return ok;
}

int LM_IsJobCancel(LM_PORT* port) {
    DWORD status = 0;
    const int known = LM_GetJobStatus(port, &status);
    // A job that has left the spooler (deleted, or its printer removed) is
    // cancelled as well.
    if (known < 0) {
        Dbg_Print(1, WSTR("job gone from the spooler, cancel job!"));
        return 1;
    }
    if (!known || !(status & JOB_STATUS_DELETING)) return 0;
    Dbg_Print(1, WSTR("pc cancel job!"));
    return 1;
}

int LM_IsJobRestart(LM_PORT* port) {
    DWORD status = 0;
    if (LM_GetJobStatus(port, &status) <= 0 || !(status & JOB_STATUS_RESTART)) return 0;
    Dbg_Print(1, WSTR("pc restart job!"));
    return 1;
}
