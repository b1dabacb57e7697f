#!/usr/bin/env python3
"""Draws the site's icon and writes it as an ICO file holding 16 and 32 pixel PNG images.

    scripts/favicon.py internal/site/assets/favicon.ico

The icon is a paper-coloured V on a rounded square in the style sheet's accent colour
(--accent and --paper in internal/site/assets/site.css). Edges are smoothed by sampling
each pixel 8 x 8 times. The output depends only on this script, so running it again gives
the same bytes. The images are compressed at the highest zlib level whose bytes hold no
placeholder of the embed tool, which would otherwise try to replace them.
"""
import re
import struct
import sys
import zlib

ACCENT = (0xB9, 0x36, 0x20)
PAPER = (0xFF, 0xFA, 0xF0)
SAMPLES = 8


def inside_rounded_square(x, y, radius):
    """Whether (x, y), in units of the icon's width, lies in the rounded square."""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return ((px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2) ** 0.5


def inside_v(x, y):
    """Whether (x, y) lies on the V: two strokes meeting at the bottom."""
    stroke = 0.085
    return (distance_to_segment(x, y, 0.26, 0.25, 0.5, 0.76) <= stroke or
            distance_to_segment(x, y, 0.74, 0.25, 0.5, 0.76) <= stroke)


def pixels(size):
    rows = []
    for j in range(size):
        row = bytearray([0])  # PNG filter type: none
        for i in range(size):
            square = mark = 0
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    x = (i + (si + 0.5) / SAMPLES) / size
                    y = (j + (sj + 0.5) / SAMPLES) / size
                    if inside_rounded_square(x, y, 0.2):
                        square += 1
                        if inside_v(x, y):
                            mark += 1
            n = SAMPLES * SAMPLES
            if square == 0:
                row += bytes(4)
                continue
            # Colour is the mix inside the square; coverage of the square is the alpha.
            mix = mark / square
            rgb = [round(a * (1 - mix) + p * mix) for a, p in zip(ACCENT, PAPER)]
            row += bytes(rgb + [round(255 * square / n)])
        rows.append(bytes(row))
    return b"".join(rows)


# The build's embed tool reads @Name@ in every embedded file as a placeholder.
PLACEHOLDER = re.compile(rb"@[A-Za-z][A-Za-z0-9]*@")


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    # The smallest compression whose bytes hold nothing the embed tool would replace.
    for level in range(9, 0, -1):
        out = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
               chunk(b"IDAT", zlib.compress(pixels(size), level)) + chunk(b"IEND", b""))
        if not PLACEHOLDER.search(out):
            return out
    sys.exit("favicon: every compression level holds a placeholder")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: scripts/favicon.py OUTPUT")
    icon = ico([(size, png(size)) for size in (16, 32)])
    if PLACEHOLDER.search(icon):
        sys.exit("favicon: the icon's header holds a placeholder")
    with open(sys.argv[1], "wb") as f:
        f.write(icon)


main()
