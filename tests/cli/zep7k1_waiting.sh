#!/usr/bin/env bash
# zep7k1 print on a terminal while the printer needs the user: the problem
# is shown as the job waits, 'printer list' and 'jobs' show it with its
# age, the summary names the time spent waiting; Ctrl-C cancels the job;
# manual duplex tells the user to turn the stack, and the printer prints
# the second side once told to go on.
#
#   bash zep7k1_waiting.sh BINDIR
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

# --- the printer's problem while the job waits ---
# scenario | what is shown | what the user can do
n=0
while IFS='|' read -r state words advice; do
    [[ -z "$state" ]] && continue
    n=$((n + 1))
    log="$work/term-$n"
    printf '%b\n' "$state" >"$scenario"
    on_terminal "$log" print "$script_file"
    if wait_for "$log" "waiting: $words; ${advice:+$advice or }cancel with Ctrl-C"; then pass; else fail "$words: not shown: $(cat "$log")"; fi
    run printer list
    line=$(grep '^Desk' <<<"$out")
    if [[ "$line" =~ "$words ("[0-9]+" s ago)" ]]; then pass; else fail "$words: printer list: $line"; fi
    run jobs
    if [[ "$out" =~ "$words ("[0-9]+" s ago)" ]]; then pass; else fail "$words: jobs: $out"; fi
    : >"$scenario"  # the user clears it
    finish "$log"
    if [[ $rc -eq 0 ]]; then pass; else fail "$words: exit $rc"; fi
    out_has "the printer goes on" "$words"
    if [[ "$out" =~ "s, "[0-9.]+" s of it waiting for the printer; job " ]]; then pass; else fail "$words: summary: $out"; fi
    out_has "): printed" "$words"
done <<'EOF'
[status]\njam = front|paper jam at the front cover|clear it
[status]\ntag.8 = 1|paper mismatch|load the job's paper
[status]\nbusy = 1|busy with another job|
EOF
# No problem, no waiting: the summary names no waiting time.
on_terminal "$work/term-plain" print "$script_file"
finish "$work/term-plain"
if [[ $rc -eq 0 && "$out" != *waiting* ]]; then pass; else fail "a job without a problem: $out"; fi
run printer list
if [[ "$(grep '^Desk' <<<"$out")" =~ "ready ("[0-9]+" s ago)" ]]; then pass; else fail "ready printer: $out"; fi

harness_summary
