#!/usr/bin/env python3
"""Remakes the window's pictures in resources/: a calm 382 x 382 background of 256 colours and a
32 x 32 icon of 16 colours, both as uncompressed BMP files."""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
RESOURCES = os.path.join(HERE, "..", "resources")


def bmp(width, height, bits, palette, pixel):
    """Returns a bottom-up BMP with `bits` per pixel; pixel(x, y) gives a palette index."""
    per_byte = 8 // bits
    stride = ((width * bits + 31) // 32) * 4
    rows = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray(stride)
        for x in range(width):
            value = pixel(x, y)
            shift = (per_byte - 1 - x % per_byte) * bits
            row[x // per_byte] |= value << shift
        rows += row
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    offset = 14 + 40 + len(colours)
    header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(rows), 2835, 2835,
                       len(palette), len(palette))
    return header + info + colours + bytes(rows)


def blend(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def background():
    # A pale morning sky over still water fading into warm sand; light enough for dark text.
    top, middle, bottom = (222, 235, 238), (176, 208, 214), (236, 224, 196)
    palette = [blend(top, middle, i / 127) if i < 128 else blend(middle, bottom, (i - 128) / 127)
               for i in range(256)]

    def pixel(x, y):
        wave = 9 * math.sin(x / 37.0) + 5 * math.sin((x + 2 * y) / 23.0)
        t = (y + wave) / 382
        ring = math.hypot(x - 300, y - 90)
        glow = max(0.0, 1 - ring / 140) * 0.25
        return max(0, min(255, round((t + glow) * 255)))

    return bmp(382, 382, 8, palette, pixel)


def icon():
    # A database drum: three stacked discs on a transparent-looking dark ground.
    palette = [(0, 0, 0), (24, 58, 82), (40, 90, 120), (60, 120, 150), (96, 150, 160),
               (140, 190, 196), (200, 225, 225), (236, 224, 196), (255, 255, 255),
               (30, 30, 30), (70, 70, 70), (120, 120, 120), (170, 170, 170), (210, 210, 210),
               (180, 140, 80), (230, 190, 110)]

    def pixel(x, y):
        cx = x - 15.5
        if abs(cx) > 12:
            return 0
        for top in (5, 13, 21):
            dy = (y - top) / 3.5
            if (cx / 12) ** 2 + dy ** 2 <= 1:
                return 6 if dy < 0 else 5
        if 5 <= y <= 26:
            return 3 if cx < -4 else 4 if cx < 4 else 2
        dy = (y - 26) / 3.5
        return 2 if (cx / 12) ** 2 + dy ** 2 <= 1 else 0

    return bmp(32, 32, 4, palette, pixel)


if __name__ == "__main__":
    with open(os.path.join(RESOURCES, "background.bmp"), "wb") as f:
        f.write(background())
    with open(os.path.join(RESOURCES, "icon.bmp"), "wb") as f:
        f.write(icon())
