#!/usr/bin/env python3
"""Names that could clash when several .cpp files are compiled as one unit.

Lists every name declared at namespace scope with internal linkage (inside an
anonymous namespace, or `static`) in more than one of the given .cpp files, and
every macro or `using namespace` / alias a .cpp file declares at file scope,
which would carry into the files after it in the same unit.
Usage: unity_names.py [--strict] FOLDER_OR_FILE...   (exit 1 with --strict
when a clash is found)."""
import collections, json, re, pathlib, subprocess, sys

args = [a for a in sys.argv[1:] if not a.startswith("--")]
strict = "--strict" in sys.argv
files = []
for a in args or ["src"]:
    p = pathlib.Path(a)
    files += sorted(p.rglob("*.cpp")) if p.is_dir() else [p]

out = subprocess.run(
    ["ctags", "--output-format=json", "--fields=+sSzKpe", "--fields-c++=+{properties}",
     "--extras=-q", "--kinds-c++=+lpxzdNUA", "--language-force=c++", "-o", "-"] + [str(f) for f in files],
    capture_output=True, text=True, check=True).stdout

KINDS = {"function", "variable", "class", "struct", "enum", "union", "typedef",
         "alias", "enumerator", "prototype", "externvar"}
internal = collections.defaultdict(set)   # name -> files
aliases = collections.defaultdict(set)    # name -> what each alias of that name stands for
leaks = []                                 # (file, line, what)
for line in out.splitlines():
    t = json.loads(line)
    if t.get("_type") != "tag":
        continue
    kind, name, path = t.get("kind"), t["name"], t["path"]
    scope, scope_kind = t.get("scope", ""), t.get("scopeKind")
    if name.startswith("__anon"):
        continue
    if kind == "macro":
        leaks.append((path, name, "#define"))
        continue
    if kind in ("using", "namespace-alias", "alias", "typedef") and scope_kind in (None, "namespace") \
            and "__anon" not in scope:
        leaks.append((path, name, kind))
    if kind not in KINDS and kind not in ("using",):
        continue
    if scope_kind not in (None, "namespace", "enum"):
        continue
    if kind == "enumerator" and scope_kind != "enum":
        continue
    anon = "__anon" in scope
    static = "static" in t.get("properties", "")
    # A const or constexpr variable at namespace scope has internal linkage too.
    pattern = t.get("pattern", "")
    if kind == "variable" and re.search(r"\b(const|constexpr)\b", pattern.split(name)[0]) \
            and not re.search(r"\b(inline|extern)\b", pattern.split(name)[0]):
        static = True
    if kind == "enumerator":
        continue  # an enum's values clash only with the enum itself
    if anon or static:
        internal[name].add(path)
        if kind in ("typedef", "alias", "using"):
            aliases[name].add(pattern.split("=", 1)[-1].strip(" ;/$").replace("boost::asio::", "asio::"))
        else:
            aliases[name].add(None)

# Aliases of one name for the same type (`using json = nlohmann::json;`) may be
# declared again; any other second definition is a clash.
clashes = {n: fs for n, fs in internal.items()
           if len(fs) > 1 and not (len(aliases[n]) == 1 and None not in aliases[n])}
for n in sorted(clashes, key=lambda n: (-len(clashes[n]), n)):
    print(f"{n}\t{len(clashes[n])}\t" + " ".join(sorted(clashes[n])))
if "--leaks" in sys.argv:
    for path, name, what in sorted(leaks):
        print(f"leak\t{what}\t{name}\t{path}")
sys.exit(1 if strict and clashes else 0)
