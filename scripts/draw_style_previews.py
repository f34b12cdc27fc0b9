#!/usr/bin/env python3
"""Draws the eight preview images of the built-in styles into resources/styles/
as 512 x 512 lossy WebP files. Each picture is a small procedural scene in the
style's manner; nothing is copied from elsewhere.

Needs python3 and the `vips` command (libvips-tools). Deterministic: the same
script draws the same pixels (the WebP encoder may differ between versions).

usage: scripts/draw_style_previews.py [output folder]
"""
import math
import os
import random
import subprocess
import sys
import tempfile

W = H = 512


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else int(v)


def mix(a, b, t):
    t = 0.0 if t < 0 else 1.0 if t > 1 else t
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def smooth(t):
    t = 0.0 if t < 0 else 1.0 if t > 1 else t
    return t * t * (3 - 2 * t)


class Noise:
    """Value noise on a lattice, smooth enough for washes and paper grain."""

    def __init__(self, seed, cell):
        rnd = random.Random(seed)
        self.cell = cell
        self.n = W // cell + 2
        self.v = [[rnd.random() for _ in range(self.n + 1)] for _ in range(self.n + 1)]

    def at(self, x, y):
        gx, gy = x / self.cell, y / self.cell
        ix, iy = int(gx), int(gy)
        fx, fy = smooth(gx - ix), smooth(gy - iy)
        ix %= self.n
        iy %= self.n
        a = self.v[iy][ix] + (self.v[iy][ix + 1] - self.v[iy][ix]) * fx
        b = self.v[iy + 1][ix] + (self.v[iy + 1][ix + 1] - self.v[iy + 1][ix]) * fx
        return a + (b - a) * fy


def ridge(x, seed, base, amp, waves):
    """A skyline of hills or mountains: the height of the ridge at column x."""
    rnd = random.Random(seed)
    h = base
    for _ in range(waves):
        f = rnd.uniform(0.004, 0.03)
        p = rnd.uniform(0, 6.28)
        h += amp * rnd.uniform(0.3, 1.0) * math.sin(x * f + p) / waves
    return h


# --- the eight scenes: pixel(x, y) -> (r, g, b) ---------------------------------


def bw_comic():
    # Ink panels: a halftone sky, hatched ground, a speed-line burst and heavy
    # panel borders, in black and white only.
    cx, cy = 330, 190

    def pixel(x, y):
        border = x < 10 or x > 501 or y < 10 or y > 501 or 300 < y < 314 or (y > 307 and 250 < x < 262)
        if border:
            return (0, 0, 0)
        if y < 300:
            dx, dy = x - cx, y - cy
            r = math.hypot(dx, dy)
            a = math.atan2(dy, dx)
            if r < 60:
                return (255, 255, 255) if r < 54 else (0, 0, 0)
            if (math.sin(a * 48) > 0.92) and r > 80:
                return (0, 0, 0)
            # halftone dots growing towards the bottom of the panel
            cell = 10
            ux, uy = (x % cell) - cell / 2, (y % cell) - cell / 2
            radius = 0.5 + 4.2 * (y / 300)
            return (0, 0, 0) if ux * ux + uy * uy < radius * radius * 0.55 else (255, 255, 255)
        if x < 256:
            # cross-hatching, denser to the lower left
            d = (x + (512 - y)) / 600
            h1 = (x + y) % 7 < 1.2 + 2.5 * (1 - d)
            h2 = (x - y) % 9 < 1.0 + 2.0 * (1 - d) and d < 0.75
            return (0, 0, 0) if h1 or h2 else (255, 255, 255)
        # a moon over a black hill
        if math.hypot(x - 420, y - 360) < 28:
            return (255, 255, 255)
        hill = ridge(x, 7, 450, 70, 3)
        if y > hill:
            return (0, 0, 0)
        return (0, 0, 0) if (y * 3 + x) % 11 < 2 else (235, 235, 235)

    return pixel


def us_comic():
    # Pop-art primaries: Ben-Day dots, a starburst and bold outlines.
    cx, cy = 256, 256

    def pixel(x, y):
        dx, dy = x - cx, y - cy
        r = math.hypot(dx, dy)
        a = math.atan2(dy, dx)
        star = 150 + 45 * (1 if math.sin(a * 12) > 0 else -1) * abs(math.sin(a * 12)) ** 0.3
        if abs(r - star) < 7:
            return (10, 10, 10)
        if r < star:
            if r < 70:
                return (10, 10, 10) if r > 63 else (255, 255, 255)
            return (255, 214, 0) if (a * 12 / math.pi) % 2 < 1 else (255, 160, 0)
        # red Ben-Day dots on yellow, blue rays behind
        if math.sin(a * 8) > 0.55:
            cell = 14
            ux, uy = (x % cell) - 7, (y % cell) - 7
            return (20, 70, 200) if ux * ux + uy * uy > 14 else (120, 200, 255)
        cell = 12
        ux, uy = ((x + (y // 12 % 2) * 6) % cell) - 6, (y % cell) - 6
        return (230, 30, 40) if ux * ux + uy * uy < 16 else (255, 236, 80)

    return pixel


def guofeng():
    # Ink-wash mountains on rice paper, a vermilion sun, mineral blue-green.
    paper = Noise(3, 8)
    wash = Noise(4, 48)
    ridges = [ridge(x, 11, 250, 120, 4) for x in range(W)]
    near = [ridge(x, 12, 340, 90, 3) for x in range(W)]
    far = [ridge(x, 13, 190, 80, 5) for x in range(W)]

    def pixel(x, y):
        g = paper.at(x, y) * 14
        base = (240 - g, 232 - g, 212 - g)
        if math.hypot(x - 380, y - 110) < 42:
            return mix((200, 45, 35), base, 0.05)
        c = base
        if y > far[x]:
            t = smooth((y - far[x]) / 120)
            c = mix(c, (160, 175, 170), 0.55 * (1 - t * 0.5) * (0.7 + 0.3 * wash.at(x, y)))
        if y > ridges[x]:
            t = (y - ridges[x]) / 160
            c = mix(c, (70, 110, 105), (0.85 - 0.6 * t) * (0.6 + 0.4 * wash.at(x + 99, y)))
        if y > near[x]:
            t = (y - near[x]) / 120
            c = mix(c, (25, 28, 30), (0.95 - 0.7 * t) * (0.7 + 0.3 * wash.at(x, y + 77)))
        # mist band and a fine brush outline on each ridge
        c = mix(c, base, 0.7 * math.exp(-((y - 300) / 28) ** 2))
        for line in (ridges, near):
            if abs(y - line[x]) < 1.6:
                c = mix(c, (20, 20, 20), 0.8)
        return c

    return pixel


def anime():
    # Cel shading: a clear gradient sky, hard-edged clouds and hills with one
    # shadow tone each, and sparkles.
    rnd = random.Random(5)
    sparkles = [(rnd.randint(20, 490), rnd.randint(20, 250), rnd.randint(5, 11)) for _ in range(14)]
    hills = [ridge(x, 21, 380, 80, 3) for x in range(W)]
    back = [ridge(x, 22, 330, 100, 4) for x in range(W)]

    def cloud(x, y):
        return (math.hypot(x - 150, y - 170) < 48 or math.hypot(x - 200, y - 150) < 60 or
                math.hypot(x - 255, y - 175) < 44 or (110 < x < 290 and 165 < y < 215))

    def pixel(x, y):
        c = mix((70, 140, 255), (190, 230, 255), y / 330)
        if cloud(x, y):
            c = (255, 255, 255) if not cloud(x - 10, y - 12) else (205, 220, 250)
        if y > back[x]:
            c = (120, 190, 120) if (x + y * 0.3) % 140 > 40 else (90, 160, 110)
        if y > hills[x]:
            c = (110, 210, 90) if y < hills[x] + 60 or x > 260 else (70, 160, 80)
        if abs(y - hills[x]) < 2.2:
            c = (40, 70, 50)
        for sx, sy, s in sparkles:
            dx, dy = abs(x - sx), abs(y - sy)
            if dx * dy < s * 0.6 and dx < s * 2 and dy < s * 2:
                c = (255, 250, 210)
        return c

    return pixel


def watercolor():
    # Soft wet-in-wet blooms on textured paper, warm pastel tones.
    paper = Noise(31, 4)
    edge = Noise(32, 20)
    rnd = random.Random(33)
    palette = [(247, 170, 160), (250, 210, 140), (170, 210, 190), (180, 190, 235), (240, 190, 210)]
    blooms = [(rnd.randint(40, 470), rnd.randint(40, 470), rnd.randint(70, 150), palette[i % 5])
              for i in range(9)]

    def pixel(x, y):
        g = paper.at(x, y)
        c = (252 - g * 18, 246 - g * 18, 232 - g * 20)
        for bx, by, br, col in blooms:
            d = math.hypot(x - bx, y - by) / br + (edge.at(x + bx, y + by) - 0.5) * 0.35
            if d < 1:
                # pigment pools at the rim of each bloom, as a real wash dries
                density = 0.35 + 0.35 * smooth((d - 0.6) / 0.4) * (1 if d < 0.97 else 0.4)
                c = mix(c, col, density * (0.8 + 0.2 * g))
        return c

    return pixel


def cyberpunk():
    # Night city in cyan and magenta: a neon horizon, towers with lit windows,
    # rain, and reflections on the wet street.
    rnd = random.Random(41)
    towers = []
    x = 0
    while x < W:
        w = rnd.randint(28, 70)
        towers.append((x, x + w, rnd.randint(60, 300)))
        x += w + rnd.randint(0, 6)
    rain = Noise(42, 3)

    def tower_at(x):
        for x0, x1, top in towers:
            if x0 <= x < x1:
                return x0, x1, top
        return None

    def sky(x, y):
        return mix((15, 5, 40), (120, 20, 110), (y / 360) ** 2)

    def scene(x, y):
        c = sky(x, y)
        t = tower_at(x)
        if t and y > t[2]:
            x0, x1, top = t
            c = (12, 10, 25)
            if (x - x0) % 9 < 4 and (y - top) % 13 < 6 and ((x * 7 + y * 3) // 13) % 3:
                c = (0, 230, 255) if (x0 // 7) % 2 else (255, 40, 200)
            if abs(y - top) < 2 or abs(x - x0) < 1:
                c = (255, 60, 220)
        return c

    def pixel(x, y):
        if y < 380:
            c = scene(x, y)
        else:
            # the street mirrors the city, darker and broken by ripples
            ry = 760 - y + int(4 * math.sin(y * 0.9 + x * 0.05))
            c = mix(scene(x, ry), (5, 5, 15), 0.55)
            if abs(y - 380) < 2:
                c = (0, 255, 240)
        if (x * 3 + y) % 29 == 0 and rain.at(x, y * 0.2) > 0.6:
            c = mix(c, (170, 220, 255), 0.6)
        return c

    return pixel


def ghibli():
    # Hand-painted summer: tall clouds over green hills, warm light and a
    # little red-roofed house.
    paint = Noise(51, 6)
    clouds = Noise(52, 40)
    hills = [ridge(x, 53, 330, 90, 3) for x in range(W)]
    front = [ridge(x, 54, 410, 60, 2) for x in range(W)]

    def pixel(x, y):
        g = paint.at(x, y)
        c = mix((90, 160, 225), (200, 230, 245), y / 320)
        cl = clouds.at(x, y * 1.6) - 0.0022 * abs(y - 150)
        if cl > 0.45:
            c = mix((255, 252, 240), (215, 215, 230), smooth((y - 120) / 120))
        if y > hills[x]:
            c = mix((120, 180, 80), (80, 140, 60), (y - hills[x]) / 150)
        if y > front[x]:
            c = mix((150, 200, 90), (95, 155, 70), (y - front[x]) / 100)
        # the house on the hill
        hx, hy = 340, int(hills[340])
        if hx - 20 < x < hx + 20 and hy - 26 < y < hy:
            c = (245, 235, 215)
        if hy - 44 < y <= hy - 26 and abs(x - hx) < (y - (hy - 44)) * 1.4:
            c = (200, 70, 50)
        return tuple(v * (0.94 + 0.08 * g) for v in c)

    return pixel


def printmaking():
    # Risograph print: flat macaron inks, hard offset shadows, no gradients,
    # and the grain of the stencil on paper.
    grain = Noise(61, 2)
    ink = [(255, 190, 180), (160, 215, 200), (250, 220, 140), (175, 180, 230)]

    def shapes(x, y):
        if math.hypot(x - 170, y - 180) < 95:
            return ink[0]
        if 270 < x < 440 and 120 < y < 300:
            return ink[1]
        if y > 330 and abs(x - 300) < (y - 330) * 1.1 and y < 470:
            return ink[2]
        if 60 < x < 220 and 330 < y < 460:
            return ink[3]
        return None

    def pixel(x, y):
        c = (246, 240, 228)
        if shapes(x - 10, y - 10) is not None:
            c = (70, 80, 120)  # the offset shadow print
        s = shapes(x, y)
        if s is not None:
            c = s
            if shapes(x + 3, y) is None or shapes(x - 3, y) is None or \
               shapes(x, y + 3) is None or shapes(x, y - 3) is None:
                c = (45, 45, 60)  # hand-inked outline
        g = grain.at(x, y)
        if g > 0.82:
            c = mix(c, (246, 240, 228), 0.5)
        elif g < 0.12:
            c = mix(c, (40, 40, 50), 0.25)
        return c

    return pixel


SCENES = [
    ('bw_comic.webp', bw_comic),
    ('us_comic.webp', us_comic),
    ('guofeng.webp', guofeng),
    ('anime.webp', anime),
    ('watercolor.webp', watercolor),
    ('cyberpunk.webp', cyberpunk),
    ('ghibli.webp', ghibli),
    ('printmaking.webp', printmaking),
]


def render(scene):
    pixel = scene()
    out = bytearray()
    for y in range(H):
        for x in range(W):
            r, g, b = pixel(x, y)
            out += bytes((clamp(r), clamp(g), clamp(b)))
    return bytes(out)


def simple_webp(data):
    """The plain lossy form: RIFF, WEBP and the one VP8 chunk. The encoder
    wraps it in an extended header with metadata that a preview does not
    need."""
    assert data[:4] == b'RIFF' and data[8:12] == b'WEBP'
    at = 12
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], 'little')
        if kind == b'VP8 ':
            chunk = data[at:at + 8 + size + (size & 1)]
            return b'RIFF' + (4 + len(chunk)).to_bytes(4, 'little') + b'WEBP' + chunk
        at += 8 + size + (size & 1)
    raise SystemExit('the encoder wrote no lossy VP8 chunk')


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else 'resources/styles'
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, scene in SCENES:
            ppm = os.path.join(tmp, name + '.ppm')
            with open(ppm, 'wb') as f:
                f.write(b'P6\n%d %d\n255\n' % (W, H) + render(scene))
            webp = os.path.join(tmp, name)
            subprocess.run(['vips', 'webpsave', ppm, webp, '--Q', '80'], check=True)
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(simple_webp(open(webp, 'rb').read()))
            print(name, file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main())
