#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes sample.bmp: a 97 x 61 24-bit picture of colour bands over a
gradient with a ring, as an uncompressed bottom-up BMP. The width of 97
leaves one padding byte at the end of every row. Standard library only."""
import math
import struct
import sys

WIDTH, HEIGHT = 97, 61


def pixel(x, y):
    hue = x / WIDTH * 6.0
    sector, frac = int(hue) % 6, hue - int(hue)
    up, down = int(255 * frac), int(255 * (1 - frac))
    r, g, b = [(255, up, 0), (down, 255, 0), (0, 255, up),
               (0, down, 255), (up, 0, 255), (255, 0, down)][sector]
    shade = 0.35 + 0.65 * (1 - y / (HEIGHT - 1))
    dist = math.hypot(x - WIDTH / 2, y - HEIGHT / 2)
    if 18 <= dist <= 23:
        return (255, 255, 255)
    return tuple(int(c * shade) for c in (r, g, b))


def main(path):
    row_size = (WIDTH * 3 + 3) // 4 * 4
    rows = []
    for y in range(HEIGHT - 1, -1, -1):  # bottom row first
        row = bytearray()
        for x in range(WIDTH):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += bytes(row_size - len(row))
        rows.append(bytes(row))
    area = b"".join(rows)
    header = struct.pack("<2sIIIIiiHHIIiiII", b"BM", 54 + len(area), 0, 54,
                         40, WIDTH, HEIGHT, 1, 24, 0, len(area), 2835, 2835,
                         0, 0)
    with open(path, "wb") as out:
        out.write(header + area)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sample.bmp")
