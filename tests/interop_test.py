#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""pixneg against an independent BMP codec: Pillow writes images in modes
1, L, P, RGB and RGBA at awkward widths, pixneg negates them, and Pillow
reads the results back. Palette images compare by what they show: pixneg
writes its own grey or black-and-white table, so an 8-bit pixel of colour
(R, G, B) must show grey 255 - Y, Y = (299 R + 587 G + 114 B + 500) // 1000
(an index beyond the source's table: 255 - index), and a 1-bit pixel the
one of black and white nearer to the negative of its colour, or, where the
picture uses both indices and both would come out alike although the
colours differ, black for the lighter (index 1 of two equally light ones)
and white for the other. Colour images
compare by channel. Palette files that Pillow does not write (a shuffled
grey ramp, 1-bit tables white first, a short table) are put together here
and decoded by Pillow. One image goes from a Greek file name to a Japanese
one. Skipped (status 77) when Pillow is not installed.

usage: interop_test.py COMMAND...   (the pixneg command, e.g. an emulator
                                     followed by the binary)"""
import random
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

try:
    from PIL import Image
except ImportError:
    Image = None

SKIP = 77

WIDTHS = (1, 3, 4, 5, 31, 33)
HEIGHT = 3


def make_image(mode, width, rng):
    if mode == "1":
        im = Image.new("1", (width, HEIGHT))
        im.putdata([rng.choice((0, 255)) for _ in range(width * HEIGHT)])
    elif mode in ("L", "P"):
        im = Image.new(mode, (width, HEIGHT))
        im.putdata([rng.randrange(256) for _ in range(width * HEIGHT)])
        if mode == "P":
            im.putpalette([rng.randrange(256) for _ in range(3 * 256)])
    else:
        bands = len(mode)
        data = [tuple(rng.randrange(256) for _ in range(bands))
                for _ in range(width * HEIGHT)]
        im = Image.new(mode, (width, HEIGHT))
        im.putdata(data)
    return im


def grey_level(colour):
    red, green, blue = colour
    return (299 * red + 587 * green + 114 * blue + 500) // 1000


def palette(im):
    """The source's colour table as Pillow decodes it: (R, G, B) entries."""
    if im.mode == "1":
        return [(0, 0, 0), (255, 255, 255)]
    if im.mode == "L":
        return [(v, v, v) for v in range(256)]
    flat = im.getpalette()
    return [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]


def one_bit_shown(table, index):
    """The 1-bit negative of pixels of the given indices: each of the two
    colours (beyond a short table the writer's, 0 black and 1 white) becomes
    white when 255 - Y >= 128 and black otherwise; where the picture uses both
    and that makes them alike although their colours differ, the lighter
    becomes black and the other white, index 1 counting as the lighter of
    two of the same lightness."""
    writer = ((0, 0, 0), (255, 255, 255))
    colours = [tuple(table[i][:3]) if i < len(table) else writer[i] for i in (0, 1)]
    y = [grey_level(c) for c in colours]
    out = [255 if 255 - v >= 128 else 0 for v in y]
    if out[0] == out[1] and colours[0] != colours[1] and set(index) == {0, 1}:
        out = [0, 255] if y[0] > y[1] else [255, 0]
    return [out[v] for v in index]


def shown_negative(im, bits, table=None):
    """What each pixel of pixneg's output must show, a grey level; `table`
    is the source's colour table where Pillow's palette is not it."""
    table = table if table is not None else palette(im)
    index = [1 if v else 0 for v in im.getdata()] if im.mode == "1" else list(im.getdata())
    if bits == 1:
        return one_bit_shown(table, index)
    return [255 - (grey_level(table[v]) if v < len(table) else v) for v in index]


def bmp_bytes(bits, width, table, rows):
    """A BMP file of 1- or 8-bit rows (top row first) and an exact table."""
    row_size = (bits * width + 31) // 32 * 4
    area = b""
    for row in reversed(rows):
        if bits == 8:
            packed = bytes(row)
        else:
            packed = bytearray((width + 7) // 8)
            for i, v in enumerate(row):
                packed[i // 8] |= (0x80 >> (i % 8)) if v else 0
        area += bytes(packed) + bytes(row_size - len(packed))
    colours = b"".join(bytes((blue, green, red, 0)) for red, green, blue in table)
    off_bits = 54 + len(colours)
    return (b"BM" + struct.pack("<IHHI", off_bits + len(area), 0, 0, off_bits)
            + struct.pack("<IiiHHIIiiII", 40, width, len(rows), 1, bits, 0,
                          len(area), 2835, 2835, len(table), 0)
            + colours + area)


def palette_files(rng):
    """The palette cases that Pillow does not write, by name."""
    shuffled = list(range(256))
    rng.shuffle(shuffled)
    rows8 = [[rng.randrange(256) for _ in range(7)] for _ in range(HEIGHT)]
    rows1 = [[rng.randrange(2) for _ in range(13)] for _ in range(HEIGHT)]
    zeros = [[0] * 13 for _ in range(HEIGHT)]
    ones = [[1] * 13 for _ in range(HEIGHT)]
    white, black = (255, 255, 255), (0, 0, 0)
    cases = {
        "grey ramp shuffled": (8, 7, [(g, g, g) for g in shuffled], rows8),
        "short colour table, indices beyond it": (
            8, 7, [(255, 0, 0), (0, 255, 0), (0, 0, 255), (1, 1, 0)],
            [[0, 1, 2, 3, 4, 200, 255]] + rows8[1:]),
        "1 bit, white first": (1, 13, [white, black], rows1),
        "1 bit, black first": (1, 13, [black, white], rows1),
        "1 bit, yellow then blue": (1, 13, [(255, 255, 0), (0, 0, 255)], rows1),
        "1 bit, one entry": (1, 13, [white], rows1),
        "1 bit, one white entry, index 0 alone": (1, 13, [white], zeros),
        "1 bit, two equal white entries, all white": (1, 13, [white, white], ones),
        "1 bit, two equal white entries, both used": (1, 13, [white, white], rows1),
        "1 bit, dark red and an unused black": (1, 13, [(139, 0, 0), black], zeros),
        "1 bit, 50 % grey and an unused black": (1, 13, [(127, 127, 127), black], zeros),
        "1 bit, two light colours, both used": (1, 13, [white, (200, 200, 200)], rows1),
        "1 bit, two light colours, index 1 alone": (1, 13, [white, (200, 200, 200)], ones),
        "1 bit, red and a grey of its lightness, both used": (
            1, 13, [(255, 0, 0), (76, 76, 76)], rows1),
    }
    return {name: (bmp_bytes(*case), case[2]) for name, case in cases.items()}


def compare(command, src, dst, table=None):
    run = subprocess.run(command + [str(src), str(dst)], capture_output=True,
                         text=True, check=False)
    if run.returncode != 0 or run.stdout or run.stderr:
        return f"status {run.returncode}, stderr {run.stderr!r}"
    with Image.open(src) as a, Image.open(dst) as b:
        a.load()
        b.load()
        if b.size != a.size:
            return f"have size {b.size}, want {a.size}"
        bits = 1 if b.mode == "1" else 8
        if a.mode in ("1", "L", "P"):
            want = shown_negative(a, bits, table)
            have = list(b.convert("L").getdata())
        else:
            want = [255 - v for v in a.convert("RGB").tobytes()]
            have = list(b.convert("RGB").tobytes())
        if have != want:
            first = next(i for i, (h, w) in enumerate(zip(have, want)) if h != w)
            return f"value {first}: have {have[first]}, want {want[first]}"
    return None


def check(command, mode, width, rng, work, names=None):
    src, dst = (work / n for n in names or (f"{mode}-{width}.bmp",
                                            f"{mode}-{width}-neg.bmp"))
    make_image(mode, width, rng).save(src, format="BMP")
    return compare(command, src, dst)


def main():
    command = sys.argv[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    if Image is None:
        print("interop: skipped, Pillow is not installed (Debian's python3-pil)")
        return SKIP
    rng = random.Random(1234)
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="pixneg-interop-") as tmp:
        # Every mode at every width, then file names in other scripts, as
        # UTF-8 on the command line.
        cases = [(mode, width, None) for mode in ("1", "L", "P", "RGB", "RGBA")
                 for width in WIDTHS]
        cases.append(("RGB", 5, ("εικόνα.bmp", "画像.bmp")))
        for mode, width, names in cases:
            problem = check(command, mode, width, rng, Path(tmp), names)
            if problem:
                failed += 1
                what = (f"names {names[0]} -> {names[1]}" if names
                        else f"mode {mode} width {width}")
                print(f"FAIL {what}: {problem}")
            else:
                passed += 1
        for name, (data, table) in palette_files(rng).items():
            src = Path(tmp) / "palette.bmp"
            src.write_bytes(data)
            problem = compare(command, src, Path(tmp) / "palette-neg.bmp", table)
            if problem:
                failed += 1
                print(f"FAIL {name}: {problem}")
            else:
                passed += 1
    print(f"interop: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
