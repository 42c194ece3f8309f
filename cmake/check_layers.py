#!/usr/bin/env python3
"""Checks the includes and links of the core and the app against cmake/layers.txt.

Every library exports the repository's root as its include folder, so the compiler alone lets
any file include any header. This check fails the build instead when
  - a file includes a header of a folder that its folder may not include;
  - a library links a library of a folder that its folder may not include;
  - a library's sources reach (directly or through other headers) a header of another folder
    without the library linking any library of that folder: the include would not compile with
    include folders per library.

usage: check_layers.py ROOT TABLE TARGETS STAMP
TARGETS is written by cmake/rd_layers.cmake: one line per target, fields separated by "|":
name, source folder, sources, links, interface links (lists separated by ";").
"""

import re
import sys
from collections import deque
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]((remote_desktop_core|remote_desktop_app)/[^">]+)[">]')
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.+)>$")


def read_table(path):
    table = {}
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        folder, sep, allowed = line.partition(":")
        if not sep:
            sys.exit(f"{path}:{number}: expected 'folder: folders'")
        table.setdefault(folder.strip(), set()).update(allowed.split())
    return table


def layer_of(root, path):
    """The table's folder of a file under ROOT, or None outside the core and the app."""
    try:
        parts = Path(path).resolve().relative_to(root).parts
    except ValueError:
        return None
    if len(parts) >= 2 and parts[0] == "remote_desktop_app":
        return "app"
    if len(parts) >= 3 and parts[0] == "remote_desktop_core":
        return parts[1]
    return None


class Includes:
    """Project includes of each file: (line number, included path relative to ROOT)."""

    def __init__(self, root):
        self.root = root
        self.cache = {}

    def of(self, path):
        if path not in self.cache:
            found = []
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if match:
                    found.append((number, match.group(1)))
            self.cache[path] = found
        return self.cache[path]


def rel(root, path):
    return Path(path).resolve().relative_to(root).as_posix()


def main():
    root, table_path, targets_path, stamp = (Path(a) for a in sys.argv[1:5])
    root = root.resolve()
    table = read_table(table_path)
    includes = Includes(root)
    problems = []

    def allowed(layer):
        if layer not in table:
            problems.append(f"{table_path}: no line for the folder {layer}")
            table[layer] = set()
        return table[layer]

    # Every file's includes against its folder's line.
    files = sorted(p for base in ("remote_desktop_core", "remote_desktop_app")
                   for p in (root / base).rglob("*") if p.suffix in (".hpp", ".cpp", ".h"))
    for path in files:
        own = layer_of(root, path)
        if own is None:
            continue
        allowed(own)  # every folder has its line, even one that includes nothing else yet
        for number, included in includes.of(path):
            other = layer_of(root, root / included)
            if other and other != own and other not in allowed(own):
                problems.append(f"{rel(root, path)}:{number}: {own} may not include {other} "
                                f"(\"{included}\"); {own} may include: "
                                f"{' '.join(sorted(allowed(own))) or 'nothing else'}")

    targets = {}
    for line in targets_path.read_text().splitlines():
        name, folder, sources, links, interface = line.split("|")
        interface = [l for l in interface.split(";") if l]
        targets[name] = {
            "folder": Path(folder),
            "sources": [Path(s) for s in sources.split(";") if s],
            "links": [l for l in links.split(";") if l],
            # What consumers get: private links of a static library come as $<LINK_ONLY:...>,
            # which carry no include folders.
            "interface": [l for l in interface if not LINK_ONLY.match(l)],
            "linked": [LINK_ONLY.sub(r"\1", l) for l in interface],
        }
    targets = {n: t | {"layer": layer_of(root, t["folder"] / "CMakeLists.txt")}
               for n, t in targets.items()}

    def link_line(name, dependency):
        """Where the folder's CMakeLists.txt links `dependency` to `name`, as file:line."""
        cmakelists = targets[name]["folder"] / "CMakeLists.txt"
        text = cmakelists.read_text().splitlines()
        first = None
        for number, line in enumerate(text, 1):
            if re.search(rf"target_link_libraries\(\s*{re.escape(name)}\b", line):
                first = first or number
                for later in range(number - 1, len(text)):
                    if re.search(rf"(^|[\s(]){re.escape(dependency)}(\s|\)|$)", text[later]):
                        return f"{rel(root, cmakelists)}:{later + 1}"
                    if ")" in text[later]:
                        break
        return f"{rel(root, cmakelists)}:{first}" if first else rel(root, cmakelists)

    # A library's links, its own and those it passes on, against its folder's line.
    for name, target in sorted(targets.items()):
        own = target["layer"]
        for dependency in dict.fromkeys(target["links"] + target["linked"]):
            if dependency not in targets:
                continue
            other = targets[dependency]["layer"]
            if other != own and other not in allowed(own):
                problems.append(f"{link_line(name, dependency)}: {name} links {dependency} of "
                                f"{other}, which {own} may not include")

    # What a library's sources reach against the folders of the libraries it links: its direct
    # links, and their interface links, transitively, as include folders travel in CMake.
    for name, target in sorted(targets.items()):
        own = target["layer"]
        reachable = {own}
        seen = set()
        queue = deque(d for d in target["links"] if d in targets)
        while queue:
            dependency = queue.popleft()
            if dependency in seen:
                continue
            seen.add(dependency)
            reachable.add(targets[dependency]["layer"])
            queue.extend(d for d in targets[dependency]["interface"] if d in targets)

        sources = [s for s in target["sources"] if layer_of(root, s) and s.exists()]
        visited = set()
        queue = deque(s.resolve() for s in sources)
        while queue:
            path = queue.popleft()
            if path in visited:
                continue
            visited.add(path)
            for number, included in includes.of(path):
                header = (root / included).resolve()
                other = layer_of(root, header)
                if other and other not in reachable:
                    problems.append(f"{rel(root, path)}:{number}: {name} includes \"{included}\" "
                                    f"but links no library of {other}")
                elif header.exists():
                    queue.append(header)  # behind a refused header, only the refusal is reported

    if problems:
        print("\n".join(dict.fromkeys(problems)), file=sys.stderr)
        print(f"{len(set(problems))} include or link rule(s) broken; the rules: {table_path}",
              file=sys.stderr)
        return 1
    stamp.write_text("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
