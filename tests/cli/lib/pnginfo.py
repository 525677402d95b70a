#!/usr/bin/env python3
"""Where a decoded page is inked: reads a 1-bit grey PNG of the decoder (the
planes stacked) and prints, for the first plane, one line per band of inked
rows: "TOP BOTTOM LEFT RIGHT" (pixels, bottom and right exclusive). Bands
closer than GAP rows (default 8) are one band.

    pnginfo.py PAGE.png [PLANES] [GAP]
"""
import struct
import sys
import zlib


def rows(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 1 or colour != 0 or interlace != 0:
                raise SystemExit(f"{path}: not a 1-bit grey PNG")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = (width + 7) // 8
    prev = bytearray(stride)
    out = []
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 1] if i else 0
            b = prev[i]
            c = prev[i - 1] if i else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out.append(bytes(line))
        prev = line
    return width, height, out


def main():
    path = sys.argv[1]
    planes = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    gap = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    width, height, lines = rows(path)
    plane = height // planes
    bands = []
    for y in range(plane):
        line = lines[y]
        # 0 bits are black.
        if all(b == 255 for b in line):
            continue
        xs = [i * 8 + k for i, b in enumerate(line) if b != 255 for k in range(8) if not (b >> (7 - k)) & 1]
        left, right = min(xs), max(xs) + 1
        if bands and y - bands[-1][1] < gap:
            t, _, l, r = bands[-1]
            bands[-1] = [t, y + 1, min(l, left), max(r, right)]
        else:
            bands.append([y, y + 1, left, right])
    for b in bands:
        print(*b)


main()
