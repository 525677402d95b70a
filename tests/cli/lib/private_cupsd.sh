# A private cupsd for the CUPS tests, sourced after harness.sh: a CUPS
# configuration of the test's own below $work (its own ServerRoot, spool,
# cache, state and log folders, a Listen on a loopback high port only;
# never the machine's CUPS), the package installed into $prefix by
# `zep7k1 cups install`, its filter and backend in the scheduler's ServerBin,
# the scheduler and the simulated printer (on USB001 of the installation's
# machine root) running, and the queue Z7 added by `cups install --queue`.
# Sets prefix, croot (the machine root), T (the CUPS folder), pout (the
# printer's folder) and CUPS_SERVER; gives as_lp, waitfor, control, jobid,
# completed and jobdir. Without root, cupsd, lpadmin, setpriv or the user lp
# the script is skipped.
if [[ $(id -u) -ne 0 ]] || ! command -v cupsd >/dev/null || ! command -v lpadmin >/dev/null ||
    ! id lp >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
    skip "needs root, Debian's cups and cups-client, and the user lp"
    harness_summary
    exit 0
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
# (The printers are started without the function, so that $! is the printer
# itself and the end of the test stops it.)
as_lp() { setpriv --reuid=lp --regid=lp --clear-groups env ZEP7K1_ROOT="$croot" "$@"; }
setpriv --reuid=lp --regid=lp --clear-groups env ZEP7K1_ROOT="$croot" "$bin/zep7k1-printer" --usb USB001 --out "$pout/jobs" \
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

jobid() { sed -n 's/^request id is Z7-\([0-9]*\).*/\1/p' <<<"$1"; }
completed() { lpstat -W completed -o Z7 2>/dev/null | grep -q "^Z7-$1 "; }
# The printer's folder of its Nth job (1-based).
jobdir() { printf '%s/jobs/job-%04d' "$pout" "$1"; }

