// The handle table: every HANDLE the platform gives out names a KObject here.
//
// Handle values count up from a base in steps of four and are never given out
// twice, so a stale value can't reach a newer object. An object that a wait
// is using when its handle is closed stays alive until that wait returns, as
// a Windows object lives while anyone still uses it.
#include "handles.h"

#include <mutex>
#include <unordered_map>

namespace zplat {
namespace {

struct Entry {
    KObject* object;
    int pins = 0;          // waits in progress
    bool closed = false;   // handle closed; delete when the last pin goes
};

struct Table {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Entry*> live;
    uintptr_t next = 0x10000;
};

Table& Handles() {
    // Never destroyed: detached threads and static destructors of other
    // modules may still close handles while the process exits.
    static Table* table = new Table;
    return *table;
}

uintptr_t Key(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

HANDLE RegisterHandle(KObject* object) {
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Table& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    const uintptr_t value = t.next;
    t.next += 4;
    t.live.emplace(value, new Entry{object});
    return reinterpret_cast<HANDLE>(value);
}

KObject* LookupHandle(HANDLE h) {
    Table& t = Handles();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.live.find(Key(h));
        if (it != t.live.end()) return it->second->object;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace zplat

using namespace zplat;

BOOL CloseHandle(HANDLE h) {
    Table& t = Handles();
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.live.find(Key(h));
        if (it != t.live.end()) {
            entry = it->second;
            // Out of the table first, so that a second close of the same value
            // fails while this one runs.
            t.live.erase(it);
        }
    }
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Close may block (a file flush, a printer) or use other handles, so it
    // runs outside the table lock.
    if (!entry->object->Close()) {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.live.emplace(Key(h), entry);
        return FALSE;
    }
    bool destroy;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        entry->closed = true;
        destroy = entry->pins == 0;
    }
    if (destroy) {
        delete entry->object;
        delete entry;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    Table& t = Handles();
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.live.find(Key(h));
        if (it != t.live.end()) {
            entry = it->second;
            ++entry->pins;
        }
    }
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const DWORD result = entry->object->Wait(milliseconds);
    bool destroy;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        destroy = --entry->pins == 0 && entry->closed;
    }
    if (destroy) {
        delete entry->object;
        delete entry;
    }
    return result;
}
