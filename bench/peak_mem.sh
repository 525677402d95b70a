#!/usr/bin/env bash
# Peak memory against job length: max RSS of `zep7k1 print --out` of 10,
# 100 and 1000 pages, as one long PDF and as many files (the same 10 pages
# of a PDF given again and again on one command line: one job), at the
# printer's defaults and in 1-bit mode. Each figure is also given as the
# ratio to the 10-page job of the same kind and mode, measured in the same
# run. Max RSS of the whole process from GNU time (/usr/bin/time -f %M),
# without it from getrusage(RUSAGE_CHILDREN) in a small python3 wrapper.
#
# The long PDF is the given one (default: Debian's valgrind manual, 397
# pages), joined with itself by pdfunite until it has the pages; PAGES sets
# the lengths measured (default "10 100 1000").
#
#   bash bench/peak_mem.sh BINDIR [PDF] [SHORT_PDF]
#   PAGES="10 100" bash bench/peak_mem.sh BINDIR
set -u

bin="${1:?usage: peak_mem.sh BINDIR [PDF] [SHORT_PDF]}"
bin="$(cd "$bin" 2>/dev/null && pwd)" || { echo "no folder $1" >&2; exit 1; }
long="${2:-/usr/share/doc/valgrind/valgrind_manual.pdf.gz}"
short="${3:-/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf}"
lengths="${PAGES:-10 100 1000}"
tool="$bin/zep7k1"
[[ -x "$tool" ]] || { echo "no zep7k1 in $bin" >&2; exit 1; }
[[ -r "$long" && -r "$short" ]] || { echo "no PDF $long or $short" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZEP7K1_ROOT="$work/root"
export ZEP7K1_WAIT_SEED="${ZEP7K1_WAIT_SEED:-1}"
mkdir -p "$ZEP7K1_ROOT"
unset ZEP7K1_DESPOOL
"$tool" printer add Bench --port NUL --default >/dev/null || { echo "printer add failed" >&2; exit 1; }

source "$(dirname "$0")/lib/measure.sh"

# The long document, unpacked and joined until it is long enough.
most=0
for n in $lengths; do ((n > most)) && most=$n; done
case "$long" in
    *.gz) gzip -dc "$long" >"$work/one.pdf" ;;
    *) cp "$long" "$work/one.pdf" ;;
esac
have="$(pdfinfo "$work/one.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')"
[[ -n "$have" && "$have" -gt 0 ]] || { echo "pdfinfo cannot read $long (poppler-utils)" >&2; exit 1; }
copies=$(((most + have - 1) / have))
if ((copies > 1)); then
    parts=()
    for ((i = 0; i < copies; i++)); do parts+=("$work/one.pdf"); done
    pdfunite "${parts[@]}" "$work/long.pdf" || { echo "pdfunite failed" >&2; exit 1; }
else
    cp "$work/one.pdf" "$work/long.pdf"
fi

run() {  # pages, kind, mode options...
    local pages="$1" kind="$2"
    shift 2
    local files=()
    if [[ "$kind" == one ]]; then
        files=(--pages "1-$pages" "$work/long.pdf")
    else
        files=(--pages 1-10)
        for ((i = 0; i < pages / 10; i++)); do files+=("$short"); done
    fi
    measure "$tool" print "$@" --out "$work/job.bin" "${files[@]}" ||
        { echo "print failed: $(tail -3 "$work/stderr.txt")" >&2; return 1; }
    grep -q "^$pages page(s)" "$work/stdout.txt" || { echo "expected $pages pages: $(cat "$work/stdout.txt")" >&2; return 1; }
}

echo "max RSS via $measure_via; long PDF $(basename "$long") ($have pages, joined $copies times), files: $(basename "$short") pages 1-10"
printf '%-10s %-6s %6s %9s %11s %9s\n' mode input pages wall_s maxrss_kb vs_10
for mode in defaults 1bit; do
    opts=()
    [[ "$mode" == 1bit ]] && opts=(--twin-colour off --quality 0)
    for kind in one files; do
        base=""
        for n in $lengths; do
            line="$(run "$n" "$kind" "${opts[@]}")" || exit 1
            read -r w c m <<<"$line"
            [[ -z "$base" ]] && base="$m"
            printf '%-10s %-6s %6s %9s %11s %9s\n' "$mode" "$kind" "$n" "$w" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN {printf "%.3f", a / b}')"
        done
    done
done
