#!/usr/bin/env bash
# zep7k1 print interrupted: Ctrl-C on its terminal while the job waits for
# the printer cancels the job cleanly (the printer gets the cancel, the
# queue is empty). Manual duplex: the user is told to turn the stack and
# what comes next, and the printer prints the second side once told to go on.
#
#   bash zep7k1_interrupt.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"
printer_prog="$bin/zep7k1-printer"
if ! command -v script >/dev/null; then
    echo "SKIPPED: no script(1) for a pseudo terminal"
    echo "0 passed, 0 failed (1 skipped)"
    exit 0
fi

usb="USB$(printf '%03d' $(($$ % 800 + 100)))"
addr="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$(($$ % 250 + 1))"
script_file="$work/one.txt"
printf 'page\nrect 10mm 10mm 50mm 30mm\n' >"$script_file"
four="$work/four.txt"
printf 'page\nrect 10mm 10mm 50mm 30mm\npage\nline 10mm 10mm 100mm 100mm\npage\npage\nrect 20mm 20mm 30mm 30mm\n' >"$four"

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
start_printer() {  # start_printer NAME ARGS...
    local name=$1
    shift
    "$printer_prog" "$@" --out "$work/out-$name" --control "$work/ctl-$name" >"$work/plog-$name" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^ready' "$work/plog-$name" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the simulated printer $name did not start" >&2
    return 1
}
# wait_for FILE TEXT: up to 15 s for TEXT to appear in FILE.
wait_for() {
    for _ in $(seq 300); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
# on_terminal LOG ARGS...: zep7k1 ARGS on a pseudo terminal, in the
# background; its terminal output goes to LOG, its pid to term_pid. What is
# written to the file descriptor kbd is typed on that terminal.
on_terminal() {
    local log=$1
    shift
    local cmd="'$tool'"
    for a in "$@"; do cmd+=" '$a'"; done
    mkfifo "$log.keys"
    script -qfec "$cmd" /dev/null <"$log.keys" >"$log" 2>&1 &
    term_pid=$!
    exec {kbd}>"$log.keys"
}
# finish LOG: waits for the terminal's command; its exit in rc, output in out.
finish() {
    wait "$term_pid"
    rc=$?
    exec {kbd}>&-
    out="$(tr -d '\r' <"$1")"
    err=""
}

scenario="$work/usb.ini"
: >"$scenario"
start_printer usb --usb "$usb" --scenario "$scenario" || exit 1
expect 0 "add the USB printer" printer add Desk --port "$usb" --default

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
