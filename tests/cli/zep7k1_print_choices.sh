#!/usr/bin/env bash
# zep7k1 print holds papers, trays, media and copies to what the printer's
# driver offers (DeviceCapabilitiesW): a value outside them is a usage error
# that names the driver's choices, and no job starts; a value inside them
# reaches the job's page headers.
#
#   bash zep7k1_print_choices.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"

usage_error() {  # usage_error DESCRIPTION CHOICES ARGS...: exit 2, the driver's choices named
    local what=$1 choices=$2
    shift 2
    expect 2 "$what" print "$@"
    err_has "$choices" "$what"
    err_has "try 'zep7k1 print --help'" "$what"
    run jobs
    if [[ "$out" == "no jobs" ]]; then pass; else fail "$what: a job was left in the queue"; fi
}

expect 0 "add printer" printer add Null --port NUL --default

usage_error "unknown tray" "bad --tray 'side': the printer's trays are Manual Tray, Main Tray" \
    --test-page --out "$work/x.prn" --tray side
usage_error "unknown media" \
    "bad --media 'silk': the printer's media types are Thin, Plain, Laser, Thick, Bond, Post Card, Envelope" \
    --test-page --out "$work/x.prn" --media silk
check "nothing written for a refused option" test ! -e "$work/x.prn"

# Names as the driver gives them, whole or by their first word, any case.
expect 0 "tray and media by name" print --test-page --out "$work/a.prn" --png "$work/a" --tray MANUAL \
    --media "post card"
check "manual tray in the page header" grep -q '"tray":4,' "$work/a/report.json"
check "post card in the page header" grep -q '"media":5,' "$work/a/report.json"
expect 0 "the defaults" print --test-page --out "$work/b.prn" --png "$work/b"
check "main tray by default" grep -q '"tray":14,' "$work/b/report.json"
check "plain paper by default" grep -q '"media":8,' "$work/b/report.json"
expect 0 "main tray, thick" print --test-page --out "$work/c.prn" --png "$work/c" --tray "Main Tray" --media thick
check "main tray asked for" grep -q '"tray":14,' "$work/c/report.json"
check "thick media in the page header" grep -q '"media":' "$work/c/report.json"
if grep -q '"media":8,' "$work/c/report.json"; then fail "thick media printed as plain"; else pass; fi

# The options go through the driver's interface library: without it the
# printer's device mode can't be had, and print says so.
rm -f "$root/C/Windows/System32/spool/drivers/x64/3/Zep7k1ui.dll"
expect 1 "no interface library" print --test-page --out "$work/d.prn"
err_has "printer 'Null'" "no interface library"
err_has "installed by 'zep7k1 printer add'" "no interface library"

harness_summary
