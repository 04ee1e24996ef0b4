#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target: small valid inputs of each format."""
import os
import struct
import sys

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
