#!/usr/bin/env bash
# The CUPS backend against a private cupsd (lib/private_cupsd.sh) with the
# simulated printer on USB:
# - a jam holds the job (not the queue) with media-jam in the printer's
#   state reasons and the cancel sequence sent to the printer; cleared and
#   released, the job prints the rest, every page once;
# - cancel of a job that waits for a busy printer sends the printer the
#   cancel sequence;
# - a toner the printer reports low is shown (toner-low) and cleared.
#
#   bash zep7k1_cups_jam.sh BINDIR
set -u

lib="$(cd "$(dirname "$0")" && pwd)/lib"
source "$lib/harness.sh" "$@"
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
source "$lib/private_cupsd.sh"

# 2. A jam once the printer has the first page: the job is held, the queue
# is not stopped. The monitor asks for the status before every page, so the
# jam stops one of the pages after the first.
as_lp "$tool" print --printer zep7k1-cups --out "$pout/eight.prn" --pages 1-6 --paper A4 "$pdf" >/dev/null 2>&1 &
eight_pid=$!
out="$(lp -d Z7 -o media=A4 -o page-ranges=1-6 "$pdf" 2>&1)"
id2="$(jobid "$out")"
check "the second job is queued" test -n "$id2"
check "the printer gets the first page" waitfor 30 test -e "$(jobdir 1)/page-0001.png"
control "set status.jam front"
held() { lpstat -l -o Z7 2>/dev/null | grep -A3 "^Z7-$id2 " | grep -qi "hold"; }
check "the job is held" waitfor 30 held
out="$(lpstat -l -p Z7 2>&1)"
out_has "media-jam" "the reason is shown"
if lpstat -p Z7 | grep -qi "disabled"; then fail "the jam stopped the queue"; else pass; fi
check "the jam's job ended with the cancel sequence" waitfor 10 grep -q '"kind":"cancel"' "$(jobdir 1)/report.json"
first=$(ls "$(jobdir 1)"/page-*.png 2>/dev/null | wc -l)
check "the printer took some pages before the jam ($first)" test "$first" -ge 1 -a "$first" -lt 6
control "clear"
check "release" lp -i "$id2" -H resume
check "the rest prints" waitfor 40 completed "$id2"
# Every page once, in order, over the two printer jobs.
wait "$eight_pid"
run decode "$pout/eight.prn" --out "$work/eight"
taken=()
for d in "$(jobdir 1)" "$(jobdir 2)"; do for p in "$d"/page-*.png; do [[ -e "$p" ]] && taken+=("$p"); done; done
check "six pages over both jobs (${#taken[@]})" test ${#taken[@]} -eq 6
once=1
k=0
for p in "$work/eight"/page-*.png; do
    cmp -s "$p" "${taken[$k]:-/nonexistent}" || once=0
    k=$((k + 1))
done
check "each page once, in order" test $once = 1
check "the reason is cleared" sh -c '! lpstat -l -p Z7 | grep -qi "media-jam"'

# 3. cancel while the backend waits for a printer that turned busy after the
# first page (nothing a user fixes, so the job waits): the printer gets the
# cancel sequence. The toner the printer reports low meanwhile is shown.
out="$(lp -d Z7 -o media=A4 -o page-ranges=1-6 "$pdf" 2>&1)"
id3="$(jobid "$out")"
check "the printer gets the third job's first page" waitfor 30 test -e "$(jobdir 3)/page-0001.png"
control "set status.busy 1"
control "set status.tag.14 1"
waiting() { lpstat -l -p Z7 2>/dev/null | grep -q "zep7k1-busy"; }
check "the third job waits for the busy printer" waitfor 30 waiting
out="$(lpstat -l -p Z7 2>&1)"
out_has "toner-low" "the toner is shown low"
check "cancel" cancel "Z7-$id3"
check "the printer got the cancel sequence" waitfor 20 grep -q '"kind":"cancel"' "$(jobdir 3)/report.json"
check "and not every page" test ! -e "$(jobdir 3)/page-0006.png"

# 4. The next job's replies clear the toner.
control "clear"
out="$(lp -d Z7 -o media=A4 -o page-ranges=1 "$pdf" 2>&1)"
id4="$(jobid "$out")"
check "the next job completes" waitfor 40 completed "$id4"
check "the toner is no longer shown low" sh -c '! lpstat -l -p Z7 | grep -qi "toner-low"'
check "nor the busy printer" sh -c '! lpstat -l -p Z7 | grep -qi "zep7k1-busy"'

if [[ $failed -gt 0 ]]; then grep -E "zep7k1|STATE" "$T/log/error_log" | tail -40 >&2; fi
harness_summary
