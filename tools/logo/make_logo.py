#!/usr/bin/python3
"""Draws the page's two 128x128 logos (run once; the PNG files in web/img are committed).

    /usr/bin/python3 tools/logo/make_logo.py web/img

One mark on a transparent background: a video frame with a rounded body, a clapperboard bar on
top carrying green diagonal stripes, a green play triangle on the body, and a green orbit that
sweeps around the frame (behind it at the top, in front of it at the bottom). logo-white.png
has a white body for the dark theme; logo-black.png a dark grey body and a black bar for the
light theme, with the light theme's deeper green.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons", "tray"))
from make_icons import inside_rounded, inside_triangle, render  # noqa: E402

VARIANTS = {
    "logo-white.png": {"body": (0xf4, 0xf6, 0xf3), "bar": (0xf4, 0xf6, 0xf3), "green": (0x53, 0xfc, 0x18)},
    "logo-black.png": {"body": (0x2e, 0x32, 0x2e), "bar": (0x0b, 0x0c, 0x0b), "green": (0x2b, 0xb3, 0x00)},
}

TILT = math.radians(-11)       # the clapper bar opens upwards from its left hinge
HINGE = (0.19, 0.415)
ORBIT_CENTRE = (0.5, 0.6)
ORBIT_TILT = math.radians(-16)


def rotate(u, v, centre, angle):
    """The point (u, v) turned by -angle around centre: the frame in which a turned shape is upright."""
    du, dv = u - centre[0], v - centre[1]
    c, s = math.cos(-angle), math.sin(-angle)
    return centre[0] + du * c - dv * s, centre[1] + du * s + dv * c


def orbit(u, v):
    """(on the orbit, in front of the frame) at unit coordinates."""
    x, y = rotate(u, v, ORBIT_CENTRE, ORBIT_TILT)
    dx, dy = (x - ORBIT_CENTRE[0]) / 0.47, (y - ORBIT_CENTRE[1]) / 0.25
    r = math.hypot(dx, dy)
    angle = math.atan2(dy, dx)  # 0 at the right, pi/2 at the bottom
    # A sweep: thick at the lower left, thinning to nothing at the upper right.
    sweep = (math.sin(angle - 0.4) + 1) / 2
    half = 0.015 + 0.085 * sweep
    if sweep < 0.08 or abs(r - 1) > half:
        return False, False
    return True, dy > 0


def shade(u, v, colours):
    on_orbit, in_front = orbit(u, v)
    if on_orbit and in_front:
        return colours["green"]
    # The body, with the play triangle cut into it in green.
    if inside_rounded(u, v, 0.19, 0.42, 0.81, 0.82, 0.09):
        if inside_triangle(u, v, [(0.42, 0.50), (0.42, 0.72), (0.615, 0.61)]):
            return colours["green"]
        return colours["body"]
    # The clapper bar, turned around its hinge, with diagonal stripes.
    x, y = rotate(u, v, HINGE, TILT)
    if inside_rounded(x, y, 0.19, 0.3, 0.81, 0.405, 0.03):
        stripe = (x - 0.19 + (y - 0.3)) % 0.13
        return colours["green"] if 0.035 < stripe < 0.09 else colours["bar"]
    if on_orbit:
        return colours["green"]
    return None


def picture(colours, size=128):
    return render(size, lambda u, v: shade(u, v, colours))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    for name, colours in VARIANTS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(picture(colours))
