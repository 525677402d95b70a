#!/usr/bin/env bash
# zep7k1 print --out PATH: a regular file is replaced whole (a temporary
# file beside it, renamed), keeping its permissions; a device or a FIFO is
# written in place and stays what it was; a link is followed and stays a
# link; a write that fails (no space) is an error and leaves no job.
#
# The devices are our own nodes in the work folder when we may make them
# (as root), so that a fault can only replace those; otherwise the system's
# /dev/null and /dev/full, which a user cannot replace.
#
#   bash zep7k1_out.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"
# Every job here goes to a file or a device: on a clock 10 times faster the
# package's own pauses (the despooler's and the page threads' polls) pass in
# a tenth, and what is written is the same.
export ZEP7K1_CLOCK_SCALE=10

no_jobs() {  # no_jobs DESCRIPTION: the queue is empty
    run jobs
    if [[ "$out" == "no jobs" ]]; then pass; else fail "$1: jobs left in the queue"; fi
}
stream_bytes() {  # the byte count the last summary line names
    local n="${out%% bytes*}"
    echo "${n##* }"
}

printf 'rect 10mm 10mm 50mm 30mm\n' >"$work/page.txt"
expect 0 "add printer" printer add Null --port NUL --default

if [[ $(id -u) -eq 0 ]] && mknod "$work/null" c 1 3 2>/dev/null && mknod "$work/full" c 1 7 2>/dev/null; then
    null="$work/null"
    full="$work/full"
else
    null=/dev/null
    full=/dev/full
fi

# --- a regular file: replaced whole, its mode kept, nothing left beside it ---
mkdir "$work/dir"
printf 'old contents\n' >"$work/dir/job.prn"
chmod 640 "$work/dir/job.prn"
expect 0 "over a regular file" print --out "$work/dir/job.prn" "$work/page.txt"
check "regular file: the stream's bytes" test "$(stat -c %s "$work/dir/job.prn")" = "$(stream_bytes)"
check "regular file: mode kept" test "$(stat -c %a "$work/dir/job.prn")" = 640
check "regular file: no temporary file left" test "$(ls -A "$work/dir")" = job.prn
expect 0 "a new file" print --out "$work/dir/new.prn" "$work/page.txt"
check "new file: the stream's bytes" test "$(stat -c %s "$work/dir/new.prn")" = "$(stream_bytes)"

# --- a link: what it points to is written, the link stays ---
ln -s job.prn "$work/dir/link.prn"
printf 'old\n' >"$work/dir/job.prn"
expect 0 "through a link" print --out "$work/dir/link.prn" "$work/page.txt"
check "link stays a link" test -L "$work/dir/link.prn"
check "link's target written" test "$(stat -c %s "$work/dir/job.prn")" = "$(stream_bytes)"
ln -s nowhere.prn "$work/dir/dangling.prn"
expect 1 "a link to nothing" print --out "$work/dir/dangling.prn" "$work/page.txt"
err_has "link to nothing" "a link to nothing"
check "dangling link stays" test -L "$work/dir/dangling.prn"
check "dangling link's target not made" test ! -e "$work/dir/nowhere.prn"

# --- devices: written in place, never replaced ---
expect 1 "a full device" print --out "$full" "$work/page.txt"
err_has "cannot write '$full': no space left on the device" "a full device"
check "full device stays a device" test -c "$full"
no_jobs "a full device"
expect 0 "the null device" print --out "$null" "$work/page.txt"
check "null device stays a device" test -c "$null"

# --- a FIFO: written in place for the reader at its other end ---
mkfifo "$work/fifo"
ln "$work/fifo" "$work/fifo-end"  # the same FIFO, should the name be replaced
cat "$work/fifo" >"$work/from-fifo" &
reader=$!
expect 0 "a FIFO" print --out "$work/fifo" "$work/page.txt"
# Opened for reading and writing, which does not wait, and closed: the
# reader ends even when nothing wrote to the FIFO.
exec 3<>"$work/fifo-end"
exec 3>&-
wait "$reader"
check "FIFO stays a FIFO" test -p "$work/fifo"
check "the reader got the stream's bytes" test "$(stat -c %s "$work/from-fifo")" = "$(stream_bytes)"
expect 0 "the stream from the FIFO decodes" decode "$work/from-fifo" --out "$work/pages"
no_jobs "--out cases"

harness_summary
