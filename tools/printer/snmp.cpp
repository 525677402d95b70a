// The simulated printer's SNMP agent: answers a GET of the capability
// object with its 64-byte bitmap, for SNMP v1 and v2c. Only what a GET needs
// is decoded (BER with definite lengths), always within the bytes received.
#include "printer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zprn {

namespace {

// .1.3.6.1.4.1.48215.2.1 as BER object identifier contents.
const uint8_t kCapabilityOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xF8, 0x57, 0x02, 0x01};

// Paper numbers of bits 0x1 ... 0x80 of bitmap bytes 0 to 6 (0 = unused bit).
const int kPaperBits[7][8] = {
    {1, 2, 3, 4, 5, 6, 7, 8},         {9, 10, 15, 16, 17, 12, 21, 23},       {24, 0, 20, 142, 18, 25, 22, 32},
    {28, 29, 26, 27, 33, 34, 130, 134}, {131, 30, 143, 156, 160, 31, 96, 142}, {132, 133, 135, 136, 137, 138, 11, 13},
    {139, 140, 141, 19, 128, 40, -1, -1}};
const int kFeatureBits[8] = {1, 2, 3, 4, 5, 7, 8, 9};

struct Tlv {
    uint8_t tag = 0;
    size_t start = 0, length = 0;  // contents
    size_t End() const { return start + length; }
};

// Reads one TLV at `at` within [at, end).
bool ReadTlv(const Bytes& b, size_t at, size_t end, Tlv* t) {
    if (at + 2 > end) return false;
    t->tag = b[at];
    size_t len = b[at + 1];
    size_t p = at + 2;
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 4 || p + n > end) return false;
        len = 0;
        for (size_t k = 0; k < n; ++k) len = (len << 8) | b[p + k];
        p += n;
    }
    if (len > end - p) return false;
    t->start = p;
    t->length = len;
    return true;
}

bool ReadInt(const Bytes& b, const Tlv& t, long* v) {
    if (t.tag != 0x02 || t.length == 0 || t.length > 4) return false;
    long x = (b[t.start] & 0x80) ? -1 : 0;
    for (size_t k = 0; k < t.length; ++k) x = (x << 8) | b[t.start + k];
    *v = x;
    return true;
}

void PutLength(Bytes& out, size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

Bytes Wrap(uint8_t tag, const Bytes& contents) {
    Bytes out{tag};
    PutLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Int(long v) {
    Bytes c;
    // Minimal two's complement, big-endian.
    for (int k = 3; k >= 0; --k) c.push_back(static_cast<uint8_t>(v >> (8 * k)));
    while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) c.erase(c.begin());
    return Wrap(0x02, c);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool IsCapabilityOid(const Bytes& b, const Tlv& oid) {
    const size_t n = sizeof kCapabilityOid;
    if (oid.length != n && oid.length != n + 1) return false;
    if (std::memcmp(b.data() + oid.start, kCapabilityOid, n) != 0) return false;
    return oid.length == n || b[oid.start + n] == 0;  // the object, or its instance ".0"
}

// The capability object's value: the bitmap, or the scenario's own bytes
// and type.
Bytes CapabilityValue(const Capability& cap, const Bytes& bitmap) {
    const uint8_t type = static_cast<uint8_t>(cap.snmpValueType);
    return Wrap(type, cap.snmpValueSet ? cap.snmpValue : bitmap);
}

}  // namespace

bool ParseSnmpValueType(const std::string& text, int* type) {
    static const std::pair<const char*, int> kNames[] = {
        {"octet", 0x04}, {"integer", 0x02}, {"null", 0x05}, {"oid", 0x06}, {"opaque", 0x44}, {"counter", 0x41},
    };
    for (auto [name, tag] : kNames)
        if (text == name) return *type = tag, true;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end || v < 0 || v > 0xFF) return false;
    *type = static_cast<int>(v);
    return true;
}

Bytes BuildCapabilityBitmap(const Capability& cap) {
    Bytes m(64, 0);
    auto has = [](const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
    for (int byte = 0; byte < 7; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            if (kPaperBits[byte][bit] >= 0 && has(cap.paper, kPaperBits[byte][bit]))
                m[static_cast<size_t>(byte)] |= static_cast<uint8_t>(1u << bit);
    for (int media : cap.media)
        if (media >= 0 && media < 28) m[7 + static_cast<size_t>(media / 8)] |= static_cast<uint8_t>(1u << (media % 8));
    const int trays = cap.tray.empty() ? 0 : std::clamp(cap.tray[0], 0, 5);
    for (int k = 0; k < trays; ++k) m[12] |= static_cast<uint8_t>(1u << k);
    if (has(cap.accessory, 1)) m[13] |= 0x01;
    for (int bit = 0; bit < 8; ++bit)
        if (has(cap.feature, kFeatureBits[bit])) m[14] |= static_cast<uint8_t>(1u << bit);
    return m;
}

bool SnmpAnswer(const Bytes& req, const Scenario& sc, ReplyFault fault, Bytes* response) {
    if (fault == ReplyFault::None) return false;
    Tlv msg, ver, comm, pdu, id, es, ei, list;
    if (!ReadTlv(req, 0, req.size(), &msg) || msg.tag != 0x30) return false;
    if (!ReadTlv(req, msg.start, msg.End(), &ver) || !ReadTlv(req, ver.End(), msg.End(), &comm) || comm.tag != 0x04 ||
        !ReadTlv(req, comm.End(), msg.End(), &pdu) || pdu.tag != 0xA0)
        return false;
    long version = 0, requestId = 0, dummy = 0;
    if (!ReadInt(req, ver, &version) || (version != 0 && version != 1)) return false;
    const std::string community(req.begin() + static_cast<long>(comm.start), req.begin() + static_cast<long>(comm.End()));
    if (community != sc.cap.community) return false;  // an agent stays silent on a wrong community
    if (!ReadTlv(req, pdu.start, pdu.End(), &id) || !ReadInt(req, id, &requestId) ||
        !ReadTlv(req, id.End(), pdu.End(), &es) || !ReadInt(req, es, &dummy) ||
        !ReadTlv(req, es.End(), pdu.End(), &ei) || !ReadInt(req, ei, &dummy) ||
        !ReadTlv(req, ei.End(), pdu.End(), &list) || list.tag != 0x30)
        return false;

    Bytes bitmap = BuildCapabilityBitmap(sc.cap);
    if (fault == ReplyFault::Truncated) bitmap.resize(std::min(bitmap.size(), static_cast<size_t>(sc.faults.truncateTo)));
    Bytes binds;
    long errorStatus = 0, errorIndex = 0;
    int index = 0;
    for (size_t at = list.start; at < list.End();) {
        Tlv vb, oid, val;
        if (!ReadTlv(req, at, list.End(), &vb) || vb.tag != 0x30 || !ReadTlv(req, vb.start, vb.End(), &oid) ||
            oid.tag != 0x06 || !ReadTlv(req, oid.End(), vb.End(), &val))
            return false;
        ++index;
        const Bytes oidEnc = Wrap(0x06, Bytes(req.begin() + static_cast<long>(oid.start), req.begin() + static_cast<long>(oid.End())));
        Bytes value;
        if (IsCapabilityOid(req, oid)) {
            value = fault == ReplyFault::WrongType ? Int(64) : CapabilityValue(sc.cap, bitmap);
        } else if (version == 1) {
            value = {0x80, 0x00};  // noSuchObject
        } else {
            value = {0x05, 0x00};  // NULL, with the error below
            if (errorStatus == 0) errorStatus = 2, errorIndex = index;  // noSuchName
        }
        binds = Cat({binds, Wrap(0x30, Cat({oidEnc, value}))});
        at = vb.End();
    }
    const Bytes body = Cat({Int(requestId), Int(errorStatus), Int(errorIndex), Wrap(0x30, binds)});
    *response = Wrap(0x30, Cat({Int(version), Wrap(0x04, Bytes(community.begin(), community.end())), Wrap(0xA2, body)}));
    return true;
}

}  // namespace zprn
