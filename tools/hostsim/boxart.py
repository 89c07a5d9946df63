"""Box-art pictures for the simulated host's apps: small PNGs made on the fly, one colour per app."""

import struct
import zlib


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def solid_png(width, height, rgb):
    """An 8-bit RGB PNG of one colour."""
    row = b"\x00" + bytes(rgb) * width
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + _chunk(b"IHDR", header)
        + _chunk(b"IDAT", zlib.compress(row * height))
        + _chunk(b"IEND", b"")
    )


def box_art_for(app_id):
    """130x180 like the hosts' own pictures; the colour is derived from the app id."""
    rgb = ((app_id * 53) & 0xFF, (app_id * 97) & 0xFF, (app_id * 193) & 0xFF)
    return solid_png(130, 180, rgb)
