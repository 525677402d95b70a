#!/usr/bin/env bash
# The PPD the build wrote beside the programs (Zep7k1.ppd) passes Debian's
# cupstestppd, with every kind of error counted as one, in a CUPS root of
# the test's own that holds the filter the PPD names; cupstestppd's own
# reading of it lists the driver's options; the same check fails a PPD that
# lost a paper's printable area, or whose filter is not installed. The
# generator gives the same file again, also in a machine root whose
# developer switches would change the custom size range.
#
#   bash zep7k1_ppd.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"
ppd="$bin/Zep7k1.ppd"
gen="$bin/../tools/cups/zep7k1-ppdgen"

check "the build wrote $ppd" test -s "$ppd"
if ! command -v cupstestppd >/dev/null; then
    fail "no cupstestppd (Debian's cups-client; setup.sh installs it)"
    harness_summary
    exit
fi

# A CUPS root with the filter where Debian's CUPS looks for filters. The PPD
# is checked here, not the filter: a stand-in program will do.
croot="$work/cups"
mkdir -p "$croot/usr/lib/cups/filter"
printf '#!/bin/sh\nexit 0\n' >"$croot/usr/lib/cups/filter/zep7k1-cups-filter"
chmod 755 "$croot/usr/lib/cups/filter/zep7k1-cups-filter"

# testppd FILE [ROOT]: cupstestppd -W none -v, its output in out, exit in rc.
testppd() {
    out="$(cupstestppd -W none -R "${2:-$croot}" -v "$1" 2>&1)"
    rc=$?
    err=""
}

testppd "$ppd"
check "cupstestppd passes the PPD" test "$rc" -eq 0
[[ $rc -eq 0 ]] || echo "$out" >&2
out_has "NO ERRORS FOUND" "cupstestppd's verdict"
if [[ "$out" == *FAIL* ]]; then fail "a FAIL line"; else pass; fi

# cupstestppd's own parse of the options.
cupstestppd -vv -R "$croot" "$ppd" >"$work/listing" 2>&1
out=""
for o in PageSize PageRegion InputSlot MediaType Duplex Resolution Density TonerSaving TwinColor \
    ManualDuplex Watermark; do
    check "cupstestppd lists the option $o" grep -Eq "options\[[0-9]+\] = $o \(" "$work/listing"
done
check "and the custom page size" grep -q "ParamCustomPageSize Width" "$work/listing"
check "and the constraints" grep -q "consts\[[0-9]*\] = \*ManualDuplex True \*Duplex DuplexNoTumble" "$work/listing"

# The same check does fail a broken PPD: one paper without its printable
# area, and a filter that is not installed.
grep -v '^\*ImageableArea A5/' "$ppd" >"$work/no-area.ppd"
testppd "$work/no-area.ppd"
check "a paper without ImageableArea fails" test "$rc" -ne 0
out_has "A5" "the paper is named"
mkdir -p "$work/empty-root"
testppd "$ppd" "$work/empty-root"
check "a missing filter fails" test "$rc" -ne 0
out_has "zep7k1-cups-filter" "the filter is named"

# The generator: the same file again, whatever the machine root holds.
out=""
if [[ -x "$gen" ]]; then
    "$gen" "$work/again.ppd" >"$work/gen.out" 2>&1
    check "the generator runs" test $? -eq 0
    check "the same PPD again" cmp -s "$ppd" "$work/again.ppd"
    mkdir -p "$root/C/Users/Public/Documents"
    printf '[Debug]\nMaxPageWidth=3000\n' >"$root/C/Users/Public/Documents/Zep7k1.ini"
    "$gen" "$work/switched.ppd" >"$work/gen.out" 2>&1
    check "the generator runs in a root with switches" test $? -eq 0
    check "a developer switch changes nothing" cmp -s "$ppd" "$work/switched.ppd"
    "$gen" >"$work/gen.out" 2>&1
    check "no output file is a usage error" test $? -eq 2
    "$gen" "$work/no/such/folder/x.ppd" >"$work/gen.out" 2>&1
    check "an unwritable output fails" test $? -eq 1
    check "and leaves no file" test ! -e "$work/no/such/folder/x.ppd"
else
    fail "no generator at $gen"
fi

harness_summary
