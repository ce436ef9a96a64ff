"""Minimal PNG reading and writing for the tests (stdlib only): 8-bit RGBA, RGB, grey."""
import struct
import zlib


def read_png(path, raw_lines=False):
    """Returns (width, height, rows) with rows[y][x] = (r, g, b, a); with raw_lines, rows are
    the unfiltered scanlines as bytes instead."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s: not a PNG file" % path)
    pos = 8
    idat = b""
    width = height = None
    color_type = bit_depth = interlace = None
    seen_end = False
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if zlib.crc32(kind + chunk) & 0xFFFFFFFF != crc:
            raise ValueError("%s: bad CRC in %r" % (path, kind))
        pos += 12 + length
        if kind == b"IHDR":
            width, height, bit_depth, color_type, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        elif kind == b"IEND":
            seen_end = True
            break
    if not seen_end:
        raise ValueError("%s: truncated PNG (no IEND)" % path)
    if bit_depth != 8 or interlace != 0 or color_type not in (0, 2, 4, 6):
        raise ValueError("%s: unsupported PNG layout" % path)
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[color_type]
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = []
    previous = bytearray(stride)
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in (range(stride) if kind != 0 else ()):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                raise ValueError("%s: bad filter %d" % (path, kind))
        previous = line
        if raw_lines:
            rows.append(bytes(line))
            continue
        pixels = []
        for x in range(width):
            px = line[x * channels:(x + 1) * channels]
            if channels == 4:
                pixels.append(tuple(px))
            elif channels == 3:
                pixels.append((px[0], px[1], px[2], 255))
            elif channels == 2:
                pixels.append((px[0], px[0], px[0], px[1]))
            else:
                pixels.append((px[0], px[0], px[0], 255))
        rows.append(pixels)
    return width, height, rows


def decoded_rgba(path):
    """Width, height and the decoded pixels as one bytes object (RGBA, row by row)."""
    width, height, lines = read_png(path, raw_lines=True)
    if len(lines[0]) == width * 4:
        return width, height, b"".join(lines)
    width, height, rows = read_png(path)
    return width, height, b"".join(bytes(c for px in row for c in px) for row in rows)


def write_png(path, width, height, rows):
    """Writes rows[y][x] = (r, g, b, a) as an RGBA PNG."""
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload +
                struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))
