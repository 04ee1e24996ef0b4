"""A small HTTP file server for the download tests, started on a free loopback port.

Serves files under ROOT with byte ranges ("Range: bytes=N-": 206, or 416 past the end).
Beside a served file, marker files change how it is answered:
  NAME.full   ignore Range and answer 200 with the whole file
  NAME.slow   send the body in 1 KiB pieces with a pause after each
GET /__requests answers the requests seen so far as JSON [{"path", "range"}, ...];
GET /__headers answers them with all their headers: [{"path", "headers"}, ...] (names in lower case).
Prints the port on its first line of output, then serves until killed.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
seen = []
seen_headers = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_bytes(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/__requests":
            with lock:
                body = json.dumps(seen).encode()
            return self.send_bytes(200, body)
        if self.path == "/__headers":
            with lock:
                body = json.dumps(seen_headers).encode()
            return self.send_bytes(200, body)
        rng = self.headers.get("Range")
        with lock:
            seen.append({"path": self.path, "range": rng})
            seen_headers.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
        path = os.path.join(ROOT, self.path.lstrip("/"))
        if not os.path.isfile(path):
            return self.send_bytes(404, b"not found")
        with open(path, "rb") as f:
            data = f.read()
        status, start = 200, 0
        headers = []
        if rng and rng.startswith("bytes=") and not os.path.exists(path + ".full"):
            start = int(rng[len("bytes="):].split("-")[0])
            if start >= len(data):
                return self.send_bytes(416, b"", [("Content-Range", "bytes */%d" % len(data))])
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))))
        body = data[start:]
        if not os.path.exists(path + ".slow"):
            return self.send_bytes(status, body, headers)
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(0, len(body), 1024):
                self.wfile.write(body[i:i + 1024])
                self.wfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
