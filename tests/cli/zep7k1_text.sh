#!/usr/bin/env bash
# zep7k1 print of standard input and of plain text files (monospace pages
# with margins, tabs, form feeds and wrapped lines, looked at in the decoded
# pages), and page lists as printing commands take them ("3,1", "2-").
set -u
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/harness.sh" "$@"
source "$here/lib/jobs.sh"

expect 0 "add the printer" printer add P --port FILE: --default

# --- standard input ---
decoded stdin_script - <"$work/three.zds"
check "a drawing script from standard input: its 3 pages" [ "$(field "$work/stdin_script/report.json" 'r["pages"]')" == 3 ]
check "named as standard input" \
    [ "$(field "$work/stdin_script/report.json" 'j["header"]["document"]')" == "standard input" ]
decoded stdin_text --paper A4 - < <(printf 'one\ntwo\n')
check "text from standard input: one page" [ "$(field "$work/stdin_text/report.json" 'r["pages"]')" == 1 ]
check "two lines inked" [ "$(python3 "$pnginfo" "$work/stdin_text/page-0001.png" | wc -l)" == 2 ]
printf '' | "$tool" print --out "$work/empty.prn" - >/dev/null 2>"$work/stderr"
rc=$?
err="$(cat "$work/stderr")"
check "empty standard input: exit 1" [ $rc -eq 1 ]
err_has "'standard input' has no pages" "empty standard input"
expect 2 "standard input twice" print --out "$work/x.prn" - -
err_has "can be read once only" "standard input twice"

# --- plain text pages ---
# Page 1: a line, an empty line, a line of three tab-separated words; a
# form feed; page 2: a line longer than three page widths.
{
    printf 'first line\n\nalpha\tbeta\tgamma\n\f'
    printf 'x%.0s' {1..200}
    printf '\n'
} >"$work/letter.txt"
decoded text --paper A4 "$work/letter.txt"
check "text: two pages (a form feed)" [ "$(field "$work/text/report.json" 'r["pages"]')" == 2 ]
check "text pages on A4" [ "$(field "$work/text/report.json" 'j["pages"][0]["width"]')" == 4768 ]
mapfile -t bands1 < <(python3 "$pnginfo" "$work/text/page-0001.png")
mapfile -t bands2 < <(python3 "$pnginfo" "$work/text/page-0002.png")
check "page 1: two inked lines (the empty one between)" [ "${#bands1[@]}" -eq 2 ]
read -r t1 b1 l1 r1 <<<"${bands1[0]:-0 0 0 0}"
read -r t2 b2 l2 r2 <<<"${bands1[1]:-0 0 0 0}"
# 10 mm margins inside the printable area: ink starts just right of 236 and
# below 236; the third line is two line heights below the first.
check "the left margin" [ "$l1" -ge 236 -a "$l1" -lt 260 -a "$l2" -ge 236 -a "$l2" -lt 260 ]
check "the top margin" [ "$t1" -ge 236 -a "$t1" -lt 340 ]
step=$(((t2 - t1) / 2))
check "a line is 10 pt and a bit (83..110 pixels): $step" [ "$step" -ge 83 -a "$step" -le 110 ]
# "alpha<tab>beta<tab>gamma": gamma starts at column 16, so the line ends
# past 21 columns of 0.6 em.
check "tabs move the words to their stops" [ "$r2" -gt $((236 + 20 * 48)) ]
check "page 2: the long line wrapped onto three lines" [ "${#bands2[@]}" -eq 3 ]
read -r _ _ _ w1 <<<"${bands2[0]:-0 0 0 0}"
read -r _ _ _ w3 <<<"${bands2[2]:-0 0 0 0}"
check "a wrapped line fills the width, inside the right margin: $w1" [ "$w1" -gt 4300 -a "$w1" -le $((4768 - 236)) ]
check "its last part is short" [ "$w3" -lt 2000 ]

# --- page lists ---
decoded all_pages --paper A4 "$work/three.zds"
decoded some_pages --paper A4 --pages 3,1 "$work/three.zds"
dots() { field "$1" '" ".join(str(p["black_dots"]) for p in j["pages"])'; }
read -r d1 d2 d3 <<<"$(dots "$work/all_pages/report.json")"
check "--pages 3,1: pages 1 and 3 in the document's order" [ "$(dots "$work/some_pages/report.json")" == "$d1 $d3" ]
decoded open_end --paper A4 --pages 2- "$work/three.zds"
check "--pages 2-: to the end" [ "$(dots "$work/open_end/report.json")" == "$d2 $d3" ]
decoded text_page --paper A4 --pages 2 "$work/letter.txt"
check "--pages of a text: its second page" \
    [ "$(dots "$work/text_page/report.json")" == "$(field "$work/text/report.json" 'j["pages"][1]["black_dots"]')" ]
while IFS='|' read -r list message; do
    expect 2 "--pages $list" print --out "$work/x.prn" --pages "$list" "$work/three.zds"
    err_has "$message" "--pages $list"
done <<'EOF'
3-1|the range '3-1' runs backwards
1,,2|an empty item
two|'two' is no page or range
EOF
expect 1 "--pages past the end" print --out "$work/x.prn" --pages 4- "$work/three.zds"
err_has "has 3 page(s), none in --pages" "--pages past the end"

harness_summary
