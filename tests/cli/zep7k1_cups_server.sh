#!/usr/bin/env bash
# The package as a CUPS driver, against a private cupsd that this test
# starts from a configuration of its own (its own ServerRoot, spool and log
# folders, listening on a loopback high port only; never the machine's
# CUPS), with the simulated printer on a USB port of the machine root
# `zep7k1 cups install` made:
# - lp of a real PDF with copies, collation, duplex, N-up, a page range and
#   reverse order reaches the printer with the pages `zep7k1 print` makes of
#   the same options, in the same order (checked with zep7k1 decode), and
#   lpstat shows the job completed only once the printer took every page;
# - a jam holds the job (not the queue) with media-jam in the printer's
#   state reasons; cleared and released, the job prints the rest, every page
#   once;
# - cancel sends the printer the cancel sequence;
# - uninstall removes the queue and the files.
#
#   bash zep7k1_cups_server.sh BINDIR
set -u

same="$(cd "$(dirname "$0")" && pwd)/lib/same_stream.py"
source "$(dirname "$0")/lib/harness.sh" "$@"
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf

if [[ $(id -u) -ne 0 ]] || ! command -v cupsd >/dev/null || ! command -v lpadmin >/dev/null ||
    ! id lp >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
    skip "needs root, Debian's cups and cups-client, and the user lp"
    harness_summary
    exit
fi

# Everything the scheduler and the user lp read or write lies below $work.
chmod 755 "$work"
prefix="$work/prefix"
croot="$prefix/var/lib/zep7k1"
T="$work/cups"
mkdir -p "$T/etc" "$T/bin/filter" "$T/bin/backend" "$T/spool/tmp" "$T/cache" "$T/state" "$T/log"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export CUPS_SERVER="127.0.0.1:$port"

cat >"$T/etc/cupsd.conf" <<CONF
Listen 127.0.0.1:$port
LogLevel debug
WebInterface No
Browsing Off
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$T/etc/cups-files.conf" <<CONF
ServerRoot $T/etc
ServerBin $T/bin
DataDir /usr/share/cups
RequestRoot $T/spool
TempDir $T/spool/tmp
CacheDir $T/cache
StateDir $T/state
AccessLog $T/log/access_log
ErrorLog $T/log/error_log
PageLog $T/log/page_log
User lp
Group lp
SystemGroup root
CONF
for f in /usr/lib/cups/*; do
    case "$(basename "$f")" in filter | backend) ;; *) ln -s "$f" "$T/bin/" ;; esac
done
for f in /usr/lib/cups/filter/*; do ln -s "$f" "$T/bin/filter/"; done
for f in /usr/lib/cups/backend/*; do ln -s "$f" "$T/bin/backend/"; done

expect 0 "install into a prefix" cups install --prefix "$prefix"
ln -s "$prefix/lib/cups/filter/zep7k1-cups-filter" "$T/bin/filter/"
ln -s "$prefix/lib/cups/backend/zep7k1" "$T/bin/backend/"
chown -R lp:lp "$T/spool" "$T/cache" "$T/state" "$T/log"

cupsd -f -c "$T/etc/cupsd.conf" -s "$T/etc/cups-files.conf" >"$work/cupsd.out" 2>&1 &
cupsd_pid=$!
pout="$work/printer"
mkdir -m 777 "$pout"
# What runs in the machine root runs as the user CUPS runs the filter and
# backend as, so that every file there stays theirs.
as_lp() { setpriv --reuid=lp --regid=lp --clear-groups env ZEP7K1_ROOT="$croot" "$@"; }
as_lp "$bin/zep7k1-printer" --usb USB001 --out "$pout/jobs" \
    --control "$pout/control" >"$pout/printer.out" 2>&1 &
printer_pid=$!
stop_all() {
    kill "$printer_pid" 2>/dev/null
    kill "$cupsd_pid" 2>/dev/null
    wait "$printer_pid" "$cupsd_pid" 2>/dev/null
}
trap 'stop_all; chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT

# waitfor SECONDS COMMAND...: polls the command every 0.1 s.
waitfor() {
    local n=$(($1 * 10))
    shift
    while ((n-- > 0)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
control() {
    python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2] + "\n").encode())
print(sys.argv[2], "->", s.recv(200).decode().strip())' "$pout/control" "$1" >>"$pout/control.log"
}
check "the scheduler runs" waitfor 10 sh -c 'lpstat -r 2>/dev/null | grep -q "is running"'
check "the printer listens" waitfor 10 grep -q '^ready' "$pout/printer.out"

# The backend lists the simulated printer's port.
check "lpinfo lists the device" sh -c 'lpinfo -v 2>/dev/null | grep -q "direct zep7k1:/usb/USB001"'
expect 0 "install with a queue" cups install --prefix "$prefix" --queue Z7 --device-uri zep7k1:/usb/USB001
out_has "added the queue Z7" "install with a queue"
check "the queue is there" sh -c 'lpstat -v Z7 | grep -q "zep7k1:/usb/USB001"'

jobid() { sed -n 's/^request id is Z7-\([0-9]*\).*/\1/p' <<<"$1"; }
completed() { lpstat -W completed -o Z7 2>/dev/null | grep -q "^Z7-$1 "; }
# The printer's folder of its Nth job (1-based).
jobdir() { printf '%s/jobs/job-%04d' "$pout" "$1"; }

# 1. The options through CUPS against zep7k1 print.
opts=(-n 2 -o collate=true -o sides=two-sided-long-edge -o number-up=2 -o page-ranges=1-6 -o outputorder=reverse
    -o media=A4)
as_lp "$tool" print --printer zep7k1-cups --out "$pout/want.prn" --copies 2 --collate --duplex long \
    --nup 2 --pages 1-6 --reverse --paper A4 "$pdf" >"$work/want.out" 2>&1 &
want_pid=$!
out="$(lp -d Z7 "${opts[@]}" "$pdf" 2>&1)"
id1="$(jobid "$out")"
check "lp queues the job" test -n "$id1"
check "the job completes" waitfor 40 completed "$id1"
# Completed means the printer has taken (and reported) the whole job.
check "the printer had the whole job when it completed" test -s "$(jobdir 1)/report.json"
wait "$want_pid"
run decode "$pout/want.prn" --out "$work/want"
npages=$(ls "$work/want"/page-*.png 2>/dev/null | wc -l)
got=$(ls "$(jobdir 1)"/page-*.png 2>/dev/null | wc -l)
check "as many pages as zep7k1 print makes ($got of $npages)" test "$npages" -gt 0 -a "$got" = "$npages"
same_pages=1
for p in "$work/want"/page-*.png; do cmp -s "$p" "$(jobdir 1)/$(basename "$p")" || same_pages=0; done
check "the same pages in the same order" test $same_pages = 1
# The same stream as well, up to the printer's own closing line.
python3 - "$(jobdir 1)/stream.bin" "$work/sent.prn" "$(stat -c %s "$pout/want.prn")" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data[: len(data) - (len(data) - int(sys.argv[3]))] if len(data) >= int(sys.argv[3]) else data)
PY
check "the stream through CUPS is zep7k1 print's" python3 "$same" "$work/sent.prn" "$pout/want.prn"

# 2. A jam once the printer has the first page: the job is held, the queue
# is not stopped. The monitor asks for the status before every page, so the
# jam stops one of the pages after the first.
out="$(lp -d Z7 -o media=A4 -o page-ranges=1-8 "$pdf" 2>&1)"
id2="$(jobid "$out")"
check "the second job is queued" test -n "$id2"
check "the printer gets the first page" waitfor 30 test -e "$(jobdir 2)/page-0001.png"
control "set status.jam front"
held() { lpstat -l -o Z7 2>/dev/null | grep -A3 "^Z7-$id2 " | grep -qi "hold"; }
check "the job is held" waitfor 30 held
out="$(lpstat -l -p Z7 2>&1)"
out_has "media-jam" "the reason is shown"
if lpstat -p Z7 | grep -qi "disabled"; then fail "the jam stopped the queue"; else pass; fi
check "the jam's job ended with the cancel sequence" waitfor 10 grep -q '"kind":"cancel"' "$(jobdir 2)/report.json"
first=$(ls "$(jobdir 2)"/page-*.png 2>/dev/null | wc -l)
check "the printer took some pages before the jam ($first)" test "$first" -ge 1 -a "$first" -lt 8
control "clear"
check "release" lp -i "$id2" -H resume
check "the rest prints" waitfor 40 completed "$id2"
# Every page once, in order, over the two printer jobs.
as_lp "$tool" print --printer zep7k1-cups --out "$pout/eight.prn" --pages 1-8 --paper A4 "$pdf" >/dev/null 2>&1
run decode "$pout/eight.prn" --out "$work/eight"
taken=()
for d in "$(jobdir 2)" "$(jobdir 3)"; do for p in "$d"/page-*.png; do [[ -e "$p" ]] && taken+=("$p"); done; done
check "eight pages over both jobs (${#taken[@]})" test ${#taken[@]} -eq 8
once=1
k=0
for p in "$work/eight"/page-*.png; do
    cmp -s "$p" "${taken[$k]:-/nonexistent}" || once=0
    k=$((k + 1))
done
check "each page once, in order" test $once = 1
check "the reason is cleared" sh -c '! lpstat -l -p Z7 | grep -qi "media-jam"'

# 3. cancel while the printer waits with a jam: the printer gets the
# cancel sequence.
control "set status.jam front"
out="$(lp -d Z7 -o media=A4 -o page-ranges=1-2 "$pdf" 2>&1)"
id3="$(jobid "$out")"
waiting() { lpstat -l -p Z7 2>/dev/null | grep -qi "media-jam"; }
check "the third job waits with the jam" waitfor 30 waiting
check "cancel" cancel "Z7-$id3"
check "the printer got the cancel sequence" waitfor 20 grep -q '"kind":"cancel"' "$(jobdir 4)/report.json"
control "clear"

# 4. uninstall.
expect 0 "uninstall" cups uninstall --prefix "$prefix" --queue Z7
check "the queue is gone" sh -c '! lpstat -v Z7 >/dev/null 2>&1'
check "the filter is gone" test ! -e "$prefix/lib/cups/filter/zep7k1-cups-filter"
check "the programs are gone" test ! -e "$prefix/lib/zep7k1"

if [[ $failed -gt 0 ]]; then grep -E "zep7k1|STATE|Job $id2" "$T/log/error_log" | tail -40 >&2; fi
harness_summary
