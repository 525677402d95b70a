// The command line of the status monitor, split the program's own way: no
// escapes, and without any double quote a blank always ends an argument.
#include "sm.h"

#include "common/dbg.h"

LPWSTR SM_SkipProgramName(LPWSTR line) {
    if (!line) return line;
    LPWSTR p = line;
    if (*p == u'"') {
        ++p;
        while (*p && *p != u'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != u' ' && *p != u'\t') ++p;
    }
    if (*p == u' ' || *p == u'\t') ++p;
    return p;
}

int SM_GetParameter(LPWSTR line, LPWSTR* list, int* count) {
    DbgScope scope(WSTR("SM_GetParameter"));
    int n = 0;
    if (count) *count = 0;
    if (!line || !line[0]) {
        Dbg_Print(4, WSTR("str is empty!"));
        return 0;
    }
    bool quoted = false;
    for (LPWSTR p = line; *p; ++p) {
        if (*p == u'"') {
            quoted = true;
            break;
        }
    }
    LPWSTR read = line;
    LPWSTR write = line;
    if (list) list[n] = write;
    ++n;
    bool inQuote = false;
    for (; *read; ++read) {
        const WCHAR c = *read;
        if (quoted && c == u'"') {
            inQuote = !inQuote;
            continue;
        }
        if (c == u' ' && !inQuote) {
            *write++ = 0;
            if (n >= SM_MAX_ARGS) break;
            if (list) list[n] = write;
            ++n;
            continue;
        }
        *write++ = c;
    }
    // The last argument ends where the text (or the room for arguments)
    // ends.
    *write = 0;
    if (count) *count = n;
    Dbg_Print(1, WSTR("args %d / %d"), n, n);
    for (int i = 0; list && i < n; ++i) Dbg_Print(1, WSTR("str[%d] = %s"), i, list[i]);
    return n;
}
