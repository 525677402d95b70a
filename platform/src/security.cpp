// Security descriptors from descriptor strings (see win32/security.h).
//
// Windows checks a file's DACL; here a descriptor becomes the permission bits
// of the file or folder it creates: the owner's entries give the user bits,
// everyone's entries the group and other bits. The system and the
// administrators (root) pass every check on this system, so their entries
// add nothing.
#include "win32/security.h"

#include "security_internal.h"
#include "win32/kernel.h"

#include <cstring>
#include <string>

namespace zplat {
namespace {

constexpr char kMagic[8] = {'z', 'p', 'S', 'D', 'v', '1', 0, 0};

struct Descriptor {
    char magic[8];
    mode_t mode;
};

// Rights text -> read (4), write (2), execute (1); -1 when not understood.
int Rights(const std::u16string& r) {
    int bits = 0;
    if (r.empty() || r.size() % 2 != 0) return -1;
    for (size_t i = 0; i < r.size(); i += 2) {
        const std::u16string two = r.substr(i, 2);
        if (two == u"FA" || two == u"GA")
            bits |= 7;
        else if (two == u"FR" || two == u"GR")
            bits |= 4;
        else if (two == u"FW" || two == u"GW")
            bits |= 2;
        else if (two == u"FX" || two == u"GX")
            bits |= 1;
        else
            return -1;
    }
    return bits;
}

// One entry "A;flags;rights;;;trustee" (without parentheses) added to *mode.
bool AddEntry(const std::u16string& entry, mode_t* mode) {
    std::u16string fields[6];
    size_t n = 0, start = 0;
    for (size_t i = 0; i <= entry.size(); ++i) {
        if (i == entry.size() || entry[i] == u';') {
            if (n == 6) return false;
            fields[n++] = entry.substr(start, i - start);
            start = i + 1;
        }
    }
    if (n != 6 || fields[0] != u"A" || !fields[3].empty() || !fields[4].empty()) return false;
    const int bits = Rights(fields[2]);
    if (bits < 0) return false;
    const std::u16string& who = fields[5];
    if (who == u"OW" || who == u"CO") {
        *mode |= static_cast<mode_t>(bits << 6);
    } else if (who == u"WD" || who == u"BU" || who == u"AU") {
        *mode |= static_cast<mode_t>((bits << 3) | bits);
    } else if (who != u"SY" && who != u"BA") {
        return false;
    }
    return true;
}

bool Parse(const std::u16string& text, mode_t* mode) {
    if (text.rfind(u"D:", 0) != 0) return false;
    size_t at = 2;
    while (at < text.size() && text[at] != u'(') {
        if (text.compare(at, 2, u"AI") == 0 || text.compare(at, 2, u"AR") == 0)
            at += 2;
        else if (text[at] == u'P')
            ++at;
        else
            return false;
    }
    *mode = 0;
    while (at < text.size()) {
        if (text[at] != u'(') return false;
        const size_t end = text.find(u')', at);
        if (end == std::u16string::npos || !AddEntry(text.substr(at + 1, end - at - 1), mode)) return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

bool DescriptorMode(LPCVOID descriptor, mode_t* mode) {
    if (!descriptor) return false;
    const auto* d = static_cast<const Descriptor*>(descriptor);
    if (std::memcmp(d->magic, kMagic, sizeof kMagic) != 0) return false;
    *mode = d->mode;
    return true;
}

}  // namespace zplat

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* out,
                                                          ULONG* size) {
    if (out) *out = nullptr;
    mode_t mode = 0;
    if (!text || !out || revision != SDDL_REVISION_1 || !zplat::Parse(text, &mode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* d = static_cast<zplat::Descriptor*>(LocalAlloc(LPTR, sizeof(zplat::Descriptor)));
    if (!d) return FALSE;
    std::memcpy(d->magic, zplat::kMagic, sizeof zplat::kMagic);
    d->mode = mode;
    *out = d;
    if (size) *size = sizeof(zplat::Descriptor);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
