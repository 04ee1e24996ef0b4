#!/usr/bin/env python3
"""Fails when a folder of src/ includes a folder above it, or when tests/ does
not mirror src/.

The order comes from src/README.md: every line of the form "- `name/` ..." names
one folder, from the ground up. A folder may include itself and the folders
listed before it. Files directly in src/ (main.cpp) sit on top of everything.
A folder of tests/ is a folder of src/ or one that tests/README.md names in a
line of the same form.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
src = root / "src"
readme = (src / "README.md").read_text(encoding="utf-8")
order = re.findall(r"^- `([a-z_]+)/`", readme, flags=re.M)
if not order:
    sys.exit("src/README.md names no folders")
rank = {name: i for i, name in enumerate(order)}

problems = []
for folder in sorted(p for p in src.iterdir() if p.is_dir()):
    if folder.name not in rank:
        problems.append(f"src/{folder.name}/ is not named in src/README.md")
for path in sorted(src.rglob("*")):
    if path.suffix not in (".cpp", ".hpp", ".h", ".in") or not path.is_file():
        continue
    rel = path.relative_to(src)
    if len(rel.parts) == 1:
        continue  # main.cpp and the generated headers' templates sit on top
    own = rel.parts[0]
    for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if not m or "/" not in m.group(1):
            continue
        target = m.group(1).split("/")[0]
        if target not in rank:
            continue  # a generated header or a third-party path
        if rank[target] > rank[own]:
            problems.append(f"src/{rel}:{n}: {own}/ includes {m.group(1)}, which is above it")

tests = root / "tests"
cross_cutting = set(re.findall(r"^- `([a-z_]+)/`", (tests / "README.md").read_text(encoding="utf-8"), flags=re.M))
for folder in sorted(p for p in tests.iterdir() if p.is_dir()):
    if folder.name not in rank and folder.name not in cross_cutting:
        problems.append(f"tests/{folder.name}/ is neither a folder of src/ nor named in tests/README.md")

# Includes still waiting to be moved down (one line each, without the line number).
known_file = pathlib.Path(__file__).with_name("known.txt")
known = set(known_file.read_text(encoding="utf-8").splitlines()) if known_file.exists() else set()
problems = [p for p in problems if re.sub(r":\d+: ", ": ", p) not in known]

for p in problems:
    print(p)
print(f"{len(order)} folders, {len(problems)} layering problems")
sys.exit(1 if problems else 0)
