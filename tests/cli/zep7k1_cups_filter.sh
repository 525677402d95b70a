#!/usr/bin/env bash
# The CUPS filter, installed by `zep7k1 cups install --prefix`, run by
# Debian's cupsfilter with the generated PPD on a real PDF: its output passes
# the stream decoder with a PAGE: line per page, and for each row of options
# it is the stream `zep7k1 print` makes with the long forms of the same
# options, apart from the job's time and name lines. The document may come on
# standard input as well; a job titled like one of the filter's own files
# leaves the document untouched; a damaged PDF fails with an ERROR: line.
#
#   bash zep7k1_cups_filter.sh BINDIR
set -u

same="$(cd "$(dirname "$0")" && pwd)/lib/same_stream.py"
source "$(dirname "$0")/lib/harness.sh" "$@"
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf

if ! command -v cupsfilter >/dev/null; then
    skip "no cupsfilter (Debian's cups; setup.sh installs it)"
    harness_summary
    exit
fi

prefix="$work/prefix"
expect 0 "install into a prefix" cups install --prefix "$prefix"
croot="$prefix/var/lib/zep7k1"
ppd="$prefix/share/ppd/zep7k1/Zep7k1.ppd"
check "the filter is where CUPS looks" test -x "$prefix/lib/cups/filter/zep7k1-cups-filter"
check "the PPD is installed" test -s "$ppd"
check "the machine root is made" test -d "$croot"
printf 'ServerBin %s\nDataDir /usr/share/cups\n' "$prefix/lib/cups" >"$work/cups-files.conf"

# name | cupsfilter options | the long options of zep7k1 print
cases=(
    "two-sided, page range|-o media=A4 -o sides=two-sided-long-edge -o page-ranges=2-4|--paper A4 --duplex long --pages 2-4"
    "copies collated, reverse|-n 2 -o collate=true -o outputorder=reverse -o media=A4 -o page-ranges=1-2|--copies 2 --collate --reverse --paper A4 --pages 1-2"
    "N-up, paper, driver choices, a page list|-o number-up=2 -o media=Letter -o Density=5 -o TonerSaving=True -o page-ranges=1,3-4,6-|--nup 2 --paper Letter --density 5 --toner-save --pages 1,3-4,6-"
)
i=0
for row in "${cases[@]}"; do
    IFS='|' read -r name cups long <<<"$row"
    # shellcheck disable=SC2086
    cupsfilter -e -c "$work/cups-files.conf" -p "$ppd" -m printer/zep7k1 $cups "$pdf" \
        >"$work/filter$i.prn" 2>"$work/filter$i.err" &
    # shellcheck disable=SC2086
    ZEP7K1_ROOT="$croot" "$tool" print --printer zep7k1-cups --out "$work/print$i.prn" $long "$pdf" \
        >"$work/print$i.out" 2>&1 &
    i=$((i + 1))
done
# The document on standard input, run as CUPS runs a filter.
ZEP7K1_ROOT="$croot" PPD="$ppd" "$prefix/lib/cups/filter/zep7k1-cups-filter" 7 user "Spec" 1 \
    "media=A4 sides=two-sided-long-edge page-ranges=2-4" <"$pdf" >"$work/stdin.prn" 2>"$work/stdin.err" &
wait

i=0
for row in "${cases[@]}"; do
    IFS='|' read -r name cups long <<<"$row"
    err="$(cat "$work/filter$i.err")"
    out="$(cat "$work/print$i.out")"
    check "$name: the filter wrote a stream" test -s "$work/filter$i.prn"
    run decode "$work/filter$i.prn" --out "$work/dec$i"
    check "$name: the stream decodes" test "$rc" -eq 0
    pages="$(sed -n 's/^1 job(s), \([0-9]*\) page(s).*/\1/p' <<<"$out")"
    lines="$(grep -c '^PAGE: ' "$work/filter$i.err")"
    check "$name: a PAGE: line per page ($lines for $pages)" test -n "$pages" -a "$lines" = "$pages"
    check "$name: the same stream as zep7k1 print" python3 "$same" "$work/filter$i.prn" "$work/print$i.prn"
    i=$((i + 1))
done
err="$(cat "$work/stdin.err")"
check "standard input: a stream" test -s "$work/stdin.prn"
check "standard input: the same stream as from the file" python3 "$same" "$work/stdin.prn" "$work/filter0.prn"

# A job whose title is the name of one of the filter's own files: the
# document is read, never written, and the job prints.
cp "$pdf" "$work/mine.pdf"
ZEP7K1_ROOT="$croot" PPD="$ppd" "$prefix/lib/cups/filter/zep7k1-cups-filter" 10 user job.prn 1 \
    "page-ranges=1" "$work/mine.pdf" >"$work/title.prn" 2>"$work/title.err"
rc=$?
err="$(cat "$work/title.err")"
check "a title like the filter's files: the job prints" test "$rc" -eq 0 -a -s "$work/title.prn"
check "and the document is as it was" cmp -s "$pdf" "$work/mine.pdf"

# A damaged PDF: an ERROR: line, exit 1, nothing on standard output.
printf '%%PDF-1.4\n1 0 obj << /Type /Catalog' >"$work/junk.pdf"
ZEP7K1_ROOT="$croot" "$prefix/lib/cups/filter/zep7k1-cups-filter" 8 user junk 1 "" "$work/junk.pdf" \
    >"$work/junk.prn" 2>"$work/junk.err"
rc=$?
err="$(cat "$work/junk.err")"
check "a damaged PDF: exit 1" test "$rc" -eq 1
err_has "ERROR: the driver could not print the document" "a damaged PDF"
check "a damaged PDF: nothing written" test ! -s "$work/junk.prn"
# Unknown words from the scheduler are passed over; a bad value of a known
# one is a warning, and the job prints.
ZEP7K1_ROOT="$croot" "$prefix/lib/cups/filter/zep7k1-cups-filter" 9 user t 1 \
    "job-uuid=urn:uuid:1 sides=sideways page-ranges=1" "$pdf" >"$work/lenient.prn" 2>"$work/lenient.err"
rc=$?
err="$(cat "$work/lenient.err")"
check "other words: the job prints" test "$rc" -eq 0 -a -s "$work/lenient.prn"
err_has "DEBUG: unknown option 'job-uuid'" "other words"
err_has "WARNING: bad -o 'sides=sideways'" "a bad value"
ZEP7K1_ROOT="$croot" "$prefix/lib/cups/filter/zep7k1-cups-filter" 1 2 3 >/dev/null 2>"$work/usage.err"
check "too few arguments: exit 1" test $? -eq 1
check "and the usage line" grep -q '^Usage: ' "$work/usage.err"

# The verb's command line.
expect 2 "a queue without a device" cups install --prefix "$work/other" --queue Q
err_has "--queue and --device-uri go together" "a queue without a device"
check "and nothing installed" test ! -e "$work/other"
expect 2 "neither install nor uninstall" cups frob
err_has "unknown 'frob' (install or uninstall)" "neither install nor uninstall"
expect 0 "help" cups --help
out_has "zep7k1:/usb/USB001" "help names the device URIs"
expect 0 "uninstall" cups uninstall --prefix "$prefix"
check "the filter link is gone" test ! -e "$prefix/lib/cups/filter/zep7k1-cups-filter"
check "the machine root is gone" test ! -e "$croot"

harness_summary
