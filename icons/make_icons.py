#!/usr/bin/env python3
"""Draws the application icon (a targeting reticle) and writes every size the program and its
packaging use: 32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns, and 32x32.rgba (the
raw 8-bit RGBA pixels of the window icon, rows from the top, built into the program)."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BACK = (11, 18, 32)
RING = (59, 130, 246)
MARK = (239, 68, 68)


def pixel(x, y, n):
    # Coordinates in units of the icon's half size, centre at 0.
    cx = (x + 0.5) / n * 2 - 1
    cy = (y + 0.5) / n * 2 - 1
    r = math.hypot(cx, cy)
    px = 2.0 / n
    def cover(d):  # antialiased coverage of a band of half width px around distance d = 0
        return max(0.0, min(1.0, 1.0 - abs(d) / px))
    alpha_disc = max(0.0, min(1.0, (0.98 - r) / px))
    col = list(BACK)
    def blend(c, a):
        for i in range(3):
            col[i] = col[i] * (1 - a) + c[i] * a
    blend(RING, max(cover((r - 0.72) / 1.6), 0))
    blend(RING, max(cover((r - 0.40) / 1.2), 0) * 0.8)
    cross = 0.0
    if abs(cx) < 0.9 and not (abs(cy) < 0.18):
        cross = max(cross, cover(cx / 1.0))
    if abs(cy) < 0.9 and not (abs(cx) < 0.18):
        cross = max(cross, cover(cy / 1.0))
    blend(RING, cross)
    blend(MARK, max(0.0, min(1.0, (0.12 - r) / px)))
    return (int(col[0]), int(col[1]), int(col[2]), int(255 * alpha_disc))


def rgba(n):
    return bytes(c for y in range(n) for x in range(n) for c in pixel(x, y, n))


def png(n):
    raw = rgba(n)
    rows = b"".join(b"\x00" + raw[y * n * 4:(y + 1) * n * 4] for y in range(n))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for n, data in images:
        entries += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


if __name__ == "__main__":
    p32, p128, p256 = png(32), png(128), png(256)
    write("32x32.png", p32)
    write("128x128.png", p128)
    write("128x128@2x.png", p256)
    write("icon.ico", ico([(32, p32), (128, p128), (256, p256)]))
    write("icon.icns", icns([(b"ic07", p128), (b"ic08", p256)]))
    write("32x32.rgba", rgba(32))
