// Fuzz target: the SNMP capability value decoder. The first byte is the
// value's type, the rest its bytes (a buffer of exactly their size). Only an
// OCTET STRING of 64 bytes is decoded; the bitmap gives at most the numbers
// its bits name.
#include "cap.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    std::vector<BYTE> bytes(data + 1, data + size);
    AsnAny value{};
    value.asnType = data[0];
    if (data[0] == ASN_OCTETSTRING || data[0] == ASN_OPAQUE || data[0] == ASN_IPADDRESS) {
        value.asnValue.string.stream = bytes.empty() ? nullptr : bytes.data();
        value.asnValue.string.length = static_cast<UINT>(bytes.size());
    } else {
        value.asnValue.number = bytes.size() >= 4 ? static_cast<AsnInteger32>(bytes[0] | (bytes[1] << 8)) : 0;
    }
    static CAP_RECORD record;
    const int ok = Cap_DecodeNETValue(&value, &record);
    if (ok != (data[0] == ASN_OCTETSTRING && bytes.size() == CAP_NET_VALUE_SIZE)) std::abort();
    if (ok) {
        if (record.count[CAP_KEY_PAPER] > 54 || record.count[CAP_KEY_MEDIATYPE] > 28 || record.count[CAP_KEY_TRAY] != 1 ||
            record.count[CAP_KEY_ACCESSORY] > 1 || record.count[CAP_KEY_FEATURE] > 8)
            std::abort();
        if (record.numbers[CAP_KEY_TRAY][0] < 1 || record.numbers[CAP_KEY_TRAY][0] > 5) std::abort();
    }
    return 0;
}
