#!/usr/bin/env python3
"""Draws the console's six 16x16 button icons as PNG files beside this script.

Run by hand when an icon changes; the PNG files are committed.
"""
import os
import struct
import zlib

SIZE = 16


def png(path, pixels):
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def canvas():
    return [[(0, 0, 0, 0) for _ in range(SIZE)] for _ in range(SIZE)]


def dot(img, x, y, colour, r=1.1):
    # A soft round pen: pixels within r of (x, y) take the colour.
    for j in range(SIZE):
        for i in range(SIZE):
            d = ((i + 0.5 - x) ** 2 + (j + 0.5 - y) ** 2) ** 0.5
            if d <= r:
                a = 255 if d <= r - 0.5 else int(255 * (r - d) / 0.5)
                old = img[j][i]
                if a > old[3]:
                    img[j][i] = colour + (a,)


def line(img, x0, y0, x1, y1, colour, r=1.1):
    steps = int(max(abs(x1 - x0), abs(y1 - y0)) * 4) + 1
    for k in range(steps + 1):
        t = k / steps
        dot(img, x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, colour, r)


def arc(img, cx, cy, radius, start, end, colour, r=1.1):
    import math
    steps = 64
    for k in range(steps + 1):
        a = math.radians(start + (end - start) * k / steps)
        dot(img, cx + radius * math.cos(a), cy - radius * math.sin(a), colour, r)


GREEN = (46, 160, 67)
BLUE = (31, 111, 197)
RED = (207, 48, 48)
AMBER = (196, 130, 20)
GREY = (90, 90, 90)


def apply_icon():
    img = canvas()
    line(img, 3, 8.5, 6.5, 12, GREEN, 1.4)
    line(img, 6.5, 12, 13, 4, GREEN, 1.4)
    return img


def refresh_icon():
    img = canvas()
    arc(img, 8, 8, 5, 40, 320, BLUE, 1.2)
    line(img, 11.8, 4.8, 12.2, 1.8, BLUE, 1.1)
    line(img, 11.8, 4.8, 14.6, 5.4, BLUE, 1.1)
    return img


def close_icon():
    img = canvas()
    line(img, 4, 4, 12, 12, RED, 1.4)
    line(img, 12, 4, 4, 12, RED, 1.4)
    return img


def add_icon():
    img = canvas()
    line(img, 8, 3, 8, 13, GREEN, 1.5)
    line(img, 3, 8, 13, 8, GREEN, 1.5)
    return img


def edit_icon():
    img = canvas()
    line(img, 4, 12, 12, 4, AMBER, 1.6)
    line(img, 3, 13, 4.5, 11.5, GREY, 1.0)
    line(img, 2.5, 14.5, 14, 14.5, GREY, 0.7)
    return img


def delete_icon():
    img = canvas()
    line(img, 4, 5, 12, 5, GREY, 0.9)
    line(img, 6.5, 3, 9.5, 3, GREY, 0.8)
    line(img, 5, 6, 5.8, 14, RED, 1.0)
    line(img, 11, 6, 10.2, 14, RED, 1.0)
    line(img, 5.8, 14, 10.2, 14, RED, 1.0)
    line(img, 8, 7.5, 8, 12.5, RED, 0.7)
    return img


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, draw in [("apply", apply_icon), ("refresh", refresh_icon), ("close", close_icon),
                       ("add", add_icon), ("edit", edit_icon), ("delete", delete_icon)]:
        png(os.path.join(here, name + ".png"), draw())
