#!/usr/bin/env bash
# Time from `zep7k1 print` to the first page at the printer, and where it
# goes, measured from outside in real time:
#   - the simulated printer runs with --verbose; each of its lines is stamped
#     on arrival (it flushes every line), so "page 1 ... at ..." marks the
#     first page decoded at the printer;
#   - zep7k1 print runs on a pseudo terminal, so that it shows its per-page
#     progress line ("page N/M") as each page has been rendered; stamped too;
#   - a last run turns on the language monitor's trace (section "Debug" of
#     QovPrinter.ini in the shared data folder) into the trace file
#     Zep7k1.log there; its lines are stamped as they are appended: job
#     start at the port,
#     every status query (its fixed 250 ms wait and the reply), the units
#     and their packets. The trace costs time itself, so the totals come
#     from the first run.
#
# usage: bench/first_page.sh BINDIR [PDF] [PAGES] [RUNS]
#   BINDIR  the build's bin folder (zep7k1, zep7k1-printer, libZep7k1lm.so)
#   PDF     a text PDF (default: Debian's shared-mime-info document)
#   PAGES   --pages of zep7k1 print (default 1: a one-page job)
#   RUNS    timed runs without the trace (default 3)
# Prints a summary; the stamped logs stay in the work folder it names when
# ZEP7K1_BENCH_KEEP=1. ZEP7K1_BENCH_TRACE="LM=1 Drv=1" also traces the render
# library in the traced run (default "LM=1").
set -euo pipefail

bin=$(cd "${1:?usage: first_page.sh BINDIR [PDF] [PAGES] [RUNS]}" && pwd)
pdf=${2:-/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf}
pages=${3:-1}
runs=${4:-3}
for f in zep7k1 zep7k1-printer libZep7k1lm.so libZep7k1drv.so; do
    [[ -e "$bin/$f" ]] || { echo "first_page.sh: $bin/$f is missing (build zep7k1 zep7k1-printer Zep7k1lm Zep7k1drv)" >&2; exit 2; }
done
[[ -r "$pdf" ]] || { echo "first_page.sh: cannot read $pdf" >&2; exit 2; }

work=$(mktemp -d -t zep7k1-first-page-XXXXXX)
printer_pid=
cleanup() {
    if [[ -n "$printer_pid" ]]; then kill "$printer_pid" 2>/dev/null || true; wait "$printer_pid" 2>/dev/null || true; fi
    if [[ "${ZEP7K1_BENCH_KEEP:-0}" != 1 ]]; then rm -rf "$work"; else echo "logs kept in $work"; fi
}
trap cleanup EXIT

# Stamps each line with the wall clock in seconds (microseconds).
stamp() { perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } s/\r//g; printf "%.6f %s", time, $_ if /\S/'; }
now() { perl -MTime::HiRes=time -e 'printf "%.6f\n", time'; }
# Follows a file that grows by whole lines (polled every millisecond) and
# stamps each new line; until killed.
follow() {
    exec perl -MTime::HiRes=time,sleep -e '
        $| = 1;
        my $f = shift;
        sleep 0.001 until open(F, "<", $f);
        seek(F, 0, 2);
        for (;;) {
            while (my $l = <F>) { $l =~ s/\r//g; printf "%.6f %s", time, $l; }
            sleep 0.001;
            seek(F, 0, 1);
        }' "$1"
}

export ZEP7K1_ROOT="$work/root"
mkdir -p "$ZEP7K1_ROOT" "$work/received"

# The simulated printer on USB001, as the demo sets it up.
mkfifo "$work/printer.out"
"$bin/zep7k1-printer" --usb USB001 --verbose --out "$work/received" >"$work/printer.out" \
    2> >(stamp >"$work/printer.log") &
printer_pid=$!
exec 3<"$work/printer.out"
while read -r line <&3; do [[ "$line" == ready ]] && break; done
"$bin/zep7k1" printer add Bench --port USB001 --default >/dev/null

shared="$ZEP7K1_ROOT/C/Users/Public/Documents"
mkdir -p "$shared"

# One print: stamps before start and at the end, the progress and the
# printer's lines in between.
print_once() {  # $1 = tag, $2 = trace on (1) or off (0)
    local tag=$1 trace=$2
    if [[ "$trace" == 1 ]]; then
        {
            printf '[Debug]\r\nDebugLevel=1\r\nWMsg2File=1\r\n'
            for m in ${ZEP7K1_BENCH_TRACE:-LM=1}; do printf '%s\r\n' "$m"; done
        } >"$shared/QovPrinter.ini"
    else
        rm -f "$shared/QovPrinter.ini"
    fi
    local before; before=$(wc -l <"$work/printer.log")
    local tail_pid=
    if [[ "$trace" == 1 ]]; then
        # The trace file gets one whole line per append.
        : >>"$shared/Zep7k1.log"
        follow "$shared/Zep7k1.log" >"$work/$tag.trace" &
        tail_pid=$!
        sleep 0.3
    fi
    local t0; t0=$(now)
    script -qefc "\"$bin/zep7k1\" print --pages $pages \"$pdf\"" /dev/null | stamp >"$work/$tag.print"
    local t1; t1=$(now)
    sleep 0.5  # the printer's and the trace's last lines
    if [[ -n "$tail_pid" ]]; then kill "$tail_pid" 2>/dev/null || true; wait "$tail_pid" 2>/dev/null || true; fi
    tail -n +"$((before + 1))" "$work/printer.log" >"$work/$tag.printer"
    echo "$t0 $t1" >"$work/$tag.times"
}

for ((i = 1; i <= runs; i++)); do print_once "run$i" 0; done
print_once traced 1

python3 - "$work" "$runs" "$pages" <<'EOF'
import re, sys, statistics
work, runs, pages = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def lines(path):
    out = []
    try:
        for l in open(path, errors="replace"):
            t, _, rest = l.partition(" ")
            try: out.append((float(t), rest.rstrip("\n")))
            except ValueError: pass
    except FileNotFoundError: pass
    return out

def first(ls, pat, after=0.0):
    r = re.compile(pat)
    for t, s in ls:
        if t >= after and r.search(s): return t
    return None

def run(tag):
    t0, t1 = map(float, open(f"{work}/{tag}.times").read().split())
    pr, pp = lines(f"{work}/{tag}.print"), lines(f"{work}/{tag}.printer")
    r = {"total": t1 - t0}
    r["page1_rendered"] = (first(pr, r"^page 1/") or t0) - t0
    r["last_rendered"] = max((t for t, s in pr if re.match(r"page \d+/", s)), default=t0) - t0
    r["connected"] = (first(pp, r"usb USB001: connected", t0) or t0) - t0
    r["first_query"] = (first(pp, r"status query", t0) or t0) - t0
    r["page1_at_printer"] = (first(pp, r"page 1 at ", t0) or t0) - t0
    return r

rows = [run(f"run{i}") for i in range(1, runs + 1)]
keys = ["page1_rendered", "last_rendered", "connected", "first_query", "page1_at_printer", "total"]
print(f"first page, pages {pages}, {runs} runs without trace (seconds from the start of zep7k1 print; median, min, max):")
for k in keys:
    v = [r[k] for r in rows]
    print(f"  {k:18s} {statistics.median(v):8.3f} {min(v):8.3f} {max(v):8.3f}")

# The traced run: the monitor's steps up to the first page at the printer.
t0, _ = map(float, open(f"{work}/traced.times").read().split())
tr, pp = lines(f"{work}/traced.trace"), lines(f"{work}/traced.printer")
p1 = first(pp, r"page 1 at ", t0)
print("traced run (language monitor trace on; it slows the job down):")
marks = [
    ("render DrvStartDoc in", first(tr, r"DrvStartDoc in")),
    ("page 1 rendered (zep7k1 progress)", first(lines(f"{work}/traced.print"), r"^page 1/")),
    ("render DrvEndDoc in", first(tr, r"DrvEndDoc in")),
    ("render DrvEndDoc out", first(tr, r"DrvEndDoc out")),
    ("monitor InitializePrintMonitor", first(tr, r"LM_Initialize in")),
    ("port job start PL_StartDocPort", first(tr, r"PL_StartDocPort in")),
    ("job header recognised", first(tr, r"PJL header got")),
    ("1st LM_QueryStatus in", first(tr, r"LM_QueryStatus in")),
    ("1st reply (got bytes)", first(tr, r"got bytes = ")),
    ("page 1 block recognised", first(tr, r"GDI header and whole page data got")),
]
q2 = None
if marks[-1][1]:
    q2 = first(tr, r"LM_QueryStatus in", marks[-1][1])
    marks.append(("2nd LM_QueryStatus in (page 1)", q2))
    marks.append(("2nd reply", first(tr, r"got bytes = ", q2 or 0)))
    marks.append(("page 1 last packet", first(tr, r"g_PageDataLen = 0", marks[-1][1] or 0)))
marks.append(("page 1 decoded at the printer", p1))
for name, t in marks:
    print(f"  {name:34s} {'-' if t is None else f'{t - t0:8.3f}'}")
q = [t for t, s in tr if "LM_QueryStatus in" in s]
qo = [t for t, s in tr if "LM_QueryStatus out" in s]
if q and qo:
    d = [b - a for a, b in zip(q, qo)]
    print(f"  status queries: {len(d)}, each {statistics.median(d)*1000:.0f} ms (median), {sum(d):.3f} s in all")
sl = [s for t, s in tr if "dwPacketLen" in s]
print(f"  packets written: {len(sl)}")
EOF
