#!/usr/bin/env bash
# Pages 1-10 of a real PDF from `zep7k1 print` to the last byte of the job
# stream, beside Ghostscript rendering the same pages at 600 dpi (pbmraw)
# piped into JBIG-KIT's pbmtojbg, one JBIG file per page. Each chain is run
# RUNS times (default 3); the run with the best wall time is reported with
# its CPU time (user + system of every process of the chain) and peak RSS
# of its largest process.
#
# Ghostscript writes each page into its own named pipe and one pbmtojbg per
# page reads it (pbmtojbg reads one image per run). In the first chain all
# the encoders wait on their pipes at once, so pages are encoded in
# parallel on as many processors as there are; in the second, the encoders
# run one after the other, as in a filter pipeline that encodes page by page
# (Ghostscript waits on the next pipe until its encoder starts).
#
# Chains:
#   zep7k1-quality  the printer's default settings, twin colour off (24-bit
#                   drawing with text-edge emphasis, halftoned by the driver)
#   zep7k1-1bit     the same with --quality 0 (1-bit drawing)
#   gs+pbmtojbg     gs -r600 -sDEVICE=pbmraw | pbmtojbg, a pbmtojbg per page,
#                   all started at once
#   gs+pbmtojbg-seq the same, one pbmtojbg at a time
#
#   zep7k1-1thread  the printer's defaults with --render-threads 1 (one
#                   thread renders pages ahead of the driver)
#
# Measured with GNU time (/usr/bin/time -f); without it with getrusage of
# the waited-for children in a small python3 wrapper. CPUS=N runs every
# chain on the first N processors only (taskset), as on a smaller machine;
# zep7k1 then picks its render threads for N processors.
#
#   bash bench/pdf_vs_gs.sh BINDIR [PDF]
#   CPUS=2 bash bench/pdf_vs_gs.sh BINDIR
set -u

bin="${1:?usage: pdf_vs_gs.sh BINDIR [PDF]}"
bin="$(cd "$bin" 2>/dev/null && pwd)" || { echo "no folder $1" >&2; exit 1; }
pdf="${2:-/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf}"
runs="${RUNS:-3}"
first=1
last=10
tool="$bin/zep7k1"
[[ -x "$tool" ]] || { echo "no zep7k1 in $bin" >&2; exit 1; }
[[ -r "$pdf" ]] || { echo "no PDF $pdf" >&2; exit 1; }
for t in gs pbmtojbg; do
    command -v "$t" >/dev/null || { echo "$t is not installed (setup.sh installs ghostscript and jbigkit-bin)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZEP7K1_ROOT="$work/root"
mkdir -p "$ZEP7K1_ROOT"
unset ZEP7K1_DESPOOL
"$tool" printer add Bench --port NUL --default >/dev/null || { echo "printer add failed" >&2; exit 1; }

source "$(dirname "$0")/lib/measure.sh"
if [[ -n "${CPUS:-}" ]]; then
    command -v taskset >/dev/null || { echo "CPUS needs taskset (util-linux)" >&2; exit 1; }
    measure_prefix=(taskset -c "0-$((CPUS - 1))")
fi

# The Ghostscript chain, as one command for measure().
cat >"$work/gs_chain.sh" <<'EOF'
set -u
dir="$1"; pdf="$2"; first="$3"; last="$4"; order="$5"
rm -f "$dir"/fifo* "$dir"/page*.jbg
# Output file numbers count the pages written, from 1.
n=$((last - first + 1))
for ((p = 1; p <= n; p++)); do mkfifo "$(printf '%s/fifo%02d' "$dir" "$p")"; done
encode() { pbmtojbg "$(printf '%s/fifo%02d' "$dir" "$1")" "$(printf '%s/page%02d.jbg' "$dir" "$1")"; }
if [[ "$order" == parallel ]]; then
    for ((p = 1; p <= n; p++)); do encode "$p" & done
else
    (for ((p = 1; p <= n; p++)); do encode "$p" || exit 1; done) &
fi
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r600 -dFirstPage="$first" -dLastPage="$last" \
   -sOutputFile="$dir/fifo%02d" "$pdf" || exit 1
wait
EOF

best() {  # name, then the command
    local name="$1"; shift
    local line bw="" bc="" bm=""
    for ((i = 1; i <= runs; i++)); do
        line="$(measure "$@")" || { echo "$name: run $i failed: $(tail -3 "$work/stderr.txt")" >&2; return 1; }
        read -r w c m <<<"$line"
        if [[ -z "$bw" ]] || awk -v a="$w" -v b="$bw" 'BEGIN{exit !(a < b)}'; then bw="$w"; bc="$c"; bm="$m"; fi
    done
    printf '%-16s %9s %9s %11s %s\n' "$name" "$bw" "$bc" "$bm" "$(outsize "$name")"
}

outsize() {
    case "$1" in
        zep7k1-quality) stat -c %s "$work/q.bin" ;;
        zep7k1-1bit) stat -c %s "$work/b.bin" ;;
        zep7k1-1thread) stat -c %s "$work/t.bin" ;;
        gs+pbmtojbg*) cat "$work"/gs/page*.jbg | wc -c ;;
    esac
}

mkdir -p "$work/gs"
pages=$((last - first + 1))
echo "pages $first-$last of $pdf, best of $runs; CPU = user + system of all processes${CPUS:+; on $CPUS processors}"
printf '%-16s %9s %9s %11s %s\n' chain wall_s cpu_s maxrss_kb bytes
best zep7k1-quality "$tool" print --pages "$first-$last" --twin-colour off --out "$work/q.bin" "$pdf" || exit 1
best zep7k1-1bit "$tool" print --pages "$first-$last" --twin-colour off --quality 0 --out "$work/b.bin" "$pdf" || exit 1
best zep7k1-1thread "$tool" print --pages "$first-$last" --twin-colour off --render-threads 1 --out "$work/t.bin" "$pdf" || exit 1
for order in parallel sequential; do
    name=gs+pbmtojbg
    [[ "$order" == sequential ]] && name=gs+pbmtojbg-seq
    best "$name" bash "$work/gs_chain.sh" "$work/gs" "$pdf" "$first" "$last" "$order" || exit 1
    n="$(ls "$work"/gs/page*.jbg 2>/dev/null | wc -l)"
    [[ "$n" -eq "$pages" ]] || { echo "$name wrote $n pages, not $pages" >&2; exit 1; }
done
