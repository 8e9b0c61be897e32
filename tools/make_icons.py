#!/usr/bin/env python3
"""Draws the program's mark: ui/public/favicon.png (128 x 128, grey with
alpha). Run once when the mark changes; the PNG is committed."""
import math
import struct
import sys
import zlib
from pathlib import Path


def coverage(x, y, size):
    # A ring with a check mark inside, anti-aliased by 4x4 supersampling.
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px = (x + (sx + 0.5) / 4) / size
            py = (y + (sy + 0.5) / 4) / size
            r = math.hypot(px - 0.5, py - 0.5)
            ring = 0.36 <= r <= 0.46
            # check mark: two strokes
            def seg(ax, ay, bx, by, w):
                dx, dy = bx - ax, by - ay
                t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
                return math.hypot(px - (ax + t * dx), py - (ay + t * dy)) <= w
            check = seg(0.32, 0.52, 0.45, 0.65, 0.05) or seg(0.45, 0.65, 0.70, 0.36, 0.05)
            hits += ring or check
    return hits / 16


def png_grey_alpha(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            a = round(255 * coverage(x, y, size))
            row += bytes([0x2f, a])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 4, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    (root / "ui/public/favicon.png").write_bytes(png_grey_alpha(128))
