// Fuzz target: the USB capability reply decoder. The input is the reply, in
// a buffer of exactly its size so that a read past it is seen. A usable
// reply must hold its whole entry table; no key gets more numbers than the
// record holds, and only the ten keyed entries are decoded.
#include "cap.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::vector<BYTE> reply(data, data + size);
    static CAP_RECORD record;
    const int ok = Cap_DecodeUSBReply(reply.empty() ? nullptr : reply.data(), static_cast<DWORD>(reply.size()), &record);
    if (ok) {
        if (size <= 6) std::abort();
        const size_t entries = static_cast<size_t>(data[4] | (data[5] << 8));
        if (6 + 8 * entries > size || (data[2] | (data[3] << 8)) != 20) std::abort();
    }
    for (int k = 0; k < CAP_KEY_COUNT; ++k) {
        if (record.count[k] < 0 || record.count[k] > CAP_MAX_NUMBERS) std::abort();
        if (!ok && (record.present[k] || record.count[k])) std::abort();
    }
    return 0;
}
