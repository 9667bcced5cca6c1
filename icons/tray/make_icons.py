#!/usr/bin/python3
"""Draws the eight tray pictures (run once; the PNG files are committed).

A clip frame (rounded square outline with a play triangle). Recording: a solid glyph with a
green mark at the lower right. Paused: the glyph in grey, no mark. The light desktop theme has
light panels, so its glyph is dark; the dark theme gets a light glyph.
"""
import struct, zlib

GLYPH = {("light", "rec"): (0x1f, 0x23, 0x28), ("light", "paused"): (0x8a, 0x8f, 0x94),
         ("dark", "rec"): (0xf2, 0xf4, 0xf6), ("dark", "paused"): (0x9a, 0x9f, 0xa4)}
GREEN = (0x22, 0xc5, 0x5e)
SS = 4  # supersampling per axis


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def inside_triangle(x, y, pts):
    (ax, ay), (bx, by), (cx, cy) = pts
    d1 = (x - bx) * (ay - by) - (ax - bx) * (y - by)
    d2 = (x - cx) * (by - cy) - (bx - cx) * (y - cy)
    d3 = (x - ax) * (cy - ay) - (cx - ax) * (y - ay)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def shade(u, v, recording):
    """Colour index at unit coordinates: 0 nothing, 1 glyph, 2 green mark, 3 mark's cut-out."""
    if recording:
        d = (u - 0.78) ** 2 + (v - 0.78) ** 2
        if d <= 0.17 ** 2:
            return 2
        if d <= 0.23 ** 2:
            return 3
    outer = inside_rounded(u, v, 0.06, 0.14, 0.94, 0.86, 0.14)
    inner = inside_rounded(u, v, 0.15, 0.23, 0.85, 0.77, 0.07)
    if outer and not inner:
        return 1
    if inside_triangle(u, v, [(0.40, 0.35), (0.40, 0.65), (0.64, 0.50)]):
        return 1
    return 0


def render(size, colour_at):
    """RGBA PNG of size x size pixels; colour_at(u, v) gives an (r, g, b) or None at unit
    coordinates, supersampled SS x SS per pixel."""
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = colour_at((x + (sx + 0.5) / SS) / size, (y + (sy + 0.5) / SS) / size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
            n = acc[3]
            rgb = [acc[0] // n, acc[1] // n, acc[2] // n] if n else [0, 0, 0]
            row += bytes(rgb) + bytes([255 * n // (SS * SS)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def picture(size, theme, state):
    colours = {1: GLYPH[(theme, state)], 2: GREEN}
    return render(size, lambda u, v: colours.get(shade(u, v, state == "rec")))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    for theme in ("light", "dark"):
        for state in ("rec", "paused"):
            for size in (32, 64):
                with open("brivon-tray-%s-%s-%d.png" % (theme, state, size), "wb") as f:
                    f.write(picture(size, theme, state))
