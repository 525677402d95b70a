#!/usr/bin/env bash
# zep7k1 print with N-up, sheet order and watermark options: wrong values
# exit 2 with one clear line, the help names every option, a real PDF
# printed 4-up and 9-up decodes to sheets whose framed pages lie in their
# own cells (no two overlap, the sheet is white everywhere else, the cell
# order follows --nup-order), and watermarks given by text or picture
# become items of the watermark list. The decoded 4-up and 9-up sheets are
# copied to the build folder for a person to look at.
#
#   bash zep7k1_nupwm.sh BINDIR
set -u

source "$(dirname "$0")/lib/harness.sh" "$@"
pdf=/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf
artifacts="${ZEP7K1_ARTIFACT_DIR:-$bin/../artifacts}/nupwm"
# Every job here is printed to a file: on a clock 10 times faster the
# package's own pauses (the despooler's and the page threads' polls) pass
# in a tenth, and the jobs written are the same.
export ZEP7K1_CLOCK_SCALE=10

usage_error() {  # usage_error DESCRIPTION WANTED-TEXT ARGS...
    local what=$1 text=$2
    shift 2
    expect 2 "$what" print "$@"
    if [[ "$err" == zep7k1:* && $(printf '%s\n' "$err" | wc -l) -eq 1 ]]; then pass; else fail "$what: not one 'zep7k1:' line"; fi
    err_has "$text" "$what"
}

# --- help ---
expect 0 "print --help" print --help
for o in --reverse "--duplex MODE" "--nup N" "--nup-border STYLE" "--nup-order ORDER" "--watermark NAME" \
    "--watermark-text TEXT" "--watermark-angle DEG" "--watermark-size" "--watermark-density" \
    "--watermark-position" "--watermark-image FILE" right-down down-left tiled bottom-right; do
    out_has "$o" "help names $o"
done

# --- wrong values: exit 2 before any job ---
usage_error "nup 3" "bad --nup '3'" --test-page --nup 3
usage_error "nup 32" "bad --nup '32'" --test-page --nup 32
usage_error "nup word" "bad --nup 'four'" --test-page --nup four
usage_error "border" "bad --nup-border 'thick'" --test-page --nup 4 --nup-border thick
usage_error "order" "bad --nup-order 'spiral'" --test-page --nup 4 --nup-order spiral
usage_error "border without nup" "need --nup 2 or more" --test-page --nup-border solid
usage_error "duplex" "bad --duplex 'both'" --test-page --duplex both
usage_error "reverse takes no value" "" --test-page --reverse=yes
usage_error "two watermarks" "give one of" --test-page --watermark-text A --watermark-image "$pdf"
usage_error "angle without text" "needs --watermark-text" --test-page --watermark-angle 30
usage_error "angle 361" "bad --watermark-angle '361'" --test-page --watermark-text A --watermark-angle 361
usage_error "size 0" "bad --watermark-size '0'" --test-page --watermark-text A --watermark-size 0
usage_error "size 289" "bad --watermark-size '289'" --test-page --watermark-text A --watermark-size 289
usage_error "density 50" "bad --watermark-density '50'" --test-page --watermark-text A --watermark-density 50
usage_error "text position" "bad --watermark-position 'top'" --test-page --watermark-text A --watermark-position top
usage_error "text with |" "can't contain '|'" --test-page --watermark-text 'A|B'
long_text="$(printf 'x%.0s' $(seq 260))"
usage_error "text of 260" "1..259 characters" --test-page --watermark-text "$long_text"
usage_error "picture missing" "no such file" --test-page --watermark-image "$work/none.png"
usage_error "picture position" "bad --watermark-position 'middle'" --test-page --watermark-image "$pdf" --watermark-position middle
usage_error "picture density 5" "bad --watermark-density '5'" --test-page --watermark-image "$pdf" --watermark-density 5
usage_error "picture angle" "for --watermark-text only" --test-page --watermark-image "$pdf" --watermark-angle 10
usage_error "unknown list item" "no watermark named 'Nope'" --test-page --watermark Nope
long_name="$(printf 'n%.0s' $(seq 64))"
usage_error "name of 64" "1..63 characters" --test-page --watermark "$long_name"

expect 0 "add printer" printer add P --port NUL --default
list="$root/C/Users/Public/Documents/wmZep7k1.ini"

# --- watermarks given by text or picture become list items ---
expect 0 "text watermark job" print --test-page --out "$work/t.prn" --watermark-text "DRAFT COPY" \
    --watermark-angle 30 --watermark-size 60 --watermark-density 80 --watermark-position tiled
ini="$(iconv -f UTF-16LE -t UTF-8 "$list" 2>/dev/null | tr -d '\r')"
check "text item written" grep -q "Name=zep7k1 print text" <<<"$ini"
check "text field list" grep -q "Watermark=|0|DRAFT COPY|80|Arial|60|0|30|1" <<<"$ini"
expect 0 "second text watermark job" print --test-page --out "$work/t2.prn" --watermark-text "FINAL"
ini="$(iconv -f UTF-16LE -t UTF-8 "$list" 2>/dev/null | tr -d '\r')"
check "its own item is replaced, not added" test "$(grep -c 'Name=zep7k1 print text' <<<"$ini")" -eq 1
check "replaced with the defaults" grep -q "Watermark=|0|FINAL|60|Arial|72|0|45|0" <<<"$ini"
expect 0 "list item by name" print --test-page --out "$work/t3.prn" --watermark "zep7k1 print text"
printf 'P1\n4 2\n1 0 1 0\n0 1 0 1\n' >"$work/logo.pbm"
expect 0 "picture watermark job" print --test-page --out "$work/p.prn" --watermark-image "$work/logo.pbm" \
    --watermark-position bottom-right --watermark-density 3 --watermark-size original
ini="$(iconv -f UTF-16LE -t UTF-8 "$list" 2>/dev/null | tr -d '\r')"
check "picture item written" grep -q "Name=zep7k1 print picture" <<<"$ini"
check "picture field list" grep -qE 'FullPathName=\|0\|[^|]*logo\.pbm\|3\|\|0\|8\|' <<<"$ini"
expect 0 "tiled picture job" print --test-page --out "$work/p2.prn" --watermark-image "$work/logo.pbm" --watermark-position tiled
ini="$(iconv -f UTF-16LE -t UTF-8 "$list" 2>/dev/null | tr -d '\r')"
check "tiled picture: size rule 1" grep -qE 'FullPathName=\|0\|[^|]*logo\.pbm\|1\|\|1\|4\|' <<<"$ini"
expect 0 "duplex, reverse and 2-up set" print --test-page --out "$work/d.prn" --duplex off --reverse --nup 2

# --- the text watermark on the printed page ---
# The job start makes the overlay once the job settings take the list item
# and the document start asks for the overlay; the trace says whether they
# do (the pages are compared only then).
if command -v python3 >/dev/null 2>&1; then
    cat >"$work/ink.py" <<'EOF'
# ink.py PNG: black pixels of a 1-bit PNG (0 = black).
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read(); pos, idat = 8, b''
while pos < len(data):
    size, = struct.unpack('>I', data[pos:pos + 4]); kind = data[pos + 4:pos + 8]
    if kind == b'IHDR': w, h = struct.unpack('>II', data[pos + 8:pos + 16])
    if kind == b'IDAT': idat += data[pos + 8:pos + 8 + size]
    pos += 12 + size
raw, stride = zlib.decompress(idat), (w + 7) // 8
print(sum(8 * stride - bin(int.from_bytes(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)], 'big')).count('1') - (8 * stride - w)
          for y in range(h)))
EOF
    expect 0 "text watermark page" print --test-page --twin-colour off --out "$work/w.prn" --png "$work/w" \
        --watermark-text "WATERMARK" --watermark-size 120 --watermark-density 100
    expect 0 "page without watermark" print --test-page --twin-colour off --out "$work/nw.prn" --png "$work/nw"
    with="$(python3 "$work/ink.py" "$work/w/page-0001.png")"
    without="$(python3 "$work/ink.py" "$work/nw/page-0001.png")"
    check "the text watermark darkens the page ($with against $without black pixels)" \
        test "$with" -gt $((without + 20000))
fi

# --- the real PDF 4-up and 9-up: cells on the decoded sheets ---
if [[ ! -f "$pdf" ]]; then
    skip "N-up sheets: no $pdf"
elif ! command -v python3 >/dev/null 2>&1; then
    skip "N-up sheets: python3 is needed to read the decoded sheets"
else
    cat >"$work/sheet.py" <<'EOF'
# sheet.py PNG N PAGE_W PAGE_H CELL_W CELL_H FRAMES: checks one decoded
# N-up sheet (1-bit PNG, 0 = black) whose first FRAMES cells (row by row)
# hold pages printed with a solid frame, the others blank cells. Finds the
# first frame, then expects every page's frame at its cell's place, ink
# inside each page, no two frames overlapping and no ink anywhere else.
# Prints the frames' origin; exits 1 on a fault.
import struct, sys, zlib
path, n, pw, ph, cw, ch, frames = sys.argv[1], *map(int, sys.argv[2:8])
data = open(path, 'rb').read()
pos, idat, w, h = 8, b'', 0, 0
while pos < len(data):
    size, = struct.unpack('>I', data[pos:pos + 4])
    kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + size]
    pos += 12 + size
    if kind == b'IHDR':
        w, h, depth, colour = struct.unpack('>IIBB', body[:10])
        assert depth == 1 and colour == 0, 'not a 1-bit gray PNG'
    elif kind == b'IDAT':
        idat += body
raw, stride = zlib.decompress(idat), (w + 7) // 8
rows, prev = [], bytes(stride)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride if f else 0):  # an unfiltered line stays as it is
        a = line[i - 1] if i else 0
        b, c = prev[i], prev[i - 1] if i else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    prev = bytes(line)
    rows.append(int.from_bytes(line, 'big'))
full = (1 << (stride * 8)) - 1
ink = [~r & full for r in rows]           # 1 = black
def span(x0, x1):                         # bits of pixels x0..x1-1
    return ((1 << (x1 - x0)) - 1) << (stride * 8 - x1)
def faults(msg):
    print('FAULT: ' + msg); sys.exit(1)
# The first frame: the topmost line with a black run as long as a page.
top = next((y for y in range(h) if bin(ink[y]).count('1') >= pw), None)
if top is None: faults('no frame line on the sheet')
run = ink[top]
x = stride * 8 - run.bit_length()         # leftmost black pixel
while not (run & span(x, x + pw)) == span(x, x + pw):
    x += 1
    if x + pw > w: faults('no frame of the page width')
cols = {1: 1, 2: 2, 4: 2, 6: 3, 9: 3, 16: 4}[n]
frames_at = [(x + (k % cols) * cw, top + (k // cols) * ch) for k in range(frames)]
mask = [0] * h
for k, (fx, fy) in enumerate(frames_at):
    if fx + pw > w or fy + ph > h: faults('frame %d off the sheet' % k)
    edge = span(fx, fx + pw)
    for y in (fy, fy + ph - 1):
        if ink[y] & edge != edge: faults('frame %d: line %d not black across' % (k, y))
    sides = span(fx, fx + 1) | span(fx + pw - 1, fx + pw)
    for y in range(fy, fy + ph):
        if ink[y] & sides != sides: faults('frame %d: side not black at line %d' % (k, y))
        mask[y] |= edge
    inner = span(fx + 2, fx + pw - 2)
    if not any(ink[y] & inner for y in range(fy + 2, fy + ph - 2)):
        faults('page %d of the sheet is empty' % k)
for k in range(frames):                  # no two frames share a pixel
    for j in range(k + 1, frames):
        (ax, ay), (bx, by) = frames_at[k], frames_at[j]
        if ax < bx + pw and bx < ax + pw and ay < by + ph and by < ay + ph: faults('frames %d and %d overlap' % (k, j))
outside = sum(bin(ink[y] & ~mask[y] & full).count('1') for y in range(h))
if outside: faults('%d black pixels outside the pages' % outside)
print('frames at %d,%d' % (x, top))
EOF
    cat >"$work/cells.py" <<'EOF'
# cells.py A.png B.png N PAGE_W PAGE_H CELL_W CELL_H X Y MAP: cell k of A
# (frames from X,Y) must equal cell MAP[k] of B.
import struct, sys, zlib
def load(path):
    data = open(path, 'rb').read(); pos, idat = 8, b''
    while pos < len(data):
        size, = struct.unpack('>I', data[pos:pos + 4]); kind = data[pos + 4:pos + 8]
        if kind == b'IHDR': w, h = struct.unpack('>II', data[pos + 8:pos + 16])
        if kind == b'IDAT': idat += data[pos + 8:pos + 8 + size]
        pos += 12 + size
    raw, stride = zlib.decompress(idat), (w + 7) // 8
    assert all(raw[y * (stride + 1)] == 0 for y in range(h)), 'filtered lines'
    return [int.from_bytes(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)], 'big') for y in range(h)], stride
(a, stride), (b, _) = load(sys.argv[1]), load(sys.argv[2])
n, pw, ph, cw, ch, x, y = map(int, sys.argv[3:10]); m = list(map(int, sys.argv[10].split(',')))
cols = {2: 2, 4: 2, 9: 3, 16: 4}[n]
def cell(img, k):
    fx, fy = x + (k % cols) * cw, y + (k // cols) * ch; sh = stride * 8 - fx - pw
    return [(img[r] >> sh) & ((1 << pw) - 1) for r in range(fy, fy + ph)]
for k in range(n):
    if cell(a, k) != cell(b, m[k]): print('FAULT: cell %d differs from cell %d' % (k, m[k])); sys.exit(1)
EOF
    # A4 at 600 dpi: 4-up pages 2304 x 3328 in cells 2368 x 3392; 9-up
    # pages 1504 x 2144 in cells 1568 x 2272.
    mkdir -p "$artifacts"
    expect 0 "4-up PDF" print --paper A4 --twin-colour off --nup 4 --nup-border solid --pages 1-8 \
        --out "$work/n4.prn" --png "$work/n4" "$pdf"
    out_has "2 page(s) decoded" "4-up: 8 pages on 2 sheets"
    for s in 1 2; do
        res="$(python3 "$work/sheet.py" "$work/n4/page-000$s.png" 4 2304 3328 2368 3392 4 2>&1)"
        rc=$?
        if [[ $rc -eq 0 ]]; then pass; else out="$res" fail "4-up sheet $s"; fi
    done
    origin4="$(python3 "$work/sheet.py" "$work/n4/page-0001.png" 4 2304 3328 2368 3392 4 | sed -n 's/frames at //p')"
    cp "$work/n4/page-0001.png" "$artifacts/nup4-sheet1.png" 2>/dev/null
    # Column order: page 2 goes bottom left, page 3 top right.
    expect 0 "4-up PDF down-right" print --paper A4 --twin-colour off --nup 4 --nup-border solid --nup-order down-right \
        --pages 1-4 --out "$work/n4c.prn" --png "$work/n4c" "$pdf"
    if [[ -n "$origin4" ]]; then
        res="$(python3 "$work/cells.py" "$work/n4c/page-0001.png" "$work/n4/page-0001.png" 4 2304 3328 2368 3392 \
            "${origin4%,*}" "${origin4#*,}" 0,2,1,3 2>&1)"
        rc=$?
        if [[ $rc -eq 0 ]]; then pass; else out="$res" fail "4-up down-right order"; fi
    else
        fail "4-up: no frames found"
    fi
    expect 0 "9-up PDF" print --paper A4 --twin-colour off --nup 9 --nup-border solid --pages 1-9 \
        --out "$work/n9.prn" --png "$work/n9" "$pdf"
    out_has "1 page(s) decoded" "9-up: 9 pages on 1 sheet"
    res="$(python3 "$work/sheet.py" "$work/n9/page-0001.png" 9 1504 2144 1568 2272 9 2>&1)"
    rc=$?
    if [[ $rc -eq 0 ]]; then pass; else out="$res" fail "9-up sheet"; fi
    cp "$work/n9/page-0001.png" "$artifacts/nup9-sheet1.png" 2>/dev/null
    # 5 pages 9-up: the sheet is completed with blank cells (no frame, white).
    expect 0 "9-up PDF, 5 pages" print --paper A4 --twin-colour off --nup 9 --nup-border solid --pages 1-5 \
        --out "$work/n95.prn" --png "$work/n95" "$pdf"
    res="$(python3 "$work/sheet.py" "$work/n95/page-0001.png" 9 1504 2144 1568 2272 5 2>&1)"
    rc=$?
    if [[ $rc -eq 0 ]]; then pass; else out="$res" fail "9-up sheet of 5 pages"; fi
    # 16-up, 7 pages (pages 1088 x 1568 in cells 1184 x 1696).
    expect 0 "16-up PDF, 7 pages" print --paper A4 --twin-colour off --nup 16 --nup-border solid --pages 1-7 \
        --out "$work/n16.prn" --png "$work/n16" "$pdf"
    res="$(python3 "$work/sheet.py" "$work/n16/page-0001.png" 16 1088 1568 1184 1696 7 2>&1)"
    rc=$?
    if [[ $rc -eq 0 ]]; then pass; else out="$res" fail "16-up sheet of 7 pages"; fi
    # 2-up and 6-up sheets lie on their side and are turned as a whole.
    for n in 2 6; do
        expect 0 "$n-up PDF" print --paper A4 --twin-colour off --nup $n --nup-border dashed --pages 1-7 \
            --out "$work/t$n.prn" --png "$work/t$n" "$pdf"
        out_has "$(( (7 + n - 1) / n )) page(s) decoded" "$n-up: 7 pages on $(( (7 + n - 1) / n )) sheets"
    done
    echo "N-up sheets for a person to look at: $(cd "$artifacts" && pwd)/nup4-sheet1.png, nup9-sheet1.png"
fi

harness_summary
