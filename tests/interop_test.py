#!/usr/bin/env python3
"""pixneg against an independent BMP codec: Pillow writes images in modes
1, L, P, RGB and RGBA at awkward widths, pixneg negates them, and Pillow
reads the results back. Palette images compare by index (pixneg writes its
own grey or black-and-white table); colour images by channel. One image goes
from a Greek file name to a Japanese one.

usage: interop_test.py COMMAND...   (the pixneg command, e.g. an emulator
                                     followed by the binary)"""
import random
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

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


def indices(im):
    """Palette indices of a 1- or 8-bit image as Pillow decodes it."""
    if im.mode == "1":
        return [1 if v else 0 for v in im.getdata()]
    return list(im.getdata())


def check(command, mode, width, rng, work, names=None):
    src, dst = (work / n for n in names or (f"{mode}-{width}.bmp",
                                            f"{mode}-{width}-neg.bmp"))
    original = make_image(mode, width, rng)
    original.save(src, format="BMP")
    run = subprocess.run(command + [str(src), str(dst)], capture_output=True,
                         text=True, check=False)
    if run.returncode != 0 or run.stdout or run.stderr:
        return f"status {run.returncode}, stderr {run.stderr!r}"
    with Image.open(src) as a, Image.open(dst) as b:
        a.load()
        b.load()
        if b.size != a.size:
            return f"have size {b.size}, want {a.size}"
        if mode in ("1", "L", "P"):
            top = 1 if mode == "1" else 255
            want = [top - v for v in indices(a)]
            have = indices(b)
        else:
            want = [255 - v for v in a.convert("RGB").tobytes()]
            have = list(b.convert("RGB").tobytes())
        if have != want:
            first = next(i for i, (h, w) in enumerate(zip(have, want)) if h != w)
            return f"value {first}: have {have[first]}, want {want[first]}"
    return None


def main():
    command = sys.argv[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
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
    print(f"interop: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
