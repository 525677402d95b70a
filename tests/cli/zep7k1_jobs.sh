#!/usr/bin/env bash
# zep7k1 cancel by job id alone, of one printer or of all (--all), and
# zep7k1 jobs --completed: the finished jobs the spooler keeps, with how they
# ended and their pages.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/harness.sh" "$@"
source "$here/lib/jobs.sh"

expect 0 "add the printer" printer add P --port FILE: --default

# --- cancel and the finished jobs ---
expect 0 "a job written to a file" print --out "$work/done.prn" "$work/three.zds"
# A network printer nobody answers: its jobs fail and stay in the queue.
expect 0 "add a printer nobody answers" printer add Net --port IP_127.0.0.1
expect 0 "add another" printer add Other --port IP_127.0.0.1
# (On a clock 10 times faster: the port's retries before it gives up pass
# in a tenth.)
for p in Net Net Other; do
    ZEP7K1_CLOCK_SCALE=10 "$tool" print --printer "$p" "$work/three.zds" >/dev/null 2>&1
done
run jobs
mapfile -t ids < <(awk 'NR > 1 { print $1 }' <<<"$out")
check "three jobs wait in the queues" [ "${#ids[@]}" -eq 3 ]
expect 0 "cancel by job id alone" cancel "${ids[0]}"
out_has "cancelled job ${ids[0]} on printer 'Net'" "cancel by job id alone"
expect 1 "cancel it again" cancel "${ids[0]}"
err_has "no job ${ids[0]} in any printer's queue" "cancel it again"
expect 2 "a bad job id" cancel 0x1
expect 0 "cancel --all of a printer" cancel --all Other
out_has "cancelled job ${ids[2]} on printer 'Other'" "cancel --all Other"
run jobs
check "the other printer's job stays" [ "$(awk 'NR > 1 { print $1 }' <<<"$out")" == "${ids[1]}" ]
expect 1 "cancel --all of an unknown printer" cancel --all Nobody
expect 0 "cancel --all" cancel --all
out_has "cancelled job ${ids[1]} on printer 'Net'" "cancel --all"
run jobs
out_has "no jobs" "every queue empty"
expect 0 "cancel --all with nothing to cancel" cancel --all
out_has "no jobs to cancel" "cancel --all with nothing to cancel"

run jobs --completed
out_has "OUTCOME" "the finished jobs' header"
line_of() { grep -E "^$1 " <<<"$out"; }
check "a failed job removed stays a failed one" has "$(line_of "${ids[0]}")" "failed: "
check "its pages: none of 3 printed" has "$(line_of "${ids[0]}")" " 0/3 "
check "a job written to a file is completed, with its pages" \
    [ "$(grep -cE ' three.zds +completed +3 ' <<<"$out")" -eq 1 ]
run jobs --completed Other
check "one printer's finished jobs" [ "$(awk 'NR > 1' <<<"$out" | wc -l)" -eq 1 ]
out_has "Other" "one printer's finished jobs"
run jobs --completed Nobody
out_has "no finished jobs on printer 'Nobody'" "a printer without finished jobs"

harness_summary
