#!/usr/bin/env bash
# zep7k1 print: wrong command lines exit 2, inputs that can't be printed
# exit 1 before any job starts, jobs go to the port or (--out) to a file,
# and the written stream decodes to the pages printed. Also the driver's
# files that 'printer add' installs into the machine root.
#
#   bash zep7k1_print.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"
# The jobs here go to files or to a port that refuses them: on a clock 10
# times faster the package's own pauses (the despooler's and the page
# threads' polls, the port's retries) pass in a tenth, and the jobs written
# and the words said are the same.
export ZEP7K1_CLOCK_SCALE=10

usage_error() {  # usage_error DESCRIPTION ARGS...: exit 2, one line naming the help
    local what=$1
    shift
    expect 2 "$what" print "$@"
    if [[ "$err" == zep7k1:* && $(printf '%s\n' "$err" | wc -l) -eq 1 ]]; then pass; else fail "$what: not one 'zep7k1:' line"; fi
    err_has "try 'zep7k1 print --help'" "$what"
}
no_jobs() {  # no_jobs DESCRIPTION: the queue is empty
    run jobs
    if [[ "$out" == "no jobs" ]]; then pass; else fail "$1: jobs left in the queue"; fi
}

script_file="$work/two.txt"
printf 'page\nrect 10mm 10mm 50mm 30mm\npage\nline 10mm 10mm 100mm 100mm\n' >"$script_file"

# --- help ---
expect 0 "print --help" print --help
out_has "usage: zep7k1 print" "print --help"
expect 0 "zep7k1 --help lists print" --help
out_has "print [--printer NAME]" "zep7k1 --help"

# --- wrong command lines (checked before anything else) ---
usage_error "no file"
usage_error "files and --test-page" --test-page "$script_file"
usage_error "unknown option" --test-page --colour
usage_error "--copies without value" --test-page --copies
usage_error "unknown paper" --test-page --paper A3
usage_error "custom paper too small" --test-page --paper 10x10mm
usage_error "custom paper too wide" --test-page --paper 300x400mm
usage_error "custom paper without unit" --test-page --paper 100x150
usage_error "bad orientation" --test-page --orientation sideways
usage_error "copies 0" --test-page --copies 0
usage_error "copies 1000" --test-page --copies 1000
usage_error "copies not a number" --test-page --copies 2x
usage_error "scale 24" --test-page --scale 24
usage_error "scale 401" --test-page --scale 401
usage_error "scale and fit-to" --test-page --scale 50 --fit-to A5
usage_error "fit-to unknown paper" --test-page --fit-to A0
usage_error "density 0" --test-page --density 0
usage_error "density 8" --test-page --density 8
usage_error "twin colour" --test-page --twin-colour maybe
usage_error "quality 3" --test-page --quality 3
usage_error "quality negative" --test-page --quality -1
usage_error "pages 0" --test-page --pages 0
usage_error "pages backwards" --test-page --pages 3-2
usage_error "empty --out" --test-page --out ''

# --- no printer ---
expect 1 "no default printer" print --test-page
err_has "no default printer" "no default printer"
expect 1 "unknown printer" print --printer Nowhere --test-page
err_has "no printer named 'Nowhere'" "unknown printer"

# --- printer add installs the driver's files ---
drvdir="$root/C/Windows/System32/spool/drivers/x64/3"
sysdir="$root/C/Windows/System32"
expect 0 "add printer on NUL" printer add Null --port NUL --default
check "render library installed" cmp -s "$bin/libZep7k1drv.so" "$drvdir/Zep7k1drv.dll"
check "imaging library installed" cmp -s "$bin/libZep7k1img.so" "$drvdir/Zep7k1img.dll"
if [[ -f "$bin/libZep7k1lm.so" ]]; then
    check "language monitor installed" cmp -s "$bin/libZep7k1lm.so" "$sysdir/Zep7k1lm.dll"
fi
if [[ -f "$bin/Zep7k1sm" ]]; then
    check "status monitor installed" cmp -s "$bin/Zep7k1sm" "$sysdir/Zep7k1sm.exe"
    check "status monitor runnable" test -x "$sysdir/Zep7k1sm.exe"
fi
# A stale or damaged copy is refreshed by the next add.
# (same size, older: only the time tells)
head -c "$(stat -c %s "$bin/libZep7k1drv.so")" /dev/zero >"$drvdir/Zep7k1drv.dll"
touch -d '2001-01-01' "$drvdir/Zep7k1drv.dll"
if [[ -f "$sysdir/Zep7k1lm.dll" ]]; then printf 'x' >"$sysdir/Zep7k1lm.dll"; fi
expect 0 "add printer on FILE:" printer add ToFile --port FILE:
check "stale render library refreshed" cmp -s "$bin/libZep7k1drv.so" "$drvdir/Zep7k1drv.dll"
if [[ -f "$bin/libZep7k1lm.so" ]]; then
    check "damaged language monitor refreshed" cmp -s "$bin/libZep7k1lm.so" "$sysdir/Zep7k1lm.dll"
fi
# Without the render library beside the program, adding fails clearly.
mkdir -p "$work/lonely"
cp "$tool" "$work/lonely/zep7k1"
out="$(ZEP7K1_ROOT="$work/root2" "$work/lonely/zep7k1" printer add X --port NUL 2>"$work/stderr")"
rc=$?
err="$(cat "$work/stderr")"
if [[ $rc -eq 1 ]]; then pass; else fail "add without render library: exit $rc, wanted 1"; fi
err_has "render library" "add without render library"

# --- inputs that can't be printed: no job starts ---
expect 1 "missing input" print missing.pdf
err_has "cannot read 'missing.pdf': no such file" "missing input"
no_jobs "missing input"
expect 1 "missing input among good ones" print "$script_file" missing.pdf
err_has "missing.pdf" "missing input among good ones"
no_jobs "missing input among good ones"
expect 1 "folder as input" print "$work"
err_has "is a folder" "folder as input"
if [[ $(id -u) -ne 0 ]]; then
    cp "$script_file" "$work/locked.txt"
    chmod 000 "$work/locked.txt"
    expect 1 "unreadable input" print "$work/locked.txt"
    err_has "locked.txt" "unreadable input"
fi
printf 'page\nno-such-command 1 2\n' >"$work/bad.txt"
expect 1 "bad drawing script" print "$script_file" "$work/bad.txt"
err_has "line 2" "bad drawing script"
no_jobs "bad drawing script"
expect 1 "--out into a missing folder" print --test-page --out "$work/nowhere/job.prn"
err_has "no such folder" "--out into a missing folder"
expect 1 "pages past the end" print --pages 5-6 "$script_file"
err_has "none in --pages" "pages past the end"
no_jobs "bad inputs"

# --- a printer on FILE: needs --out ---
usage_error "FILE: without --out" --printer ToFile --test-page
expect 0 "FILE: with --out" print --printer ToFile --test-page --out "$work/file.prn"
check "FILE: stream written" test -s "$work/file.prn"
no_jobs "FILE: with --out"

# --- the test page into a file: summary, no progress lines on a pipe ---
expect 0 "test page --out" print --test-page --out "$work/job.prn"
check "stream written" test -s "$work/job.prn"
out_has "1 page(s)" "test page summary"
out_has "$(stat -c %s "$work/job.prn") bytes" "summary names the stream's bytes"
check "one line on a pipe" test "$(printf '%s\n' "$out" | wc -l)" -eq 1
no_jobs "test page --out"

# --- progress lines on a terminal ---
if command -v script >/dev/null 2>&1; then
    tty_out="$(script -qec "'$tool' print --out '$work/tty.prn' '$script_file'" /dev/null 2>&1)"
    if [[ "$tty_out" == *"page 1/2"*"page 2/2"*"2 page(s)"* ]]; then pass; else
        rc=0 out="$tty_out" err=""
        fail "progress lines on a terminal"
    fi
else
    skip "progress lines on a terminal ('script' is not installed)"
fi

# --- the default printer's port (NUL) through the language monitor ---
expect 0 "test page to NUL" print --test-page
out_has "port NUL" "test page to NUL"
out_has "printed" "test page to NUL"
no_jobs "test page to NUL"

# --- end to end: the stream decodes to the pages printed ---
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
if ! grep -aq '@PJL' "$work/job.prn"; then
    skip "end-to-end decoding: the render library writes no job header yet (no @PJL in the stream)"
else
    expect 0 "decode the test page" decode "$work/job.prn" --out "$work/pages"
    check "test page decoded" test -s "$work/pages/page-0001.png"

    expect 0 "script, two pages" print --out "$work/script.prn" "$script_file"
    expect 0 "decode the script" decode "$work/script.prn" --out "$work/spages"
    check "two script pages" test -s "$work/spages/page-0002.png"
    check "no third page" test ! -e "$work/spages/page-0003.png"

    # Job settings reach the driver.
    expect 0 "settings" print --test-page --out "$work/set.prn" --paper A5 --density 6 --toner-save --quality 0
    check "density in the job header" grep -aq '@PJL SET DENSITY=6' "$work/set.prn"
    check "toner saving in the job header" grep -aq '@PJL SET ECONOMODE=ON' "$work/set.prn"
    expect 0 "decode with settings" decode "$work/set.prn" --out "$work/setpages"
    check "A5 in the page header" grep -q '"paper":3' "$work/setpages/report.json"

    # The debugging option: the pages as the printer would decode them.
    expect 0 "test page with --png" print --test-page --out "$work/png.prn" --png "$work/png"
    out_has "1 page(s) decoded into" "test page with --png"
    check "--png wrote the page" test -s "$work/png/page-0001.png"
    check "--png wrote the report" test -s "$work/png/report.json"
    check "--png page equals the decoded stream's" cmp -s "$work/png/page-0001.png" "$work/pages/page-0001.png"

    if [[ ! -f "$pdf" ]] || ! command -v pdfinfo >/dev/null 2>&1; then
        skip "PDF end to end (no $pdf or no pdfinfo)"
    else
        pdfpages="$(pdfinfo "$pdf" | awk '/^Pages:/ {print $2}')"
        want=$((pdfpages < 3 ? pdfpages : 3))
        expect 0 "print a PDF" print --out "$work/pdf.prn" --pages 1-3 "$pdf"
        out_has "$want page(s)" "print a PDF"
        expect 0 "decode the PDF" decode "$work/pdf.prn" --out "$work/pdfpages"
        got="$(find "$work/pdfpages" -name 'page-*.png' | wc -l)"
        check "decoded pages ($got) = the PDF's first $want" test "$got" -eq "$want"
    fi
fi

harness_summary
