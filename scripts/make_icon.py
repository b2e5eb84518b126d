#!/usr/bin/env python3
"""Draws the window icon, ui/icons/icon.png: a red rounded square with a white "T".
Pure Python (zlib only), so the icon can be redrawn anywhere:
    python3 scripts/make_icon.py ui/icons/icon.png
The build draws the same shape at the desktop's icon sizes for the install:
    python3 scripts/make_icon.py OUT.png SIZE
"""
import struct
import sys
import zlib

SIZE = 128  # the shapes below are laid out on this grid; other sizes scale it
SAMPLES = 4  # per axis, for smooth edges

RED = (0xF4, 0x25, 0x34)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y, margin=4.0, radius=28.0):
    lo, hi = margin, SIZE - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_t(x, y):
    bar = 30 <= x <= 98 and 34 <= y <= 50
    stem = 56 <= x <= 72 and 34 <= y <= 98
    return bar or stem


def pixel(px, py, scale=1.0):
    cover = [0, 0, 0]  # background, T, square
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) * scale
            y = (py + (sy + 0.5) / SAMPLES) * scale
            if not inside_rounded_square(x, y):
                cover[0] += 1
            elif inside_t(x, y):
                cover[1] += 1
            else:
                cover[2] += 1
    n = SAMPLES * SAMPLES
    opaque = cover[1] + cover[2]
    if opaque == 0:
        return (0, 0, 0, 0)
    rgb = [(WHITE[i] * cover[1] + RED[i] * cover[2]) // opaque for i in range(3)]
    return (*rgb, 255 * opaque // n)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "ui/icons/icon.png"
    size = int(sys.argv[2]) if len(sys.argv) > 2 else SIZE
    if not 1 <= size <= 1024:
        sys.exit(f"make_icon.py: size {size} is not between 1 and 1024")
    scale = SIZE / size
    rows = [[pixel(x, y, scale) for x in range(size)] for y in range(size)]
    with open(out, "wb") as f:
        f.write(png(size, size, rows))


if __name__ == "__main__":
    main()
