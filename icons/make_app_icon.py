#!/usr/bin/python3
"""Draws the program's own icon (run once from this folder; the PNG files are committed).

The tray's clip frame and play triangle in white on a rounded violet tile, with a red
recording dot at the upper right.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tray"))
from make_icons import inside_rounded, inside_triangle, render  # noqa: E402

TILE = (0x6d, 0x28, 0xd9)
WHITE = (0xff, 0xff, 0xff)
RED = (0xef, 0x44, 0x44)


def shade(u, v):
    if not inside_rounded(u, v, 0.02, 0.02, 0.98, 0.98, 0.22):
        return None
    d = (u - 0.76) ** 2 + (v - 0.27) ** 2
    if d <= 0.09 ** 2:
        return RED
    outer = inside_rounded(u, v, 0.18, 0.26, 0.82, 0.74, 0.10)
    inner = inside_rounded(u, v, 0.25, 0.33, 0.75, 0.67, 0.05)
    if (outer and not inner) or inside_triangle(u, v, [(0.43, 0.40), (0.43, 0.60), (0.60, 0.50)]):
        return WHITE
    return TILE


def picture(size):
    return render(size, shade)


if __name__ == "__main__":
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(name, "wb") as f:
            f.write(picture(size))
