#!/usr/bin/env python3
"""Draws the manager's and the control's artwork into this folder.

The smooth pictures (icons, popup background, press-button animation) are
drawn with ImageMagick's `convert`; the small pixel pictures (tree images,
hand cursor) are written here directly as PNG with zlib, pixel by pixel, so
that no edge blends into the transparent colour. Run it again after a change:
    python3 resources/images/make_images.py
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*args):
    subprocess.run(["convert", *args], check=True)


# ---------------------------------------------------------------- plain PNG

def write_png(path, width, height, pixels):
    """pixels: list of rows, each a list of (r, g, b, a)."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def from_grid(grid, palette, width, height, dx=0, dy=0, background=(0, 0, 0, 0)):
    pixels = [[background for _ in range(width)] for _ in range(height)]
    for y, line in enumerate(grid):
        for x, ch in enumerate(line):
            if ch in palette:
                pixels[y + dy][x + dx] = palette[ch]
    return pixels


# ------------------------------------------------------ tree images (bitmap 137)

MAGENTA = (255, 0, 255, 255)

# Image 0: a key container (a small strongbox with a keyhole).
CONTAINER = [
    "................",
    "..kkkkkkkkkkkk..",
    "..kbbbbbbbbbbk..",
    "..kbllllllllbk..",
    "..kblmmmmmmlbk..",
    "..kblmmkkmmlbk..",
    "..kblmmkkmmlbk..",
    "..kblmmmkmmlbk..",
    "..kblmmmkmmlbk..",
    "..kblmmmmmmlbk..",
    "..kblmmmmmmlbk..",
    "..kbllllllllbk..",
    "..kbbbbbbbbbbk..",
    "..kkkkkkkkkkkk..",
    "...kk......kk...",
    "................",
]
# Image 1: a key pair (spare image of the strip).
KEYPAIR = [
    "................",
    "..yyyy..........",
    ".yyyyyy.........",
    ".yyooyyyyyyyyy..",
    ".yyooyyyyyyyyy..",
    ".yyyyyy...y.yy..",
    "..yyyy....y..y..",
    "................",
    "..gggg..........",
    ".gggggg.........",
    ".ggooggggggggg..",
    ".ggooggggggggg..",
    ".gggggg...g.gg..",
    "..gggg....g..g..",
    "................",
    "................",
]
# Image 2: a certificate (a page with text lines and a red seal with ribbons).
CERTIFICATE = [
    "................",
    ".kkkkkkkkkkkkk..",
    ".kwwwwwwwwwwwk..",
    ".kwbbbbbbbbbwk..",
    ".kwwwwwwwwwwwk..",
    ".kwddddddddwwk..",
    ".kwwwwwwwwwwwk..",
    ".kwddddddwwwwk..",
    ".kwwwwwwwwrrrk..",
    ".kwddddwwrrrrrk.",
    ".kwwwwwwwrryrrk.",
    ".kkkkkkkkrrrrrk.",
    ".........krrrk..",
    ".........rk.rk..",
    "........rk...rk.",
    "................",
]
TREE_PALETTE = {
    "k": (40, 48, 64, 255),      # outline
    "b": (54, 104, 180, 255),    # blue frame
    "l": (140, 178, 228, 255),   # light blue
    "m": (214, 226, 244, 255),   # door
    "y": (214, 160, 24, 255),    # gold key
    "g": (64, 140, 64, 255),     # green key
    "o": (255, 255, 255, 255),   # key hole
    "w": (255, 255, 255, 255),   # paper
    "d": (150, 160, 176, 255),   # text lines
    "r": (200, 40, 40, 255),     # seal
}


def make_tree_strip(path):
    width, height = 48, 16
    pixels = [[MAGENTA for _ in range(width)] for _ in range(height)]
    for index, grid in enumerate((CONTAINER, KEYPAIR, CERTIFICATE)):
        for y, line in enumerate(grid):
            for x, ch in enumerate(line):
                if ch in TREE_PALETTE:
                    pixels[y][index * 16 + x] = TREE_PALETTE[ch]
    write_png(path, width, height, pixels)


# ---------------------------------------------------------- hand cursor (147)

HAND = [
    ".....kk..........",
    "....kwwk.........",
    "....kwwk.........",
    "....kwwk.........",
    "....kwwk.........",
    "....kwwkkk.......",
    "....kwwkwwkkk....",
    "....kwwkwwkwwkk..",
    ".kk.kwwkwwkwwkwk.",
    "kwwkkwwwwwwwwkwwk",
    "kwwwkwwwwwwwwwwwk",
    ".kwwkwwwwwwwwwwwk",
    "..kwwwwwwwwwwwwwk",
    "..kwwwwwwwwwwwwwk",
    "...kwwwwwwwwwwwwk",
    "...kwwwwwwwwwwwk.",
    "....kwwwwwwwwwwk.",
    "....kwwwwwwwwwk..",
    ".....kwwwwwwwwk..",
    ".....kwwwwwwwwk..",
    ".....kkkkkkkkkk..",
]
HAND_OFFSET = (4, 1)  # the fingertip's top pixel lands on the hotspot (9, 1)


def make_cursor(path):
    palette = {"k": (0, 0, 0, 255), "w": (255, 255, 255, 255)}
    write_png(path, 32, 32, from_grid(HAND, palette, 32, 32, *HAND_OFFSET))


# --------------------------------------------------- application icon (128)

SHIELD = "M 128,14 L 226,46 L 226,118 C 226,178 186,222 128,246 C 70,222 30,178 30,118 L 30,46 Z"
KEY = ("circle 128,92 128,128 "
       "rectangle 119,118 137,214 "
       "rectangle 137,174 162,188 "
       "rectangle 137,196 154,208")


def make_app_icon(tmp, sizes):
    mask = os.path.join(tmp, "shield_mask.png")
    big = os.path.join(tmp, "app256.png")
    run("-size", "256x256", "xc:none", "-fill", "white", "-draw", f"path '{SHIELD}'", mask)
    run("-size", "256x256", "gradient:#4a8ee6-#143f86", mask, "-alpha", "off",
        "-compose", "CopyOpacity", "-composite",
        "-fill", "none", "-stroke", "#dce8f8", "-strokewidth", "10",
        "-draw", f"path '{SHIELD}'",
        "-fill", "none", "-stroke", "#0c2a5c", "-strokewidth", "3",
        "-draw", f"path '{SHIELD}'",
        # key: shadow, body, then the hole of the bow
        "-stroke", "none", "-fill", "#0b254f80",
        "-draw", "translate 5,5 " + KEY,
        "-fill", "#f6c343", "-stroke", "#9a6b06", "-strokewidth", "4",
        "-draw", KEY,
        "-fill", "#143f86", "-stroke", "#9a6b06", "-strokewidth", "4",
        "-draw", "circle 128,90 128,105",
        big)
    for size in sizes:
        out = os.path.join(HERE, f"app_128_{size}.png")
        if size == 256:
            run(big, "-depth", "8", "-strip", "PNG32:" + out)
        else:
            run(big, "-filter", "Lanczos", "-resize", f"{size}x{size}",
                "-unsharp", "0x0.6+0.6+0", "-depth", "8", "-strip", "PNG32:" + out)


# ------------------------------------------------ tray icon, token present (145)

def make_tray_icon(tmp, sizes):
    big = os.path.join(tmp, "tray256.png")
    run("-size", "256x256", "xc:none",
        # connector
        "-fill", "#c9ced6", "-stroke", "#5a6270", "-strokewidth", "6",
        "-draw", "roundrectangle 88,10 168,84 8,8",
        "-fill", "#5a6270", "-stroke", "none",
        "-draw", "rectangle 106,34 122,50 rectangle 134,34 150,50",
        # body
        "-fill", "#17877a", "-stroke", "#0a4640", "-strokewidth", "8",
        "-draw", "roundrectangle 56,72 200,246 30,30",
        # button
        "-fill", "#e9f5f3", "-stroke", "#0a4640", "-strokewidth", "6",
        "-draw", "circle 116,134 116,162",
        # "present" badge
        "-fill", "#2fb344", "-stroke", "#ffffff", "-strokewidth", "10",
        "-draw", "circle 198,200 198,250",
        "-fill", "none", "-stroke", "#ffffff", "-strokewidth", "16",
        "-draw", "polyline 174,202 192,220 222,184",
        big)
    for size in sizes:
        out = os.path.join(HERE, f"tray_145_{size}.png")
        run(big, "-filter", "Lanczos", "-resize", f"{size}x{size}",
            "-unsharp", "0x0.6+0.6+0", "-depth", "8", "-strip", "PNG32:" + out)


# ------------------------------------------------ popup background (146)

def make_popup(tmp):
    # 181 x 116, the popup's fixed size; the header text starts at (30, 10)
    # and the body at (5, 40), so the emblem sits left of the header.
    emblem = os.path.join(tmp, "emblem.png")
    run(os.path.join(tmp, "app256.png"), "-filter", "Lanczos", "-resize", "18x18", emblem)
    run("-size", "181x116", "gradient:#ffffff-#e6eef9",
        "(", "-size", "181x31", "gradient:#d6e5f7-#b7cfee", ")",
        "-geometry", "+0+0", "-composite",
        "-fill", "none", "-stroke", "#8eaedb", "-strokewidth", "1",
        "-draw", "line 4,32 176,32",
        "-stroke", "#ffffff", "-draw", "line 4,33 176,33",
        "-stroke", "#4f78b0", "-draw", "rectangle 0,0 180,115",
        emblem, "-geometry", "+7+6", "-composite",
        "-strip", "PNG24:" + os.path.join(HERE, "popup_146.png"))


# ----------------------------------------- press-button animation (GIF)

def make_press_gif(tmp):
    width, height = 360, 120
    # (finger tip y, button pressed, LED on, delay in 1/100 s)
    frames = [(18, False, False, 60), (34, False, False, 12), (48, False, False, 8),
              (58, False, False, 4), (66, True, True, 70), (52, False, True, 10),
              (34, False, True, 12), (18, False, True, 50)]
    files = []
    for i, (tip, pressed, led, _) in enumerate(frames):
        out = os.path.join(tmp, f"frame{i}.png")
        radius = 11 if pressed else 13
        draw = [
            "-size", f"{width}x{height}", "gradient:#f4f7fb-#dde6f1",
            # shadow and connector
            "-fill", "#b9c4d2", "-stroke", "none",
            "-draw", "roundrectangle 84,96 300,106 5,5",
            "-fill", "#c9ced6", "-stroke", "#5a6270", "-strokewidth", "2",
            "-draw", "roundrectangle 50,64 104,92 3,3",
            "-fill", "#5a6270", "-stroke", "none",
            "-draw", "rectangle 64,72 74,78 rectangle 82,72 92,78",
            # token body
            "-fill", "#17877a", "-stroke", "#0a4640", "-strokewidth", "3",
            "-draw", "roundrectangle 100,56 296,100 14,14",
            "-fill", "#1f9d8e", "-stroke", "none",
            "-draw", "roundrectangle 108,60 288,70 5,5",
            # button ring and button
            "-fill", "#0a4640", "-draw", "circle 230,78 230,95",
            "-fill", "#bcd9d4" if pressed else "#e9f5f3",
            "-draw", f"circle 230,78 230,{78 + radius}",
            # LED
            "-fill", "#39d353" if led else "#54605f", "-stroke", "#0a4640", "-strokewidth", "1",
            "-draw", "circle 276,66 276,70",
        ]
        if pressed:
            draw += ["-fill", "none", "-stroke", "#f0a020", "-strokewidth", "3",
                     "-draw", "line 200,56 190,46 line 260,56 270,46 line 230,50 230,40"]
        # finger: enters from the top edge, tip above the button
        draw += ["-fill", "#f2c19e", "-stroke", "#a8744e", "-strokewidth", "2",
                 "-draw", f"roundrectangle 214,-30 246,{tip} 16,16",
                 "-fill", "#fbe3d3", "-stroke", "#c99472", "-strokewidth", "1",
                 "-draw", f"roundrectangle 220,{tip - 22} 240,{tip - 6} 7,7",
                 "-strip", out]
        run(*draw)
        files.append(out)
    args = []
    for (tip, pressed, led, delay), path in zip(frames, files):
        args += ["-delay", str(delay), path]
    run("-dispose", "None", *args, "-loop", "0", os.path.join(HERE, "MVPressButtonKey.gif"))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        make_app_icon(tmp, (16, 32, 48, 256))
        make_tray_icon(tmp, (16, 22, 32))
        make_popup(tmp)
        make_press_gif(tmp)
    make_tree_strip(os.path.join(HERE, "certtree_137.png"))
    make_cursor(os.path.join(HERE, "hand_147.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
