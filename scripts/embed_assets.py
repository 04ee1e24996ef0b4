#!/usr/bin/env python3
"""Compresses a folder of web assets with brotli and writes them as a C++ table.

usage: embed_assets.py <asset folder> <output .cpp>
Each file becomes one entry keyed by its path below the folder ("/index.html").
"""
import os
import subprocess
import sys

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
    ".woff": "font/woff",
    ".wasm": "application/wasm",
    ".txt": "text/plain; charset=utf-8",
    ".map": "application/json",
}


def compress(data: bytes) -> bytes:
    return subprocess.run(["brotli", "-c", "-q", "11"], input=data, stdout=subprocess.PIPE, check=True).stdout


def main() -> None:
    root, out = sys.argv[1], sys.argv[2]
    entries = []
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            full = os.path.join(dirpath, name)
            key = "/" + os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, "rb") as f:
                raw = f.read()
            ctype = TYPES.get(os.path.splitext(name)[1].lower(), "application/octet-stream")
            entries.append((key, ctype, len(raw), compress(raw)))
    entries.sort()
    lines = ['#include "shell/gtk/embedded_assets.hpp"', "", "namespace tovimar {", "namespace {"]
    for i, (_, _, _, data) in enumerate(entries):
        body = ",".join(str(b) for b in data)
        lines.append(f"const unsigned char asset_{i}[] = {{{body}}};")
    lines.append("}  // namespace")
    lines.append("const EmbeddedAsset kEmbeddedAssets[] = {")
    for i, (key, ctype, size, data) in enumerate(entries):
        lines.append(f'  {{"{key}", "{ctype}", asset_{i}, {len(data)}, {size}}},')
    lines.append("};")
    lines.append(f"const std::size_t kEmbeddedAssetCount = {len(entries)};")
    lines.append("}  // namespace tovimar")
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
