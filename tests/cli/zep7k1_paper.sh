#!/usr/bin/env bash
# The system's default paper (PAPERSIZE, the paper size file, the locale's
# LC_PAPER) for a printer whose settings nobody set, under a stored or given
# paper, read from the decoded jobs.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/harness.sh" "$@"
source "$here/lib/jobs.sh"

expect 0 "add the printer" printer add P --port FILE: --default

# --- the system's default paper ---
# width of the page of a job printed without --paper, with this environment.
paper_width() {
    rm -rf "$work/paper" "$work/paper.prn"
    env ZEP7K1_CLOCK_SCALE="$file_print_scale" "$@" "$tool" print --out "$work/paper.prn" "$work/one.zds" >/dev/null 2>"$work/stderr" || return 1
    "$tool" decode "$work/paper.prn" --out "$work/paper" >/dev/null 2>&1 || return 1
    field "$work/paper/report.json" 'j["pages"][0]["width"]'
}
printf 'line 0 0 100 100\n' >"$work/one.zds"
printf 'a5\n' >"$work/papersize-a5"
printf '# the paper of this machine\nletter\n' >"$work/papersize-letter"
while IFS='|' read -r what width envs; do
    # shellcheck disable=SC2086
    got="$(paper_width $envs)"
    check "default paper $what: width $got, wanted $width" [ "$got" == "$width" ]
done <<EOF
from PAPERSIZE=A5 (any case)|3296|PAPERSIZE=A5
PAPERSIZE before the file|4768|PAPERSIZE=a4 PAPERCONF=$work/papersize-a5
from the paper size file|3296|PAPERCONF=$work/papersize-a5
from the file, with its comment|4896|PAPERCONF=$work/papersize-letter
the file before the locale|3296|PAPERCONF=$work/papersize-a5 LC_PAPER=C.UTF-8
EOF
got="$(paper_width PAPERSIZE=a3)"
err="$(cat "$work/stderr")"
check "a system paper the printer lacks: the printer's own (Letter): width $got" [ "$got" == 4896 ]
err_has "the system's paper 'a3' (PAPERSIZE) is not one the printer takes" "a system paper the printer lacks"
expect 0 "a stored paper over the system's" printer set P --paper A6
got="$(paper_width PAPERSIZE=letter)"
check "the stored paper wins: width $got" [ "$got" == 2304 ]
expect 0 "reset" printer set P --reset
run printer show P
out_has "system paper: none set" "no system paper (the C locale names none)"
export PAPERSIZE=letter
run printer show P
unset PAPERSIZE
out_has "system paper: letter (PAPERSIZE)" "the system paper shown"
# The locale's paper: a locale made for the test (the C locale says A4).
if command -v localedef >/dev/null && [[ -d /usr/share/i18n/locales ]] &&
    mkdir -p "$work/locales" && localedef -i en_US -f UTF-8 "$work/locales/en_US.UTF-8" >/dev/null 2>&1; then
    got="$(paper_width LOCPATH="$work/locales" LC_PAPER=en_US.UTF-8)"
    check "default paper from LC_PAPER=en_US: width $got" [ "$got" == 4896 ]
    got="$(paper_width LOCPATH="$work/locales" LANG=en_US.UTF-8)"
    check "and from LANG: width $got" [ "$got" == 4896 ]
else
    skip "no locale sources to make en_US from (Debian's locales package)"
fi
got="$(paper_width LC_PAPER=C.UTF-8)"
check "the C locale names no paper: the printer's own (Letter): width $got" [ "$got" == 4896 ]

harness_summary
