# One timed run of a command, for the whole-process benchmark scripts.
# Sourced after the script has made its work folder:
#
#   source "$(dirname "$0")/lib/measure.sh"
#
# measure CMD...: runs the command once, the words of the array
# measure_prefix (if the script sets one, e.g. taskset) in front, with its
# stdout in $work/stdout.txt and its stderr in $work/stderr.txt; prints
# "wall_s cpu_s maxrss_kb" (CPU = user + system of the command and of the
# processes it waited for, max RSS of the largest). GNU time when there is
# one (/usr/bin/time), else getrusage in a python3 wrapper.
measure_prefix=()
measure_via="getrusage (python3 wrapper)"
[[ -x /usr/bin/time ]] && measure_via="GNU time"

measure() {
    set -- "${measure_prefix[@]}" "$@"
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt" || return 1
        awk '{printf "%.3f %.3f %d\n", $1, $2 + $3, $4}' "$work/time.txt"
    else
        python3 - "$work/stdout.txt" "$@" <<'EOF' 2>"$work/stderr.txt"
import resource, subprocess, sys, time
t0 = time.monotonic()
with open(sys.argv[1], "wb") as out:
    rc = subprocess.call(sys.argv[2:], stdout=out)
wall = time.monotonic() - t0
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %.3f %d" % (wall, r.ru_utime + r.ru_stime, r.ru_maxrss))
sys.exit(rc)
EOF
    fi
}
