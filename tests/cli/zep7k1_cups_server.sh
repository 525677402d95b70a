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
# - a queue on the printer's raw TCP port prints, and the backend lists the
#   network printers of the installation's configuration;
# - uninstall removes the queue and the files.
# (zep7k1_cups_jam.sh: a jam, release and cancel.)
#
#   bash zep7k1_cups_server.sh BINDIR
set -u

lib="$(cd "$(dirname "$0")" && pwd)/lib"
same="$lib/same_stream.py"
source "$lib/harness.sh" "$@"
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf

source "$lib/private_cupsd.sh"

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
# The same stream as well, up to the end of the job's trailer (the monitor
# adds its queued-jobs line after it).
python3 - "$(jobdir 1)" "$work/sent.prn" <<'PY'
import json, sys
units = json.load(open(sys.argv[1] + "/report.json"))["units"]
end = max(u["offset"] + u["length"] for u in units if u["kind"] == "job-trailer")
open(sys.argv[2], "wb").write(open(sys.argv[1] + "/stream.bin", "rb").read()[:end])
PY
check "the stream through CUPS is zep7k1 print's" python3 "$same" "$work/sent.prn" "$pout/want.prn"

# 2. The printer's raw TCP port: listed from the installation's network
# printers, and printed to.
addr="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
setpriv --reuid=lp --regid=lp --clear-groups env ZEP7K1_ROOT="$croot" "$bin/zep7k1-printer" --tcp "$addr:9101" --out "$pout/net" >"$pout/net.out" 2>&1 &
net_pid=$!
check "the network printer listens" waitfor 10 grep -q '^ready' "$pout/net.out"
echo "Network $addr" >>"$prefix/lib/zep7k1/cups.conf"
expect 0 "a network queue" cups install --prefix "$prefix" --queue Z7net --device-uri "zep7k1://$addr"
check "install keeps the network printers" grep -q "^Network $addr\$" "$prefix/lib/zep7k1/cups.conf"
check "lpinfo lists the network printer" sh -c "lpinfo -v 2>/dev/null | grep -q 'network zep7k1://$addr:9101'"
out="$(lp -d Z7net -o media=A4 -o page-ranges=1-2 "$pdf" 2>&1)"
idn="$(sed -n 's/^request id is Z7net-\([0-9]*\).*/\1/p' <<<"$out")"
netdone() { lpstat -W completed -o Z7net 2>/dev/null | grep -q "^Z7net-$idn "; }
check "the network job completes" waitfor 40 netdone
check "and the printer has its two pages" test -e "$pout/net/job-0001/page-0002.png" -a \
    ! -e "$pout/net/job-0001/page-0003.png"
kill "$net_pid" 2>/dev/null
wait "$net_pid" 2>/dev/null
expect 0 "remove the network queue" cups uninstall --prefix "$prefix" --queue Z7net
expect 0 "install again" cups install --prefix "$prefix"

# 3. uninstall.
expect 0 "uninstall" cups uninstall --prefix "$prefix" --queue Z7
check "the queue is gone" sh -c '! lpstat -v Z7 >/dev/null 2>&1'
check "the filter is gone" test ! -e "$prefix/lib/cups/filter/zep7k1-cups-filter"
check "the programs are gone" test ! -e "$prefix/lib/zep7k1"

if [[ $failed -gt 0 ]]; then grep -E "zep7k1|STATE" "$T/log/error_log" | tail -40 >&2; fi
harness_summary
