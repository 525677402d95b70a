#!/usr/bin/env bash
# zep7k1 print interrupted: Ctrl-C on its terminal while the job waits for
# the printer cancels the job cleanly (the printer gets the cancel, the
# queue is empty). Manual duplex: the user is told to turn the stack and
# what comes next, and the printer prints the second side once told to go on.
#
#   bash zep7k1_interrupt.sh BINDIR
set -u

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/harness.sh" "$@"
source "$here/lib/terminal.sh"
addr="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$(($$ % 250 + 1))"
start_desk

# --- Ctrl-C while the job waits cancels it cleanly ---
printf '[status]\njam = front\n' >"$scenario"
jobs_before=$(ls "$work/out-usb" | wc -l)
on_terminal "$work/term-int" print "$script_file"
if wait_for "$work/term-int" "waiting: paper jam"; then pass; else fail "jam before Ctrl-C not shown"; fi
printf '\003' >&"$kbd"  # Ctrl-C
finish "$work/term-int"
if [[ $rc -eq 130 ]]; then pass; else fail "Ctrl-C: exit $rc, wanted 130"; fi
out_has "interrupted; cancelling job" "Ctrl-C"
run jobs
if [[ "$out" == "no jobs" ]]; then pass; else fail "Ctrl-C: the job stays: $out"; fi
: >"$scenario"
last=$(ls -d "$work/out-usb"/job-* | sort | tail -n 1)
wait_for "$last/report.json" '"' || true
if [[ $(ls "$work/out-usb" | wc -l) -gt $jobs_before ]] && grep -q '"cancel"' "$last/report.json"; then
    pass
else
    fail "Ctrl-C: the printer got no cancel sequence"
fi

# --- manual duplex: told what to do, the printer waits for the turned stack ---
printf '[duplex]\nwait_for_continue = 1\n' >"$work/duplex.ini"
start_printer tcp --tcp "$addr" --scenario "$work/duplex.ini" || exit 1
expect 0 "add the network printer" printer add Net --port "IP_$addr"
"$tool" print --printer Net --duplex manual "$four" >"$work/duplex-out" 2>"$work/duplex-err" &
dpid=$!
waiting=no
for _ in $(seq 300); do
    if "$printer_prog" --tell "$work/ctl-tcp" stats | grep -q 'waiting=1'; then waiting=yes; break; fi
    sleep 0.05
done
if [[ $waiting == yes ]]; then pass; else fail "manual duplex: the printer did not wait for the stack"; fi
# Told before the second feed: turn the stack, and what comes next.
if wait_for "$work/duplex-out" "Continue on the printer"; then pass; else fail "manual duplex: no guidance"; fi
check "manual duplex: turn the stack" grep -q "turn it over" "$work/duplex-out"
check "manual duplex: the job still runs" kill -0 "$dpid"
check "tell continue" bash -c "'$printer_prog' --tell '$work/ctl-tcp' continue >/dev/null"
wait "$dpid"
rc=$?
out="$(cat "$work/duplex-out")"
err="$(cat "$work/duplex-err")"
if [[ $rc -eq 0 ]]; then pass; else fail "manual duplex: exit $rc"; fi
out_has "): printed" "manual duplex"
job="$work/out-tcp/job-0001"
wait_for "$job/report.json" '"' || true
check "manual duplex: four pages" test -s "$job/page-0004.png"
check "manual duplex: second feed after continue" grep -q '"continued": *true' "$job/printer.json"
check "a wrong control command is refused" bash -c "! '$printer_prog' --tell '$work/ctl-tcp' turn >/dev/null"

harness_summary
