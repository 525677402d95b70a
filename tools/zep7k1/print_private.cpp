// zep7k1 print: the driver's private settings, written into the device mode
// its interface library handed out, and read back after its merge. See
// print_private.h for why this is the application's one place that knows
// the private part.
#include "print_private.h"

#include "common/devmode.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace zcli {

namespace {

// Limits of the watermark fields (characters, no terminator).
constexpr size_t kNameMax = 63;
// One less than the 260 characters RefusedLayout reads back into, as kNameMax is one less than its
// 64, so a text cut to the limit still ends in a zero.
constexpr size_t kStringMax = 259;

// The private duplex mode of an option.
WORD PrivateDuplex(DuplexMode m) {
    // Both callers deal with Off before they ask, so its case here just completes the switch; it
    // would give the same value as LongEdge.
    switch (m) {
        case DuplexMode::ShortEdge: return DMDUP_DUPLEX_CALENDER;
        case DuplexMode::Manual: return DMDUP_MANUAL;
        case DuplexMode::LongEdge:
        case DuplexMode::Off: break;
    }
    return DMDUP_DUPLEX_BOOKLET;
}

// The device mode as the driver's record, copied out (the bytes may sit at
// any address); null when it is not the driver's own.
std::unique_ptr<ENVIRONMENT> Read(const std::vector<BYTE>& devmode) {
    // Tested before the copy, because a shorter vector would be read past its end. Bytes beyond
    // ENV_SIZE are accepted and ignored.
    if (devmode.size() < ENV_SIZE) return nullptr;
    auto env = std::make_unique<ENVIRONMENT>();
    std::memcpy(env.get(), devmode.data(), ENV_SIZE);
    // Both sizes and the signature must match before a private field is used: another driver's
    // record could be long enough and still hold quite different fields at these offsets.
    if (env->dm.dmSize != ENV_PUBLIC_SIZE || env->dm.dmDriverExtra != ENV_PRIVATE_SIZE ||
        env->pdm.dwPrivDATA != PRIVDATA_SIGNATURE)
        return nullptr;
    return env;
}

void SetLayout(const LayoutRequest& r, PRIVDEVMODE& p) {
    // Fields of options that were not given are left alone, so they keep the values the driver
    // handed out.
    if (r.reverse) p.ReverseOrder = 1;
    if (r.duplex) {
        if (*r.duplex == DuplexMode::Off) {
            // Off clears the switch but leaves the old Duplex value in place, which is why
            // RefusedLayout compares just DuplexEnable for Off.
            p.DuplexEnable = 0;
        } else {
            p.DuplexEnable = 1;
            p.Duplex = PrivateDuplex(*r.duplex);
        }
    }
    if (r.nup) p.NUP = *r.nup;
    if (r.nupBorder) p.NUPBorder = *r.nupBorder;
    if (r.nupOrder) p.NUPLayoutStyle = *r.nupOrder;
    if (r.watermark) {
        p.WMBGEnable = r.wmImage;
        p.WMBGApply = 1;
        // The copies below write no terminator, so the old text has to go first: "DRAFT" copied
        // over "CONFIDENTIAL" would otherwise read "DRAFTDENTIAL".
        std::memset(p.wmName, 0, sizeof p.wmName);
        std::memset(p.wmString, 0, sizeof p.wmString);
        // Bounded when read: name <= 63, text <= 259 characters.
        std::memcpy(p.wmName, r.wmName.data(), std::min(r.wmName.size(), kNameMax) * sizeof(char16_t));
        std::memcpy(p.wmString, r.wmString.data(), std::min(r.wmString.size(), kStringMax) * sizeof(char16_t));
    }
}

// Mirrors SetLayout field by field, so a value changed there has to change here too, or a setting
// the driver kept is reported as refused.
std::string RefusedLayout(const LayoutRequest& r, const PRIVDEVMODE& p) {
    std::string out;
    auto add = [&](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    if (r.reverse && p.ReverseOrder != 1) add("--reverse");
    if (r.duplex) {
        const bool off = *r.duplex == DuplexMode::Off;
        if (off ? (p.DuplexEnable != 0) : (p.DuplexEnable != 1 || p.Duplex != PrivateDuplex(*r.duplex)))
            add("--duplex");
    }
    if (r.nup && p.NUP != *r.nup) add("--nup");
    if (r.nupBorder && p.NUPBorder != *r.nupBorder) add("--nup-border");
    if (r.nupOrder && p.NUPLayoutStyle != *r.nupOrder) add("--nup-order");
    if (r.watermark) {
        WCHAR name[64] = {}, text[260] = {};
        std::memcpy(name, p.wmName, sizeof p.wmName);
        std::memcpy(text, p.wmString, sizeof p.wmString);
        // The arrays may come back filled to the last character, so their ends are forced before
        // they are compared as strings. The whole requested strings are compared: one that
        // SetLayout had to cut counts as refused.
        name[63] = 0;
        text[259] = 0;
        if (p.WMBGEnable != r.wmImage || r.wmName != name || r.wmString != text) add("--watermark");
    }
    return out;
}

}  // namespace

bool SetPrivateSettings(const Request& r, std::vector<BYTE>* devmode) {
    std::unique_ptr<ENVIRONMENT> env = Read(*devmode);
    if (!env) return false;
    PRIVDEVMODE& p = env->pdm;
    // The driver keeps a private copy of these public settings too.
    if (r.orientation) p.Orientation = static_cast<WORD>(*r.orientation);
    if (r.copies) p.Copies = static_cast<WORD>(*r.copies);
    if (r.collate) p.Collate = 1;
    // --scale and --fit-to share ScaleOption, 2 for a ratio and 1 for a fit. With both set, the
    // later block leaves 1 and RefusedPrivate would name --scale.
    if (r.scale) {
        p.ScaleRatio = *r.scale;
        p.ScaleOption = 2;
    }
    if (r.fitTo) {
        p.ScaleOption = 1;
        p.ScaleToPage = static_cast<WORD>(*r.fitTo);
    }
    if (r.density) p.Density = *r.density;
    if (r.tonerSave) p.TonerSaving = 1;
    if (r.negative) p.Negative = 1;
    if (r.twinColour) p.TwinColorEnable = *r.twinColour;
    if (r.quality) p.QualityMode = *r.quality;
    SetLayout(r.layout, p);
    // Read() gave a copy, so nothing changes in the caller's bytes until here, and then just the
    // private part; the public part stays as it was passed in.
    std::memcpy(devmode->data() + ENV_PUBLIC_SIZE, &env->pdm, ENV_PRIVATE_SIZE);
    return true;
}

std::string RefusedPrivate(const Request& r, const std::vector<BYTE>& devmode) {
    std::unique_ptr<ENVIRONMENT> env = Read(devmode);
    if (!env) return "the driver's private settings";
    const PRIVDEVMODE& p = env->pdm;
    std::string out;
    auto add = [&](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    if (r.orientation && p.Orientation != static_cast<WORD>(*r.orientation)) add("--orientation");
    if (r.copies && p.Copies != static_cast<WORD>(*r.copies)) add("--copies");
    if (r.collate && p.Collate != 1) add("--collate");
    if (r.scale && (p.ScaleRatio != *r.scale || p.ScaleOption != 2)) add("--scale");
    if (r.fitTo && (p.ScaleOption != 1 || p.ScaleToPage != static_cast<WORD>(*r.fitTo))) add("--fit-to");
    if (r.density && p.Density != *r.density) add("--density");
    if (r.tonerSave && p.TonerSaving != 1) add("--toner-save");
    if (r.negative && p.Negative != 1) add("--negative");
    if (r.twinColour && p.TwinColorEnable != *r.twinColour) add("--twin-colour");
    if (r.quality && p.QualityMode != *r.quality) add("--quality");
    // The layout's names come back already joined with commas, so they go in as one item; an empty
    // result must not be added, or it would leave a stray comma.
    if (std::string more = RefusedLayout(r.layout, p); !more.empty()) add(more);
    return out;
}

}  // namespace zcli
