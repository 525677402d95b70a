#!/usr/bin/env bash
# zep7k1 properties without a display: help, wrong command lines, a missing
# printer, and one clear line when there is no display, with the printer's
# settings left as they were.
#
#   bash zep7k1_properties.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"

for h in --help -h; do
    expect 0 "properties $h" properties "$h"
    out_has "usage: zep7k1 properties" "properties $h"
done
expect 2 "properties with an argument" properties extra
err_has "unexpected argument 'extra'" "properties with an argument"
expect 2 "properties --printer without a value" properties --printer
expect 2 "properties with an unknown option" properties --bogus

# No printer at all, then no such printer.
expect 1 "properties without a default printer" properties
err_has "no default printer" "properties without a default printer"
expect 1 "properties of a missing printer" properties --printer Nowhere
err_has "no printer named 'Nowhere'" "properties of a missing printer"

expect 0 "printer add" printer add Office --port NUL --default
touch "$work/mark"
sleep 0.01
out="$(env -u DISPLAY -u WAYLAND_DISPLAY "$tool" properties 2>"$work/stderr")"
rc=$?
err="$(cat "$work/stderr")"
if [[ $rc -eq 1 ]]; then pass; else fail "properties without a display: exit $rc, wanted 1"; fi
if [[ "$err" == "zep7k1: properties: no display"* && $(printf '%s\n' "$err" | wc -l) -eq 1 ]]; then pass; else
    fail "properties without a display: stderr is '$err'"
fi
changed="$(find "$root" -type f -newer "$work/mark" 2>/dev/null)"
if [[ -z "$changed" ]]; then pass; else fail "properties without a display changed: $changed"; fi

harness_summary
