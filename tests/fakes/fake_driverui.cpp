// A stand-in for a driver's interface library that notes every call the
// platform makes to it, for tests of the spooler's and GDI's side: the
// printer events, DeviceCapabilitiesW and DocumentPropertiesW. A test loads
// it itself too (so that its notes outlive the platform's loads) and reads
// them through FakeUi_Calls.
#include "win32/types.h"
#include "win32/winddiui.h"

#include <algorithm>
#include <cstring>

extern "C" {

struct FAKEUI_CALL {
    char function[32];
    INT code;            // the event, capability index or mode
    HANDLE printer;      // the handle passed (null for events)
    char16_t name[64];   // the printer or device name passed
    bool input;          // an input device mode was passed
    bool output;         // an output buffer was passed
    DWORD oldAttributes, newAttributes;  // PRINTER_EVENT_ATTRIBUTES_CHANGED
};

constexpr int kFakeUiMaxCalls = 64;
static FAKEUI_CALL g_calls[kFakeUiMaxCalls];
static int g_count = 0;

static FAKEUI_CALL* Note(const char* function, INT code, HANDLE printer, const char16_t* name) {
    if (g_count >= kFakeUiMaxCalls) return nullptr;
    FAKEUI_CALL* c = &g_calls[g_count++];
    *c = FAKEUI_CALL{};
    std::strncpy(c->function, function, sizeof c->function - 1);
    c->code = code;
    c->printer = printer;
    for (int i = 0; name && name[i] && i < 63; ++i) c->name[i] = name[i];
    return c;
}

__attribute__((visibility("default"))) const FAKEUI_CALL* FakeUi_Calls(int* count) {
    *count = g_count;
    return g_calls;
}

__attribute__((visibility("default"))) void FakeUi_Clear() { g_count = 0; }

__attribute__((visibility("default"))) BOOL DrvPrinterEvent(LPWSTR name, INT event, DWORD, LPARAM lParam) {
    FAKEUI_CALL* c = Note("DrvPrinterEvent", event, nullptr, name);
    if (c && event == PRINTER_EVENT_ATTRIBUTES_CHANGED && lParam) {
        const auto* info = reinterpret_cast<const PRINTER_EVENT_ATTRIBUTES_INFO*>(lParam);
        c->oldAttributes = info->dwOldAttributes;
        c->newAttributes = info->dwNewAttributes;
    }
    return TRUE;
}

// Answers 3 for every index; a list of three WORDs 7, 8, 9 when given a
// buffer.
__attribute__((visibility("default"))) DWORD DrvDeviceCapabilities(HANDLE printer, PWSTR device, WORD index,
                                                                  PVOID output, DEVMODEW* devmode) {
    FAKEUI_CALL* c = Note("DrvDeviceCapabilities", index, printer, device);
    if (c) {
        c->input = devmode != nullptr;
        c->output = output != nullptr;
    }
    if (output) {
        const WORD list[3] = {7, 8, 9};
        std::memcpy(output, list, sizeof list);
    }
    return 3;
}

// Answers 300 for the size; with an output, IDOK after writing a public
// part with dmCopies 42.
__attribute__((visibility("default"))) LONG DrvDocumentProperties(HWND, HANDLE printer, LPWSTR device,
                                                                 DEVMODEW* output, DEVMODEW* input, DWORD mode) {
    FAKEUI_CALL* c = Note("DrvDocumentProperties", static_cast<INT>(mode), printer, device);
    if (c) {
        c->input = input != nullptr;
        c->output = output != nullptr;
    }
    if (mode == 0 || !output) return 300;
    std::memset(output, 0, sizeof(DEVMODEW));
    output->dmSize = sizeof(DEVMODEW);
    output->dmDriverExtra = 300 - sizeof(DEVMODEW);
    output->dmCopies = 42;
    return IDOK;
}

}  // extern "C"
