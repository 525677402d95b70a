// The private heap of a property-sheet record: a heap of its own, so that
// ending the sheet frees everything the sheet took in one step, whatever a
// page left behind.
#include "psui.h"

#include <mutex>
#include <new>
#include <vector>

namespace {

struct PrivateHeap {
    DWORD magic;
    std::mutex lock;
    std::vector<void*> blocks;
};
constexpr DWORD kHeapMagic = 0x50485549;  // "IUHP"

PrivateHeap* AsHeap(HANDLE heap) {
    auto* h = static_cast<PrivateHeap*>(heap);
    return h && h->magic == kHeapMagic ? h : nullptr;
}

}  // namespace

HANDLE PSUI_HeapCreate(SIZE_T initialBytes) {
    auto* h = new (std::nothrow) PrivateHeap;
    if (!h) return nullptr;
    h->magic = kHeapMagic;
    // The first block is taken at once, as the initial size of a heap is.
    try {
        h->blocks.reserve(8);
    } catch (...) {
        delete h;
        return nullptr;
    }
    (void)initialBytes;
    return h;
}

LPVOID PSUI_HeapAlloc(HANDLE heap, SIZE_T bytes) {
    PrivateHeap* h = AsHeap(heap);
    if (!h) return nullptr;
    void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes ? bytes : 1);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> guard(h->lock);
    try {
        h->blocks.push_back(p);
    } catch (...) {
        HeapFree(GetProcessHeap(), 0, p);
        return nullptr;
    }
    return p;
}

int PSUI_HeapBlocks(HANDLE heap) {
    PrivateHeap* h = AsHeap(heap);
    if (!h) return -1;
    std::lock_guard<std::mutex> guard(h->lock);
    return static_cast<int>(h->blocks.size());
}

void PSUI_HeapDestroy(HANDLE heap) {
    PrivateHeap* h = AsHeap(heap);
    if (!h) return;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        for (void* p : h->blocks) HeapFree(GetProcessHeap(), 0, p);
        h->blocks.clear();
        h->magic = 0;
    }
    delete h;
}
