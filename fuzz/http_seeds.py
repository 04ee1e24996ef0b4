#!/usr/bin/env python3
"""Writes the seed corpus of the HTTP fuzz targets: requests as clients send them."""
import os
import sys

root = sys.argv[1]


def write(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode())


write("http_request", "get", "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer abc\r\n\r\n")
write("http_request", "post", 'POST /api/login HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{"code":"1234"}')
write("http_request", "chunked",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /m/a%20b/c?x=1 HTTP/1.1\r\n\r\n")
write("http_request", "range", "GET /media/k/clip.mp4 HTTP/1.1\r\nRange: bytes=0-99\r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n")
write("http_request", "absolute", "GET http://host:8080/t/%E4%BD%A0 HTTP/1.0\r\nExpect: 100-continue\r\n\r\n")
write("http_fields", "range", "\x03\x00bytes=0-10,20-30")
write("http_fields", "suffix", "\x02\x00bytes=-50")
write("http_fields", "open", "\x07\x01bytes=100-")
write("http_fields", "imf", "\x02\x00Sun, 06 Nov 1994 08:49:37 GMT")
write("http_fields", "rfc850", "\x02\x00Sunday, 06-Nov-94 08:49:37 GMT")
write("http_fields", "asctime", "\x02\x00Sun Nov  6 08:49:37 1994")
