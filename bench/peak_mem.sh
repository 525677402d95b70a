#!/usr/bin/env bash
# Peak memory of a 100-page job: `zep7k1 print --out` of pages 1-10 of a
# real PDF given ten times on one command line (one job, 100 pages), beside
# the same 10 pages printed once, so that growth with the page count shows.
# Max RSS of the whole process from GNU time (/usr/bin/time -f %M, the
# kernel's getrusage of the waited-for child); without GNU time from
# getrusage(RUSAGE_CHILDREN) in a small python3 wrapper.
#
#   bash bench/peak_mem.sh BINDIR [PDF] [zep7k1 print options...]
#
# Default options: --twin-colour off (the printer's default settings
# otherwise). Give e.g. "--twin-colour off --quality 0" for 1-bit drawing.
set -u

bin="${1:?usage: peak_mem.sh BINDIR [PDF] [OPTIONS...]}"
bin="$(cd "$bin" 2>/dev/null && pwd)" || { echo "no folder $1" >&2; exit 1; }
pdf="${2:-/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf}"
shift 2 2>/dev/null || shift $#
opts=("$@")
[[ ${#opts[@]} -eq 0 ]] && opts=(--twin-colour off)
tool="$bin/zep7k1"
[[ -x "$tool" ]] || { echo "no zep7k1 in $bin" >&2; exit 1; }
[[ -r "$pdf" ]] || { echo "no PDF $pdf" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZEP7K1_ROOT="$work/root"
mkdir -p "$ZEP7K1_ROOT"
unset ZEP7K1_DESPOOL
"$tool" printer add Bench --port NUL --default >/dev/null || { echo "printer add failed" >&2; exit 1; }

source "$(dirname "$0")/lib/measure.sh"

echo "options: ${opts[*]}; max RSS via $measure_via"
printf '%-8s %9s %9s %11s %s\n' pages wall_s cpu_s maxrss_kb stream_bytes
for copies in 1 10; do
    files=()
    for ((i = 0; i < copies; i++)); do files+=("$pdf"); done
    line="$(measure "$tool" print --pages 1-10 "${opts[@]}" --out "$work/job.bin" "${files[@]}")" ||
        { echo "print failed: $(tail -3 "$work/stderr.txt")" >&2; exit 1; }
    read -r w c m <<<"$line"
    printf '%-8s %9s %9s %11s %s\n' "$((copies * 10))" "$w" "$c" "$m" "$(stat -c %s "$work/job.bin")"
    grep -q "^$((copies * 10)) page(s)" "$work/stdout.txt" ||
        { echo "expected $((copies * 10)) pages: $(cat "$work/stdout.txt")" >&2; exit 1; }
done
