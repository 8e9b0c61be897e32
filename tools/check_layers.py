#!/usr/bin/env python3
"""Refuses an include that breaks the layer order of the modules.

Scans every .cpp, .hpp and .h file under src/ for quoted includes
("module/file.hpp"), maps the including file and the included file to their
modules and reports, one line each:

    path:line: <module> (row N) includes <module> (row M)

for an include of a sibling on the same row or of a higher-numbered row, an
include the shell may not make, an include that names no module, and a module folder the
table does not know. A cycle between modules is reported too. Exit status 1
when anything was found, 0 otherwise.

    check_layers.py [--root DIR] [--graph]

--graph prints the module dependency graph drawn from the includes, one line
per module ("module -> dep, dep"), and still checks.
"""

import argparse
import re
import sys
from pathlib import Path

# The layer table lives in docs/architecture.md, between the markers below:
# one row per line, "| row | `module`, `module` | what they own | may include only |".
# A module may include its own files and the modules of lower-numbered rows,
# never a sibling on its row nor a higher-numbered row; a module with a "may
# include only" cell is limited to the modules it names.
TABLE_FILE = Path(__file__).resolve().parent.parent / "docs" / "architecture.md"
TABLE_BEGIN = "<!-- layer-table:begin -->"
TABLE_END = "<!-- layer-table:end -->"
MODULE_NAME = re.compile(r"`([a-z0-9_]+)`")


def read_table(path):
    """(layers, only) from the marked table of the page at `path`."""
    text = path.read_text(encoding="utf-8")
    try:
        body = text[text.index(TABLE_BEGIN) + len(TABLE_BEGIN):text.index(TABLE_END)]
    except ValueError:
        raise SystemExit(f"check_layers: no layer table between {TABLE_BEGIN} and {TABLE_END} in {path}")
    layers, only = [], {}
    for line in body.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not cells or not cells[0].isdigit():
            continue
        if int(cells[0]) != len(layers) + 1:
            raise SystemExit(f"check_layers: rows of the layer table in {path} are not numbered 1, 2, 3 ...")
        modules = MODULE_NAME.findall(cells[1])
        if not modules:
            raise SystemExit(f"check_layers: row {cells[0]} of the layer table in {path} names no module")
        layers.append(modules)
        limited = MODULE_NAME.findall(cells[3]) if len(cells) > 3 else []
        if limited:
            for module in modules:
                only[module] = set(limited)
    if not layers:
        raise SystemExit(f"check_layers: the layer table in {path} has no rows")
    return layers, only


LAYERS, ONLY = read_table(TABLE_FILE)
ROW = {module: row for row, modules in enumerate(LAYERS, start=1) for module in modules}
RANK = {module: rank for rank, module in enumerate(m for modules in LAYERS for m in modules)}

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def module_of_file(rel):
    """The module of a file given relative to the root, or None."""
    parts = rel.parts
    if parts == ("src", "main.cpp"):
        return "main"
    if len(parts) >= 3 and parts[1] in ROW and parts[1] != "main":
        return parts[1]
    return None


def module_of_include(name):
    head = name.split("/", 1)[0]
    if "/" in name and head in ROW and head != "main":
        return head
    return None


def source_files(root):
    base = root / "src"
    if base.is_dir():
        yield from sorted(p for p in base.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def allowed(module, dep):
    if dep == module:
        return True
    if module in ONLY:
        return dep in ONLY[module]
    return ROW[dep] < ROW[module]


def find_cycles(graph):
    """Every elementary cycle once, as a path from its lowest module back to it."""
    cycles = []

    def walk(start, node, path):
        for dep in sorted(graph.get(node, ()), key=RANK.get):
            if dep == start:
                cycles.append(path + [start])
            elif dep not in path and RANK[dep] > RANK[start]:
                walk(start, dep, path + [dep])

    for start in sorted(graph, key=RANK.get):
        walk(start, start, [start])
    return cycles


def check(root):
    """Returns (findings, graph): the lines to report and module -> set of dependencies."""
    findings = []
    graph = {}
    src = root / "src"
    if src.is_dir():
        for entry in sorted(src.iterdir()):
            if entry.is_dir() and (entry.name not in ROW or entry.name == "main"):
                findings.append(f"src/{entry.name}: module folder not in the layer table of docs/architecture.md")
    for path in source_files(root):
        rel = path.relative_to(root)
        module = module_of_file(rel)
        if module is None:
            # A file in an unknown folder is reported with its folder above.
            if rel.parent == Path("src"):
                findings.append(f"{rel}: file outside every module")
            continue
        graph.setdefault(module, set())
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            dep = module_of_include(name)
            where = f"{rel}:{number}: {module} (row {ROW[module]})"
            if dep is None:
                findings.append(f'{where} includes "{name}", which names no module of the layer table')
                continue
            if dep != module:
                graph[module].add(dep)
            if not allowed(module, dep):
                extra = f", which {module} may not include" if module in ONLY and ROW[dep] < ROW[module] else ""
                findings.append(f"{where} includes {dep} (row {ROW[dep]}){extra}")
    for cycle in find_cycles(graph):
        findings.append("cycle between modules: " + " -> ".join(cycle))
    return findings, graph


def main():
    parser = argparse.ArgumentParser(description="Checks the layer order of the includes.")
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="the source tree (holding src/); default: this repository")
    parser.add_argument("--graph", action="store_true", help="print the module dependency graph")
    args = parser.parse_args()

    findings, graph = check(args.root)
    if args.graph:
        for module in sorted(graph, key=RANK.get):
            print(f"{module} -> {', '.join(sorted(graph[module], key=RANK.get))}".rstrip())
    for line in findings:
        print(line, file=sys.stderr)
    if findings:
        print(f"check_layers: {len(findings)} finding(s) against the layer order (table in docs/architecture.md)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
