#!/usr/bin/env python3
"""Writes a PDF of picture pages for the benchmarks: each A4 page holds a
continuous-tone photo (smooth gradients and soft shading, 1600 x 2262
samples, RGB, Flate-compressed) over most of the page, a smaller copy of
it, and a line of text. No picture PDF ships with a default Debian system.

    python3 bench/make_picture_pdf.py OUT.pdf [PAGES]
"""
import math
import sys
import zlib


def photo(w, h):
    rows = bytearray()
    for y in range(h):
        v = y / h
        line = bytearray(3 * w)
        for x in range(w):
            u = x / w
            sky = 0.85 - 0.35 * v
            d = math.hypot(u - 0.65, v - 0.3)
            sun = 0.5 * math.exp(-d * d / 0.02)
            shade = 0.15 * math.sin(6.0 * u + 3.0 * v) * math.cos(4.0 * v - 2.0 * u)
            ground = -0.45 * (v - 0.6) / 0.4 if v > 0.6 else 0.0
            g = int(round(min(max(sky + sun + shade + ground, 0.0), 1.0) * 255))
            line[3 * x] = max(0, g - 10)      # red
            line[3 * x + 1] = g               # green
            line[3 * x + 2] = min(255, g + 10)  # blue
        rows += line
    return bytes(rows)


def main():
    out = sys.argv[1]
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    w, h = 1600, 2262
    img = zlib.compress(photo(w, h), 6)
    objs = []

    def add(body):
        objs.append(body)
        return len(objs)

    catalog = add(None)
    tree = add(None)
    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    image = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % (w, h, len(img)) + img +
                b"\nendstream")
    kids = []
    for p in range(pages):
        content = (b"q 535 0 0 757 30 40 cm /Im1 Do Q q 120 0 0 170 440 640 cm /Im1 Do Q "
                   b"BT /F1 14 Tf 40 810 Td (Picture page %d) Tj ET" % (p + 1))
        c = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                        b"/Resources << /Font << /F1 %d 0 R >> /XObject << /Im1 %d 0 R >> >> >>"
                        % (tree, c, font, image)))
    objs[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % tree
    objs[tree - 1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
                      b"] /Count %d >>" % len(kids))
    data = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs):
        offsets.append(len(data))
        data += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for o in offsets:
        data += b"%010d 00000 n \n" % o
    data += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, catalog, xref)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
