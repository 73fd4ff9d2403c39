#!/usr/bin/python3
"""Draws the application artwork and writes every file made from it.

dist/icon.png           128 px logo of the splash page
icons/32x32.png         window and bundle icons
icons/128x128.png
icons/128x128@2x.png
icons/icon.icns         macOS bundle icon (32, 128, 256 px)
icons/icon.ico          Windows icon group (32, 16, 24, 48, 64, 256 px)
icons/32x32.rgba        the 32 px picture as raw straight RGBA, compiled in

Run from the repository root with Debian's python3 and python3-pil.
The picture: a black square with rounded corners and, in the middle, a "V"
emblem shaded from periwinkle blue at the top right through sky blue to mint
green at the bottom left.
"""
import struct
import sys
import zlib
from pathlib import Path

from PIL import Image, ImageChops, ImageDraw

MASTER = 2048  # drawn large, scaled down with a good filter
PERIWINKLE = (103, 132, 200)
SKY = (118, 190, 228)
MINT = (147, 240, 189)


def gradient(size):
    """Diagonal gradient: periwinkle at the top right, mint at the bottom left."""
    small = 256
    img = Image.new("RGB", (small, small))
    px = img.load()
    for y in range(small):
        for x in range(small):
            t = ((small - 1 - x) + y) / (2 * (small - 1))  # 0 top right, 1 bottom left
            a, b, u = (PERIWINKLE, SKY, t * 2) if t < 0.5 else (SKY, MINT, t * 2 - 1)
            px[x, y] = tuple(round(a[i] + (b[i] - a[i]) * u) for i in range(3))
    return img.resize((size, size), Image.BICUBIC)


def artwork(size):
    s = MASTER
    unit = s / 128
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw.rounded_rectangle((0, 0, s - 1, s - 1), radius=round(26 * unit), fill=(0, 0, 0, 255))

    # The emblem: a "V" of two strokes, 80 by 77 logical pixels, centred.
    left, top = (128 - 80) / 2 * unit, (128 - 77) / 2 * unit
    width, height = 80 * unit, 77 * unit
    stroke = 22 * unit
    cx, bottom = left + width / 2, top + height
    mask = Image.new("L", (s, s), 0)
    ImageDraw.Draw(mask).polygon([
        (left, top), (left + stroke, top), (cx, bottom - stroke * 1.35),
        (left + width - stroke, top), (left + width, top),
        (cx + stroke * 0.55, bottom), (cx - stroke * 0.55, bottom),
    ], fill=255)
    emblem = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    box = (round(left), round(top), round(left + width), round(bottom))
    emblem.paste(gradient(box[2] - box[0]).resize((box[2] - box[0], box[3] - box[1])).convert("RGBA"), box[:2])
    emblem.putalpha(mask)
    img.alpha_composite(emblem)
    return img.resize((size, size), Image.LANCZOS)


def png_bytes(img):
    """PNG with only IHDR, one IDAT and IEND: 8-bit RGBA, not interlaced."""
    w, h = img.size
    raw = img.tobytes()
    rows = b"".join(b"\x00" + raw[y * w * 4:(y + 1) * w * 4] for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def icns_bytes(pngs):
    entries = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in pngs)
    return b"icns" + struct.pack(">I", len(entries) + 8) + entries


def ico_bytes(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory, payload = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(payload))
        payload += data
    return header + directory + payload


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(".")
    sizes = {n: artwork(n) for n in (16, 24, 32, 48, 64, 128, 256)}
    png = {n: png_bytes(img) for n, img in sizes.items()}
    (root / "dist").mkdir(exist_ok=True)
    (root / "icons").mkdir(exist_ok=True)
    (root / "dist/icon.png").write_bytes(png[128])
    (root / "icons/32x32.png").write_bytes(png[32])
    (root / "icons/128x128.png").write_bytes(png[128])
    (root / "icons/128x128@2x.png").write_bytes(png[256])
    (root / "icons/icon.icns").write_bytes(icns_bytes([(b"ic11", png[32]), (b"ic07", png[128]), (b"ic08", png[256])]))
    (root / "icons/icon.ico").write_bytes(ico_bytes([(n, png[n]) for n in (32, 16, 24, 48, 64, 256)]))
    (root / "icons/32x32.rgba").write_bytes(sizes[32].tobytes())


if __name__ == "__main__":
    main()
