#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The hint " (convert it: ...)" against the recipes of the manual page: a
table of files that pixneg refuses, built here field by field, each run
through pixneg and through the recipe. Where pixneg gives the hint, the
recipe it leads to (ImageMagick's, or netpbm's for 2 bits, which ImageMagick
cannot read) must exit 0 with a file that pixneg then reads; where it gives
none, ImageMagick's recipe must fail or give a file that pixneg refuses too.
Skipped (status 77) when ImageMagick or netpbm is not installed.

usage: convert_test.py COMMAND...   (the pixneg command, e.g. an emulator
                                     followed by the binary)"""
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

WIDTH, HEIGHT = 5, 3
HINT = ' (convert it: see pixneg(1) or README.md, "Converting a refused image")'
IMAGEMAGICK = "convert-im6.q16"
SKIP = 77


def rows(bits, colours=2):
    """HEIGHT rows of WIDTH pixels, each padded to 4 bytes; palette indices
    stay below `colours`."""
    size = (bits * WIDTH + 31) // 32 * 4
    out = b""
    for r in range(HEIGHT):
        if bits in (1, 2, 4, 8):
            per_byte = 8 // bits
            row = bytearray(size)
            for i in range(WIDTH):
                row[i // per_byte] |= ((r + i) % colours) << (8 - bits * (1 + i % per_byte))
            out += bytes(row)
        else:
            out += bytes((r * 37 + i * 11 + 5) % 256 for i in range(size))
    return out


def table(entries):
    return b"".join(bytes(((i * 7) % 256, (i * 13) % 256, (i * 29) % 256, 0))
                    for i in range(entries))


def info(size, bits, compression=0, colours_used=0, important=0, masks=b""):
    """An information header of `size` bytes: the 40-byte fields, then the
    masks and zeros."""
    fields = struct.pack("<IiiHHIIiiII", size, WIDTH, HEIGHT, 1, bits, compression, 0,
                         2835, 2835, colours_used, important)
    return (fields + masks + bytes(max(0, size - 40 - len(masks))))[:size]


def bmp(dib, colours=b"", pixels=b"", gap=b""):
    off_bits = 14 + len(dib) + len(colours) + len(gap)
    return (b"BM" + struct.pack("<IHHI", off_bits + len(pixels), 0, 0, off_bits)
            + dib + colours + gap + pixels)


def os2_16(bits, colours, pixels):
    """The 16-byte OS/2 2.x header: size, width, height, planes, bit count."""
    return bmp(struct.pack("<IiiHH", 16, WIDTH, HEIGHT, 1, bits), colours, pixels)


def core_12(bits, pixels):
    return bmp(struct.pack("<IHHHH", 12, WIDTH, HEIGHT, 1, bits), b"", pixels)


def rle8():
    # Three rows of a run of WIDTH pixels of index 1, 2, 3, each ended by
    # end of line, the last by end of bitmap.
    return bytes([WIDTH, 1, 0, 0, WIDTH, 2, 0, 0, WIDTH, 3, 0, 1])


RGB_MASKS = struct.pack("<III", 0xFF0000, 0xFF00, 0xFF)
EMBEDDED = bytes(range(40))  # stands for a JPEG or PNG stream


def cases():
    """(name, file, recipe): the recipe the hint must lead to, or None for
    no hint."""
    im, netpbm = "imagemagick", "netpbm"
    black = bytes(4)
    white = bytes((255, 255, 255, 0))
    return [
        ("12-byte header", core_12(24, rows(24)), im),
        ("52-byte header", bmp(info(52, 24), pixels=rows(24)), im),
        ("56-byte header, bit fields", bmp(info(56, 32, 3, masks=RGB_MASKS), pixels=rows(32)), im),
        ("64-byte OS/2 header", bmp(info(64, 24), pixels=rows(24)), im),
        ("108-byte header", bmp(info(108, 24), pixels=rows(24)), im),
        ("124-byte header", bmp(info(124, 24), pixels=rows(24)), im),
        ("124-byte header, bit fields", bmp(info(124, 32, 3, masks=RGB_MASKS), pixels=rows(32)),
         im),
        # ImageMagick takes the four bytes after a 16-byte header for a
        # compression: it reads the file only when they are zero.
        ("16-byte header, black first", os2_16(1, black + white, rows(1)), im),
        ("16-byte header, 8 bits", os2_16(8, black + table(256)[4:], rows(8, 256)), im),
        ("16-byte header, zero pixel bytes first", os2_16(24, b"", black + rows(24)[4:]), im),
        ("16-byte header, white first", os2_16(1, white + black, rows(1)), None),
        ("RLE8", bmp(info(40, 8, 1), table(256), rle8()), im),
        ("bit fields, 32 bits", bmp(info(40, 32, 3), RGB_MASKS, rows(32)), im),
        ("bit fields, 16 bits 565",
         bmp(info(40, 16, 3), struct.pack("<III", 0xF800, 0x7E0, 0x1F), rows(16)), im),
        ("4 bits", bmp(info(40, 4), table(16), rows(4, 16)), im),
        ("16 bits", bmp(info(40, 16), b"", rows(16)), im),
        ("2 bits", bmp(info(40, 2), table(4), rows(2, 4)), netpbm),
        # A colour table longer than biClrUsed states, or a gap after it.
        ("8 bits, gap after the full table", bmp(info(40, 8), table(256), rows(8), bytes(100)),
         im),
        ("8 bits, 16 entries and a gap", bmp(info(40, 8, 0, 16), table(16), rows(8, 16), bytes(40)),
         im),
        ("1 bit, gap of 3 bytes", bmp(info(40, 1, 0, 2), table(2), rows(1), bytes(3)), im),
        ("24 bits, a table biClrUsed does not state", bmp(info(40, 24), table(2), rows(24)), im),
        ("24 bits, biClrUsed 5 and no table", bmp(info(40, 24, 0, 5), b"", rows(24)), im),
        ("biClrImportant above biClrUsed", bmp(info(40, 8, 0, 16, 20), table(16), rows(8, 16)), im),
        # Where ImageMagick fails.
        ("biClrImportant, a 1-bit table of 3 entries",
         bmp(info(40, 1, 0, 3, 1), table(3), rows(1)), None),
        ("biClrImportant, 8 bits and no table", bmp(info(40, 8, 0, 0, 1), b"", rows(8)), None),
        ("24 bits, biClrUsed 256 past the end of the file",
         bmp(info(40, 24, 0, 256), table(2), rows(24)), None),
        ("24 bits, biClrUsed 0x40000001", bmp(info(40, 24, 0, 0x40000001), b"", rows(24)), None),
        ("8 bits, a table shorter than biClrUsed", bmp(info(40, 8, 0, 16), table(8), rows(8, 8)),
         None),
        ("8 bits, 300 entries and a gap", bmp(info(40, 8, 0, 300), table(300), rows(8), bytes(4)),
         None),
        ("1 bit, 3 entries and a gap", bmp(info(40, 1, 0, 3), table(3), rows(1), bytes(4)), None),
        ("124-byte header, JPEG", bmp(info(124, 0, 4), pixels=EMBEDDED), None),
        ("124-byte header, PNG", bmp(info(124, 0, 5), pixels=EMBEDDED), None),
        ("108-byte header, PNG", bmp(info(108, 0, 5), pixels=EMBEDDED), None),
        ("40-byte header, JPEG", bmp(info(40, 0, 4), pixels=EMBEDDED), None),
        ("alpha bit fields", bmp(info(40, 32, 6), RGB_MASKS + bytes(4), rows(32)), None),
        ("64 bits", bmp(info(40, 64), b"", rows(64)), None),
        ("two planes", bmp(info(40, 24), b"", rows(24))[:26] + b"\x02\x00"
         + bmp(info(40, 24), b"", rows(24))[28:], None),
    ]


def run(command, *args, **kwargs):
    return subprocess.run(list(command) + [str(a) for a in args], capture_output=True,
                          check=False, **kwargs)


def convert(recipe, src, out):
    """The manual's recipe; its exit status."""
    if recipe == "netpbm":
        with open(out, "wb") as sink:
            pnm = subprocess.Popen(["bmptopnm", str(src)], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
            bmp_out = subprocess.run(["ppmtobmp", "-bpp=24"], stdin=pnm.stdout, stdout=sink,
                                     stderr=subprocess.DEVNULL, check=False)
            pnm.stdout.close()
            return pnm.wait() or bmp_out.returncode
    return run([IMAGEMAGICK], src, "-type", "TrueColor", "-compress", "none",
               f"BMP3:{out}").returncode


def check(command, name, data, recipe, work):
    src, out, neg = work / "src.bmp", work / "out.bmp", work / "neg.bmp"
    for path in (out, neg):
        path.unlink(missing_ok=True)
    src.write_bytes(data)
    refusal = run(command, src, neg, text=True)
    refusal.stderr = refusal.stderr.replace("\r\n", "\n")  # Windows' line ends
    if refusal.returncode != 1 or not refusal.stderr.startswith(f"pixneg: {src}: "):
        return f"pixneg: have status {refusal.returncode}, stderr {refusal.stderr!r}"
    hinted = refusal.stderr.endswith(HINT + "\n")
    if hinted != (recipe is not None):
        return f"have {'a' if hinted else 'no'} hint: {refusal.stderr!r}"
    status = convert(recipe or "imagemagick", src, out)
    read = out.exists() and run(command, out, neg).returncode == 0
    if recipe and (status != 0 or not read):
        return f"{recipe}: exit {status}, {'read' if read else 'not read'} by pixneg"
    if not recipe and status == 0 and read:
        return "no hint, but ImageMagick's recipe gives a file that pixneg reads"
    return None


def main():
    command = sys.argv[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    missing = [t for t in (IMAGEMAGICK, "bmptopnm", "ppmtobmp") if not shutil.which(t)]
    if missing:
        print(f"convert: skipped, not installed: {' '.join(missing)} "
              "(Debian's imagemagick and netpbm)")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="pixneg-convert-") as tmp:
        problems = [(name, check(command, name, data, recipe, Path(tmp)))
                    for name, data, recipe in cases()]
    failures = [(name, problem) for name, problem in problems if problem]
    for name, problem in failures:
        print(f"FAIL {name}: {problem}")
    print(f"convert: {len(problems) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0

if __name__ == "__main__":
    sys.exit(main())
