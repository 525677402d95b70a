#!/usr/bin/env python3
"""Where a decoded page is inked: reads a page picture of the decoder (1-bit
grey for a one-plane page, a palette picture with red over black for a
twin-colour page) and prints one line per band of inked rows:
"TOP BOTTOM LEFT RIGHT" (pixels, bottom and right exclusive). Any pixel that
is not white is ink. Bands closer than GAP rows (default 8) are one band.

    pnginfo.py PAGE.png [GAP]
"""
import struct
import sys
import zlib


def rows(path):
    """The page's size and, per row, the inked span: (left, right) in
    pixels (right exclusive), or None for a row without ink."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, width, height, depth, palette = 8, b"", 0, 0, 1, None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if interlace != 0 or not ((colour == 0 and depth == 1) or (colour == 3 and depth in (1, 2, 4, 8))):
                raise SystemExit(f"{path}: not a 1-bit grey or palette PNG")
        elif kind == b"PLTE":
            palette = [body[i:i + 3] for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = (width * depth + 7) // 8
    bpp = max(1, depth // 8)
    per = 8 // depth  # pixels in a byte (depth 8: one)
    mask = (1 << depth) - 1
    if palette is None:
        # 1-bit grey: a 0 bit is black.
        inked_value = [True, False]
    else:
        inked_value = [i < len(palette) and palette[i] != b"\xff\xff\xff" for i in range(1 << depth)]

    def pixel(byte, k):  # the value of pixel k of a byte
        return byte >> ((per - 1 - k) * depth) & mask

    # Whether a byte holds an inked pixel (the padding of a row's last byte
    # is sorted out below), as a table for bytes.translate.
    any_ink = bytes(1 if any(inked_value[pixel(b, k)] for k in range(per)) else 0 for b in range(256))

    def inked_in(line, i):  # the inked pixels of byte i that lie in the row
        return [i * per + k for k in range(per) if i * per + k < width and inked_value[pixel(line[i], k)]]

    prev = bytearray(stride)
    out = []
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f != 0:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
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
        prev = line
        flags = bytes(line).translate(any_ink)
        span = None
        first = flags.find(1)
        if first >= 0:
            last = flags.rfind(1)
            right = inked_in(line, last)
            while not right and last > first:  # only padding inked there
                last = flags.rfind(1, 0, last)
                right = inked_in(line, last)
            left = inked_in(line, first)
            if left:
                span = (left[0], right[-1] + 1)
        out.append(span)
    return width, height, out


def main():
    path = sys.argv[1]
    gap = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    width, height, lines = rows(path)
    bands = []
    for y in range(height):
        if lines[y] is None:
            continue
        left, right = lines[y]
        if bands and y - bands[-1][1] < gap:
            t, _, l, r = bands[-1]
            bands[-1] = [t, y + 1, min(l, left), max(r, right)]
        else:
            bands.append([y, y + 1, left, right])
    for b in bands:
        print(*b)


main()
