#!/usr/bin/env bash
# zep7k1 print takes the CUPS words (-n N, -o NAME=VALUE, several words in
# one -o) as the long options they stand for: each row prints a job both
# ways and the two streams are the same apart from the job's time and name
# lines; each long form changes the stream, so a word that was dropped or
# mapped to another setting shows. Words the table refuses are usage errors
# that name the word and its values, and start no job. The help lists both
# forms.
#
#   bash zep7k1_cups_words.sh BINDIR
set -u

same="$(cd "$(dirname "$0")" && pwd)/lib/same_stream.py"
source "$(dirname "$0")/lib/harness.sh" "$@"
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf

expect 0 "add printer" printer add Null --port NUL --default

# name | CUPS form | long form (the document last in both)
cases=(
    "copies, collation, duplex, reverse, page range|-n 2 -o collate=true -o sides=two-sided-long-edge -o outputorder=reverse -o page-ranges=2-4 $pdf|--copies 2 --collate --duplex long --reverse --pages 2-4 $pdf"
    "N-up with layout and frame, landscape, Letter|-o number-up=4 -o number-up-layout=tblr -o page-border=single -o orientation-requested=4 -o media=Letter -o page-ranges=1,3-5 $pdf|--nup 4 --nup-order down-right --nup-border solid --orientation landscape --paper Letter --pages 1,3-5 $pdf"
    "custom size, tray, media type, driver choices|-o media=Custom.100x150mm -o media-source=manual -o media-type=cardstock -o Density=6 -o TonerSaving=True --test-page|--paper 100x150mm --tray manual --media thick --density 6 --toner-save --test-page"
    "words in one -o, PWG paper, twin colour, fitting|-o 'sides=two-sided-short-edge number-up=4' -o media=iso_a5_148x210mm -o TwinColor=True -o fit-to-page -o print-scaling=fit --test-page|--duplex short --nup 4 --paper A5 --twin-colour on --test-page"
)

expect 0 "the default job" print --test-page --out "$work/default.prn"
expect 0 "the default job of the PDF" print --pages 1-2 --out "$work/default-pdf.prn" "$pdf"

# Both forms of every row at once: the jobs are independent.
i=0
for row in "${cases[@]}"; do
    IFS='|' read -r name cups long <<<"$row"
    eval "set -- $cups"
    "$tool" print --out "$work/cups$i.prn" "$@" >"$work/cups$i.out" 2>&1 &
    eval "set -- $long"
    "$tool" print --out "$work/long$i.prn" "$@" >"$work/long$i.out" 2>&1 &
    i=$((i + 1))
done
wait

i=0
for row in "${cases[@]}"; do
    IFS='|' read -r name cups long <<<"$row"
    out="$(cat "$work/cups$i.out")"
    err="$(cat "$work/long$i.out")"
    check "$name: the CUPS form prints" test -s "$work/cups$i.prn"
    check "$name: the long form prints" test -s "$work/long$i.prn"
    check "$name: the same stream both ways" python3 "$same" "$work/cups$i.prn" "$work/long$i.prn"
    base="$work/default.prn"
    [[ "$long" == *"$pdf" ]] && base="$work/default-pdf.prn"
    if python3 "$same" "$base" "$work/long$i.prn" 2>/dev/null; then fail "$name: the options change nothing"; else pass; fi
    i=$((i + 1))
done

# Refused words: a usage error naming the word, and no job.
refused() {  # refused DESCRIPTION TEXT ARGS...
    local what=$1 text=$2
    shift 2
    expect 2 "$what" print --test-page --out "$work/refused.prn" "$@"
    err_has "$text" "$what"
    check "$what: nothing written" test ! -e "$work/refused.prn"
}
refused "a value sides does not take" "bad -o 'sides=both' (one-sided, two-sided-long-edge or two-sided-short-edge)" \
    -o sides=both
refused "an unknown word" "unknown option 'colour'" -o colour=red
refused "a scaling the path does not offer" "bad -o 'print-scaling=none'" -o print-scaling=none
refused "an N-up count the driver has not" "bad -o 'number-up=3'" -o number-up=3
refused "a paper that is none" "bad -o 'media=Parchment'" -o media=Parchment
refused "-n without a number" "bad -o 'copies=two'" -n two
refused "-o at the end" "option '-o' needs a value" -o
refused "too many copies" "bad -o 'copies=1000' (1..999)" -n 1000

run print --help
out_has "-o sides=one-sided|two-sided-long-edge|two-sided-short-edge" "help: the CUPS word"
out_has "--duplex MODE" "help: the long option"
out_has "-n N                   --copies N" "help: -n"

harness_summary
