#!/usr/bin/env bash
# Pages of a real PDF from `zep7k1 print` to the last byte of the job
# stream, beside Ghostscript rendering the same pages at 600 dpi (pbmraw)
# into JBIG-KIT's pbmtojbg with the driver's encoder options (-q: one
# stripe per page, no resolution layers; -p 8: typical prediction). Each
# pair of chains is run in turns (A, B, A, B, ...) RUNS times (default 5)
# and reported as the medians of each chain's figures and of the ratios A/B
# taken run by run, so that a loaded machine moves both alike.
#
# Chains:
#   zep7k1-defaults  the printer's default settings (twin colour on: 24-bit
#                    drawing split into the black and the red plane)
#   zep7k1-twin-off  the same with --twin-colour off (one plane)
#   zep7k1-1bit      --twin-colour off --quality 0 (1-bit drawing)
#   gs-page          gs | pbmtojbg, one pbmtojbg per page through a named
#                    pipe each, one after the other
#   gs-job           gs writing every page into one pipe and one pbmtojbg
#                    for the job (pbmtojbg encodes the first image of its
#                    input: the job's first page; its CPU is what one
#                    encoder process costs, the rendering is every page)
#
# Pairs: defaults / twin-off, twin-off / gs-page, 1bit / gs-page,
# gs-job / gs-page. CPU is user + system of every process of the chain,
# max RSS that of its largest process. The random wait before a temporary
# name is seeded with a fixed number (ZEP7K1_WAIT_SEED), so that figures
# taken hours apart compare.
#
#   bash bench/pdf_vs_gs.sh BINDIR [PDF] [FIRST-LAST]
#   RUNS=7 CPUS=2 bash bench/pdf_vs_gs.sh BINDIR
# CPUS=N runs every chain on the first N processors only (taskset).
set -u

bin="${1:?usage: pdf_vs_gs.sh BINDIR [PDF] [FIRST-LAST]}"
bin="$(cd "$bin" 2>/dev/null && pwd)" || { echo "no folder $1" >&2; exit 1; }
pdf="${2:-/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf}"
range="${3:-1-10}"
first="${range%-*}"
last="${range#*-}"
runs="${RUNS:-5}"
tool="$bin/zep7k1"
[[ -x "$tool" ]] || { echo "no zep7k1 in $bin" >&2; exit 1; }
[[ -r "$pdf" ]] || { echo "no PDF $pdf" >&2; exit 1; }
for t in gs pbmtojbg; do
    command -v "$t" >/dev/null || { echo "$t is not installed (setup.sh installs ghostscript and jbigkit-bin)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZEP7K1_ROOT="$work/root"
export ZEP7K1_WAIT_SEED="${ZEP7K1_WAIT_SEED:-1}"
mkdir -p "$ZEP7K1_ROOT"
unset ZEP7K1_DESPOOL
"$tool" printer add Bench --port NUL --default >/dev/null || { echo "printer add failed" >&2; exit 1; }

source "$(dirname "$0")/lib/measure.sh"
if [[ -n "${CPUS:-}" ]]; then
    command -v taskset >/dev/null || { echo "CPUS needs taskset (util-linux)" >&2; exit 1; }
    measure_prefix=(taskset -c "0-$((CPUS - 1))")
fi

cat >"$work/gs_chain.sh" <<'EOF'
set -u
dir="$1"; pdf="$2"; first="$3"; last="$4"; how="$5"
rm -f "$dir"/fifo* "$dir"/page*.jbg
gsrun() { gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r600 -dFirstPage="$first" -dLastPage="$last" "$@" "$pdf"; }
if [[ "$how" == job ]]; then
    gsrun -sOutputFile=- | pbmtojbg -q -p 8 - "$dir/page01.jbg" || exit 1
    exit 0
fi
n=$((last - first + 1))
for ((p = 1; p <= n; p++)); do mkfifo "$(printf '%s/fifo%02d' "$dir" "$p")"; done
(for ((p = 1; p <= n; p++)); do
    pbmtojbg -q -p 8 "$(printf '%s/fifo%02d' "$dir" "$p")" "$(printf '%s/page%02d.jbg' "$dir" "$p")" || exit 1
done) &
gsrun -sOutputFile="$dir/fifo%02d" || exit 1
wait
EOF
mkdir -p "$work/gs"

chain() {  # name -> the command
    case "$1" in
        zep7k1-defaults) echo "$tool" print --pages "$first-$last" --out "$work/d.bin" "$pdf" ;;
        zep7k1-twin-off) echo "$tool" print --pages "$first-$last" --twin-colour off --out "$work/t.bin" "$pdf" ;;
        zep7k1-1bit) echo "$tool" print --pages "$first-$last" --twin-colour off --quality 0 --out "$work/b.bin" "$pdf" ;;
        gs-page) echo bash "$work/gs_chain.sh" "$work/gs" "$pdf" "$first" "$last" page ;;
        gs-job) echo bash "$work/gs_chain.sh" "$work/gs" "$pdf" "$first" "$last" job ;;
    esac
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) {print "-"; exit} m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.6g\n", m}'; }

pair() {  # A B
    local a="$1" b="$2" la lb
    : >"$work/a.txt"
    : >"$work/b.txt"
    : >"$work/r.txt"
    for ((i = 1; i <= runs; i++)); do
        # shellcheck disable=SC2046
        la="$(measure $(chain "$a"))" || { echo "$a: run $i failed: $(tail -3 "$work/stderr.txt")" >&2; return 1; }
        # shellcheck disable=SC2046
        lb="$(measure $(chain "$b"))" || { echo "$b: run $i failed: $(tail -3 "$work/stderr.txt")" >&2; return 1; }
        echo "$la" >>"$work/a.txt"
        echo "$lb" >>"$work/b.txt"
        awk -v x="$la" -v y="$lb" 'BEGIN {split(x, p, " "); split(y, q, " ");
            printf "%.4f %.4f %.4f\n", p[1] / q[1], (q[2] > 0 ? p[2] / q[2] : 0), p[3] / q[3]}' >>"$work/r.txt"
    done
    local col
    printf '%-34s' "$a / $b"
    for col in 1 2 3; do printf ' %9s' "$(cut -d' ' -f$col "$work/a.txt" | median)"; done
    for col in 1 2 3; do printf ' %9s' "$(cut -d' ' -f$col "$work/b.txt" | median)"; done
    for col in 1 2 3; do printf ' %7s' "$(cut -d' ' -f$col "$work/r.txt" | median)"; done
    echo
}

echo "pages $first-$last of $pdf; $runs paired runs (A, B, A, B, ...), medians; CPU = user + system of all processes; via $measure_via${CPUS:+; on $CPUS processors}"
printf '%-34s %9s %9s %9s %9s %9s %9s %7s %7s %7s\n' "A / B" A_wall_s A_cpu_s A_rss_kb B_wall_s B_cpu_s B_rss_kb wall cpu rss
pair zep7k1-defaults zep7k1-twin-off || exit 1
pair zep7k1-twin-off gs-page || exit 1
pair zep7k1-1bit gs-page || exit 1
pair gs-job gs-page || exit 1
n="$(ls "$work"/gs/page*.jbg 2>/dev/null | wc -l)"
[[ "$n" -ge 1 ]] || { echo "Ghostscript's chain wrote no page" >&2; exit 1; }
