# What the CLI tests of a job on a terminal share: a simulated printer
# started with a scenario file the test rewrites as it goes, zep7k1 run on a
# pseudo terminal that the test types into, and two small documents.
# Sourced after lib/harness.sh; skips the whole test without script(1).
printer_prog="$bin/zep7k1-printer"
if ! command -v script >/dev/null; then
    echo "SKIPPED: no script(1) for a pseudo terminal"
    echo "0 passed, 0 failed (1 skipped)"
    exit 0
fi

usb="USB$(printf '%03d' $(($$ % 800 + 100)))"
script_file="$work/one.txt"
printf 'page\nrect 10mm 10mm 50mm 30mm\n' >"$script_file"
four="$work/four.txt"
printf 'page\nrect 10mm 10mm 50mm 30mm\npage\nline 10mm 10mm 100mm 100mm\npage\npage\nrect 20mm 20mm 30mm 30mm\n' >"$four"

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
start_printer() {  # start_printer NAME ARGS...
    local name=$1
    shift
    "$printer_prog" "$@" --out "$work/out-$name" --control "$work/ctl-$name" >"$work/plog-$name" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^ready' "$work/plog-$name" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the simulated printer $name did not start" >&2
    return 1
}
# wait_for FILE TEXT: up to 15 s for TEXT to appear in FILE.
wait_for() {
    for _ in $(seq 300); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
# on_terminal LOG ARGS...: zep7k1 ARGS on a pseudo terminal, in the
# background; its terminal output goes to LOG, its pid to term_pid. What is
# written to the file descriptor kbd is typed on that terminal.
on_terminal() {
    local log=$1
    shift
    local cmd="'$tool'"
    for a in "$@"; do cmd+=" '$a'"; done
    mkfifo "$log.keys"
    script -qfec "$cmd" /dev/null <"$log.keys" >"$log" 2>&1 &
    term_pid=$!
    exec {kbd}>"$log.keys"
}
# finish LOG: waits for the terminal's command; its exit in rc, output in out.
finish() {
    wait "$term_pid"
    rc=$?
    exec {kbd}>&-
    out="$(tr -d '\r' <"$1")"
    err=""
}
# start_desk: the simulated USB printer on an empty scenario file, scenario,
# added as the default printer Desk.
start_desk() {
    scenario="$work/usb.ini"
    : >"$scenario"
    start_printer usb --usb "$usb" --scenario "$scenario" || exit 1
    expect 0 "add the USB printer" printer add Desk --port "$usb" --default
}
