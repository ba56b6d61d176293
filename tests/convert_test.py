#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The hint " (convert it: ...)" against the recipes of the manual page: a
table of files that pixneg refuses, built here field by field, each run
through pixneg and through the recipe. Where pixneg gives the hint, the
recipe it leads to (ImageMagick's, or netpbm's for 2 bits, which ImageMagick
cannot read) must exit 0 with a file that pixneg then reads, and, where the
case knows its picture, with that picture's colours; where it gives none,
ImageMagick's recipe must fail, give a file that pixneg refuses too, or give
other colours than the picture's. Skipped (status 77) when ImageMagick or
netpbm is not installed.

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


def rle8_padded(width):
    """Run-length 8-bit rows as ImageMagick writes them: each pixel a run of
    one, then a run of index 0 up to a multiple of 4 pixels, then end of
    line; end of bitmap after the last."""
    out = b""
    for r in range(HEIGHT):
        out += b"".join(bytes((1, rle_index(r, i))) for i in range(width))
        if width % 4:
            out += bytes((4 - width % 4, 0))
        out += bytes((0, 0))
    return out + bytes((0, 1))


def rle_index(r, i):
    return (r * 3 + i * 5 + 1) % 256


def picture(bits, entries, pixels, width=WIDTH, entry=4):
    """The colours (R, G, B) that rows(bits) stand for, top row first: the
    table's at 1 to 8 bits (entries `entry` bytes each), the pixels' own at
    24 and 32."""
    size = (bits * width + 31) // 32 * 4
    out = []
    for r in reversed(range(HEIGHT)):
        row = pixels[r * size:(r + 1) * size]
        line = []
        for i in range(width):
            if bits <= 8:
                per_byte = 8 // bits
                index = row[i // per_byte] >> (8 - bits * (1 + i % per_byte)) & ((1 << bits) - 1)
                b, g, red = entries[index * entry:index * entry + 3]
            else:
                b, g, red = row[i * bits // 8:i * bits // 8 + 3]
            line.append((red, g, b))
        out.append(line)
    return out


def rle8_picture(width):
    entries = table(256)
    return [[tuple(entries[rle_index(r, i) * 4 + k] for k in (2, 1, 0)) for i in range(width)]
            for r in reversed(range(HEIGHT))]


def core_table(entries):
    """A colour table of 3-byte entries, as the 12-byte header has it."""
    return b"".join(entries[i:i + 3] for i in range(0, len(entries), 4))


def with_size(data, file_size):
    """`data` with bfSize set to `file_size`."""
    return data[:2] + struct.pack("<I", file_size) + data[6:]


RGB_MASKS = struct.pack("<III", 0xFF0000, 0xFF00, 0xFF)
EMBEDDED = bytes(range(40))  # stands for a JPEG or PNG stream


def cases():
    """(name, file, recipe, picture): the recipe the hint must lead to, or
    None for no hint; the colours the file stands for, or None where the
    case does not say."""
    im, netpbm = "imagemagick", "netpbm"
    black = bytes(4)
    white = bytes((255, 255, 255, 0))
    hdr108 = bmp(info(108, 24), pixels=rows(24))
    return [(name, data, recipe, None) for name, data, recipe in [
        ("12-byte header", core_12(24, rows(24)), im),
        ("56-byte header, bit fields", bmp(info(56, 32, 3, masks=RGB_MASKS), pixels=rows(32)), im),
        ("108-byte header", bmp(info(108, 24), pixels=rows(24)), im),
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
        # ImageMagick fails on any file whose bfSize is not its length.
        ("108-byte header, cut by a byte", hdr108[:-1], None),
        ("108-byte header, bfSize below the header", with_size(hdr108, 100), None),
        ("108-byte header, bfSize 0", with_size(hdr108, 0), None),
        ("108-byte header, bytes after bfSize", hdr108 + bytes(4), None),
        ("16-byte header, cut by a byte", os2_16(1, black + white, rows(1))[:-1], None),
        ("16 bits, cut by a byte", bmp(info(40, 16), b"", rows(16))[:-1], None),
        ("8 bits, gap after the table, cut by a byte",
         bmp(info(40, 8), table(256), rows(8), bytes(100))[:-1], None),
    ]] + [
        # Cases whose colours are compared with the picture's.
        (f"{size}-byte header, {bits} bits", bmp(info(size, bits), table(entries),
                                                  rows(bits, entries or 2)),
         None if size == 64 and entries else im,
         picture(bits, table(entries), rows(bits, entries or 2)))
        # ImageMagick misreads the colour table of a 64-byte OS/2 header.
        for size in (52, 64, 66, 124) for bits, entries in ((1, 2), (4, 16), (8, 256), (24, 0))
    ] + [
        ("12-byte header, 8 bits", bmp(struct.pack("<IHHHH", 12, WIDTH, HEIGHT, 1, 8),
                                       core_table(table(256)), rows(8, 256)),
         im, picture(8, table(256), rows(8, 256))),
        # ImageMagick misreads the run-length rows that it writes for images
        # one or two pixels wide.
        ] + [(f"RLE8, {width} pixels wide",
              bmp(struct.pack("<IiiHHIIiiII", 40, width, HEIGHT, 1, 8, 1, 0, 2835, 2835, 0, 0),
                  table(256), rle8_padded(width)),
              im if width > 2 else None, rle8_picture(width))
             for width in (1, 2, 3)]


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


def colours(path):
    """The picture of a 24-bit file the recipes write, top row first; None
    for any other file."""
    data = path.read_bytes()
    if len(data) < 54 or data[:2] != b"BM" or struct.unpack("<H", data[28:30])[0] != 24:
        return None
    off_bits, = struct.unpack("<I", data[10:14])
    width, height = struct.unpack("<ii", data[18:26])
    size = (24 * width + 31) // 32 * 4
    order = range(abs(height)) if height < 0 else reversed(range(height))
    out = []
    for r in order:
        row = data[off_bits + r * size:off_bits + (r + 1) * size]
        out.append([(row[3 * i + 2], row[3 * i + 1], row[3 * i]) for i in range(width)])
    return out


def check(command, name, data, recipe, want, work):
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
    right = want is None or (read and colours(out) == want)
    if recipe and (status != 0 or not read):
        return f"{recipe}: exit {status}, {'read' if read else 'not read'} by pixneg"
    if recipe and not right:
        return f"{recipe}: have colours {colours(out)}, want {want}"
    if not recipe and status == 0 and read and right:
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
        problems = [(name, check(command, name, data, recipe, want, Path(tmp)))
                    for name, data, recipe, want in cases()]
    failures = [(name, problem) for name, problem in problems if problem]
    for name, problem in failures:
        print(f"FAIL {name}: {problem}")
    print(f"convert: {len(problems) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0

if __name__ == "__main__":
    sys.exit(main())
