#!/usr/bin/env bash
# zep7k1 printer set / show: a user's stored settings of a printer, checked
# as a print checks them and taken by a print without options (the decoded
# jobs compared).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/harness.sh" "$@"
source "$here/lib/jobs.sh"

expect 0 "add the printer" printer add P --port FILE: --default

# --- printer set: what it refuses ---
while IFS='|' read -r code what message args; do
    # shellcheck disable=SC2086
    expect "$code" "printer set $what" printer set $args
    err_has "$message" "printer set $what"
done <<'EOF'
2|without settings|missing settings|P
2|without a printer|missing printer name|--copies 2
1|of an unknown printer|no printer named 'Q'|Q --copies 2
2|an unknown option|'--colour' is no setting of 'zep7k1 print'|P --colour red
2|where the job goes|'--out' is no setting of 'zep7k1 print'|P --out x.prn
2|a bad paper|bad --paper 'A3'|P --paper A3
2|too many copies|bad --copies '1000'|P --copies 1000
2|a tray the driver lacks|bad --tray 'side'|P --tray side
2|a bad page list|bad --pages '3-1'|P --pages 3-1
2|a missing value|option '--nup' needs a value|P --nup
2|unset of an unknown option|'bogus' is no setting|P --unset bogus
EOF
run printer show P
out_has "no stored settings for printer 'P'" "nothing stored after refused settings"

# --- stored settings: a print without options takes them ---
stored=(--paper Letter --copies 2 --collate --duplex long --nup 2 --density 6 --toner-save --tray main)
expect 0 "printer set" printer set P "${stored[@]}"
out_has "8 setting(s) stored for printer 'P'" "printer set"
run printer show P
for s in "--paper Letter" "--copies 2" "--collate on" "--duplex long" "--tray main"; do
    check "printer show lists $s" grep -qE "^${s% *} +${s#* }\$" <<<"$out"
done
decoded stored "$work/three.zds"
decoded explicit "${stored[@]}" "$work/three.zds"
check "a print without options has the stored settings" \
    [ "$(job_shape "$work/stored/report.json")" == "$(job_shape "$work/explicit/report.json")" ]
decoded plain --paper A4 "$work/three.zds"
check "and they are settings that change the job" \
    [ "$(job_shape "$work/stored/report.json")" != "$(job_shape "$work/plain/report.json")" ]
check "stored copies, collated, two-up, two-sided: 2 copies of 2 sheet sides" \
    [ "$(field "$work/stored/report.json" 'len(j["pages"])')" == 4 ]
# The command line wins; --no-FLAG drops a stored flag.
decoded over --copies 1 --no-collate --nup 1 --no-toner-save "$work/three.zds"
expect 0 "reset" printer set P --reset
decoded overx --paper Letter --copies 1 --duplex long --density 6 --tray main "$work/three.zds"
check "options on the command line over the stored ones" \
    [ "$(job_shape "$work/over/report.json")" == "$(job_shape "$work/overx/report.json")" ]
# Stored settings that exclude each other: the later one stays.
expect 0 "store a scale" printer set P --scale 50 --duplex long --collate --copies 2
expect 0 "then a fit" printer set P --fit-to A4
run printer show P
check "--fit-to replaced --scale" [ "$(grep -c -- '--scale' <<<"$out")" == 0 ]
out_has "--fit-to" "printer show after --fit-to"
expect 0 "print with a stored fit and a given scale" print --out "$work/scale.prn" --scale 50 "$work/three.zds"
expect 0 "unset and no-flag" printer set P --unset fit-to --no-collate --unset=--copies
run printer show P
check "unset settings are gone" [ "$(grep -c -- '--fit-to\|--collate\|--copies' <<<"$out")" == 0 ]
out_has "--duplex" "the others stay"
expect 0 "reset" printer set P --reset
run printer show P
out_has "no stored settings" "after --reset"
# Settings are the user's own.
expect 0 "set copies" printer set P --copies 3
ls "$root"/C/Users/*/AppData/Roaming/Zep7k1/printers.ini >/dev/null 2>&1
check "kept in the user's settings file" [ $? -eq 0 ]
expect 0 "reset again" printer set P --reset

harness_summary
