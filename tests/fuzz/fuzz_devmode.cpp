// Arbitrary bytes as an application's device mode of exactly that size:
// merged into a fresh default record, copied into one, and used as the
// destination of a copy. Whatever the bytes, nothing is read or written
// outside the buffers and the merged record stays valid; a broken rule
// traps.
#include "common/devmode.h"
#include "common/paper.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool Bit(unsigned v) { return v == 0 || v == 1; }

// What the merge promises about its result.
void CheckValid(const ENVIRONMENT& e) {
    const DEVMODEW& d = e.dm;
    const PRIVDEVMODE& p = e.pdm;
    Check(d.dmSize == ENV_PUBLIC_SIZE && d.dmDriverExtra == ENV_PRIVATE_SIZE);
    Check(d.dmSpecVersion == ENV_SPEC_VERSION && d.dmDriverVersion == ENV_DRIVER_VERSION);
    Check(p.dwPrivDATA == PRIVDATA_SIGNATURE);
    Check(d.dmOrientation == 1 || d.dmOrientation == 2);
    if (d.dmPaperSize == 256)
        Check(d.dmPaperWidth > 0 && d.dmPaperLength > 0);
    else
        Check(Lib_FindPaperRow(Lib_GetPaperTable(), d.dmPaperSize, TRUE) >= 0);
    Check(d.dmScale >= 25 && d.dmScale <= 400);
    Check(d.dmCopies >= 1 && d.dmCopies <= 999);
    Check(d.dmDefaultSource == 4 || d.dmDefaultSource == 14);
    Check(d.dmPrintQuality == 600 && d.dmYResolution == 600);
    Check(d.dmColor == 1 && d.dmTTOption == 1);
    Check(Bit(static_cast<unsigned>(d.dmCollate)));
    Check(d.dmDuplex >= 1 && d.dmDuplex <= 3);
    Check((d.dmDuplex > 1) == (p.DuplexEnable == 1));
    Check(p.Duplex >= DMDUP_MANUAL && p.Duplex <= DMDUP_DUPLEX_WITH_BOOKLET_NO_REDUCTION);
    Check(LocateMediaType(static_cast<LONG>(d.dmMediaType)) != 0 || d.dmMediaType == 261);
    Check(p.NUP == 1 || p.NUP == 2 || p.NUP == 4 || p.NUP == 6 || p.NUP == 9 || p.NUP == 16);
    Check(p.NUPLayoutStyle >= 1 && p.NUPLayoutStyle <= 4 && p.NUPBorder <= 2);
    Check(p.Density >= 1 && p.Density <= 7);
    Check(p.ScaleRatio >= 25 && p.ScaleRatio <= 400 && (p.ScaleOption == 1 || p.ScaleOption == 2));
    Check(p.Copies >= 1 && p.Copies <= 999 && (p.Orientation == 1 || p.Orientation == 2));
    Check(p.WMBGApply == 1 || p.WMBGApply == 2);
    Check(Bit(p.WMBGEnable) && Bit(p.ReverseOrder) && Bit(p.TonerSaving) && Bit(p.Negative));
    Check(Bit(p.Collate) && Bit(p.CenterImage) && Bit(p.MonochromeType) && p.QualityMode <= 2);
    Check(Bit(p.TextAsBlack) && Bit(p.TwinColorEnable) && (p.Feeding == 1 || p.Feeding == 2));
    const WORD timeout = Env_GetWord(p.WaitTimeout);
    Check(timeout >= 60 && timeout <= 1800);
    Check(Bit(Env_GetWord(p.CollateType)));
    Check(p.BookletDivideSheets >= 1 && p.BookletDivideSheets <= 20);
    Check(Bit(p.BookletBinding) && Bit(p.BookletDivideMode) && Bit(p.Rotate180));
    Check(Bit(p.JobBuildEnable) && Bit(p.FixedPaperSize));
    // Never taken from the source.
    Check(p.SecuryEnable == 0 && p.SecuryMode == 0 && p.AccountingEnable == 0);
    Check(p.ActName[0] == 0 && p.ActPWD[0] == 0 && p.Reserved1290 == 7);
    // Texts stay terminated inside their fields.
    Check(p.wmName[63] == 0 && p.wmString[259] == 0 && p.ReservedText[32] == 0);
    Check(d.dmDeviceName[31] == 0 && d.dmFormName[31] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x20000) return 0;
    // An exact copy, so that reading one byte past the input is caught.
    std::vector<uint8_t> input(data, data + size);
    const auto* src = reinterpret_cast<const DEVMODEW*>(input.data());
    const DWORD cb = static_cast<DWORD>(size);

    alignas(8) ENVIRONMENT merged;
    SetDefaultDevMode(&merged, WSTR("Zep7k1"), size & 1);
    alignas(8) ENVIRONMENT defaults;
    std::memcpy(&defaults, &merged, sizeof defaults);
    const int rc = ValidateSetDevMode(&merged, size ? src : nullptr, cb);
    if (rc == 0) Check(std::memcmp(&merged, &defaults, sizeof merged) == 0);
    CheckValid(merged);

    // The merged record merged again is unchanged (but for the colour flag
    // that every merge sets, and an empty input did not).
    alignas(8) ENVIRONMENT again;
    std::memcpy(&again, &defaults, sizeof again);
    Check(ValidateSetDevMode(&again, &merged.dm, sizeof merged) == 1);
    merged.dm.dmFields |= DM_COLOR;
    Check(std::memcmp(&again, &merged, sizeof again) == 0);

    // Plain copy into a default record.
    alignas(8) ENVIRONMENT copy;
    std::memcpy(&copy, &defaults, sizeof copy);
    const int copied = ConvertDevmode(size ? src : nullptr, cb, &copy.dm, sizeof copy);
    Check(copied == -1 || (copied >= 0 && copied <= static_cast<int>(sizeof copy)));
    Check(copy.dm.dmSize == ENV_PUBLIC_SIZE && copy.dm.dmDriverExtra == ENV_PRIVATE_SIZE);
    MyCheckDevmodeVersion(size ? src : nullptr, cb);

    // The bytes as the destination of a copy: only the sizes they declare
    // within the buffer may be written.
    if (size) {
        std::vector<uint8_t> out(input);
        const int n = ConvertDevmode(&defaults.dm, sizeof defaults, reinterpret_cast<DEVMODEW*>(out.data()), cb);
        Check(n == -1 || (n >= 0 && static_cast<size_t>(n) <= size));
    }
    return 0;
}
