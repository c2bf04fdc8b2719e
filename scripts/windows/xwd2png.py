#!/usr/bin/env python3
"""Xvfb's screen file (XWD, from -fbdir) to a PNG of the main window on it. Standard library only.

    xwd2png.py <Xvfb_screen0> <out.png>
"""
import struct
import sys
import zlib


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, fmt, _, width, height = fields[:6]
    byte_order, bpp, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    if fmt != 2 or bpp not in (24, 32):
        raise SystemExit("unsupported XWD layout (format %d, %d bits)" % (fmt, bpp))
    offset = header_size + ncolors * 12
    step = bpp // 8
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        row = bytearray()
        for x in range(width):
            raw = line[x * step:(x + 1) * step]
            v = int.from_bytes(raw, "little" if byte_order == 0 else "big")
            row += bytes(((v & m) >> s) & 0xFF for m, s in zip(masks, shifts))
        rows.append(bytes(row))
    return width, height, rows


def crop(width, height, rows):
    """The box of the rows and columns that are mostly not background: the
    main window, without the small strip of Wine's tray."""
    background = rows[0][:3]
    row_count = [0] * height
    col_count = [0] * width
    for y, row in enumerate(rows):
        for x in range(width):
            if row[3 * x:3 * x + 3] != background:
                row_count[y] += 1
                col_count[x] += 1
    ys = [y for y in range(height) if row_count[y] > width * 0.3]
    xs = [x for x in range(width) if col_count[x] > height * 0.3]
    if not xs or not ys:
        return width, height, rows
    x0, x1, y0, y1 = min(xs), max(xs) + 1, min(ys), max(ys) + 1
    return x1 - x0, y1 - y0, [r[3 * x0:3 * x1] for r in rows[y0:y1]]


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    w, h, r = read_xwd(sys.argv[1])
    write_png(sys.argv[2], *crop(w, h, r))
