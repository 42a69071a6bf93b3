#!/usr/bin/env python3
"""Draws the home lobby's and the reward dialogs' pictures as SVG and renders them to the PNG files that the
program builds in (resources/artwork/). The characters' portraits and first-week pictures are not drawn here:
the build draws them from the characters themselves (nuvel-make-character-art). Run by hand after a change; it needs rsvg-convert (librsvg2-bin).

    python3 apps/desktop/resources/artwork-sources/make_reward_artwork.py

The stars are placed by a seeded generator, so every run draws the same pictures."""

import math
import pathlib
import random
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ARTWORK = HERE.parent / "artwork"


def moonfall_banner():
    """The wish banner: a starry night, falling stars, a sea of clouds and a violet crystal cluster."""
    w, h = 2172, 724
    rng = random.Random(20261217)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">',
             """<defs>
  <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#07041a"/><stop offset="0.55" stop-color="#1c1147"/>
    <stop offset="1" stop-color="#3b2474"/>
  </linearGradient>
  <radialGradient id="glow" cx="0.82" cy="0.45" r="0.45">
    <stop offset="0" stop-color="#a77df2" stop-opacity="0.55"/><stop offset="1" stop-color="#a77df2" stop-opacity="0"/>
  </radialGradient>
  <linearGradient id="trail" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#ffffff" stop-opacity="0"/><stop offset="1" stop-color="#fff6da" stop-opacity="0.95"/>
  </linearGradient>
  <linearGradient id="cloud" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#b7a6e6"/><stop offset="1" stop-color="#5b4596"/>
  </linearGradient>
  <linearGradient id="crystalA" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#e3d1ff"/><stop offset="0.45" stop-color="#9a62ea"/><stop offset="1" stop-color="#4a1d92"/>
  </linearGradient>
  <linearGradient id="crystalB" x1="1" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#c9a8ff"/><stop offset="1" stop-color="#351070"/>
  </linearGradient>
  <filter id="soft" x="-20%" y="-50%" width="140%" height="200%"><feGaussianBlur stdDeviation="14"/></filter>
  <filter id="halo" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="4"/></filter>
</defs>""",
             f'<rect width="{w}" height="{h}" fill="url(#sky)"/>',
             f'<rect width="{w}" height="{h}" fill="url(#glow)"/>']
    for _ in range(420):
        x, y = rng.uniform(0, w), rng.uniform(0, h * 0.78)
        r = rng.choice([1.2, 1.6, 2.0, 2.4, 3.2])
        o = rng.uniform(0.35, 1.0)
        parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r}" fill="#fffbe8" opacity="{o:.2f}"/>')
    for _ in range(14):
        x, y = rng.uniform(0, w * 0.92), rng.uniform(0, h * 0.55)
        length = rng.uniform(90, 260)
        parts.append(f'<line x1="{x - length:.1f}" y1="{y - length * 0.55:.1f}" x2="{x:.1f}" y2="{y:.1f}" '
                     f'stroke="url(#trail)" stroke-width="3" stroke-linecap="round"/>')
        parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="7" fill="#fff6da" filter="url(#halo)"/>')
        parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3.5" fill="#ffffff"/>')
    # The sea of clouds: rows of overlapping soft ellipses, lighter at the top of each row.
    for row, (base, tint) in enumerate([(600, 0.55), (650, 0.75), (700, 0.95)]):
        x = -80 + row * 60
        while x < w + 120:
            rx = rng.uniform(120, 230)
            ry = rng.uniform(40, 80)
            parts.append(f'<ellipse cx="{x:.0f}" cy="{base + rng.uniform(-18, 18):.0f}" rx="{rx:.0f}" ry="{ry:.0f}" '
                         f'fill="url(#cloud)" opacity="{tint}" filter="url(#soft)"/>')
            x += rx * 1.1
    # The crystal cluster at the right: tall shards with a lit and a shaded face each.
    shards = [(1780, 560, 70, 430), (1880, 580, 95, 520), (1990, 570, 70, 400), (1700, 600, 55, 280),
              (2070, 600, 50, 270), (1830, 610, 45, 210), (1945, 615, 40, 190)]
    parts.append('<ellipse cx="1890" cy="420" rx="330" ry="260" fill="#b48cff" opacity="0.28" filter="url(#soft)"/>')
    for cx, base, half, tall in shards:
        top = base - tall
        parts.append(f'<polygon points="{cx - half},{base} {cx - half * 0.8},{top + half} {cx},{top} {cx},{base + 10}" '
                     f'fill="url(#crystalA)"/>')
        parts.append(f'<polygon points="{cx},{top} {cx + half * 0.8},{top + half} {cx + half},{base} {cx},{base + 10}" '
                     f'fill="url(#crystalB)"/>')
        parts.append(f'<polyline points="{cx - half * 0.8},{top + half} {cx},{top} {cx + half * 0.8},{top + half}" '
                     f'fill="none" stroke="#f1e6ff" stroke-width="4" opacity="0.8"/>')
    parts.append('</svg>')
    return "\n".join(parts), (w, h)


SQUARE = 1254
JEWEL_DEFS = """<defs>
  <linearGradient id="violet" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#efe1ff"/><stop offset="0.4" stop-color="#a46af0"/><stop offset="1" stop-color="#44168c"/>
  </linearGradient>
  <linearGradient id="violetDark" x1="1" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#b88cff"/><stop offset="1" stop-color="#2e0d63"/>
  </linearGradient>
  <linearGradient id="turquoise" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#b5fff3"/><stop offset="0.5" stop-color="#2fd3c5"/><stop offset="1" stop-color="#0b6d78"/>
  </linearGradient>
  <linearGradient id="gold" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#fff2c2"/><stop offset="0.45" stop-color="#f2c35a"/><stop offset="1" stop-color="#a86b14"/>
  </linearGradient>
  <linearGradient id="glass" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#ffffff" stop-opacity="0.55"/><stop offset="0.35" stop-color="#ffffff" stop-opacity="0.08"/>
    <stop offset="1" stop-color="#ffffff" stop-opacity="0.25"/>
  </linearGradient>
  <filter id="glow" x="-30%" y="-30%" width="160%" height="160%"><feGaussianBlur stdDeviation="28"/></filter>
</defs>"""


def square(body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SQUARE}" height="{SQUARE}" '
            f'viewBox="0 0 {SQUARE} {SQUARE}">{JEWEL_DEFS}{body}</svg>'), (SQUARE, SQUARE)


def shard(cx, base, half, tall):
    top = base - tall
    return (f'<polygon points="{cx - half},{base} {cx - half * 0.8},{top + half} {cx},{top} {cx},{base + 24}" '
            f'fill="url(#violet)"/>'
            f'<polygon points="{cx},{top} {cx + half * 0.8},{top + half} {cx + half},{base} {cx},{base + 24}" '
            f'fill="url(#violetDark)"/>'
            f'<polyline points="{cx - half * 0.8},{top + half} {cx},{top} {cx + half * 0.8},{top + half}" '
            f'fill="none" stroke="#fbf4ff" stroke-width="10" stroke-linejoin="round" opacity="0.85"/>')


def gem_cluster():
    """Gems: a cluster of violet crystals on a golden ring."""
    body = ['<ellipse cx="627" cy="700" rx="420" ry="380" fill="#9a5cf0" opacity="0.35" filter="url(#glow)"/>',
            '<ellipse cx="627" cy="1010" rx="430" ry="90" fill="url(#gold)"/>',
            '<ellipse cx="627" cy="990" rx="400" ry="70" fill="#5a2aa8"/>']
    for cx, base, half, tall in [(430, 1000, 120, 470), (830, 1000, 120, 500), (627, 1010, 170, 800),
                                 (330, 1010, 80, 300), (930, 1010, 80, 320)]:
        body.append(shard(cx, base, half, tall))
    body.append('<circle cx="560" cy="330" r="16" fill="#ffffff"/><circle cx="880" cy="520" r="10" fill="#ffffff"/>')
    return square("".join(body))


def energy_flask():
    """Usage refill: a turquoise potion flask marked with a lightning bolt."""
    body = ['<ellipse cx="627" cy="760" rx="400" ry="380" fill="#2fd3c5" opacity="0.30" filter="url(#glow)"/>',
            # The flask: a round body under a narrow neck, a gold collar and a violet stopper.
            '<path d="M527 250 L727 250 L727 500 C920 560 1020 720 1000 880 C975 1070 820 1150 627 1150 '
            'C434 1150 279 1070 254 880 C234 720 334 560 527 500 Z" fill="url(#turquoise)" stroke="#0a4a55" '
            'stroke-width="14"/>',
            '<path d="M300 820 C420 760 520 880 627 840 C740 800 840 760 960 820 C975 1000 840 1120 627 1120 '
            'C414 1120 280 1000 300 820 Z" fill="#0d8f95" opacity="0.65"/>',
            '<path d="M527 250 L727 250 L727 500 C920 560 1020 720 1000 880 C975 1070 820 1150 627 1150 '
            'C434 1150 279 1070 254 880 C234 720 334 560 527 500 Z" fill="url(#glass)"/>',
            '<rect x="497" y="220" width="260" height="70" rx="28" fill="url(#gold)"/>',
            '<path d="M540 220 L560 110 C590 80 664 80 694 110 L714 220 Z" fill="url(#violet)"/>',
            # The bolt.
            '<polygon points="690,560 470,860 610,860 560,1060 800,740 660,740 730,560" fill="url(#gold)" '
            'stroke="#fff6d8" stroke-width="12" stroke-linejoin="round"/>']
    return square("".join(body))


def reset_clock():
    """Full usage reset: a golden circular arrow around a crystal star, ringed with clock numerals."""
    cx = cy = 627
    body = ['<circle cx="627" cy="627" r="470" fill="#a46af0" opacity="0.28" filter="url(#glow)"/>',
            '<circle cx="627" cy="627" r="520" fill="none" stroke="url(#gold)" stroke-width="22" opacity="0.7"/>']
    # Twelve numerals as bold ticks and dots: numerals of a clock face, drawn as shapes so no font is needed.
    for k in range(12):
        a = math.radians(k * 30 - 90)
        x, y = cx + 470 * math.cos(a), cy + 470 * math.sin(a)
        if k % 3 == 0:
            body.append(f'<rect x="{x - 14:.0f}" y="{y - 38:.0f}" width="28" height="76" rx="10" fill="url(#gold)" '
                        f'transform="rotate({k * 30} {x:.0f} {y:.0f})"/>')
        else:
            body.append(f'<circle cx="{x:.0f}" cy="{y:.0f}" r="18" fill="#f2c35a"/>')
    # The circular arrow: an open arc with an arrow head at its end.
    r = 360
    start, end = math.radians(-60), math.radians(250)
    x0, y0 = cx + r * math.cos(start), cy + r * math.sin(start)
    x1, y1 = cx + r * math.cos(end), cy + r * math.sin(end)
    body.append(f'<path d="M{x0:.0f} {y0:.0f} A{r} {r} 0 1 1 {x1:.0f} {y1:.0f}" fill="none" stroke="url(#gold)" '
                f'stroke-width="70" stroke-linecap="round"/>')
    # The arrow head at the arc's open start, pointing along the turn.
    across = (math.cos(start), math.sin(start))
    ahead = (math.cos(start - math.pi / 2), math.sin(start - math.pi / 2))
    head = [(x0 + 130 * ahead[0], y0 + 130 * ahead[1]), (x0 + 95 * across[0], y0 + 95 * across[1]),
            (x0 - 95 * across[0], y0 - 95 * across[1])]
    body.append('<polygon points="' + " ".join(f"{px:.0f},{py:.0f}" for px, py in head) + '" fill="url(#gold)"/>')
    # The crystal star in the middle: eight points, lit and shaded halves.
    points = []
    for k in range(16):
        a = math.radians(k * 22.5 - 90)
        rr = 230 if k % 2 == 0 else 95
        points.append(f"{cx + rr * math.cos(a):.0f},{cy + rr * math.sin(a):.0f}")
    body.append(f'<polygon points="{" ".join(points)}" fill="url(#violet)" stroke="#fbf4ff" stroke-width="10" '
                f'stroke-linejoin="round"/>')
    body.append(f'<polygon points="{cx},{cy - 230} {cx + 95 * math.cos(math.radians(-67.5)):.0f},'
                f'{cy + 95 * math.sin(math.radians(-67.5)):.0f} {cx},{cy}" fill="#ffffff" opacity="0.45"/>')
    return square("".join(body))


def render(name, drawing):
    svg, (w, h) = drawing
    target = ARTWORK / (name + ".png")
    subprocess.run(["rsvg-convert", "-w", str(w), "-h", str(h), "-o", str(target)], input=svg.encode(),
                   check=True)
    print(f"{target} {w}x{h}")


def main():
    render("home-moonfall", moonfall_banner())
    render("wish-gem", gem_cluster())
    render("wish-energy", energy_flask())
    render("wish-reset", reset_clock())
    return 0


if __name__ == "__main__":
    sys.exit(main())
