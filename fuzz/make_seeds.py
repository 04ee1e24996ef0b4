#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target: small valid inputs of each format."""
import os
import struct
import sys
import zlib

root = sys.argv[1]


def write(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def gpmf(key, type_, size, repeat, payload):
    out = key.encode() + bytes([ord(type_) if type_ else 0, size]) + struct.pack(">H", repeat) + payload
    return out + b"\0" * (-len(out) % 4)


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def tiff_gps(little=True):
    e = "<" if little else ">"
    out = (b"II*\0" if little else b"MM\0*") + struct.pack(e + "I", 8)
    out += struct.pack(e + "H", 1) + struct.pack(e + "HHII", 0x8825, 4, 1, 26) + struct.pack(e + "I", 0)
    out += struct.pack(e + "H", 4)
    out += struct.pack(e + "HHI", 1, 2, 2) + b"N\0\0\0"
    out += struct.pack(e + "HHII", 2, 5, 3, 80)
    out += struct.pack(e + "HHI", 3, 2, 2) + b"W\0\0\0"
    out += struct.pack(e + "HHII", 4, 5, 3, 104)
    out += struct.pack(e + "I", 0)
    out += struct.pack(e + "6I", 40, 1, 26, 1, 4602, 100) + struct.pack(e + "6I", 79, 1, 58, 1, 5604, 100)
    return out


tiff = tiff_gps()
app1 = b"\xFF\xE1" + struct.pack(">H", 2 + 6 + len(tiff)) + b"Exif\0\0" + tiff
write("exif", "gps.jpg", b"\xFF\xD8" + app1 + b"\xFF\xD9")
write("exif", "gps.tif", tiff_gps(False))
png_chunk = struct.pack(">I", len(tiff)) + b"eXIf" + tiff + b"\0\0\0\0"
write("exif", "gps.png", b"\x89PNG\r\n\x1a\n" + png_chunk + struct.pack(">I", 0) + b"IEND\0\0\0\0")
webp_body = b"WEBP" + b"EXIF" + struct.pack("<I", len(tiff)) + tiff
write("exif", "gps.webp", b"RIFF" + struct.pack("<I", len(webp_body)) + webp_body)

samples = struct.pack(">5i", 377749000, -1224194000, 10000, 0, 0) * 2
inner = (gpmf("GPSF", "L", 4, 1, struct.pack(">I", 3))
         + gpmf("SCAL", "l", 4, 5, struct.pack(">5i", 10000000, 10000000, 1000, 1000, 100))
         + gpmf("GPS5", "l", 20, 2, samples)
         + gpmf("GPS9", "l", 32, 1, struct.pack(">7i", 377749000, -1224194000, 0, 0, 0, 0, 0) + struct.pack(">HH", 0, 3)))
write("gpmf", "devc.bin", gpmf("DEVC", None, 1, len(inner), inner))

coord = varint(1 << 3) + varint(1) + varint(2 << 3 | 1) + struct.pack("<d", 22.54) + varint(3 << 3 | 1) + struct.pack("<d", 113.95)
nested = varint(2 << 3 | 2) + varint(len(coord)) + coord
write("djmd", "frame.bin", varint(1 << 3 | 2) + varint(3) + b"DJI" + varint(3 << 3 | 2) + varint(len(nested)) + nested)

write("iso6709", "paris", "+48.8583+002.2945+035.000/")
write("iso6709", "minutes", "+3541.37+13941.50/")
write("srt", "dji.srt", "1\n00:00:00,000 --> 00:00:01,000\n[iso : 100] [latitude: 22.5431] [longtitude: 113.9452]\n")
write("srt", "gps.srt", "2\n00:00:01,000 --> 00:00:02,000\nGPS (113.9452, 22.5361, 18)\n")
write("probe_json", "probe.json",
      '{"streams":[{"index":0,"codec_type":"video","codec_tag_string":"avc1","tags":{"handler_name":"x"}},'
      '{"index":1,"codec_type":"data","codec_tag_string":"gpmd"}],'
      '"format":{"tags":{"com.apple.quicktime.location.ISO6709":"+35.6895+139.6917+040.000/"}}}')


def png(width, height, color_type, depth, rows, extra=b""):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0)
    raw = b"".join(b"\0" + r for r in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


# Pictures: a 16x8 baseline JPEG (4:2:0), an 8x8 progressive grey JPEG, and PNGs
# in RGB, 16-bit grey and palette with transparency.
write("picture", "rgb420.jpg", bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123"
    "251d283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffdb0043011112"
    "121815182f1a1a2f63423842636363636363636363636363636363636363636363636363636363636363636363636363"
    "6363636363636363636363636363ffc00011080008001003012200021101031101ffc400150001010000000000000000"
    "0000000000000006ffc400161001010100000000000000000000000000001461ffc40015010101000000000000000000"
    "00000000000406ffc4001811000301010000000000000000000000000004155152ffda000c03010002110311003f0099"
    "ab4ab414b2d6e4551634ffd9"))
write("picture", "grey-progressive.jpg", bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123"
    "251d283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffc2000b080008"
    "000801011100ffc40014000100000000000000000000000000000000ffda00080101000000017fffc400151001010000"
    "0000000000000000000000000014ffda0008010100010502b5ffc4001510010100000000000000000000000000000031"
    "ffda0008010100063f02afffc40014100100000000000000000000000000000000ffda0008010100013f215fffda0008"
    "0101000000107fffc4001610000300000000000000000000000000000011f0ffda0008010100013f10b67fffd9"))
write("picture", "rgb.png", png(4, 3, 2, 8, [bytes(range(y * 12, y * 12 + 12)) for y in range(3)]))
write("picture", "grey16.png", png(3, 2, 0, 16, [bytes(range(y, y + 6)) for y in range(2)]))
plte = struct.pack(">I", 6) + b"PLTE" + b"\xff\0\0\0\xff\0"
plte += struct.pack(">I", zlib.crc32(b"PLTE\xff\0\0\0\xff\0"))
trns = struct.pack(">I", 1) + b"tRNS\x80" + struct.pack(">I", zlib.crc32(b"tRNS\x80"))
write("picture", "palette.png", png(4, 2, 3, 8, [b"\0\1\0\1", b"\1\0\1\0"], plte + trns))

# The state files, the tokenizer and the timeline records.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_state_seeds  # noqa: E402

make_state_seeds.write_seeds(write)
