#!/usr/bin/env bash
# zep7k1 demo: the whole chain to the simulated printer, whose decoded pages
# must be there at the end.
set -u
bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pass=0
fail=0
expect() {  # expect NAME CONDITION...
  local name="$1"
  shift
  if "$@"; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $name"; fi
}

# On a clock 5 times faster: the monitor's waits between status queries and
# the package's other pauses pass in a fifth; what arrives is the same.
ZEP7K1_CLOCK_SCALE=5 "$bin/zep7k1" demo --root "$work/root" --out "$work/received" >"$work/out" 2>"$work/err"
status=$?
expect "demo exits 0" test "$status" -eq 0
expect "test page decoded" test -s "$work/received/job-0001/page-0001.png"
expect "three PDF pages decoded" test -s "$work/received/job-0002/page-0003.png"
expect "reports written" test -s "$work/received/job-0002/report.json"
expect "no decoding errors" grep -q '"errors": *\[\]' "$work/received/job-0002/report.json"
expect "status asked before units" grep -q '"statusQueries": *\[ *$\|"statusQueries": *\[{' "$work/received/job-0001/printer.json"
expect "pages listed" grep -q 'page-0003.png' "$work/out"
# Manual duplex: the printer waited for the turned stack, was told to go on,
# and printed all four pages; the user was told what to do.
expect "manual duplex: four pages decoded" test -s "$work/received/job-0003/page-0004.png"
expect "manual duplex: second feed after continue" grep -q '"continued": *true' "$work/received/job-0003/printer.json"
expect "manual duplex: the user is told to turn the stack" grep -q 'turn it over' "$work/out"
expect "manual duplex: what the printer does next" grep -q 'prints the other' "$work/out"
expect "no job left in the queue" sh -c "ZEP7K1_ROOT='$work/root' '$bin/zep7k1' jobs | grep -q 'no jobs'"
"$bin/zep7k1" demo --pdf "$work/missing.pdf" --root "$work/root2" >/dev/null 2>"$work/err2"
expect "missing PDF is an error" test $? -eq 1
expect "missing PDF is named" grep -q 'missing.pdf' "$work/err2"

# The status monitor's scenario: its terminal view shows the jam, the jam is
# cleared at the printer and the job resumes; it shows the mismatch and the
# demo's Continue lets the job go on. Each job has its two pages, once.
ZEP7K1_CLOCK_SCALE=5 "$bin/zep7k1" demo --status --root "$work/sroot" --out "$work/sreceived" >"$work/sout" 2>"$work/serr"
status=$?
expect "status demo exits 0" test "$status" -eq 0
expect "status demo: the monitor shows the jam" grep -q 'status monitor shows: Status Message: Paper jam\.' "$work/sout"
expect "status demo: the jam is cleared at the printer" grep -q 'at the printer: the jammed paper is taken out' "$work/sout"
expect "status demo: the job resumes" grep -q 'the job resumed and ended' "$work/sout"
expect "status demo: the monitor shows the mismatch" grep -q 'status monitor shows: Status Message: Paper Mismatch\.' "$work/sout"
expect "status demo: the monitor takes Continue" grep -q 'status monitor: Continue: printing goes on' "$work/sout"
expect "status demo: the job goes on" grep -q 'the job went on and ended' "$work/sout"
for job in 0001 0002; do
  report="$work/sreceived/job-$job/report.json"
  expect "status demo: job $job ends well" grep -q '"ok":true' "$report"
  expect "status demo: job $job has two pages" grep -q '"pages":2,' "$report"
  expect "status demo: job $job prints each page once" test "$(grep -o '"kind":"page"' "$report" | wc -l)" -eq 2
  expect "status demo: job $job is not cancelled" test "$(grep -c '"kind":"cancel"' "$report")" -eq 0
  expect "status demo: job $job has no third page" test ! -e "$work/sreceived/job-$job/page-0003.png"
done
expect "status demo: no third job" test ! -e "$work/sreceived/job-0003"
# The monitor's Continue ("ContinuePrint"=1) was taken by the language
# monitor, which resets it.
expect "status demo: Continue was taken and reset" sh -c "iconv -f UTF-16 -t UTF-8 '$work/sroot/C/Users/Public/Documents/Zep7k1.ini' | tr -d '\\r' | grep -qx 'ContinuePrint=0'"
expect "status demo: no job left in the queue" sh -c "ZEP7K1_ROOT='$work/sroot' '$bin/zep7k1' jobs | grep -q 'no jobs'"
expect "demo help names --status" sh -c "'$bin/zep7k1' demo --help | grep -q -- '--status'"
if [ "$fail" -ne 0 ]; then cat "$work/out" "$work/err" "$work/sout" "$work/serr"; fi
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
