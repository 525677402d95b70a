# What the CLI tests of jobs share: a document of three pages, and jobs
# printed to a file, decoded with 'zep7k1 decode' and read back. Sourced
# after lib/harness.sh.
pnginfo="$(dirname "${BASH_SOURCE[0]}")/pnginfo.py"

# The machine's own paper settings play no part unless a case sets them.
unset PAPERSIZE LC_ALL LC_PAPER LANG
export PAPERCONF="$work/no-papersize"

# has TEXT PART: whether TEXT holds PART (for check).
has() { [[ "$1" == *"$2"* ]]; }

# field FILE EXPR: a value of a decoder report (python expression over r,
# the report, and j, its first job).
field() {
    python3 - "$1" "$2" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
j = r["jobs"][0]
print(eval(sys.argv[2]))
EOF
}
# A print to a file spends most of its time in the package's own pauses
# (the despooler's and the page threads' polls); on a clock 10 times faster
# those pass in a tenth, and the job it writes is the same.
file_print_scale=10
# decoded NAME ARGS...: prints ARGS to NAME.prn and decodes it into NAME/.
decoded() {
    local name=$1
    shift
    rm -rf "$work/$name" "$work/$name.prn"
    local -x ZEP7K1_CLOCK_SCALE=$file_print_scale
    run print --out "$work/$name.prn" "$@"
    [[ $rc -eq 0 ]] || { fail "print $name: exit $rc"; return 1; }
    "$tool" decode "$work/$name.prn" --out "$work/$name" >/dev/null 2>&1 || { fail "decode $name"; return 1; }
}
# What a job's pages are, beside the header's settings: the lines a
# comparison of two jobs looks at (time and job name set aside).
job_shape() {
    python3 - "$1" <<'EOF'
import json, sys
j = json.load(open(sys.argv[1]))["jobs"][0]
for l in j["header"]["lines"]:
    if l["command"] == "SET" and l["key"] not in ("JOBNAME",):
        print(l["text"])
for p in j["pages"]:
    print(p["paper"], p["media"], p["tray"], p["collate"], p["width"], p["height"], p["black_dots"])
EOF
}

printf 'pen black 20\nrect 10mm 10mm 60mm 40mm\npage\nbrush black\nrect 10mm 10mm 30mm 30mm\npage\nline 0 0 900 900\n' \
    >"$work/three.zds"

