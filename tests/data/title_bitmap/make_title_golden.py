#!/usr/bin/python3
"""Makes the golden title pictures of the older flash players with Pillow's own FreeType
renderer, independently of the library: the title drawn one-bit (no anti-aliasing) in DejaVu
Sans at the largest character height from 16 down to 6 whose cell (ascent + descent) is under
14 pixels, top-left at (0, 0), into a 336 x 14 canvas, then packed from the format tables:

  0x5001: per byte column 12 bytes, rows 0..11, leftmost pixel in bit 7 (42 columns at most)
  0x5008: per pixel column one 16-bit little-endian word, bit n = row n (32 columns at most)

A set bit is a pixel of the text. Output: one line per case, "<product id hex> <columns>
<packed bytes hex>", in golden.txt beside this script. Needs python3-pil and fonts-dejavu-core.
"""
import os
from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CASES = [(0x5001, "Hello"), (0x5008, "Hello"), (0x5002, "Title 42"), (0x5001, "x" * 60), (0x5008, "")]


def font_for_cell():
    for em in range(16, 5, -1):
        font = ImageFont.truetype(FONT, em, layout_engine=ImageFont.Layout.BASIC)
        ascent, descent = font.getmetrics()
        if ascent + descent < 14:
            return font
    raise SystemExit("no size fits")


def pack(product_id, text, font):
    img = Image.new("1", (336, 14), 0)
    draw = ImageDraw.Draw(img)
    draw.fontmode = "1"
    width = 0
    if text:
        # No kerning: each glyph at the sum of the advances before it.
        x = 0
        for ch in text:
            draw.text((x, 0), ch, font=font, fill=1, anchor="la")
            x += round(font.getlength(ch, mode="1"))
        width = x
    limit = 42 if product_id == 0x5001 else 32
    columns = min((width + 7) // 8, limit)
    out = bytearray()
    for c in range(columns):
        if product_id == 0x5001:
            for row in range(12):
                byte = 0
                for bit in range(8):
                    if img.getpixel((c * 8 + bit, row)):
                        byte |= 0x80 >> bit
                out.append(byte)
        else:
            for px in range(8):
                word = 0
                for row in range(14):
                    if img.getpixel((c * 8 + px, row)):
                        word |= 1 << row
                out += word.to_bytes(2, "little")
    return columns, bytes(out)


def main():
    font = font_for_cell()
    lines = []
    for product_id, text in CASES:
        columns, packed = pack(product_id, text, font)
        lines.append("%04x %d %s %s" % (product_id, columns, packed.hex() or "-", text.encode().hex() or "-"))
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
