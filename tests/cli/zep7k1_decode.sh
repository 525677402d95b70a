#!/usr/bin/env bash
# zep7k1 decode: good streams give pages and a report, bad ones exit 1,
# wrong command lines exit 2.
set -u
bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
seeds="$here/../fuzz/corpus/stream"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZEP7K1_ROOT="$work/root"
pass=0
fail=0
check() {  # check NAME EXPECTED_STATUS COMMAND...
  local name="$1" want="$2"
  shift 2
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -eq "$want" ]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL: $name: status $got, expected $want"
    cat "$work/out" "$work/err"
  fi
}
expect() {  # expect NAME CONDITION...
  local name="$1"
  shift
  if "$@"; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $name"; fi
}

for mode in 0 1 2 3 4; do
  out="$work/mode$mode"
  check "mode $mode decodes" 0 "$bin/zep7k1" decode "$seeds/seed_mode$mode" --out "$out"
  expect "mode $mode page image" test -s "$out/page-0001.png"
  expect "mode $mode report" grep -q '"pages"' "$out/report.json"
done
check "two jobs through the monitor" 0 "$bin/zep7k1" decode "$seeds/seed_two_jobs_monitor" --out "$work/two"
expect "four pages" test -s "$work/two/page-0004.png"
check "cut-short page is an error" 1 "$bin/zep7k1" decode "$seeds/seed_truncated_page" --out "$work/cut"
expect "cut-short page is named" grep -q 'cut short' "$work/err"
check "missing stream" 1 "$bin/zep7k1" decode "$work/nothing" --out "$work/x"
check "missing --out" 2 "$bin/zep7k1" decode "$seeds/seed_mode0"
check "two streams" 2 "$bin/zep7k1" decode "$seeds/seed_mode0" "$seeds/seed_mode1" --out "$work/y"
check "help" 0 "$bin/zep7k1" decode --help
expect "help names --planes" grep -q -- '--planes' "$work/out"
check "--planes on a one-plane stream" 0 "$bin/zep7k1" decode "$seeds/seed_mode3" --out "$work/p" --planes
expect "one-plane page has no plane pictures" test ! -e "$work/p/page-0001-black.png"
check "--planes takes no value" 2 "$bin/zep7k1" decode "$seeds/seed_mode3" --out "$work/q" --planes=yes
check "printer help names --planes" 0 "$bin/zep7k1-printer" --help
expect "printer help text" grep -q -- '--planes' "$work/out"

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
