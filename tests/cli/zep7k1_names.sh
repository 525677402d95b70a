#!/usr/bin/env bash
# zep7k1 print with inputs that are not what they seem: damaged pictures
# (as documents and in a drawing script) end with an error, never print a
# part of the picture silently; names with control characters are shown
# escaped on the terminal (messages, the summary, the job list); long UTF-8
# document names reach the job and the printer's stream cut at a character,
# never empty.
#
#   bash zep7k1_names.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"
# The jobs here go to files or to a port that refuses them: on a clock 10
# times faster the package's own pauses (the despooler's and the page
# threads' polls, the port's retries) pass in a tenth, and the jobs written
# and the words said are the same.
export ZEP7K1_CLOCK_SCALE=10

no_jobs() {  # no_jobs DESCRIPTION: the queue is empty
    run jobs
    if [[ "$out" == "no jobs" ]]; then pass; else fail "$1: jobs left in the queue"; fi
}
no_escape() {  # no_escape DESCRIPTION TEXT: no control character but line ends in TEXT
    if [[ "$2" != *[$'\x01'-$'\x09'$'\x0b'-$'\x1f'$'\x7f']* ]]; then pass; else fail "$1: a control character reached the terminal"; fi
}

printf 'rect 10mm 10mm 50mm 30mm\n' >"$work/page.txt"
expect 0 "add printer" printer add Null --port NUL --default

# --- damaged pictures ---
if command -v gs >/dev/null; then
    ps='0 1 199 { dup dup 200 div 0.5 setrgbcolor 0 moveto 0 200 rlineto stroke } for showpage'
    gs -q -dSAFER -sDEVICE=jpeg -r72 -g200x200 -o "$work/whole.jpg" -c "$ps"
    gs -q -dSAFER -sDEVICE=png16m -r72 -g200x200 -o "$work/whole.png" -c "$ps"
    for ext in jpg png; do
        rm -f "$work/cut.prn"
        size=$(stat -c %s "$work/whole.$ext")
        head -c $((size * 2 / 3)) "$work/whole.$ext" >"$work/cut.$ext"
        expect 0 "whole $ext" print --out "$work/whole.prn" "$work/whole.$ext"
        expect 1 "$ext cut in its data" print --out "$work/cut.prn" "$work/cut.$ext"
        err_has "'$work/cut.$ext': the file ends early: a damaged" "$ext cut in its data"
        printf 'bitmap cut.%s 0 0 100 100\n' "$ext" >"$work/bitmap-$ext.txt"
        expect 1 "$ext cut, in a script" print --out "$work/cut.prn" "$work/bitmap-$ext.txt"
        err_has "line 1: '$work/cut.$ext' is damaged" "$ext cut, in a script"
        check "$ext cut: no stream written" test ! -e "$work/cut.prn"
    done
    # Bytes of the JPEG's scan overwritten: libjpeg would fill in the rest.
    cp "$work/whole.jpg" "$work/scratched.jpg"
    size=$(stat -c %s "$work/whole.jpg")
    printf '\xff\xd9\xff\xd9' | dd of="$work/scratched.jpg" bs=1 seek=$((size * 2 / 3)) conv=notrunc status=none
    expect 1 "jpeg with an end marker inside its scan" print --out "$work/cut.prn" "$work/scratched.jpg"
    err_has "a damaged JPEG" "jpeg with an end marker inside its scan"
    no_jobs "damaged pictures"
else
    skip "damaged pictures (no gs to make them)"
fi

# --- control characters in names are escaped ---
evil=$'e\x1b[31mvil\x07.txt'
cp "$work/page.txt" "$work/$evil"
expect 0 "a file name with control characters" print --out "$work/$evil.prn" "$work/$evil"
no_escape "summary of a file name with control characters" "$out"
out_has 'e\x1B[31mvil\x07.txt.prn' "the --out path escaped in the summary"
expect 1 "a missing file with control characters" print $'miss\x1b]0;title\x07ing.txt'
no_escape "error about a missing file" "$err"
err_has 'miss\x1B]0;title\x07ing.txt' "error about a missing file"
expect 1 "a printer name with control characters" print --printer $'P\x1b[2J' "$work/page.txt"
no_escape "error about a printer name" "$err"
err_has "'P\x1B[2J'" "error about a printer name"
expect 1 "C1 and bidi controls" print $'c1\xc2\x9b2J\xe2\x80\xaetxt.exe'
err_has 'c1\u009B2J\u202Etxt.exe' "C1 and bidi controls"
expect 1 "bytes that are not UTF-8" print $'bad\xff\xfe.txt'
err_has 'bad\xFF\xFE.txt' "bytes that are not UTF-8"

# A job that stays in the queue (its port refuses), listed and cancelled.
expect 0 "printer on a refusing port" printer add Refusing --port IP_127.255.255.254
run print --printer Refusing "$work/$evil"
no_escape "summary of a failed job" "$out$err"
run jobs Refusing
no_escape "job list" "$out"
out_has 'e\x1B[31mvil\x07.txt' "job list shows the escaped document name"
job=$(printf '%s\n' "$out" | awk 'NR == 2 { print $1 }')
expect 0 "cancel the failed job" cancel Refusing "$job"
no_jobs "control characters"

# --- long UTF-8 document names ---
# 250 bytes each: two-byte letters, three-byte letters, four-byte emoji.
for name in "$(printf 'é%.0s' {1..123}).txt" "$(printf '日本%.0s' {1..41}).txt" "$(printf '😀%.0s' {1..61}).txt"; do
    cp "$work/page.txt" "$work/$name"
    expect 0 "long UTF-8 name (${name:0:3}...)" print --out "$work/long.prn" "$work/$name"
    comment=$(grep -a '^@PJL COMMENT ' "$work/long.prn" | sed -n 2p | tr -d '\r')
    jobname=$(grep -a '^@PJL SET JOBNAME=' "$work/long.prn" | tr -d '\r')
    jobname=${jobname#@PJL SET JOBNAME=\"}
    jobname=${jobname%\"}
    check "long UTF-8 name (${name:0:3}...): the document comment is not empty" test -n "${comment#@PJL COMMENT }"
    check "long UTF-8 name (${name:0:3}...): the job name has a document part" test -n "${jobname#*:}"
    check "long UTF-8 name (${name:0:3}...): the job name is whole UTF-8" \
        bash -c 'printf "%s" "$1" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1' _ "$jobname"
done
no_jobs "long UTF-8 names"

harness_summary
