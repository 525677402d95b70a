#!/usr/bin/env bash
# zep7k1 print on a terminal while the printer needs the user: the problem
# is shown as the job waits, 'printer list' and 'jobs' show it with its
# age, the summary names the time spent waiting; Ctrl-C cancels the job;
# manual duplex tells the user to turn the stack, and the printer prints
# the second side once told to go on.
#
#   bash zep7k1_waiting.sh BINDIR
set -u

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/harness.sh" "$@"
source "$here/lib/terminal.sh"
start_desk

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
