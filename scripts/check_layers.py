#!/usr/bin/env python3
"""Checks that no #include runs up a layer, and that the folders' include graph has no loop.

Layers, from the ground up (a file includes only from its own layer or below):
  1  src/common, src/json
  2  src/platform, src/https, src/identity
  3  src/protocol, src/native_stream, src/control
  4  src/main
  5  tools/
Tests and benchmarks stand above all of them and are not checked.

Usage: scripts/check_layers.py [--dot]   (--dot prints the folders' include graph for Graphviz)
Exit status 1 names every offending include.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Folder (relative to the root) -> layer. The longest matching prefix wins.
LAYERS = {
    "src/common": 1,
    "src/json": 1,
    "src/platform": 2,
    "src/https": 2,
    "src/identity": 2,
    "src/protocol": 3,
    "src/native_stream": 3,
    "src/control": 3,
    "src/main": 4,
    "tools": 5,
}

# Include roots, in the order the build's include paths resolve them.
INCLUDE_ROOTS = ["src", "tools"]

# Headers the build generates into its binary folder, by the folder whose target makes them.
GENERATED = {
    "main/build_settings.h": "src/main",
    "main/page_assets.h": "src/main",
    "dev_server/console_assets.h": "tools/dev_server",
}

# Includes that the layers allow but the design does not: (including folder, included folder,
# the only files of it that may be included).
NARROW = [
    # The stream's input knows of the stream only the sink contract.
    ("src/control", "src/native_stream", {"src/native_stream/control_sink.h"}),
    # The stream never reaches into the input code.
    ("src/native_stream", "src/control", set()),
]

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(rel: str) -> tuple[str, int] | None:
    best = None
    for prefix, layer in LAYERS.items():
        if rel == prefix or rel.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, layer)
    return best


def component_of(rel: str) -> str:
    """The folder a file belongs to in the drawing: a top-level area, or a platform backend."""
    parts = rel.split("/")
    if parts[:2] == ["src", "platform"] and len(parts) > 4 and parts[2] != "":
        return "/".join(parts[:4])  # src/platform/linux/<backend>
    if parts[0] == "tools" and len(parts) > 2:
        return "/".join(parts[:2])
    return "/".join(parts[:2])


def resolve(including: Path, name: str) -> str | None:
    local = including.parent / name
    if local.is_file():
        return local.relative_to(ROOT).as_posix()
    for root in INCLUDE_ROOTS:
        candidate = ROOT / root / name
        if candidate.is_file():
            return candidate.relative_to(ROOT).as_posix()
    if name in GENERATED:
        return GENERATED[name] + "/" + Path(name).name
    return None


def main() -> int:
    files = [
        p
        for area in ("src", "tools")
        for p in sorted((ROOT / area).rglob("*"))
        if p.is_file() and p.suffix in SOURCE_SUFFIXES
    ]
    problems = []
    edges: dict[str, set[str]] = {}
    for path in files:
        rel = path.relative_to(ROOT).as_posix()
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: in no layer; add its folder to scripts/check_layers.py")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for name in INCLUDE.findall(text):
            target = resolve(path, name)
            if target is None:
                problems.append(f'{rel}: #include "{name}" names no file of the tree')
                continue
            theirs = layer_of(target)
            if theirs is None:
                problems.append(f'{rel}: #include "{name}" reaches {target}, which is in no layer')
                continue
            if theirs[1] > own[1]:
                problems.append(
                    f'{rel} (layer {own[1]}, {own[0]}): #include "{name}" runs up to layer '
                    f"{theirs[1]} ({theirs[0]})"
                )
            for source, folder, allowed in NARROW:
                inside = lambda path, f: path == f or path.startswith(f + "/")
                if inside(rel, source) and inside(target, folder) and target not in allowed:
                    problems.append(f'{rel}: #include "{name}": {source} may not include {target}')
            a, b = component_of(rel), component_of(target)
            if a != b:
                edges.setdefault(a, set()).add(b)

    # A loop between folders, found by depth-first search.
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(node: str) -> None:
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                loop = stack[stack.index(nxt):] + [nxt]
                problems.append("include loop between folders: " + " -> ".join(loop))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)

    if "--dot" in sys.argv[1:]:
        print("digraph includes {\n  rankdir=BT;")
        for a in sorted(edges):
            for b in sorted(edges[a]):
                print(f'  "{a}" -> "{b}";')
        print("}")

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"include layers: {len(files)} files checked, no include runs up a layer, no loop",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
