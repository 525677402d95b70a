#!/usr/bin/env bash
# Command-line tests of zep7k1: help on every verb, printers added, listed
# and removed, jobs and cancel, and the exit codes (0 done, 1 failed, 2 a
# wrong command line). Runs the built program in a fresh machine root.
#
#   bash zep7k1_cli.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"

out_lacks() { if [[ "$out" != *"$1"* ]]; then pass; else fail "$2: stdout has '$1'"; fi; }
# A wrong command line: exit 2 and one line on stderr, naming the help to read.
usage_error() {
    local what=$1 hint=$2
    shift 2
    expect 2 "$what" "$@"
    if [[ "$err" == zep7k1:* && $(printf '%s\n' "$err" | wc -l) -eq 1 ]]; then pass; else fail "$what: not one 'zep7k1:' line"; fi
    err_has "try '$hint --help'" "$what"
}

# --- help ---
for h in --help -h; do
    expect 0 "zep7k1 $h" "$h"
    out_has "usage: zep7k1" "zep7k1 $h"
done
for verb in version demo printer "printer add" "printer list" "printer remove" jobs cancel; do
    for h in --help -h; do
        # shellcheck disable=SC2086
        expect 0 "$verb $h" $verb "$h"
        out_has "usage: zep7k1 $verb" "$verb $h"
    done
done

# --- version (the demo has its own test) ---
real_root="$(cd "$root" && pwd -P)"
expect 0 "version" version
if [[ "$out" =~ ^zep7k1\ [0-9]+\.[0-9]+ ]]; then pass; else fail "version: first line"; fi
out_has "machine root: $real_root" "version"
version_out="$out"
mkdir -p "$work/other"
other_real="$(cd "$work/other" && pwd -P)"
expect 0 "--root version" --root "$work/other" version
out_has "machine root: $other_real" "--root version"
expect 0 "--root= version" "--root=$work/other" version
out_has "machine root: $other_real" "--root= version"

# --- wrong command lines ---
usage_error "no verb" "zep7k1"
usage_error "unknown verb" "zep7k1" frobnicate
err_has "unknown verb 'frobnicate'" "unknown verb"
usage_error "unknown global option" "zep7k1" --bogus version
usage_error "--root without a folder" "zep7k1" --root
usage_error "version with an argument" "zep7k1 version" version extra
usage_error "demo with an option" "zep7k1 demo" demo --fast
usage_error "printer without action" "zep7k1 printer" printer
usage_error "printer unknown action" "zep7k1 printer" printer rename
usage_error "printer add without name" "zep7k1 printer add" printer add --port USB001
usage_error "printer add without port" "zep7k1 printer add" printer add Office
err_has "missing --port" "printer add without port"
usage_error "printer add --port without value" "zep7k1 printer add" printer add Office --port
usage_error "printer add bad port" "zep7k1 printer add" printer add Office --port LPT9
err_has "bad port 'LPT9'" "printer add bad port"
usage_error "printer add bad name" "zep7k1 printer add" printer add 'a,b' --port USB001
usage_error "printer add unknown option" "zep7k1 printer add" printer add Office --port USB001 --color
usage_error "printer list with an argument" "zep7k1 printer list" printer list extra
usage_error "printer remove without name" "zep7k1 printer remove" printer remove
usage_error "jobs with two printers" "zep7k1 jobs" jobs a b
usage_error "cancel without job id" "zep7k1 cancel" cancel Office
usage_error "cancel bad job id" "zep7k1 cancel" cancel Office abc
err_has "bad job id 'abc'" "cancel bad job id"
usage_error "cancel job id 0" "zep7k1 cancel" cancel Office 0
usage_error "cancel negative job id" "zep7k1 cancel" cancel Office -- -3
# A failed command line changes nothing.
expect 0 "printer list (empty)" printer list
out_has "no printers" "printer list (empty)"

# --- printers ---
expect 0 "printer add Office" printer add Office --port USB001 --default
out_has "added printer 'Office'" "printer add Office"
expect 0 "printer add Lab" printer add "Lab Printer" --port IP_127.0.0.1 --driver Zep7k1
expect 0 "printer list" printer list
out_has "Office (default)" "printer list"
out_has "Lab Printer" "printer list"
out_has "IP_127.0.0.1" "printer list"
out_has "USB001" "printer list"
out_has "Zep7k1" "printer list"
out_has "ready" "printer list"
expect 1 "printer add existing" printer add office --port USB002
err_has "exists already" "printer add existing"
expect 1 "printer add unknown driver" printer add Other --port USB002 --driver NoSuchDriver
err_has "driver 'NoSuchDriver' is not installed" "printer add unknown driver"
# Another root has printers of its own.
expect 0 "--root printer list" --root "$work/other" printer list
out_has "no printers" "--root printer list"

# --- jobs and cancel ---
expect 0 "jobs" jobs
out_has "no jobs" "jobs"
expect 0 "jobs Office" jobs Office
out_has "no jobs" "jobs Office"
expect 1 "jobs of a missing printer" jobs Nobody
err_has "no printer named 'Nobody'" "jobs of a missing printer"
expect 1 "cancel a missing job" cancel Office 42
err_has "no job 42" "cancel a missing job"
expect 1 "cancel on a missing printer" cancel Nobody 1
err_has "no printer named 'Nobody'" "cancel on a missing printer"

# --- remove ---
expect 0 "printer remove" printer remove "Lab Printer"
out_has "removed printer 'Lab Printer'" "printer remove"
expect 0 "printer list after remove" printer list
out_lacks "Lab Printer" "printer list after remove"
out_has "Office" "printer list after remove"
expect 1 "printer remove again" printer remove "Lab Printer"
err_has "no printer named 'Lab Printer'" "printer remove again"

harness_summary
