# The harness the zep7k1 CLI test scripts share. Sourced by a script right
# after `set -u`, with the script's arguments:
#
#   source "$(dirname "$0")/lib/harness.sh" "$@"
#
# It takes BINDIR (the build's bin folder) and sets bin and tool (zep7k1),
# a temporary work folder (removed at exit, the current folder), a fresh
# machine root in it (ZEP7K1_ROOT), and the checks below; a script ends
# with `harness_summary`.

bin="${1:?usage: $(basename "$0") BINDIR}"
bin="$(cd "$bin" 2>/dev/null && pwd)" || { echo "no folder $1" >&2; exit 1; }
tool="$bin/zep7k1"
[[ -x "$tool" ]] || { echo "no zep7k1 in $bin" >&2; exit 1; }

work="$(mktemp -d)"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"
export ZEP7K1_ROOT="$root"
unset ZEP7K1_DESPOOL
cd "$work" || exit 1

passed=0
failed=0
skipped=0
out=""
err=""
rc=0

pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAIL: $1" >&2
    echo "  exit $rc; stdout: $out" >&2
    echo "  stderr: $err" >&2
}
skip() {
    skipped=$((skipped + 1))
    echo "SKIPPED: $1"
}

# run ARGS...: zep7k1 ARGS, its stdout in out, stderr in err, exit in rc.
run() {
    out="$("$tool" "$@" 2>"$work/stderr")"
    rc=$?
    err="$(cat "$work/stderr")"
}
expect() {  # expect RC DESCRIPTION ARGS...
    local want=$1 what=$2
    shift 2
    run "$@"
    if [[ $rc -eq $want ]]; then pass; else fail "$what: exit $rc, wanted $want"; fi
}
check() {  # check DESCRIPTION CONDITION...
    local what=$1
    shift
    if "$@"; then pass; else fail "$what"; fi
}
out_has() { if [[ "$out" == *"$1"* ]]; then pass; else fail "$2: stdout lacks '$1'"; fi; }
err_has() { if [[ "$err" == *"$1"* ]]; then pass; else fail "$2: stderr lacks '$1'"; fi; }

# The result line the CLI test runner reads, and the script's exit status.
harness_summary() {
    if [[ $skipped -gt 0 ]]; then echo "$passed passed, $failed failed ($skipped skipped)"; else echo "$passed passed, $failed failed"; fi
    [[ $failed -eq 0 ]]
}
