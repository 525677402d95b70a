#!/usr/bin/env bash
# zep7k1 tells a person what went wrong in words, never as a bare error
# number: a printer that refuses, is not there or breaks off, a file that
# ends early; 'printer add' takes a network port with its raw port number;
# 'jobs' and 'printer list' show why the printer's jobs failed.
#
#   bash zep7k1_words.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"
printer_prog="$bin/zep7k1-printer"

# A loopback address of this run's own, so that runs side by side keep apart.
addr="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$(($$ % 250 + 1))"
usb_num=$(printf '%03d' $(($$ % 800 + 100)))

script_file="$work/one.txt"
printf 'page\nrect 10mm 10mm 50mm 30mm\n' >"$script_file"

# once TEXT WHAT: TEXT occurs exactly once on stderr.
once() {
    local n
    n=$(grep -o -F -- "$1" <<<"$err" | wc -l)
    if [[ $n -eq 1 ]]; then pass; else fail "$2: '$1' on stderr $n times, wanted once"; fi
}
# no_bare_number WHAT: no "Call failed (N)" or "system error N" reaches the user.
no_bare_number() {
    if grep -qE 'failed \([0-9]+\)|system error [0-9]+' <<<"$out$err"; then fail "$1: a bare error number"; else pass; fi
}

pids=()
cleanup_printers() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap 'cleanup_printers; chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
# start_printer NAME ARGS...: the simulated printer in the background, once it is ready.
start_printer() {
    local name=$1
    shift
    "$printer_prog" "$@" --out "$work/out-$name" >"$work/plog-$name" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^ready' "$work/plog-$name" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the simulated printer $name did not start" >&2
    cat "$work/plog-$name" >&2
    return 1
}

# --- printer add: network ports, with the package's raw port ---
# description | --port | exit | what the output says
while IFS='|' read -r what port want says; do
    [[ -z "$what" ]] && continue
    expect "$want" "printer add $what" printer add "P-$what" --port "$port"
    if [[ $want -eq 0 ]]; then out_has "$says" "printer add $what"; else err_has "$says" "printer add $what"; fi
done <<EOF
plain address|IP_$addr|0|on port IP_$addr (raw TCP port 9101)
explicit 9101|IP_$addr:9101|0|on port IP_$addr (raw TCP port 9101)
address without IP_|$addr|0|on port IP_$addr (raw TCP port 9101)
another number|IP_$addr:9100|2|raw port 9101 only
colon without number|IP_$addr:|2|bad network port 'IP_$addr:'
number 0|IP_$addr:0|2|bad network port
number too large|IP_$addr:65536|2|bad network port
no address|IP_:9101|2|bad network port
EOF
expect 0 "printer add --help" printer add --help
out_has "IP_a.b.c.d[:PORT]" "printer add --help"
out_has "raw TCP port 9101" "printer add --help"
run printer remove "P-plain address"; run printer remove "P-explicit 9101"; run printer remove "P-address without IP_"

# --- the simulated printer listens on 9101 unless told otherwise ---
"$printer_prog" --help >"$work/phelp" 2>&1
check "printer help names 9101" grep -q "port 9101" "$work/phelp"

# --- failures on the way to the printer, in words ---
printf '[faults]\nreset_page = 1\n' >"$work/reset.ini"
start_printer reset-tcp --tcp "$addr" --scenario "$work/reset.ini" || exit 1
start_printer reset-usb --usb "USB$usb_num" --scenario "$work/reset.ini" || exit 1
expect 0 "add the refused printer" printer add Refused --port "IP_127.0.0.$((RANDOM % 200 + 30)):9101"
refused_addr=$(sed -n 's/.*on port IP_\([0-9.]*\) .*/\1/p' <<<"$out")
expect 0 "add the missing USB printer" printer add Missing --port "USB$((usb_num + 1))"
expect 0 "add the resetting TCP printer" printer add ResetTcp --port "IP_$addr"
expect 0 "add the resetting USB printer" printer add ResetUsb --port "USB$usb_num"

# printer | the sentence | offline in 'printer list'
while IFS='|' read -r name says offline; do
    [[ -z "$name" ]] && continue
    # The language monitor's and the ports' waits run 5 times faster: the
    # missing printer is given up after its three tries all the same.
    out="$(ZEP7K1_CLOCK_SCALE=5 "$tool" print --printer "$name" "$script_file" 2>"$work/stderr")"
    rc=$?
    err="$(cat "$work/stderr")"
    if [[ $rc -eq 1 ]]; then pass; else fail "$name: exit $rc, wanted 1"; fi
    # A sentence may have alternatives (" ~ "): a reset is met by whichever
    # call comes first, the job's write (the printer broke off) or the
    # monitor's status read, after which the next write finds the connection
    # gone (lost). The one stderr shows must then be used everywhere.
    if [[ "$says" == *" ~ "* ]]; then
        alts="$says"
        says="${alts%% ~ *}"
        while [[ -n "$alts" ]]; do
            alt="${alts%% ~ *}"
            [[ "$err" == *"$alt"* ]] && says="$alt"
            [[ "$alts" == *" ~ "* ]] && alts="${alts#* ~ }" || alts=""
        done
    fi
    out_has "failed: $says" "$name: the summary"
    once "$says" "$name"
    no_bare_number "$name"
    run jobs "$name"
    out_has "$says" "$name: jobs"
    id=$(awk 'NR == 2 {print $1}' <<<"$out")
    run printer list
    line=$(grep "^$name " <<<"$out")
    if [[ $offline == yes ]]; then
        if [[ "$line" == *offline* ]]; then pass; else fail "$name: printer list does not say offline: $line"; fi
    else
        if [[ "$line" != *offline* ]]; then pass; else fail "$name: printer list says offline: $line"; fi
    fi
    run cancel "$name" "$id"
done <<EOF
Refused|the printer at $refused_addr port 9101 refused the connection (error 1225)|yes
Missing|no printer answers on USB$((usb_num + 1)) (error 21)|yes
ResetTcp|the connection to the printer at $addr port 9101 was lost (error 21) ~ the printer at $addr port 9101 broke off the connection (error 1236)|no
ResetUsb|the printer on USB$usb_num broke off the connection (error 1236)|no
EOF

# --- files that can't be printed: named once, with what is wrong ---
expect 0 "add a printer on NUL" printer add Null --port NUL --default
# A whole picture, then the same cut short or damaged inside.
printf 'P1\n2 2\n1 0\n0 1\n' >"$work/whole.pbm"
head -c 300 /usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf >"$work/cut.pdf"
good_png=$(find /usr/share -name '*.png' -size +2k -size -40k 2>/dev/null | head -n 1)
good_jpg=$(find /usr/share -name '*.jpg' -size +2k -size -200k 2>/dev/null | head -n 1)
cases="cut.pdf|the file ends early: a damaged PDF"
if [[ -n "$good_png" ]]; then
    head -c 100 "$good_png" >"$work/cut.png"
    cases+=$'\n'"cut.png|the file ends early: a damaged PNG"
    # the chunks whole, a byte of the image data changed
    cp "$good_png" "$work/bad.png"
    printf '\xff\xff\xff\xff' | dd of="$work/bad.png" bs=1 seek=60 conv=notrunc status=none
    cases+=$'\n'"bad.png|a damaged PNG"
else
    skip "no PNG picture to cut"
fi
if [[ -n "$good_jpg" ]]; then
    head -c 200 "$good_jpg" >"$work/cut.jpg"
    cases+=$'\n'"cut.jpg|the file ends early: a damaged JPEG"
else
    skip "no JPEG picture to cut"
fi
while IFS='|' read -r file says; do
    [[ -z "$file" ]] && continue
    expect 1 "print $file" print "$work/$file"
    err_has "$says" "print $file"
    once "$file" "print $file names the file"
    no_bare_number "print $file"
done <<<"$cases"
if [[ "$(grep -c . <<<"$cases")" -ge 2 ]]; then pass; else fail "too few damaged files to try"; fi
expect 0 "a whole picture prints" print "$work/whole.pbm"

harness_summary
