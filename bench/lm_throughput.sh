#!/usr/bin/env bash
# Despooling throughput of a 20-page job of a real PDF, through the language
# monitor and without it, over raw TCP and the simulated USB channel, next to
# plain copies and the pacing floor (bench_lm_despool), with a summary table.
#
# usage: bench/lm_throughput.sh BINDIR [PDF] [-- benchmark options]
#   BINDIR  the build's bin folder (bench_lm_despool, zep7k1, zep7k1-printer,
#           libZep7k1lm.so, libZep7k1drv.so)
#   PDF     default: Debian's shared-mime-info document (17 pages); the
#           job is its pages 1-17 followed by pages 1-3 again (20 pages)
# The job's stream is made once with `zep7k1 print --out` and despooled
# again for every iteration. ZEP7K1_BENCH_STREAM=FILE skips making it.
set -euo pipefail

bin=$(cd "${1:?usage: lm_throughput.sh BINDIR [PDF] [-- benchmark options]}" && pwd)
shift
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
if [[ $# -gt 0 && "$1" != -- ]]; then pdf=$1; shift; fi
[[ "${1:-}" == -- ]] && shift
for f in bench_lm_despool zep7k1 zep7k1-printer libZep7k1lm.so libZep7k1drv.so; do
    [[ -e "$bin/$f" ]] || { echo "lm_throughput.sh: $bin/$f is missing" >&2; exit 2; }
done

work=$(mktemp -d -t zep7k1-lm-throughput-XXXXXX)
trap 'rm -rf "$work"' EXIT

stream=${ZEP7K1_BENCH_STREAM:-}
if [[ -z "$stream" ]]; then
    command -v pdfseparate >/dev/null && command -v pdfunite >/dev/null ||
        { echo "lm_throughput.sh: needs pdfseparate and pdfunite (poppler-utils)" >&2; exit 2; }
    (cd "$work" && pdfseparate -f 1 -l 3 "$pdf" p%d.pdf && pdfunite "$pdf" p1.pdf p2.pdf p3.pdf job20.pdf)
    mkdir -p "$work/root"
    ZEP7K1_ROOT="$work/root" "$bin/zep7k1" printer add Render --port NUL >/dev/null
    echo "rendering the 20-page job once (zep7k1 print --out) ..."
    ZEP7K1_ROOT="$work/root" "$bin/zep7k1" print --printer Render --out "$work/job20.prn" "$work/job20.pdf"
    stream="$work/job20.prn"
fi

ZEP7K1_BENCH_STREAM="$stream" "$bin/bench_lm_despool" --benchmark_out="$work/result.json" \
    --benchmark_out_format=json "$@"

python3 - "$work/result.json" <<'EOF'
import json, sys
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if "error_occurred" not in b}
def rate(n): return runs[n]["bytes_per_second"] if n in runs else None
print()
print(f"{'benchmark':42s} {'ms/job':>9s} {'KB/s':>10s} {'x plain':>8s} {'x floor':>8s} {'x unit floor':>12s}  fixed waits per job")
for n, b in runs.items():
    plain = rate(n.rsplit("/", 1)[0] + "/plain_copy")
    waits = ", ".join(f"{int(k[5:-4])} ms x {b[k]:.1f} = {b[k[:-1] + 's']:.3f} s"
                      for k in sorted(b, key=lambda k: int(k[5:-4]) if k.startswith("sleep") and k.endswith("ms_n") else 0)
                      if k.startswith("sleep") and k.endswith("ms_n") and int(k[5:-4]) >= 20)
    print(f"{n:42s} {b['sec_per_job']*1000:9.1f} {b['bytes_per_second']/1000:10.1f} "
          f"{b['bytes_per_second']/plain if plain else float('nan'):8.3f} {b['of_floor']:8.3f} {b['of_unit_floor']:12.3f}  {waits}")
print("floor: 4096 bytes per 20 ms = 204.8 KB/s; unit floor: the pauses between the packets of each unit, nothing else")
EOF
